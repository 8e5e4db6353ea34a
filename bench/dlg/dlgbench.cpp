// Dialog round trips through vestwebd: N browsers and N applications in one
// process, one session each.
//
//   dlgbench --port HTTP_PORT --dlg-ports P1,P2,... [--app bench]
//            [--seconds 5] [--rate 10000] [--warmup 1] [--text 64]
//            [--do 100] [--max-rounds 10000000] [--timeout 10]
//
// The browsers are one thread with one epoll set: each opens a WebSocket to
// /APP:PORT, sends START, and then answers what the server sends: a DRAW
// SYNC (record 12) with SYNCED (command 3), a DO (record 13) with the DO
// answer (command 4). The applications are one thread each, written with the
// dialog-application library: each connects to its session's DLG port,
// creates a dialog "d" holding a StaticText "t", and then repeats one
// request of two calls, a SET of t's text (--text bytes, different each
// time) and a DRAW of d. The ASYNC continue bit is set first, so that a
// SET the server refuses does not skip the DRAW.
//
// The server's added latency of one round trip is measured around the
// server with one clock: from the application's send of the request to the
// browser's receipt of the DRAW SYNC, plus from the browser's send of SYNCED
// to the application's receipt of the response. The client's own time
// between the two (the browser reading the record and answering) is not in
// it; the time the client's threads wait to be scheduled is.
//
// Phases, each bounded by time and by --max-rounds per session:
//   warm-up  --warmup seconds, not counted;
//   max      as fast as the sessions go (one request in flight each);
//   paced    at --rate round trips per second in all (0: skipped), each
//            session sending on its own schedule;
//   DO       up to --do DO calls per session, answered by the browser
//            (skipped, and said so, when the server ends the session).
// The result is printed for people and as one JSON line (the last line).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <vxdlg.h>

#include "wire.h"

namespace {

using bench::bytes;

// ---------------------------------------------------------------- options

struct options {
    int port = 0;
    std::string app = "bench";
    std::vector<int> dlg_ports;
    double seconds = 5;
    double warmup = 1;
    double rate = 10000;
    size_t text = 64;
    long dos = 100;
    long max_rounds = 10000000;
    double timeout = 10;
};

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "dlgbench: %s\n", why);
    fprintf(stderr, "usage: dlgbench --port P --dlg-ports P1,P2,... [--app NAME] [--seconds S] [--warmup S]\n"
                    "                [--rate R] [--text BYTES] [--do N] [--max-rounds N] [--timeout S]\n");
    exit(2);
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (i + 1 >= argc)
            usage("an option lacks its value");
        const char *v = argv[++i];
        if (a == "--port")
            o.port = atoi(v);
        else if (a == "--app")
            o.app = v;
        else if (a == "--dlg-ports") {
            for (const char *p = v; *p;) {
                char *end;
                long n = strtol(p, &end, 10);
                if (end == p || n <= 0 || n > 65535)
                    usage("bad --dlg-ports");
                o.dlg_ports.push_back(int(n));
                p = *end == ',' ? end + 1 : end;
                if (*end && *end != ',')
                    usage("bad --dlg-ports");
            }
        } else if (a == "--seconds")
            o.seconds = atof(v);
        else if (a == "--warmup")
            o.warmup = atof(v);
        else if (a == "--rate")
            o.rate = atof(v);
        else if (a == "--text")
            o.text = size_t(atol(v));
        else if (a == "--do")
            o.dos = atol(v);
        else if (a == "--max-rounds")
            o.max_rounds = atol(v);
        else if (a == "--timeout")
            o.timeout = atof(v);
        else
            usage("unknown option");
    }
    if (o.port <= 0 || o.port > 65535 || o.dlg_ports.empty())
        usage("--port and --dlg-ports are required");
    if (o.seconds <= 0 || o.seconds > 600 || o.warmup < 0 || o.warmup > 60 || o.rate < 0 || o.timeout <= 0 ||
        o.timeout > 120 || o.text > 1000000 || o.dos < 0 || o.max_rounds < 1)
        usage("bad value");
    return o;
}

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------- shared state

enum phase_t : int { PH_SETUP, PH_WARMUP, PH_MAX, PH_PACED, PH_DO, PH_END };
const char *const phase_names[] = {"setup", "warm-up", "max", "paced", "DO", "end"};

struct session {
    int index = 0;
    int dlg_port = 0;

    // Browser side (browser thread only).
    int fd = -1;
    std::string rx;
    bool upgraded = false;
    bool start_seen = false;
    uint32_t ws_seq = 0;  // last browser sequence answered

    // Between the threads.
    std::atomic<bool> start_sent{false};
    std::atomic<bool> ws_closed{false};
    std::atomic<int64_t> t_record{0};  // browser: DRAW SYNC / DO received
    std::atomic<int64_t> t_answer{0};  // browser: SYNCED / DO answer about to be sent
    std::atomic<uint64_t> answered{0}; // records answered
    std::atomic<uint64_t> unexpected{0};

    // Application side (its own thread).
    std::atomic<int> app_state{0};  // 0 setting up, 1 ready, 2 ended
    std::string failure;  // why the application ended early
};

std::atomic<int> phase{PH_SETUP};

// What one application thread measured in one phase.
struct samples {
    std::vector<uint32_t> server_ns;  // the server's added latency
    std::vector<uint32_t> total_ns;   // the application's whole wait
    uint64_t rounds = 0;
    uint64_t set_ok = 0, set_failed = 0, draw_failed = 0;
};

// ---------------------------------------------------------------- browser side

const char *const browser_classes[] = {
    "CheckBox",    "ComboBox",   "Dialog",    "EditText",    "GroupBox",  "HtmlView",  "Image",     "ListBox",
    "ListBoxHeader", "MenuBar",  "Menu",      "MenuItem",    "WindowMenu", "PopText",  "ProgressBar", "PushButton",
    "RadioButton", "Separator",  "Splitter",  "StaticText",  "StatusBar", "TabBox",    "ToolBar",   "Tree",
};

// A masked client frame (FIN, binary).
bytes ws_frame(const bytes &payload, uint8_t opcode = 2)
{
    bytes f;
    f.push_back(uint8_t(0x80 | opcode));
    size_t n = payload.size();
    if (n < 126)
        f.push_back(uint8_t(0x80 | n));
    else if (n < 65536) {
        f.push_back(0x80 | 126);
        f.push_back(uint8_t(n >> 8));
        f.push_back(uint8_t(n));
    } else {
        f.push_back(0x80 | 127);
        for (int i = 7; i >= 0; i--)
            f.push_back(uint8_t(uint64_t(n) >> (8 * i)));
    }
    uint8_t mask[4];
    if (getrandom(mask, 4, 0) != 4)
        memset(mask, 0x5A, 4);
    f.insert(f.end(), mask, mask + 4);
    for (size_t i = 0; i < n; i++)
        f.push_back(uint8_t(payload[i] ^ mask[i & 3]));
    return f;
}

// Sends all of it; the sockets are non-blocking, so wait for room briefly.
bool send_all(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k > 0) {
            p += k;
            n -= size_t(k);
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno == EAGAIN) {
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, 5000) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bytes start_message()
{
    bytes m;
    bench::put_u(m, 1);       // START
    bench::put_bytes(m, "");  // login
    bench::put_bytes(m, "");  // password
    bench::put_u(m, 0);       // save-login
    bench::put_u(m, 0);       // no plug-in classes
    for (const char *c : browser_classes)
        bench::put_bytes(m, c);
    bench::put_u(m, 0);  // end of the class names
    bench::put_u(m, 0);  // no start arguments
    bench::put_u(m, 0);  // end of the message
    return m;
}

class browsers {
  public:
    browsers(const options &o, std::vector<std::unique_ptr<session>> &ss) : o_(o), ss_(ss) {}

    // Connects and upgrades every session; false when one fails.
    bool open()
    {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        for (auto &s : ss_) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(o_.port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                fprintf(stderr, "dlgbench: connect to 127.0.0.1:%d: %s\n", o_.port, strerror(errno));
                if (fd >= 0)
                    close(fd);
                return false;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            uint8_t key[16];
            if (getrandom(key, sizeof key, 0) != sizeof key)
                memset(key, 0x33, sizeof key);
            std::string req = "GET /" + o_.app + ":" + std::to_string(s->dlg_port) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o_.port) +
                              "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) dlgbench\r\n"
                              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                              base64(key, sizeof key) +
                              "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: vestiline.korvan.20020\r\n\r\n";
            s->fd = fd;
            if (!send_all(fd, req.data(), req.size()))
                return false;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = s.get();
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
        }
        return true;
    }

    // The event loop, until stop is set.
    void run(const std::atomic<bool> &stop)
    {
        std::vector<epoll_event> evs(64);
        std::vector<uint8_t> buf(1 << 16);
        while (!stop.load(std::memory_order_relaxed)) {
            int n = epoll_wait(ep_, evs.data(), int(evs.size()), 100);
            for (int i = 0; i < n; i++) {
                session *s = static_cast<session *>(evs[size_t(i)].data.ptr);
                for (;;) {
                    ssize_t k = recv(s->fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (k > 0) {
                        s->rx.append(reinterpret_cast<const char *>(buf.data()), size_t(k));
                        if (size_t(k) < buf.size())
                            break;
                        continue;
                    }
                    if (k < 0 && errno == EINTR)
                        continue;
                    if (k < 0 && errno == EAGAIN)
                        break;
                    closed(s);
                    break;
                }
                if (s->fd >= 0)
                    consume(s);
            }
        }
    }

    ~browsers()
    {
        for (auto &s : ss_)
            if (s->fd >= 0)
                close(s->fd);
        if (ep_ >= 0)
            close(ep_);
    }

  private:
    static std::string base64(const uint8_t *p, size_t n)
    {
        static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < n; i += 3) {
            uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
            out += t[v >> 18 & 63];
            out += t[v >> 12 & 63];
            out += i + 1 < n ? t[v >> 6 & 63] : '=';
            out += i + 2 < n ? t[v & 63] : '=';
        }
        return out;
    }

    void closed(session *s)
    {
        epoll_ctl(ep_, EPOLL_CTL_DEL, s->fd, nullptr);
        close(s->fd);
        s->fd = -1;
        s->ws_closed.store(true);
    }

    void consume(session *s)
    {
        if (!s->upgraded) {
            size_t end = s->rx.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            if (s->rx.compare(0, 12, "HTTP/1.1 101") != 0) {
                fprintf(stderr, "dlgbench: session %d: %s\n", s->index, s->rx.substr(0, s->rx.find('\r')).c_str());
                closed(s);
                return;
            }
            s->upgraded = true;
            s->rx.erase(0, end + 4);
        }
        for (;;) {
            // Server frames are unmasked and whole messages.
            const auto *p = reinterpret_cast<const uint8_t *>(s->rx.data());
            size_t have = s->rx.size();
            if (have < 2)
                return;
            size_t hdr = 2;
            uint64_t n = p[1] & 0x7F;
            if (n == 126) {
                if (have < 4)
                    return;
                n = uint64_t(p[2]) << 8 | p[3];
                hdr = 4;
            } else if (n == 127) {
                if (have < 10)
                    return;
                n = 0;
                for (int i = 0; i < 8; i++)
                    n = n << 8 | p[2 + i];
                hdr = 10;
            }
            if (have - hdr < n)
                return;
            int64_t t = now_ns();
            uint8_t op = p[0] & 0x0F;
            std::span<const uint8_t> payload(p + hdr, size_t(n));
            if (op == 2)
                message(s, payload, t);
            else if (op == 9) {
                bytes pl(payload.begin(), payload.end());
                bytes f = ws_frame(pl, 10);
                send_all(s->fd, f.data(), f.size());
            } else if (op == 8) {
                closed(s);
                return;
            }
            if (s->fd < 0)
                return;
            s->rx.erase(0, hdr + size_t(n));
        }
    }

    void message(session *s, std::span<const uint8_t> m, int64_t t)
    {
        if (!s->start_seen) {
            // SESSION NEW: the application's DLG port is open once START is in.
            s->start_seen = true;
            bytes f = ws_frame(start_message());
            send_all(s->fd, f.data(), f.size());
            s->start_sent.store(true);
            return;
        }
        auto tail = bench::find_tail(m, s->ws_seq + 1);
        if (!tail) {
            // Application state, closed dialogs, DO END, an error text: nothing to answer.
            if (!m.empty() && m[0] == 15)
                s->unexpected.fetch_add(1);
            return;
        }
        s->ws_seq = tail->seq;
        bytes a;
        if (tail->code == 12) {
            bench::put_u(a, 3);  // SYNCED
            bench::put_u(a, tail->seq);
        } else {
            // DLG DO: the event object (the focus object, or the dialog
            // itself by its generated cssid), no second object, no values.
            std::string cssid = !tail->cssid.empty() ? tail->cssid : "vx-i" + std::to_string(tail->dialog);
            bench::put_u(a, 4);
            bench::put_u(a, tail->seq);
            bench::put_bytes(a, cssid);
            bench::put_bytes(a, "");
            bench::put_bytes(a, "");
        }
        bench::put_u(a, 0);
        bytes f = ws_frame(a);
        s->t_record.store(t, std::memory_order_relaxed);
        s->t_answer.store(now_ns(), std::memory_order_relaxed);
        s->answered.fetch_add(1, std::memory_order_release);
        send_all(s->fd, f.data(), f.size());
    }

    const options &o_;
    std::vector<std::unique_ptr<session>> &ss_;
    int ep_ = -1;
};

// ---------------------------------------------------------------- application side

class application {
  public:
    application(const options &o, session &s) : o_(o), s_(s) {}

    // The thread's work: connect, set up the dialog, then run the phases.
    void run()
    {
        try {
            connect();
            setup();
            s_.app_state.store(1);
            int last = PH_SETUP;
            while (!ended_) {
                int ph = phase.load();
                if (ph == PH_END)
                    break;
                if (ph == PH_SETUP) {
                    usleep(1000);
                    continue;
                }
                if (ph != last) {
                    last = ph;
                    next_send_ = now_ns();
                    rounds_in_phase_ = 0;
                }
                if (ph == PH_DO) {
                    do_phase();
                    while (phase.load() == PH_DO)
                        usleep(1000);
                    continue;
                }
                if (rounds_in_phase_ >= o_.max_rounds) {
                    usleep(1000);
                    continue;
                }
                if (ph == PH_PACED) {
                    int64_t gap = int64_t(1e9 * double(o_.dlg_ports.size()) / o_.rate);
                    int64_t now = now_ns();
                    if (now < next_send_) {
                        int64_t wait = std::min<int64_t>(next_send_ - now, 10000000);
                        timespec ts{time_t(wait / 1000000000), long(wait % 1000000000)};
                        nanosleep(&ts, nullptr);
                        continue;
                    }
                    next_send_ += gap;
                    // A session that fell behind starts again from now
                    // instead of sending a burst.
                    if (next_send_ < now - gap)
                        next_send_ = now;
                }
                round(ph);
                rounds_in_phase_++;
            }
        } catch (const vxdlg::error &e) {
            s_.failure = e.what();
            ended_ = true;
        }
        s_.app_state.store(2);
    }

    samples measured[PH_END];
    std::atomic<long> dos_done{0};
    std::atomic<bool> do_refused{false};
    std::string do_note;

  private:
    void connect()
    {
        int64_t until = now_ns() + int64_t(o_.timeout * 1e9);
        while (!s_.start_sent.load()) {
            if (now_ns() > until || s_.ws_closed.load())
                throw vxdlg::error(vxdlg::errc::timeout, "the browser's START was not sent");
            usleep(1000);
        }
        std::string port = std::to_string(s_.dlg_port);
        for (;;) {
            try {
                conn_.emplace(vxdlg::connection::connect_port("127.0.0.1", port));
                break;
            } catch (const vxdlg::error &e) {
                // The port opens once the server has taken START.
                if (e.code() != std::errc::connection_refused || now_ns() > until)
                    throw;
                usleep(2000);
            }
        }
        conn_->set_timeout(std::chrono::milliseconds(int64_t(o_.timeout * 1000)));
        conn_->handshake();
        int one = 1;
        setsockopt(conn_->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        dlg_.emplace(*conn_);
    }

    // A dialog "d" with a StaticText "t"; the continue bit set.
    void setup()
    {
        vxdlg::batch b;
        b.async(1);
        b.create("d", "Dialog");
        b.create("d.t", "StaticText");
        vxdlg::response r = dlg_->send(b);
        if (!r.complete())
            throw vxdlg::error(vxdlg::errc::bad_message, "the set-up request gave " +
                                                             std::to_string(r.results.size()) + " results");
        for (size_t i = 1; i < r.results.size(); i++)
            if (!r.results[i].ok())
                throw vxdlg::error(vxdlg::errc::peer_error,
                                   "CREATE answered status " + std::to_string(r.results[i].status));
    }

    // One SET + DRAW round trip.
    void round(int ph)
    {
        std::string text = std::to_string(counter_++) + ' ';
        text.resize(std::max(o_.text, text.size()), 'x');
        vxdlg::batch b;
        b.set("d.t", "text", std::string_view(text));
        b.draw("d");
        uint64_t before = s_.answered.load(std::memory_order_acquire);
        int64_t t0 = now_ns();
        dlg_->submit(b);
        vxdlg::response r = dlg_->receive();
        int64_t t3 = now_ns();
        uint64_t after = s_.answered.load(std::memory_order_acquire);
        if (!r.complete())
            throw vxdlg::error(vxdlg::errc::bad_message,
                               "SET + DRAW gave " + std::to_string(r.results.size()) + " results");
        samples &m = measured[ph];
        m.rounds++;
        (r.results[0].ok() ? m.set_ok : m.set_failed)++;
        if (!r.results[1].ok())
            m.draw_failed++;
        if (after != before + 1)
            return;  // the browser answered no record for it: no split
        record(m, t0, t3);
    }

    void record(samples &m, int64_t t0, int64_t t3)
    {
        int64_t t1 = s_.t_record.load(std::memory_order_relaxed);
        int64_t t2 = s_.t_answer.load(std::memory_order_relaxed);
        int64_t server = (t1 - t0) + (t3 - t2);
        m.server_ns.push_back(uint32_t(std::clamp<int64_t>(server, 0, UINT32_MAX)));
        m.total_ns.push_back(uint32_t(std::clamp<int64_t>(t3 - t0, 0, UINT32_MAX)));
    }

    // DO calls on the dialog, answered by the browser.
    void do_phase()
    {
        samples &m = measured[PH_DO];
        for (long i = 0; i < o_.dos && phase.load() == PH_DO; i++) {
            vxdlg::batch b;
            b.run("d");
            uint64_t before = s_.answered.load(std::memory_order_acquire);
            int64_t t0 = now_ns();
            vxdlg::response r;
            try {
                dlg_->submit(b);
                r = dlg_->receive();
            } catch (const vxdlg::error &e) {
                do_refused = true;
                do_note = e.what();
                ended_ = true;
                return;
            }
            int64_t t3 = now_ns();
            uint64_t after = s_.answered.load(std::memory_order_acquire);
            const vxdlg::result *x = r.at(0);
            if (!x || x->code != vxdlg::result_code::run || !x->ok()) {
                do_refused = true;
                do_note = "DO answered status " + std::to_string(x ? x->status : -1);
                return;
            }
            dos_done++;
            m.rounds++;
            if (after == before + 1)
                record(m, t0, t3);
        }
    }

    const options &o_;
    session &s_;
    std::optional<vxdlg::connection> conn_;
    std::optional<vxdlg::session> dlg_;  // refers to conn_
    uint64_t counter_ = 0;
    int64_t next_send_ = 0;
    long rounds_in_phase_ = 0;
    bool ended_ = false;
};

// ---------------------------------------------------------------- report

double pct(std::vector<uint32_t> &v, double p)
{
    if (v.empty())
        return -1;
    size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k] / 1000.0;  // microseconds
}

// A number with the given decimals, or "null" for a missing one.
std::string num(double v, int decimals = 0)
{
    if (v < 0)
        return "null";
    char b[64];
    snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    std::vector<std::unique_ptr<session>> ss;
    for (size_t i = 0; i < o.dlg_ports.size(); i++) {
        auto s = std::make_unique<session>();
        s->index = int(i);
        s->dlg_port = o.dlg_ports[i];
        ss.push_back(std::move(s));
    }

    browsers b(o, ss);
    if (!b.open())
        return 1;
    std::atomic<bool> stop{false};
    std::thread bt([&] { b.run(stop); });

    std::vector<std::unique_ptr<application>> apps;
    std::vector<std::thread> at;
    for (auto &s : ss)
        apps.push_back(std::make_unique<application>(o, *s));
    for (auto &a : apps)
        at.emplace_back([&a] { a->run(); });

    // Every application connected and set up, or failed; bounded.
    int64_t setup_until = now_ns() + int64_t(o.timeout * 1e9) + 1000000000;
    for (;;) {
        size_t n = 0;
        for (auto &s : ss)
            n += s->app_state.load() != 0;
        if (n == ss.size() || now_ns() > setup_until)
            break;
        usleep(10000);
    }

    size_t ready = 0;
    for (auto &s : ss)
        ready += s->app_state.load() == 1;
    if (ready == 0)
        o.warmup = o.seconds = 0.01, o.rate = 0, o.dos = 0;  // nothing to measure

    struct span_t {
        int ph;
        double secs;
        int64_t begin = 0, end = 0;
    };
    std::vector<span_t> plan = {{PH_WARMUP, o.warmup}, {PH_MAX, o.seconds}};
    if (o.rate > 0)
        plan.push_back({PH_PACED, o.seconds});
    for (auto &p : plan) {
        phase.store(p.ph);
        p.begin = now_ns();
        int64_t until = p.begin + int64_t(p.secs * 1e9);
        while (now_ns() < until)
            usleep(10000);
        p.end = now_ns();
    }
    phase.store(PH_DO);
    int64_t do_begin = now_ns();
    int64_t do_until = do_begin + int64_t(o.timeout * 1e9);
    if (o.dos > 0)
        while (now_ns() < do_until) {
            usleep(10000);
            bool done = true;
            for (auto &a : apps)
                if (a->dos_done < o.dos && !a->do_refused && a->measured[PH_MAX].rounds > 0)
                    done = false;
            if (done)
                break;
        }
    int64_t do_end = now_ns();
    phase.store(PH_END);
    for (auto &t : at)
        t.join();
    stop.store(true);
    bt.join();

    // Gather.
    size_t working = 0;
    std::string first_failure;
    for (size_t i = 0; i < apps.size(); i++) {
        if (apps[i]->measured[PH_MAX].rounds > 0 || apps[i]->measured[PH_WARMUP].rounds > 0)
            working++;
        else if (first_failure.empty())
            first_failure = ss[i]->failure.empty() ? "no round trip" : ss[i]->failure;
    }
    printf("sessions: %zu requested, %zu did round trips\n", ss.size(), working);
    if (!first_failure.empty())
        printf("first failure: %s\n", first_failure.c_str());
    std::string json = "{\"sessions\":" + std::to_string(ss.size()) + ",\"working\":" + std::to_string(working);
    printf("%-8s %10s %12s %10s %10s %10s %10s %10s %8s\n", "phase", "rounds", "round trips/s", "srv p50 us",
           "srv p99 us", "srv p999", "rt p50 us", "rt p99 us", "SET ok");
    auto report = [&](const char *name, int ph, double secs) {
        samples all;
        for (auto &a : apps) {
            samples &m = a->measured[ph];
            all.rounds += m.rounds;
            all.set_ok += m.set_ok;
            all.set_failed += m.set_failed;
            all.draw_failed += m.draw_failed;
            all.server_ns.insert(all.server_ns.end(), m.server_ns.begin(), m.server_ns.end());
            all.total_ns.insert(all.total_ns.end(), m.total_ns.begin(), m.total_ns.end());
        }
        double rate = secs > 0 ? double(all.rounds) / secs : 0;
        double p50 = pct(all.server_ns, 0.5), p99 = pct(all.server_ns, 0.99), p999 = pct(all.server_ns, 0.999);
        double r50 = pct(all.total_ns, 0.5), r99 = pct(all.total_ns, 0.99);
        printf("%-8s %10" PRIu64 " %12.0f %10s %10s %10s %10s %10s %8s\n", name, all.rounds, rate,
               num(p50, 1).c_str(), num(p99, 1).c_str(), num(p999, 1).c_str(),
               num(r50, 1).c_str(), num(r99, 1).c_str(),
               ph == PH_DO ? "-" : (std::to_string(all.set_ok) + "/" + std::to_string(all.rounds)).c_str());
        json += std::string(",\"") + name + "\":{\"rounds\":" + std::to_string(all.rounds) +
                ",\"per_s\":" + num(rate) + ",\"server_p50_us\":" + num(p50, 1) +
                ",\"server_p99_us\":" + num(p99, 1) + ",\"server_p999_us\":" + num(p999, 1) +
                ",\"rt_p50_us\":" + num(r50, 1) + ",\"rt_p99_us\":" + num(r99, 1) +
                ",\"set_ok\":" + std::to_string(all.set_ok) + ",\"set_failed\":" + std::to_string(all.set_failed) +
                ",\"draw_failed\":" + std::to_string(all.draw_failed) + "}";
    };
    for (auto &p : plan)
        if (p.ph != PH_WARMUP)
            report(phase_names[p.ph], p.ph, double(p.end - p.begin) / 1e9);
    long dos = 0;
    std::string do_note;
    for (auto &a : apps) {
        dos += a->dos_done;
        if (a->do_refused && do_note.empty())
            do_note = a->do_note;
    }
    if (o.dos > 0) {
        if (dos > 0)
            report("DO", PH_DO, double(do_end - do_begin) / 1e9);
        if (!do_note.empty())
            printf("DO %s: %s\n", dos > 0 ? "partly refused" : "skipped", do_note.c_str());
    }
    uint64_t unexpected = 0;
    for (auto &s : ss)
        unexpected += s->unexpected.load();
    if (unexpected)
        printf("unexpected SYNC REQUEST records: %" PRIu64 "\n", unexpected);
    std::string note = do_note;
    for (char &c : note)
        if (c == '"' || c == '\\' || (unsigned char)c < 0x20)
            c = ' ';
    json += ",\"do_done\":" + std::to_string(dos) + ",\"do_note\":\"" + note + "\"}";
    printf("%s\n", json.c_str());
    return working > 0 ? 0 : 1;
}

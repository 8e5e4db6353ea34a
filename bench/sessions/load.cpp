// Idle WebSocket sessions: opens N connections to host:port, completes the
// upgrade handshake on each, reads and throws away what the server sends,
// and then keeps every connection open and silent until told to stop.
//
//   load --port P [--host 127.0.0.1] [--path /bench] [--count 15000]
//        [--pending 128] [--settle 2] [--timeout 10] [--ramp 180]
//        [--hold 600] [--protocol vestiline.korvan.20020]
//
// One thread, one epoll set, non-blocking sockets. At most --pending
// handshakes are under way at once; a new connection is started as soon as
// one of them ends. A handshake counts as done when the 101 answer arrived
// with the right Sec-WebSocket-Accept; anything else (another status, a
// reset, the end of the stream, a failed connect, --timeout seconds without
// an answer) is a failure.
//
// When every connection is open or has failed, the frames that follow are
// read for --settle seconds, and one JSON line goes to standard output. Then
// the program waits for a line (or the end) on standard input, SIGINT or
// SIGTERM, or --hold seconds, whichever comes first, prints a second JSON
// line that tells how many connections the server closed meanwhile, closes
// all of them and ends.
//
// Build: g++ -O2 -std=c++20 -o load load.cpp
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------- options

struct options {
    // Parsed with inet_pton in main, so only a dotted IPv4 address is accepted; the same text also
    // goes into the Host header of each request.
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/bench";
    // Sent as Sec-WebSocket-Protocol in each request; the answer's protocol header is not compared
    // with it.
    std::string protocol = "vestiline.korvan.20020";
    // What a browser of today sends; the server keeps a copy per user agent.
    std::string user_agent =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";
    // Number of connection slots; conns is sized to it once, and each slot is used for one
    // connection only.
    long count = 15000;
    // Upper bound on in_flight, the handshakes started but neither opened nor failed.
    long pending = 128;
    // Seconds spent reading frames after the ramp, before the first JSON line.
    double settle = 2;
    // Seconds from connect until the 101 answer must have been checked, per connection.
    double timeout = 10;
    // Overall deadline for the ramp, in seconds; whatever has not opened by then is counted as
    // failed.
    double ramp = 180;
    // Longest idle time after the first JSON line; 0 is allowed and ends the hold at once.
    double hold = 600;
};

// Exits with status 2; every argument error goes through here, including a --host that is not
// IPv4.
[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "load: %s\n", why);
    fprintf(stderr,
            "usage: load --port P [--host H] [--path /app] [--count N] [--pending K] [--settle S]\n"
            "            [--timeout S] [--ramp S] [--hold S] [--protocol P] [--user-agent TEXT]\n");
    exit(2);
}

// Every option takes a value, so arguments are consumed in pairs and a trailing option alone stops
// the program even if it is unknown; atoi, atol and atof yield 0 on non-numeric text, which the
// range checks below then reject for --port and --count.
options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (i + 1 >= argc)
            usage("an option lacks its value");
        const char *v = argv[++i];
        if (a == "--host")
            o.host = v;
        else if (a == "--port")
            o.port = atoi(v);
        else if (a == "--path")
            o.path = v;
        else if (a == "--protocol")
            o.protocol = v;
        else if (a == "--user-agent")
            o.user_agent = v;
        else if (a == "--count")
            o.count = atol(v);
        else if (a == "--pending")
            o.pending = atol(v);
        else if (a == "--settle")
            o.settle = atof(v);
        else if (a == "--timeout")
            o.timeout = atof(v);
        else if (a == "--ramp")
            o.ramp = atof(v);
        else if (a == "--hold")
            o.hold = atof(v);
        else
            usage("unknown option");
    }
    if (o.port <= 0 || o.port > 65535)
        usage("--port is required");
    // settle and hold may be zero; timeout and ramp must be positive.
    if (o.count < 1 || o.pending < 1 || o.timeout <= 0 || o.ramp <= 0 || o.hold < 0 || o.settle < 0)
        usage("bad value");
    if (o.path.empty() || o.path[0] != '/')
        usage("--path must begin with '/'");
    return o;
}

// Monotonic, so the timeouts, the ramp deadline and the latencies are unaffected by changes of the
// wall clock.
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast makes the multiplication 64-bit before tv_nsec is added.
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// ---------------------------------------------------------------- SHA-1, Base64

// Enough SHA-1 to check Sec-WebSocket-Accept.
void sha1(const void *data, size_t len, unsigned char out[20])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // Padding: 0x80, zeros until the length is 56 mod 64, then the bit length as 8 big-endian
    // bytes. Example: a 24-character key plus the 36-character suffix is 60 bytes, padded to 120,
    // plus 8 makes 128, two blocks.
    std::string m((const char *)data, len);
    m.push_back((char)0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    uint64_t bits = (uint64_t)len * 8;
    for (int i = 7; i >= 0; i--)
        m.push_back((char)(bits >> (i * 8)));
    auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[80];
        // Each 64-byte block is read as sixteen big-endian words and expanded to eighty.
        for (int i = 0; i < 16; i++) {
            const unsigned char *p = (const unsigned char *)m.data() + off + i * 4;
            w[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        }
        for (int i = 16; i < 80; i++)
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        // Eighty rounds in four groups of twenty, each group with its own mixing function and
        // constant.
        for (int i = 0; i < 80; i++) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    // The five state words are written out big-endian to form the 20-byte digest.
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            out[i * 4 + j] = (unsigned char)(h[i] >> (24 - j * 8));
}

// Each 3 input bytes become 4 characters, and a short last group is padded with '='. Example: the
// 16-byte key gives 5 full groups plus 1 byte, 24 characters ending in "=="; the 20-byte digest
// gives 28 characters ending in one '='.
std::string base64(const unsigned char *p, size_t n)
{
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = (uint32_t)p[i] << 16;
        if (i + 1 < n)
            v |= (uint32_t)p[i + 1] << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        s.push_back(tab[(v >> 18) & 63]);
        s.push_back(tab[(v >> 12) & 63]);
        s.push_back(i + 1 < n ? tab[(v >> 6) & 63] : '=');
        s.push_back(i + 2 < n ? tab[v & 63] : '=');
    }
    return s;
}

// The expected Sec-WebSocket-Accept: Base64 of the SHA-1 of the key followed by the fixed suffix
// the WebSocket handshake defines; never empty.
std::string accept_of(const std::string &key)
{
    std::string k = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[20];
    sha1(k.data(), k.size(), d);
    return base64(d, 20);
}

// ---------------------------------------------------------------- connections

enum class cs : uint8_t { idle, connecting, head, open, closed };

// One slot per connection; its index in conns is what epoll carries in data.u64.
struct cx {
    int fd = -1;
    cs state = cs::idle;
    // 14 bytes is the largest header: 2 fixed, 8 of extended length, 4 of mask key.
    uint8_t hdr_len = 0;    // bytes of a frame header collected so far
    unsigned char hdr[14];  // the frame header being collected
    uint64_t skip = 0;      // payload bytes of the current frame still to come
    // Read by expire for the timeout and by head_in for the latency.
    int64_t started = 0;    // when connect was called
    std::string key;        // Sec-WebSocket-Key, until the answer came
    std::string in;         // the answer head while it is incomplete
};

// The whole state of a run; main drives it through start_one, event (via poll_all) and expire.
struct load {
    options o;
    sockaddr_in addr{};
    int ep = -1;
    std::vector<cx> conns;
    // Pushed in start order, so started grows from front to back and expire can stop at the first
    // entry not yet due; entries of finished handshakes stay until expire or the ramp end pops
    // them.
    std::deque<uint32_t> waiting;  // handshakes under way, oldest first
    // launched is both the count of started slots and the index of the next one.
    long launched = 0, in_flight = 0, opened = 0, failed = 0;
    long closed_by_server = 0;     // after the handshake
    uint64_t frames = 0, frame_bytes = 0, close_frames = 0;
    // Keyed by reason text; the map's ordering gives the failures object a stable key order.
    std::map<std::string, long> failures;
    // Milliseconds from connect to a checked answer, one entry per opened connection.
    std::vector<float> latency_ms;
    // t_last is the time of the latest successful handshake, the end point of ramp_s.
    int64_t t0 = 0, t_last = 0;
    // One receive buffer serves every connection, since a single thread consumes each recv result
    // before the next one.
    char rbuf[65536];

    // Only for handshakes under way, since it decrements in_flight; the waiting entry stays and is
    // skipped later because the state becomes closed.
    void fail(uint32_t i, const std::string &why)
    {
        cx &c = conns[i];
        failures[why]++;
        failed++;
        in_flight--;
        drop(c);
    }

    void drop(cx &c)
    {
        if (c.fd >= 0) {
            // Removed from the epoll set before close, so no later event refers to this slot.
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
        }
        c.fd = -1;
        c.state = cs::closed;
        // Swapping with empty strings releases their memory, which adds up across thousands of
        // open connections.
        std::string().swap(c.in);
        std::string().swap(c.key);
    }

    void start_one()
    {
        // in_flight is raised before any step can fail, so each fail below keeps the counts
        // balanced.
        uint32_t i = (uint32_t)launched++;
        cx &c = conns[i];
        c.started = now_ns();
        in_flight++;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            fail(i, std::string("socket: ") + strerror(errno));
            return;
        }
        unsigned char raw[16];
        // If getrandom delivers less than 16 bytes, rand fills the key instead.
        if (getrandom(raw, sizeof raw, 0) != (ssize_t)sizeof raw)
            for (auto &b : raw)
                b = (unsigned char)rand();
        c.key = base64(raw, sizeof raw);
        // A non-blocking connect normally reports EINPROGRESS; an immediate success also passes,
        // since EPOLLOUT then fires at once.
        int r = connect(c.fd, (const sockaddr *)&addr, sizeof addr);
        if (r < 0 && errno != EINPROGRESS) {
            fail(i, std::string("connect: ") + strerror(errno));
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        // The slot index travels in the event; the two stop markers in main lie above every 32-bit
        // index.
        ev.data.u64 = i;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) < 0) {
            fail(i, std::string("epoll_ctl: ") + strerror(errno));
            return;
        }
        c.state = cs::connecting;
        waiting.push_back(i);
    }

    // Called on the first event of a connecting slot; SO_ERROR tells whether the connect
    // succeeded.
    void connected(uint32_t i)
    {
        cx &c = conns[i];
        int err = 0;
        socklen_t l = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &l);
        if (err) {
            fail(i, std::string("connect: ") + strerror(err));
            return;
        }
        std::string req = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                          "\r\nUser-Agent: " + o.user_agent +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + c.key +
                          "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " + o.protocol + "\r\n\r\n";
        // A fresh socket's send buffer takes a request of a few hundred
        // bytes at once.
        ssize_t n = send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
        // A short send is counted as a failure rather than retried.
        if (n != (ssize_t)req.size()) {
            fail(i, n < 0 ? std::string("send: ") + strerror(errno) : "send: short");
            return;
        }
        epoll_event ev{};
        // From now on only reads matter; EPOLLRDHUP reports the server's end of stream.
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        c.state = cs::head;
    }

    // Frames from the server: counted and thrown away.
    void frames_in(cx &c, const unsigned char *p, size_t n)
    {
        // A state machine that survives across recv calls: either skip payload bytes still owed,
        // or collect header bytes one by one until the header is complete.
        while (n > 0) {
            if (c.skip > 0) {
                size_t k = (size_t)std::min<uint64_t>(c.skip, n);
                c.skip -= k;
                p += k;
                n -= k;
                continue;
            }
            c.hdr[c.hdr_len++] = *p++;
            n--;
            if (c.hdr_len < 2)
                continue;
            unsigned len7 = c.hdr[1] & 0x7F;
            // Needed header size from the second byte: 0x05 gives 2, 0x7E gives 4, 0x7F gives 10,
            // plus 4 when the mask bit is set. Example: 0x81 0x05 is a text frame with 5 payload
            // bytes, skipped next.
            size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((c.hdr[1] & 0x80) ? 4 : 0);
            if (c.hdr_len < need)
                continue;
            uint64_t len = len7;
            if (len7 == 126)
                len = (uint64_t)c.hdr[2] << 8 | c.hdr[3];
            else if (len7 == 127) {
                len = 0;
                for (int k = 0; k < 8; k++)
                    len = len << 8 | c.hdr[2 + k];
            }
            frames++;
            frame_bytes += len;
            // Opcode 8 is a close frame; it is only counted, and the slot is dropped later, when
            // recv reports the end of the stream.
            if ((c.hdr[0] & 0x0F) == 8)
                close_frames++;
            c.skip = len;
            c.hdr_len = 0;
        }
    }

    // The head may arrive in pieces; each call appends and searches again, and more than 16384
    // bytes without a blank line is a failure.
    void head_in(uint32_t i, const char *p, size_t n)
    {
        cx &c = conns[i];
        c.in.append(p, n);
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() > 16384)
                fail(i, "answer head too long");
            return;
        }
        // head keeps the status line and each header line with its CRLF, but not the final blank
        // line.
        std::string_view head(c.in.data(), end + 2);
        if (head.substr(0, 9) != "HTTP/1.1 " && head.substr(0, 9) != "HTTP/1.0 ") {
            fail(i, "not HTTP");
            return;
        }
        // The three characters after "HTTP/1.x " are the status code.
        std::string status(head.substr(9, 3));
        if (status != "101") {
            fail(i, "status " + status);
            return;
        }
        std::string accept;
        // pos points at the CRLF before each header line; the walk ends when that CRLF is the last
        // one. colon == 20 demands the exact name with no space before the colon, and a later
        // match overwrites an earlier one.
        for (size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();) {
            size_t eol = head.find("\r\n", pos + 2);
            std::string_view line = head.substr(pos + 2, eol - pos - 2);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos && colon == 20 &&
                strncasecmp(line.data(), "Sec-WebSocket-Accept", 20) == 0) {
                std::string_view v = line.substr(colon + 1);
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
                    v.remove_prefix(1);
                while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
                    v.remove_suffix(1);
                accept = v;
            }
            pos = eol;
        }
        // Without the header accept stays empty and fails here, since accept_of never returns an
        // empty string.
        if (accept != accept_of(c.key)) {
            fail(i, "wrong Sec-WebSocket-Accept");
            return;
        }
        int64_t t = now_ns();
        latency_ms.push_back((float)((t - c.started) / 1e6));
        t_last = t;
        opened++;
        in_flight--;
        c.state = cs::open;
        // Bytes after the blank line are already frames; they are copied out before c.in is freed
        // and then counted.
        std::string rest = c.in.substr(end + 4);
        std::string().swap(c.in);
        std::string().swap(c.key);
        frames_in(c, (const unsigned char *)rest.data(), rest.size());
    }

    // Reads until a recv returns less than a full buffer or would block; the epoll set is
    // level-triggered, so anything left is reported again.
    void readable(uint32_t i)
    {
        cx &c = conns[i];
        for (;;) {
            ssize_t n = recv(c.fd, rbuf, sizeof rbuf, 0);
            if (n > 0) {
                if (c.state == cs::head) {
                    head_in(i, rbuf, (size_t)n);
                    // head_in may have failed the slot, closing its fd, or may still need more of
                    // the head; in both cases recv must not run again here.
                    if (c.state != cs::open)
                        return;
                } else
                    frames_in(c, (const unsigned char *)rbuf, (size_t)n);
                if ((size_t)n < sizeof rbuf)
                    return;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            // An end of stream or a recv error during the head is a handshake failure; after the
            // open it only counts as closed by the server.
            std::string why = n == 0 ? "closed by the server" : std::string("recv: ") + strerror(errno);
            if (c.state == cs::head)
                fail(i, why);
            else {
                closed_by_server++;
                drop(c);
            }
            return;
        }
    }

    // fd < 0 skips events for a slot closed earlier in the same batch; a connecting slot goes to
    // connected on any event, including EPOLLERR.
    void event(const epoll_event &ev)
    {
        uint32_t i = (uint32_t)ev.data.u64;
        cx &c = conns[i];
        if (c.fd < 0)
            return;
        if (c.state == cs::connecting) {
            connected(i);
            return;
        }
        if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            readable(i);
    }

    // Fails the handshakes that took longer than the timeout.
    void expire(int64_t t)
    {
        // Example: --timeout 10 gives 10000000000 ns.
        int64_t limit = (int64_t)(o.timeout * 1e9);
        while (!waiting.empty()) {
            uint32_t i = waiting.front();
            cx &c = conns[i];
            // Entries whose handshake already ended are discarded here lazily.
            if (c.state != cs::connecting && c.state != cs::head) {
                waiting.pop_front();
                continue;
            }
            if (t - c.started < limit)
                break;
            waiting.pop_front();
            fail(i, c.state == cs::connecting ? "connect timeout" : "answer timeout");
        }
    }
};

// Quotes and backslashes are escaped; control characters are dropped rather than escaped.
std::string json_str(const std::string &s)
{
    std::string r = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\')
            r.push_back('\\');
        if ((unsigned char)ch < 0x20)
            continue;
        r.push_back(ch);
    }
    return r + "\"";
}

// Takes its own copy, so nth_element does not reorder the caller's samples. Example: 100 samples
// at q 0.99 give k = 98, the 99th smallest; no samples give 0.
double percentile(std::vector<float> v, double q)
{
    if (v.empty())
        return 0;
    size_t k = (size_t)(q * (double)(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

}  // namespace

int main(int argc, char **argv)
{
    load L;
    L.o = parse(argc, argv);
    const options &o = L.o;
    L.addr.sin_family = AF_INET;
    L.addr.sin_port = htons((uint16_t)o.port);
    if (inet_pton(AF_INET, o.host.c_str(), &L.addr.sin_addr) != 1)
        usage("--host must be an IPv4 address");
    L.ep = epoll_create1(EPOLL_CLOEXEC);
    if (L.ep < 0) {
        perror("epoll_create1");
        return 1;
    }
    // Sized once and never resized afterwards, so references to slots stay valid for the whole
    // run.
    L.conns.resize((size_t)o.count);
    L.latency_ms.reserve((size_t)o.count);

    // The end of the hold: SIGINT or SIGTERM, or a line on standard input.
    sigset_t ss;
    sigemptyset(&ss);
    sigaddset(&ss, SIGINT);
    sigaddset(&ss, SIGTERM);
    // Blocked signals stay pending, so signalfd reports them instead of ending the process; if
    // signalfd fails, only standard input or the time ends the hold.
    sigprocmask(SIG_BLOCK, &ss, nullptr);
    // A write to a socket the server closed then fails with an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &ss, SFD_NONBLOCK | SFD_CLOEXEC);
    // Data values for the stop sources; slot indices are 32-bit and never reach them.
    const uint64_t STOP_SIGNAL = ~(uint64_t)0, STOP_INPUT = ~(uint64_t)1;
    bool stop = false;
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = STOP_SIGNAL;
        if (sfd >= 0)
            epoll_ctl(L.ep, EPOLL_CTL_ADD, sfd, &ev);
    }
    // One dispatcher for ramp, settle and hold; more than 512 ready events are left for the next
    // call.
    auto poll_all = [&](int ms) {
        epoll_event evs[512];
        int n = epoll_wait(L.ep, evs, 512, ms);
        for (int k = 0; k < n; k++) {
            if (evs[k].data.u64 == STOP_SIGNAL) {
                signalfd_siginfo si;
                // Every pending signal record is read, so the signalfd is no longer readable.
                while (read(sfd, &si, sizeof si) == (ssize_t)sizeof si) {
                }
                stop = true;
            } else if (evs[k].data.u64 == STOP_INPUT) {
                // The line is taken, so that it does not stop the next run
                // that reads the same pipe.
                char line[256];
                // End of input is also readable; read then returns 0 and the hold ends the same
                // way.
                ssize_t r = read(0, line, sizeof line);
                (void)r;
                stop = true;
            } else
                L.event(evs[k]);
        }
    };

    // The ramp.
    L.t0 = L.t_last = now_ns();
    const int64_t ramp_end = L.t0 + (int64_t)(o.ramp * 1e9);
    // Ends when every slot opened or failed, or on a signal, which also skips settle and hold
    // while both JSON lines are still printed.
    while (!stop && L.opened + L.failed < o.count) {
        // Refill up to --pending: with 128 in flight and 3 finished in the last poll, 3 more start
        // here.
        while (L.launched < o.count && L.in_flight < o.pending)
            L.start_one();
        poll_all(50);
        int64_t t = now_ns();
        L.expire(t);
        // Past the deadline every waiting handshake fails and the slots never started are counted
        // as failed; the loop condition then ends the ramp.
        if (t > ramp_end) {
            // Whatever is still under way, or never started, has failed.
            while (!L.waiting.empty()) {
                uint32_t i = L.waiting.front();
                L.waiting.pop_front();
                if (L.conns[i].state == cs::connecting || L.conns[i].state == cs::head)
                    L.fail(i, "ramp time over");
            }
            long never = o.count - L.launched;
            if (never > 0) {
                L.failures["ramp time over"] += never;
                L.failed += never;
                L.launched = o.count;
            }
        }
    }
    // Measured to the last successful handshake, at least 1 ns, so the rate below is 0 rather than
    // a division by zero when nothing opened.
    const int64_t ramp_ns = std::max<int64_t>(L.t_last - L.t0, 1);

    // Settle: the messages that follow the answers arrive and are read.
    const int64_t settle_end = now_ns() + (int64_t)(o.settle * 1e9);
    while (!stop) {
        int64_t left = settle_end - now_ns();
        if (left <= 0)
            break;
        // Milliseconds rounded up by one so a sub-millisecond remainder does not spin, capped at
        // 100; 250 ms left gives 100.
        poll_all((int)std::min<int64_t>(left / 1000000 + 1, 100));
    }

    // Slots still open after settle: opened minus those the server closed.
    long open_now = 0;
    for (const cx &c : L.conns)
        open_now += c.state == cs::open;
    std::string fails = "{";
    for (const auto &[why, n] : L.failures)
        fails += (fails.size() > 1 ? "," : "") + json_str(why) + ":" + std::to_string(n);
    fails += "}";
    // handshakes_per_s is opened over ramp seconds: 15000 opened in 30 s prints 500.0.
    printf("{\"requested\":%ld,\"opened\":%ld,\"failed\":%ld,\"open\":%ld,\"handshakes_per_s\":%.1f,"
           "\"ramp_s\":%.3f,\"latency_ms_p50\":%.2f,\"latency_ms_p99\":%.2f,\"frames\":%llu,"
           "\"frame_bytes\":%llu,\"close_frames\":%llu,\"failures\":%s}\n",
           o.count, L.opened, L.failed, open_now, L.opened / (ramp_ns / 1e9), ramp_ns / 1e9,
           percentile(L.latency_ms, 0.5), percentile(L.latency_ms, 0.99), (unsigned long long)L.frames,
           (unsigned long long)L.frame_bytes, (unsigned long long)L.close_frames, fails.c_str());
    // Flushed so a reader on a pipe gets the first line before the hold begins.
    fflush(stdout);

    // Hold until told otherwise; count what the server closes meanwhile.
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = STOP_INPUT;
        // Input is watched only from here on, so a line written earlier ends the hold as soon as
        // it starts.
        epoll_ctl(L.ep, EPOLL_CTL_ADD, 0, &ev);  // fails for /dev/null: then only a signal or the time
    }
    const int64_t t_hold = now_ns();
    const int64_t hold_end = t_hold + (int64_t)(o.hold * 1e9);
    // Snapshot, so the second line can tell what closed during the hold alone.
    const long closed_before_hold = L.closed_by_server;
    while (!stop) {
        int64_t left = hold_end - now_ns();
        if (left <= 0)
            break;
        // Same rounding as in settle, capped at one second.
        poll_all((int)std::min<int64_t>(left / 1000000 + 1, 1000));
    }
    open_now = 0;
    // The slots are closed without leaving the epoll set; the process ends right after.
    for (cx &c : L.conns) {
        open_now += c.state == cs::open;
        if (c.fd >= 0)
            close(c.fd);
    }
    printf("{\"held_s\":%.1f,\"closed_by_server_while_held\":%ld,\"closed_by_server\":%ld,\"open\":%ld}\n",
           (now_ns() - t_hold) / 1e9, L.closed_by_server - closed_before_hold, L.closed_by_server, open_now);
    fflush(stdout);
    return 0;
}

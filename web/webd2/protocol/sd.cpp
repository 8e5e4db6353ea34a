// Application start: the start-service client, the DLG port, DLG v1.
#include "web/webd2/protocol/sd.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vest/util/des.h"
#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"
#include "web/webd2/tls.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

enum : uint16_t { SD_REQ_TLS = 2, SD_REQ_LOGIN = 10, SD_REQ_LOGIN_GROUPS = 12, SD_REQ_START = 23 };


// DLG v1.
enum : uint32_t { DLG_SET = 6, DLG_GET = 7, DLG_SET_DONE = 12 };
constexpr uint32_t DLGV1_CALL_SIZE = 92;
constexpr uint32_t DLGV1_MAX = 4096;  // a DLG v1 message is small
inline constexpr char DRIVER_PROPERTIES[] = ".driver_properties";

const conf_limits &limits() { return g_conf->limits; }

uint16_t get16(const char *p) { return (uint16_t)((uint8_t)p[0] << 8 | (uint8_t)p[1]); }
uint32_t get32(const char *p)
{
    return (uint32_t)(uint8_t)p[0] << 24 | (uint32_t)(uint8_t)p[1] << 16 | (uint32_t)(uint8_t)p[2] << 8 |
           (uint32_t)(uint8_t)p[3];
}
void set32(char *p, uint32_t v)
{
    p[0] = (char)(v >> 24);
    p[1] = (char)(v >> 16);
    p[2] = (char)(v >> 8);
    p[3] = (char)v;
}

// ---------------------------------------------------------------- writing

// A start-service message composed at the end of the worker's buffer: a
// reserved length, then the payload.
struct sd_msg {
    wctx *w;
    uint32_t start;
    bool failed = false;

    explicit sd_msg(wctx *wc) : w(wc), start(srv_buf_used(wc->out.get()))
    {
        if (!srv_buf_append(w->out, 4))
            failed = true;
    }
    // The message is wiped from the buffer: a login carries the enciphered
    // password.
    ~sd_msg()
    {
        uint32_t used = srv_buf_used(w->out.get());
        if (used > start)
            memset(w->out->data + start, 0, used - start);
        srv_buf_set_used(w->out.get(), start);
    }

    void u16(uint32_t v)
    {
        char *p = failed ? nullptr : srv_buf_append(w->out, 2);
        if (!p) {
            failed = true;
            return;
        }
        p[0] = (char)(v >> 8);
        p[1] = (char)v;
    }
    void u32(uint32_t v)
    {
        char *p = failed ? nullptr : srv_buf_append(w->out, 4);
        if (!p) {
            failed = true;
            return;
        }
        set32(p, v);
    }
    // A string: u16 length with the NUL, the bytes, the NUL. A text of 65535
    // bytes or more cannot be sent: its length would wrap.
    void str(std::string_view t)
    {
        if (t.size() >= 65535) {
            failed = true;
            return;
        }
        u16((uint32_t)t.size() + 1);
        char *p = failed ? nullptr : srv_buf_append(w->out, t.size() + 1);
        if (!p) {
            failed = true;
            return;
        }
        if (!t.empty())
            memcpy(p, t.data(), t.size());
        p[t.size()] = 0;
    }
    // A count of entries that follow; more than 65535 cannot be sent.
    void count(size_t n)
    {
        if (n > 65535)
            failed = true;
        else
            u16((uint32_t)n);
    }
    // Sends the message; the written bytes are wiped afterwards (a login
    // carries the enciphered password).
    int send(conn *c, bool secret = false)
    {
        if (failed)
            return -1;
        char *base = w->out->data + start;
        uint32_t len = srv_buf_used(w->out.get()) - start;
        set32(base, len - 4);
        return srv_send_flags(c, base, len, secret ? SRV_SEND_SECRET : 0);
    }
};

int sd_send_startup(wctx *w, conn *c)
{
    sd_msg m(w);
    if (char *p = m.failed ? nullptr : srv_buf_append(w->out, 8))
        memcpy(p, "VX.VESTD", 8);
    else
        m.failed = true;
    m.u16(5);
    m.u16(1234);
    m.str("WIN32/Ix86");
    m.str("ISO8859/1");
    return m.send(c);
}

// ---------------------------------------------------------------- reading

// Reads the fields of one received message; failures are logged with the
// offset in the message (counted after the length).
struct sd_reader {
    const conn *c;
    std::span<const char> p;
    uint32_t off = 0;
    bool failed = false;

    void fail(const char *what)
    {
        if (!failed)
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode %s at message offset %u", SRV_CONN_ARGS(c),
                       what, off + 4);
        failed = true;
    }
    uint16_t u16()
    {
        if (failed || p.size() - off < 2) {
            fail("UINT16");
            return 0;
        }
        uint16_t v = get16(p.data() + off);
        off += 2;
        return v;
    }
    std::string_view str()
    {
        if (failed || p.size() - off < 2) {
            fail("STRING");
            return {};
        }
        uint32_t n = get16(p.data() + off);
        if (n == 0 || p.size() - off - 2 < n || p[off + 2 + n - 1] != 0) {
            fail("STRING");
            return {};
        }
        std::string_view t(p.data() + off + 2, n - 1);
        off += 2 + n;
        return t;
    }
};

// ---------------------------------------------------------------- TLS

std::mutex tls_lk;
std::map<std::string, tls_ctx *> tls_ctxs;  // by verify flag and CA file

tls_ctx *client_ctx(const conn *c, const app &a)
{
    if (a.options & APP_OPT_TLS_VERIFY) {
        if (a.tls_ca_file.empty())
            return nullptr;  // the shared context over the system's trust store
    }
    const bool verify = (a.options & APP_OPT_TLS_VERIFY) != 0;
    std::string key(1, verify ? '1' : '0');
    key.append(a.tls_ca_file.view());
    std::lock_guard<std::mutex> g(tls_lk);
    auto it = tls_ctxs.find(key);
    if (it != tls_ctxs.end())
        return it->second;
    tls_ctx *ctx = tls_setup_client_ctx(verify ? 1 : 0, a.tls_ca_file.empty() ? nullptr : a.tls_ca_file.c_str());
    if (!ctx) {
        gdebug_msg('N', 0, SRV_CONN_FMT " TLS initialization failed", SRV_CONN_ARGS(c));
        return nullptr;
    }
    tls_ctxs.emplace(key, ctx);
    return ctx;
}

// The host part of a Server value: "host", "host:port", "[v6]:port", "[v6]".
std::string server_host(std::string_view server)
{
    if (!server.empty() && server[0] == '[') {
        size_t e = server.find(']');
        return std::string(server.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
    }
    size_t colon = server.find(':');
    if (colon != std::string_view::npos && server.find(':', colon + 1) == std::string_view::npos)
        return std::string(server.substr(0, colon));
    return std::string(server);
}

std::atomic<bool> plain_notice_given{false};

// ---------------------------------------------------------------- start failures

// The browser is told that the start failed (when the application shows
// start errors); the caller then fails the handler.
int start_failed(wctx *w, conn *c)
{
    ssn *s = c->ssn;
    if (s && (s->app->options & APP_OPT_SHOW_START_ERRORS))
        ws_send_error(w, s, WS_START_FAILED);
    return 1;
}

int show_error(wctx *w, ssn *s, const char *text)
{
    if (s->app->options & APP_OPT_SHOW_START_ERRORS)
        return ws_send_error(w, s, text);
    return 0;
}

// ---------------------------------------------------------------- requests

int send_login(wctx *w, conn *c, ssn *s, uint16_t code)
{
    sd_msg m(w);
    m.u16(code);
    m.str(s->app->login.view());
    m.str(s->ctx.view());
    int rc = m.send(c, true);
    s->ctx.clear();
    return rc;
}

int send_start(wctx *w, conn *c, const app &a)
{
    sd_msg m(w);
    m.u16(SD_REQ_START);
    m.str(a.start_dir.view());
    m.str("");
    m.count(a.command.size());
    for (const app_text &t : a.command)
        m.str(t.view());
    m.count(a.environment.size());
    for (const app_text &t : a.environment)
        m.str(t.view());
    if (m.failed) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to build the start request", SRV_CONN_ARGS(c));
        return -1;
    }
    return m.send(c);
}

int send_simple(wctx *w, conn *c, uint16_t code)
{
    sd_msg m(w);
    m.u16(code);
    return m.send(c);
}

// Enters state next and sends its request.
int enter(wctx *w, conn *c, ssn *s, uint16_t next)
{
    c->state = next;
    switch (next) {
    case SD_TLS: return send_simple(w, c, SD_REQ_TLS);
    case SD_LOGIN: return send_login(w, c, s, SD_REQ_LOGIN);
    case SD_GROUPS: return send_login(w, c, s, SD_REQ_LOGIN_GROUPS);
    default: return send_start(w, c, *s->app);
    }
}

uint16_t after_login_state(const app &a) { return a.group_list.empty() ? SD_LOGIN : SD_GROUPS; }

int status_application(wctx *w, ssn *s, conn *c)
{
    uint32_t start = srv_buf_used(w->out.get());
    int rc = varint_put(w->out, STATUS_UPDATE);
    if (rc == 0)
        rc = varint_put(w->out, s->serial);
    if (rc == 0)
        rc = status_put_field(w->out, start, STAT_SSN_PEER_DLG, c->peer);
    if (rc == 0)
        rc = varint_put(w->out, STAT_SSN_LAST_ACTIVE);
    if (rc == 0 && !s->app->login.empty())
        rc = status_put_field(w->out, start, STAT_SSN_LOGIN, s->app->login.view());
    if (rc == 0)
        rc = status_queue_send(w->out, start);
    srv_buf_set_used(w->out.get(), start);
    return rc;
}

// The application's DLG greeting arrived: answer it and go on with DLG v1.
int greeting(wctx *w, conn *c, ssn *s)
{
    if (srv_send(c, "\0\0\0\x08" "VX.DLG\x01\x00", 12) != 0)
        return start_failed(w, c);
    s->started = 1;
    if (conn *ws = s->conn_ws) {
        // The browser's connection needs no timer while the application runs.
        srv_conn_lock_other(ws);
        srv_conn_timer_set(ws, 0);
        srv_conn_unlock(ws);
    }
    if (!s->app->dlg_port.empty()) {
        ssn_log(s, "started", 1);
        s->deferred |= SD_DEFER_AUTHENTICATED;
    } else {
        gdebug_msg('S', 2, SRV_CONN_FMT " protocol: DLG", SRV_CONN_ARGS(c));
    }
    s->deferred |= SD_DEFER_LOGIN_SAVE;
    c->cb = dlgv1_recv;
    c->kind = "DLG";
    c->state = SD_DLGV1_GET;
    srv_buf_set_used(c->io.get(), 0);
    if (status_application(w, s, c) != 0)
        gdebug_msg('M', 0, SRV_CONN_FMT " failed to update status (SSN_UPDATE PEER_DLG LOGIN)",
                   SRV_CONN_ARGS(c));
    return 0;
}

// One reply of the start service in the current state.
int reply(wctx *w, conn *c, ssn *s, sd_reader &rd)
{
    uint16_t status = rd.u16();
    if (rd.failed)
        return start_failed(w, c);
    if (status != 0) {
        std::string text(rd.str());
        if (rd.failed)
            return start_failed(w, c);
        const conn *ws = s->conn_ws;
        if (ws)
            gdebug_msg('D', 1, SRV_CONN_FMT " %s from %s", SRV_CONN_ARGS(c), srv_log_escape(text).c_str(), ws->peer.c_str());
        else
            gdebug_msg('D', 1, SRV_CONN_FMT " %s", SRV_CONN_ARGS(c), srv_log_escape(text).c_str());
        show_error(w, s, text.c_str());
        return start_failed(w, c);
    }
    const app &a = *s->app;
    uint16_t next = SD_VX_RDLG;
    switch (c->state) {
    case SD_GREETING: {
        std::string_view challenge = rd.str();
        if (rd.failed)
            return start_failed(w, c);
        if (a.login.empty() || a.password.empty()) {
            gdebug_msg('D', 1, SRV_CONN_FMT " no login or password for '%s'", SRV_CONN_ARGS(c),
                       a.app_id.c_str());
            return start_failed(w, c);
        }
        SRV_ASSERT(s->ctx.empty());
        try {
            std::string hex = des_encipher_password(challenge, a.password.view());
            s->ctx.assign(hex);
            des_wipe(hex.data(), hex.size());
        } catch (const std::bad_alloc &) {
            srv_alloc_failed(a.password.size() * 2 + 16, __FILE__, __LINE__);
            return start_failed(w, c);
        }
        if (a.options & APP_OPT_TLS) {
            next = SD_TLS;
        } else {
            if (!plain_notice_given.exchange(true))
                gdebug_msg('S', 1, "NOTE: the start service of '%s' is used without TLS: anyone on the path "
                                   "can read the enciphered password",
                           a.app_id.c_str());
            next = after_login_state(a);
        }
        break;
    }
    case SD_TLS: {
        if (!(a.options & APP_OPT_TLS_VERIFY))
            gdebug_msg('S', 1, SRV_CONN_FMT " WARNING: the certificate of '%s' is not verified",
                       SRV_CONN_ARGS(c), a.server.c_str());
        tls_ctx *ctx = client_ctx(c, a);
        if ((!ctx && (!(a.options & APP_OPT_TLS_VERIFY) || !a.tls_ca_file.empty())) ||
            srv_tls_connect(c, server_host(a.server.view()).c_str(), ctx) != 0) {
            gdebug_msg('D', 1, SRV_CONN_FMT " TLS handshake with '%s' failed", SRV_CONN_ARGS(c),
                       a.server.c_str());
            return start_failed(w, c);
        }
        gdebug_msg('S', 2, SRV_CONN_FMT " using TLS", SRV_CONN_ARGS(c));
        next = after_login_state(a);
        break;
    }
    case SD_GROUPS: {
        uint16_t n = rd.u16();
        bool member = false;
        for (uint32_t i = 0; i < n && !rd.failed; i++) {
            std::string_view g = rd.str();
            if (!rd.failed && !member && sd_group_match(a.group_list.view(), g))
                member = true;
        }
        if (rd.failed)
            return start_failed(w, c);
        if (!member) {
            gdebug_msg('A', 2, SRV_CONN_FMT " user '%s' access denied, not a '%s' group list member", SRV_CONN_ARGS(c),
                       srv_log_escape(a.login.view()).c_str(), a.app_id.c_str());
            show_error(w, s, "Access denied.");
            return start_failed(w, c);
        }
        [[fallthrough]];
    }
    case SD_LOGIN:
        s->deferred |= SD_DEFER_AUTHENTICATED;
        gdebug_msg('S', 2, SRV_CONN_FMT " user '%s' logged in", SRV_CONN_ARGS(c), srv_log_escape(a.login.view()).c_str());
        next = SD_VX_RDLG;
        break;
    default:
        gdebug_msg('D', 1, SRV_CONN_FMT " unexpected reply where the DLG greeting was expected",
                   SRV_CONN_ARGS(c));
        return start_failed(w, c);
    }
    if (enter(w, c, s, next) != 0) {
        s->ctx.clear();
        return start_failed(w, c);
    }
    return 0;
}

// ---------------------------------------------------------------- DLG v1

// Reads a string reference of a DLG v1 message.
bool v1_string(const conn *c, std::span<const char> m, uint32_t at, std::string_view *out)
{
    if (m.size() < at + 4) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode %s at message offset %u", SRV_CONN_ARGS(c),
                   "STRING", at);
        return false;
    }
    uint32_t idx = get32(m.data() + at);
    uint64_t pos = (uint64_t)idx + DLGV1_CALL_SIZE - 1;
    if (idx == 0 || pos >= m.size()) {
        gdebug_msg('D', 1, SRV_CONN_FMT " invalid STRING index %u at offset %u, min: %d, max: %u",
                   SRV_CONN_ARGS(c), idx, at, (int)DLGV1_CALL_SIZE, (unsigned)m.size());
        return false;
    }
    const char *p = m.data() + pos;
    const void *nul = memchr(p, 0, m.size() - pos);
    if (!nul) {
        gdebug_msg('D', 1, SRV_CONN_FMT " STRING not terminated at offset %u, index: %u, max: %u",
                   SRV_CONN_ARGS(c), at, idx, (unsigned)m.size());
        return false;
    }
    *out = std::string_view(p, (size_t)(static_cast<const char *>(nul) - p));
    return true;
}

bool v1_u32(const conn *c, std::span<const char> m, uint32_t at, uint32_t *out)
{
    if (m.size() < at + 4) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode %s at message offset %u", SRV_CONN_ARGS(c),
                   "UINT32", at);
        return false;
    }
    *out = get32(m.data() + at);
    return true;
}

// Sends a DLG v1 answer: status 0, the call, the fields, and an optional
// string behind the fixed part.
int v1_send(wctx *w, conn *c, uint32_t call, std::span<const uint32_t> fields, std::string_view text, bool with_text)
{
    uint32_t start = srv_buf_used(w->out.get());
    size_t fixed = 16 + 4 * fields.size();
    size_t total = with_text ? DLGV1_CALL_SIZE + text.size() + 1 : fixed;
    SRV_ASSERT(fixed < DLGV1_CALL_SIZE);
    char *p = srv_buf_append(w->out, total);
    if (!p)
        return -1;
    memset(p, 0, total);
    set32(p, (uint32_t)total);
    set32(p + 4, (uint32_t)total - 4);
    set32(p + 12, call);
    for (size_t i = 0; i < fields.size(); i++)
        set32(p + 16 + 4 * i, fields[i]);
    if (with_text)
        memcpy(p + DLGV1_CALL_SIZE, text.data(), text.size());
    int rc = srv_send(c, p, total);
    srv_buf_set_used(w->out.get(), start);
    return rc;
}

} // namespace

// ---------------------------------------------------------------- helpers

std::string sd_driver_properties(std::string_view driver, int32_t zip, bool v2)
{
    char buf[64];
    snprintf(buf, sizeof buf, ";printer=0;charset=%s;bulk=%d;zip=%d;", v2 ? "utf-8" : "hp-roman8", v2 ? 1 : 0,
             zip < 0 ? 0 : zip);
    return "driver=" + std::string(driver.empty() ? std::string_view("KRV2") : driver) + buf;
}

bool sd_driver_properties_match(std::string_view value, std::string_view expected)
{
    size_t j = 0;
    for (char ch : value) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v')
            continue;
        if (j >= expected.size())
            return false;
        if (srv_lower_ascii(ch) != srv_lower_ascii(expected[j]))
            return false;
        j++;
    }
    return j == expected.size();
}

bool sd_group_match(std::string_view group_list, std::string_view group)
{
    std::string list(group_list), name(group);
    size_t len = 0;
    for (const char *p = srv_list_item(list.c_str(), &len); p; p = srv_list_item(p + len, &len)) {
        std::string pattern(p, len);
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- start

int sd_app_start(wctx *w, ssn *s)
{
    if (!s->app->dlg_port.empty())
        return sd_listen(s);
    return sd_start(w, s);
}

int sd_start(wctx *w, ssn *s)
{
    SRV_ASSERT(s->conn_dlg == nullptr);
    const app &a = *s->app;
    const int timeout_ms = limits().MessageTimeout * 1000;
    int sd = net_connect(a.server.c_str(), "vestsd", timeout_ms);
    if (sd < 0) {
        gdebug_msg('D', 1, "[%u] vestsd '%s' connection failed", s->serial, a.server.c_str());
        return -1;
    }
    char local[80];
    if (!net_local_addr(sd, NET_ADDR_NUMERIC, nullptr, local, sizeof local)) {
        gdebug_msg('D', 0, "[%u] vestsd '%s' connection failed, unable to obtain local address", s->serial,
                   a.server.c_str());
        net_disconnect(sd);
        return -1;
    }
    srv_skt skt;
    skt.sd = sd;
    if (srv_nonblock_mode(&skt, 1) != 0) {
        net_disconnect(sd);
        return -1;
    }
    conn *c = srv_conn_new(skt, sd_recv, local, "vestsd");
    if (!c) {
        net_disconnect(sd);
        return -1;
    }
    srv_conn_attach(c, s, s->serial);
    c->state = SD_GREETING;
    s->conn_dlg = c;
    worker_hold(w, c);
    srv_conn_timer_set(c, limits().MessageTimeout);
    gdebug_msg('S', 2, SRV_CONN_FMT " connected to '%s'", SRV_CONN_ARGS(c), a.server.c_str());
    if (sd_send_startup(w, c) != 0) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed", SRV_CONN_ARGS(c));
        srv_close_connection(c);
        return -1;
    }
    srv_notify(c, nullptr, NOTIFY_ENABLE);
    srv_conn_unlock(c);
    return 0;
}

int sd_recv(wctx *w, conn *c)
{
    ssn *s = c->ssn;
    SRV_ASSERT(s != nullptr);
    uint32_t want = SD_RECV_MAX;
    int rc = srv_recv_avail(c, &want);
    if (rc < 0) {
        if (c->state == SD_VX_RDLG)
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to start application", SRV_CONN_ARGS(c));
        return start_failed(w, c);
    }
    if (rc == 1)
        return 0;
    if (want > SD_RECV_MAX) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode response: maximum message size exceeded (%u)",
                   SRV_CONN_ARGS(c), want);
        if (c->state == SD_VX_RDLG)
            gdebug_msg('D', 1, SRV_CONN_FMT " failed to start application", SRV_CONN_ARGS(c));
        return start_failed(w, c);
    }
    // A session that is ending keeps its close timer, and starts nothing.
    if (c->has(CONN_CLOSE_PENDING))
        return 1;
    srv_conn_timer_set(c, limits().MessageTimeout);
    uint32_t used = srv_buf_used(c->io.get());
    if (used < 4)
        return 0;
    const char *base = c->io->data;
    uint32_t len = get32(base);
    if ((c->state == SD_GREETING || c->state == SD_VX_RDLG) && len > SD_GREETING_MAX) {
        gdebug_msg('D', 1,
                   SRV_CONN_FMT " failed to decode response: maximum startup message size exceeded (%u)",
                   SRV_CONN_ARGS(c), len);
        return start_failed(w, c);
    }
    if (used - 4 < len)
        return 0;
    if (used - 4 > len) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode response: invalid message size %u, expected: %u",
                   SRV_CONN_ARGS(c), used - 4, len);
        return start_failed(w, c);
    }
    if (len == 0) {
        srv_buf_set_used(c->io.get(), 0);
        return 0;
    }
    std::span<const char> payload(base + 4, len);
    if (c->state == SD_VX_RDLG && len >= 8 && memcmp(payload.data(), SD_DLG_GREETING, 8) == 0)
        return greeting(w, c, s);
    sd_reader rd{c, payload};
    rc = reply(w, c, s, rd);
    srv_buf_set_used(c->io.get(), 0);
    return rc;
}

// ---------------------------------------------------------------- DLG port

int sd_listen(ssn *s)
{
    const app &a = *s->app;
    const char *port = a.dlg_port.c_str();
    int sd = net_setup_listen(nullptr, port, NET_LISTEN_IPV6);
    if (sd < 0) {
        gdebug_msg('S', 2, "Failed to setup %s:%s listen socket (v6/4)", "DLG", port);
        sd = net_setup_listen(nullptr, port, NET_LISTEN_IPV4);
    }
    if (sd < 0) {
        gdebug_msg('S', 0, "Failed to setup %s:%s listen socket", "DLG", port);
        return -1;
    }
    if (a.dlg_acc.empty() && a.acc.empty())
        gdebug_msg('S', 1, "[%u] WARNING: DLG port %s of '%s' has no AllowDlg, DenyDlg, Allow or Deny rules: any "
                           "program that reaches it is taken as the application",
                   s->serial, port, a.app_id.c_str());
    if (!srv_listener_add(sd, sd_accept, "DLG", s)) {
        net_shutdown_listen(sd);
        return -1;
    }
    return 0;
}

int sd_accept(wctx *, srv_listener *l)
{
    srv_listener_lock();
    ssn *s = l->ssn;
    if (!s || l->sd < 0) {
        srv_listener_unlock();
        return 1;
    }
    srv_skt skt;
    int rc = srv_accept(&skt, l, nullptr, 0, 2);
    if (rc == 3) {
        // Nothing was waiting after all: go on listening.
        srv_listener_unlock();
        return 0;
    }
    if (rc != 0 && !vx_atomic_read(&shutting_down))
        gdebug_msg('S', 2, "%s accept failed - dropping connection", l->what);
    const char *what = l->what;
    srv_listener_remove(l);
    if (rc != 0 || vx_atomic_read(&shutting_down)) {
        if (rc == 0)
            net_disconnect(skt.sd);
        srv_listener_unlock();
        return 1;
    }
    char peer[80];
    if (!net_peer_addr(skt.sd, NET_ADDR_NUMERIC, nullptr, peer, sizeof peer)) {
        gdebug_msg('H', 0, "%s connection failed, unable to obtain peer address", what);
        net_disconnect(skt.sd);
        srv_listener_unlock();
        return 1;
    }
    const app &a = *s->app;
    const access_list &rules = !a.dlg_acc.empty() ? a.dlg_acc : a.acc;
    if (!acc_check(skt.sd, rules)) {
        gdebug_msg('A', 2, "%s connection from %s access denied", what, peer);
        net_disconnect(skt.sd);
        srv_listener_unlock();
        return 1;
    }
    gdebug_msg('S', 3, "%s connection from %s accepted", what, peer);
    conn *c = srv_conn_new(skt, nullptr, peer, what);
    if (!c) {
        gdebug_msg('H', 0, "%s connection from %s failed", what, peer);
        net_disconnect(skt.sd);
        srv_listener_unlock();
        return 1;
    }
    // The session's drain takes the connection over; until then it waits
    // unarmed, without a timer.
    c->flags |= CONN_HANDED_OVER;
    srv_conn_timer_set(c, 0);
    srv_conn_unlock(c);
    THREAD_MUTEX_LOCK(&s->ua->lock);
    SRV_ASSERT(s->dlg_accepted == nullptr);
    s->dlg_accepted = c;
    THREAD_MUTEX_UNLOCK(&s->ua->lock);
    if (ssn_queue(s, SSN_WAKEUP) != 0) {
        vx_atomic_set(&exit_failure, 1);
        srv_shutdown_event_set();
    }
    srv_listener_unlock();
    return 1;
}

void sd_attach_accepted(wctx *w, ssn *s)
{
    THREAD_MUTEX_LOCK(&s->ua->lock);
    conn *c = s->dlg_accepted;
    s->dlg_accepted = nullptr;
    THREAD_MUTEX_UNLOCK(&s->ua->lock);
    if (!c)
        return;
    SRV_ASSERT(s->conn_dlg == nullptr);
    worker_hold(w, c);
    srv_conn_lock(c);
    srv_conn_attach(c, s, s->serial);
    c->flags &= (uint16_t)~CONN_HANDED_OVER;
    c->cb = sd_recv;
    c->state = SD_VX_RDLG;
    s->conn_dlg = c;
    srv_conn_timer_set(c, limits().MessageTimeout);
    srv_notify(c, nullptr, NOTIFY_ENABLE);
    srv_conn_unlock(c);
}

void sd_drop_accepted(ssn *s)
{
    conn *c = s->dlg_accepted;
    s->dlg_accepted = nullptr;
    if (!c)
        return;
    srv_conn_lock(c);
    c->flags &= (uint16_t)~CONN_HANDED_OVER;
    srv_close_connection(c);
}

// ---------------------------------------------------------------- deferred

void sd_deferred(wctx *w, ssn *s)
{
    uint8_t d = s->deferred;
    s->deferred = 0;
    if (d & SD_DEFER_AUTHENTICATED) {
        THREAD_MUTEX_LOCK(&s->ua->lock);
        s->ua->state |= UA_AUTHENTICATED;
        THREAD_MUTEX_UNLOCK(&s->ua->lock);
    }
    if (d & SD_DEFER_LOGIN_SAVE) {
        if (ssn_login_cache_save(s) != 0)
            gdebug_msg('S', 1, "[%u] unable to remember the login", s->serial);
        // What only the start needed goes now.
        ssn_app_started(w, s);
    }
}

void sd_register()
{
    worker_register_handler(sd_recv, SSN_SD);
    worker_register_handler(dlgv1_recv, SSN_DLGV1);
    ssn_proto.accepted_attach = sd_attach_accepted;
    ssn_proto.accepted_drop = sd_drop_accepted;
    ssn_proto.deferred = sd_deferred;
    dlgv2_register();
}

void sd_cleanup()
{
    std::lock_guard<std::mutex> g(tls_lk);
    for (auto &[key, ctx] : tls_ctxs)
        tls_ctx_free(&ctx);
    tls_ctxs.clear();
}

// ---------------------------------------------------------------- DLG v1

int dlgv1_recv(wctx *w, conn *c)
{
    ssn *s = c->ssn;
    SRV_ASSERT(s != nullptr);
    uint32_t want = DLGV1_MAX;
    int rc = srv_recv_avail(c, &want);
    if (rc < 0)
        return 1;
    if (rc == 1)
        return 0;
    if (!c->has(CONN_CLOSE_PENDING))
        srv_conn_timer_set(c, limits().MessageTimeout);
    uint32_t used = srv_buf_used(c->io.get());
    if (used < 4)
        return 0;
    std::span<const char> m(c->io->data, used);
    uint32_t size = get32(m.data());
    if (want > DLGV1_MAX || size > DLGV1_MAX) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid message size %u, expected: %u",
                   SRV_CONN_ARGS(c), size, DLGV1_MAX);
        return 1;
    }
    if (used < size)
        return 0;
    if (used > size) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid message size %u, expected: %u",
                   SRV_CONN_ARGS(c), used, size);
        return 1;
    }
    uint32_t second = 0, status = 0, call = 0;
    if (!v1_u32(c, m, 4, &second))
        return 1;
    if (size < 4 || second != size - 4) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid request size %u, expected: %u",
                   SRV_CONN_ARGS(c), second, size - 4);
        return 1;
    }
    if (!v1_u32(c, m, 8, &status) || !v1_u32(c, m, 12, &call))
        return 1;
    if (status != 0) {
        gdebug_msg('D', 1, SRV_CONN_FMT " client error: %d", SRV_CONN_ARGS(c), (int)status);
        return 1;
    }
    const app &a = *s->app;
    const bool get = c->state == SD_DLGV1_GET;
    const uint32_t expected_call = get ? DLG_GET : DLG_SET;
    if (call != expected_call) {
        gdebug_msg('D', 1, SRV_CONN_FMT " unexpected request %d, expected: %d", SRV_CONN_ARGS(c), (int)call,
                   (int)expected_call);
        return 1;
    }
    std::string_view name;
    if (!v1_string(c, m, 16, &name))
        return 1;
    if (name != DRIVER_PROPERTIES) {
        gdebug_msg('D', 1, SRV_CONN_FMT " unexpected DLG %s '%s', expected: '%s'", SRV_CONN_ARGS(c), get ? "GET" : "SET",
                   srv_log_escape(name).c_str(), DRIVER_PROPERTIES);
        return 1;
    }
    srv_buf_set_used(c->io.get(), 0);
    if (get) {
        const uint32_t fields[] = {0, T_STRING, 1};
        if (v1_send(w, c, DLG_GET, fields, sd_driver_properties(a.driver.view(), a.compression_threshold, false),
                    true) != 0)
            return 1;
        c->state = SD_DLGV1_SET;
        return 0;
    }
    uint32_t type = 0;
    if (!v1_u32(c, m, 20, &type))
        return 1;
    if (type != T_STRING) {
        gdebug_msg('D', 1, SRV_CONN_FMT " unexpected DLG SET type %u, expected: 2", SRV_CONN_ARGS(c), type);
        return 1;
    }
    std::string_view value;
    if (!v1_string(c, m, 24, &value))
        return 1;
    if (!sd_driver_properties_match(value, sd_driver_properties(a.driver.view(), a.compression_threshold, true))) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode DLG SET '%s' value: '%s'", SRV_CONN_ARGS(c), srv_log_escape(name).c_str(),
                   srv_log_escape(value).c_str());
        return 1;
    }
    const uint32_t done[] = {0};
    if (v1_send(w, c, DLG_SET_DONE, done, {}, false) != 0)
        return 1;
    c->cb = dlgv2_recv;
    c->state = 0;
    gdebug_msg('S', 2, SRV_CONN_FMT " protocol: DLGv2", SRV_CONN_ARGS(c));
    return 0;
}

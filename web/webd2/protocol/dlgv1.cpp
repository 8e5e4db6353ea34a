// DLG v1: the driver-properties exchange between the DLG greeting and
// DLG v2.
#include "web/webd2/protocol/dlgv1.h"

#include <cstring>
#include <span>
#include <string>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/protocol/sd.h"
#include "web/webd2/protocol/sd_internal.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

// DLG v1.
enum : uint32_t { DLG_SET = 6, DLG_GET = 7, DLG_SET_DONE = 12 };
// The fixed part of a DLG v1 call. String references index the text behind it, and index 1 names
// the string at byte 92, since pos = idx + 91.
constexpr uint32_t DLGV1_CALL_SIZE = 92;
constexpr uint32_t DLGV1_MAX = 4096;  // a DLG v1 message is small
inline constexpr char DRIVER_PROPERTIES[] = ".driver_properties";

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
    // The sum is taken in 64 bits so a huge index cannot wrap. Index 0 is refused because it would
    // point at byte 91, inside the fixed part.
    uint64_t pos = (uint64_t)idx + DLGV1_CALL_SIZE - 1;
    if (idx == 0 || pos >= m.size()) {
        gdebug_msg('D', 1, SRV_CONN_FMT " invalid STRING index %u at offset %u, min: %d, max: %u",
                   SRV_CONN_ARGS(c), idx, at, (int)DLGV1_CALL_SIZE, (unsigned)m.size());
        return false;
    }
    const char *p = m.data() + pos;
    // The string must end with a NUL inside the message. The view leaves that NUL out and points
    // into m, so it lasts only as long as the received bytes.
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
    // The answer is built in w->out behind whatever it already holds, and the used mark is put
    // back after sending, so w->out serves only as scratch here.
    uint32_t start = srv_buf_used(w->out.get());
    // The header words are total size, size minus 4, status and call, with the fields following
    // from byte 16. With text, the message is the whole 92-byte fixed part plus the text and its
    // NUL: three fields and a 40-byte text give 133 bytes, with the fields ending at 28 and zeros
    // up to 92.
    size_t fixed = 16 + 4 * fields.size();
    size_t total = with_text ? DLGV1_CALL_SIZE + text.size() + 1 : fixed;
    SRV_ASSERT(fixed < DLGV1_CALL_SIZE);
    char *p = srv_buf_append(w->out, total);
    if (!p)
        return -1;
    // Zeroing supplies status 0 at byte 8, the padding and the text's terminating NUL.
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
    // The GET form offers hp-roman8 and bulk=0, the SET form utf-8 and bulk=1. A negative zip
    // counts as 0 and an empty driver as KRV2: driver X, zip 100 and v2 give
    // driver=X;printer=0;charset=utf-8;bulk=1;zip=100;.
    char buf[64];
    snprintf(buf, sizeof buf, ";printer=0;charset=%s;bulk=%d;zip=%d;", v2 ? "utf-8" : "hp-roman8", v2 ? 1 : 0,
             zip < 0 ? 0 : zip);
    return "driver=" + std::string(driver.empty() ? std::string_view("KRV2") : driver) + buf;
}

// Blanks are skipped only in value. Every other character must match the next one of expected, and
// all of expected must be used, so ' DRIVER = x ;' matches 'driver=x;' but 'driver=xy;' does not.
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

// ---------------------------------------------------------------- DLG v1

namespace {

// One receive pass; *read tells whether anything arrived, *switched that
// the connection speaks DLG v2 from now on.
int v1_pass(wctx *w, conn *c, bool *read, bool *switched)
{
    ssn *s = c->ssn;
    SRV_ASSERT(s != nullptr);
    uint32_t want = DLGV1_MAX;
    // A result below 0 fails the connection; 1 means nothing new arrived, so the connection keeps
    // waiting.
    int rc = srv_recv_avail(c, &want);
    if (rc < 0)
        return 1;
    if (rc == 1)
        return 0;
    *read = true;
    uint32_t used = srv_buf_used(c->io.get());
    // Nothing can be judged before the 4-byte size word is complete.
    if (used < 4)
        return 0;
    std::span<const char> m(c->io->data, used);
    uint32_t size = get32(m.data());
    if (want > DLGV1_MAX || size > DLGV1_MAX) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode request: invalid message size %u, expected: %u",
                   SRV_CONN_ARGS(c), size, DLGV1_MAX);
        return 1;
    }
    // A partial message waits for more bytes, while bytes past a single message fail the
    // connection.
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
    // The second word repeats the size minus itself; the size < 4 test keeps size - 4 from
    // wrapping.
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
    // The connection state selects the step: the application first GETs the properties, then SETs
    // them.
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
    // The request counts as consumed before the answer goes out.
    srv_buf_set_used(c->io.get(), 0);
    if (get) {
        // Status 0, type T_STRING and string index 1, which by the layout v1_send writes places
        // the properties text at byte 92.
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
    // The application must send back the DLG v2 form rather than the form it read, so a SET passes
    // only with utf-8 and bulk=1.
    if (!sd_driver_properties_match(value, sd_driver_properties(a.driver.view(), a.compression_threshold, true))) {
        gdebug_msg('D', 1, SRV_CONN_FMT " failed to decode DLG SET '%s' value: '%s'", SRV_CONN_ARGS(c), srv_log_escape(name).c_str(),
                   srv_log_escape(value).c_str());
        return 1;
    }
    // SET DONE carries one field, 0, and no text, making a 20-byte answer.
    const uint32_t done[] = {0};
    if (v1_send(w, c, DLG_SET_DONE, done, {}, false) != 0)
        return 1;
    *switched = true;
    gdebug_msg('S', 2, SRV_CONN_FMT " protocol: DLGv2", SRV_CONN_ARGS(c));
    return 0;
}

} // namespace

int dlgv1_recv(wctx *w, conn *c)
{
    bool read = false, switched = false;
    int rc = v1_pass(w, c, &read, &switched);
    if (rc != 0)
        return rc;
    if (switched) {
        // From here on the application may wait in a DO for as long as
        // DlgIdleTimeout allows, not MessageTimeout.
        dlgv2_start(c);
    } else if (read && !c->has(CONN_CLOSE_PENDING)) {
        // The timer restarts only when bytes arrived, so a started message must finish within
        // MessageTimeout of its last bytes. A connection already closing keeps its own timer.
        srv_conn_timer_set(c, limits().MessageTimeout);
    }
    return 0;
}

// An in-process DLG v2 session: the real dialog state and request
// processing behind a socket pair whose other end plays the application.
// Requests are written by hand with the test's own varint writer, responses
// are read back with the test's own reader (and zlib for the compressed
// ones); browser messages are captured at the dialog model's sender.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/log_capture.h"
#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/config_app.h"
#include "web/webd2/dlg/dlg.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/srv.h"
#include "web/webd2/srv_conn_internal.h"
#include "web/webd2/ssn.h"
#include "web/webd2/worker.h"

namespace dlgtest {

// ---------------------------------------------------------------- wire bytes written by hand

inline std::string u(uint32_t v)
{
    std::string o;
    while (v >= 0x80) {
        o.push_back((char)((v & 0x7F) | 0x80));
        v >>= 7;
    }
    o.push_back((char)v);
    return o;
}
inline std::string sv(int32_t n) { return u(((uint32_t)n << 1) ^ (uint32_t)(n >> 31)); }
inline std::string dstr(const std::string &t) { return u((uint32_t)t.size() + 1) + t + std::string(1, '\0'); }
inline std::string bstr(const std::string &t) { return u((uint32_t)t.size()) + t; }

// One request: the object and attribute tables and the calls.
struct Req {
    std::vector<std::pair<std::string, uint32_t>> objs;
    std::vector<std::string> attrs;
    std::string calls;
    uint32_t ncalls = 0;
    bool with_objs = true, with_attrs = true;

    uint32_t obj(const std::string &name, uint32_t parent = 0)
    {
        objs.emplace_back(name, parent);
        return (uint32_t)objs.size();
    }
    uint32_t attr(const std::string &name)
    {
        attrs.push_back(name);
        return (uint32_t)attrs.size();
    }
    Req &raw(const std::string &call)
    {
        calls += call;
        ncalls++;
        return *this;
    }
    Req &create(uint32_t o, const std::string &cls) { return raw(u(4) + u(o) + dstr(cls)); }
    Req &del(uint32_t o) { return raw(u(5) + u(o)); }
    Req &set_int(uint32_t o, uint32_t a, int32_t v) { return raw(u(6) + u(o) + u(a) + u(1) + sv(v)); }
    Req &set_str(uint32_t o, uint32_t a, const std::string &v) { return raw(u(6) + u(o) + u(a) + u(2) + dstr(v)); }
    Req &get(uint32_t o, uint32_t a) { return raw(u(7) + u(o) + u(a)); }
    Req &version() { return raw(u(8) + dstr("x")); }
    Req &draw(uint32_t o) { return raw(u(9) + u(o)); }
    Req &do_(uint32_t o) { return raw(u(10) + u(o)); }
    Req &async(int32_t t) { return raw(u(16) + sv(t)); }
    Req &app_message(const std::string &t) { return raw(u(17) + dstr(t)); }
    Req &close_all() { return raw(u(2)); }
    Req &popup(const std::vector<std::string> &labels, int32_t n = -1)
    {
        std::string c = u(13) + sv(1) + sv(2) + dstr("Title") + dstr("Text") + sv(3) +
                        sv(n < 0 ? (int32_t)labels.size() : n);
        for (const auto &l : labels)
            c += dstr(l);
        return raw(c);
    }

    std::string body(uint32_t seq) const
    {
        std::string b = u(seq);
        if (with_objs) {
            std::string t = u((uint32_t)objs.size());
            for (const auto &[n, p] : objs)
                t += bstr(n) + u(p);
            b += u(1) + u((uint32_t)t.size()) + t;
        }
        if (with_attrs) {
            std::string t = u((uint32_t)attrs.size());
            for (const auto &a : attrs)
                t += bstr(a);
            b += u(2) + u((uint32_t)t.size()) + t;
        }
        std::string t = u(ncalls) + calls;
        b += u(3) + u((uint32_t)t.size()) + t + u(0);
        return b;
    }
};

inline std::string frame_plain(const std::string &body) { return u((uint32_t)body.size() + 1) + u(0) + body; }

inline std::string deflate_text(const std::string &in)
{
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(in.data()), in.size()),
              Z_OK);
    out.resize(n);
    return out;
}

inline std::string frame_deflated(const std::string &body, uint32_t announced)
{
    std::string z = deflate_text(body);
    return u((uint32_t)(u(announced).size() + z.size())) + u(announced) + z;
}

// ---------------------------------------------------------------- reading responses

struct Cursor {
    const std::string &s;
    size_t at = 0;
    bool bad = false;
    uint32_t get()
    {
        uint32_t v = 0;
        for (int i = 0; i < 5; ++i) {
            if (at >= s.size()) {
                bad = true;
                return 0;
            }
            auto b = (uint8_t)s[at++];
            v |= (uint32_t)(b & 0x7F) << (7 * i);
            if (!(b & 0x80))
                return v;
        }
        bad = true;
        return 0;
    }
    int32_t sget()
    {
        uint32_t x = get();
        return (x & 1) ? (int32_t)~(x >> 1) : (int32_t)(x >> 1);
    }
};

struct Resp {
    bool complete = false;
    uint32_t u = 0;        // the announced inflated size (0: plain)
    std::string body;      // inflated when compressed
    uint32_t seq = 0;
    int32_t status = -1;
    uint32_t count = 0;
    std::string results;   // the result bytes
};

// Splits one response off the front of bytes; complete is false when it
// is not all there or malformed.
inline Resp parse_response(std::string &bytes)
{
    Resp r;
    Cursor c{bytes};
    uint32_t l = c.get();
    if (c.bad || bytes.size() < c.at + l)
        return r;
    std::string msg = bytes.substr(c.at, l);
    bytes.erase(0, c.at + l);
    Cursor m{msg};
    r.u = m.get();
    std::string rest = msg.substr(m.at);
    if (r.u) {
        std::string out(r.u, '\0');
        uLongf n = r.u;
        if (uncompress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(rest.data()),
                       rest.size()) != Z_OK || n != r.u)
            return r;
        r.body = out;
    } else {
        r.body = rest;
    }
    Cursor b{r.body};
    r.seq = b.get();
    r.status = b.sget();
    uint32_t tag = b.get();
    uint32_t size = b.get();
    size_t start = b.at;
    r.count = b.get();
    if (b.bad || tag != 1 || start + size > r.body.size())
        return r;
    r.results = r.body.substr(b.at, start + size - b.at);
    b.at = start + size;
    if (b.get() != 0 || b.bad || b.at != r.body.size())
        return r;
    r.complete = true;
    return r;
}

// ---------------------------------------------------------------- test classes

// A part holding one integer, one text and an indexed list, for the test
// classes' slots.
struct test_part : obj_part {
    int32_t n = 0;
    std::string text;
    std::vector<int32_t> list = std::vector<int32_t>(4, 0);
};

int test_init(ssn *, obj *o);
int test_set(ssn *s, obj *o, rq *r, uint32_t id);
int test_get(ssn *s, obj *o, rq *r, uint32_t id);

// Attribute ids of the test classes.
enum : uint32_t { TA_N = 1, TA_TEXT = 2, TA_LIST = 3, TA_REMOTE = 4 };

extern const cls t_dialog;
extern const cls t_button;

// ---------------------------------------------------------------- the session

// Browser messages the dialog model sent.
extern std::vector<std::string> browser;

class DlgV2Session : public ::testing::Test {
  protected:
    conf cfg;
    wctx w;
    ssn *s = nullptr;
    conn *c = nullptr;
    int app_fd = -1;
    uint32_t seq = 0;  // the application's DLG counter
    int last_rc = 0;   // the receive handler's result in call()
    dlg_send_fn saved_sender = nullptr;

    void SetUp() override;
    void TearDown() override;

    // Sends bytes as the application, runs the receive handler once; its
    // result (0 keep, 1 fail).
    int feed(const std::string &bytes);
    // Everything the application has received so far.
    std::string take();
    // Sends one request (the next sequence) and reads its response.
    Resp call(const Req &r, bool compress = false);
    // The application's view: the next sequence to send.
    uint32_t next_seq()
    {
        seq = seq >= 0x7FFFFFFF ? 1 : seq + 1;
        return seq;
    }
    // Accepts a response: the counter moves on as the server's did.
    void saw_response() { next_seq(); }
    obj *top(const std::string &name);
};

} // namespace dlgtest

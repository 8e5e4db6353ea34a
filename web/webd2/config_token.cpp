// Token substitution in the strings of an application copy.
#include "web/webd2/config_token.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "web/webd2/config_app.h"

namespace {

enum tok_kind { TOK_LOGIN, TOK_REMOTENAME, TOK_REMOTEADDR, TOK_REMOTEPORT, TOK_ENV };

struct token {
    size_t pos = 0;
    size_t len = 0;
    tok_kind kind = TOK_LOGIN;
    std::string_view name; // TOK_ENV: the text between the parentheses
};

struct keyword {
    std::string_view word;
    tok_kind kind;
};

// In the order they are tried.
const keyword keywords[] = {
    {"login", TOK_LOGIN},
    {"remotename", TOK_REMOTENAME},
    {"remoteaddr", TOK_REMOTEADDR},
    {"remoteport", TOK_REMOTEPORT},
};

// The first token of s at or after pos.
bool next_token(std::string_view s, size_t pos, token *t)
{
    for (size_t i = s.find('$', pos); i != std::string_view::npos; i = s.find('$', i + 1)) {
        std::string_view rest = s.substr(i + 1);
        for (const keyword &k : keywords) {
            if (rest.starts_with(k.word)) {
                *t = token{i, 1 + k.word.size(), k.kind, {}};
                return true;
            }
        }
        if (rest.starts_with('(')) {
            size_t close = rest.find(')');
            if (close != std::string_view::npos) {
                *t = token{i, close + 2, TOK_ENV, rest.substr(1, close - 1)};
                return true;
            }
        }
    }
    return false;
}

bool has_control(std::string_view v)
{
    for (char ch : v)
        if ((unsigned char)ch < 0x20 || ch == 0x7f)
            return true;
    return false;
}

inline bool is_alnum(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

inline bool is_hex(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// A host name (letters, digits, "-", "."), or the bracketed address that
// stands in for the name of a peer without one ("[2001:db8::5]", with an
// optional "%" and zone for a link-local address).
bool host_name_ok(std::string_view h)
{
    if (h.empty())
        return false;
    if (h.front() != '[') {
        for (char ch : h)
            if (!is_alnum(ch) && ch != '-' && ch != '.')
                return false;
        return true;
    }
    if (h.size() < 3 || h.back() != ']')
        return false;
    std::string_view inner = h.substr(1, h.size() - 2);
    size_t pct = inner.find('%');
    std::string_view addr = inner.substr(0, pct);
    if (addr.empty())
        return false;
    for (char ch : addr)
        if (!is_hex(ch) && ch != ':' && ch != '.')
            return false;
    if (pct != std::string_view::npos) {
        std::string_view zone = inner.substr(pct + 1);
        if (zone.empty())
            return false;
        for (char ch : zone)
            if (!is_alnum(ch) && ch != '-' && ch != '.' && ch != '_')
                return false;
    }
    return true;
}

// The host and port parts of the browser's address text.
std::string_view peer_host(std::string_view p)
{
    if (p.starts_with('[')) {
        size_t e = p.find(']');
        return e == std::string_view::npos ? p : p.substr(0, e + 1);
    }
    return p.substr(0, p.find(':'));
}

std::string_view peer_port(std::string_view p)
{
    if (p.starts_with('[')) {
        size_t e = p.find(']');
        if (e == std::string_view::npos || e + 1 >= p.size() || p[e + 1] != ':')
            return {};
        return p.substr(e + 2);
    }
    size_t c = p.find(':');
    return c == std::string_view::npos ? std::string_view() : p.substr(c + 1);
}

// One run over a copy.
struct run {
    app *a;
    const token_session &s;
    std::unordered_set<const app_text *> done; // resolved: plain values from now on
    bool name_known = false;
    char host[1024] = ""; // the peer's name, looked up at most once per run
    std::string_view hostname;

    run(app *ap, const token_session &sp) : a(ap), s(sp) {}
};

// A string that is never scanned: supplied by the browser, or resolved.
bool plain(const run &r, const app_text *t)
{
    return t->literal() || r.done.count(t) != 0;
}

// The copy's environment entry named name, other than exclude.
const app_text *find_env(const app *a, std::string_view name, const app_text *exclude)
{
    for (const app_text &e : a->environment) {
        if (&e == exclude)
            continue;
        std::string_view v = e.view();
        size_t eq = v.find('=');
        if (eq != std::string_view::npos && v.substr(0, eq) == name)
            return &e;
    }
    return nullptr;
}

// Whether ref, whose value s needs, holds plain text: 0 yes, 1 it still holds
// tokens, -1 one of them takes its value from s (logged).
int check_ref(run &r, const app_text *ref, const app_text *s)
{
    if (plain(r, ref))
        return 0;
    std::string_view v = ref->view();
    bool any = false;
    token u;
    for (size_t pos = 0; next_token(v, pos, &u); pos = u.pos + u.len) {
        any = true;
        const app_text *src = nullptr;
        if (u.kind == TOK_LOGIN)
            src = &r.a->login;
        else if (u.kind == TOK_ENV)
            src = find_env(r.a, u.name, ref);
        if (src == s) {
            gdebug_msg('C', 0, "[%u] Failed to resolve %.*s, circular reference detected", r.s.serial,
                       (int)u.len, v.data() + u.pos);
            return -1;
        }
    }
    return any ? 1 : 0;
}

// The peer's host name, looked up once per run; -1 after logging.
int remote_name(run &r)
{
    if (r.name_known)
        return 0;
    const char *name = nullptr;
    if (!r.s.remotename.empty()) {
        size_t n = std::min(r.s.remotename.size(), sizeof r.host - 1);
        memcpy(r.host, r.s.remotename.data(), n);
        r.host[n] = 0;
        name = r.host;
    } else if (r.s.sock >= 0) {
        name = net_peer_addr(r.s.sock, NET_ADDR_FQDN | NET_ADDR_NOSERV, nullptr, r.host, sizeof r.host);
    }
    if (!name) {
        gdebug_msg('C', 0, "[%u] Failed to resolve $remotename, unable to obtain peer name", r.s.serial);
        return -1;
    }
    std::string_view h(r.host, strnlen(r.host, sizeof r.host));
    if (!host_name_ok(h)) {
        gdebug_msg('C', 0, "[%u] Failed to resolve $remotename, invalid host name", r.s.serial);
        return -1;
    }
    r.hostname = h;
    r.name_known = true;
    return 0;
}

struct piece {
    size_t pos, len;        // the token in the string
    std::string_view value; // what replaces it
};

// A value taken from the browser's connection: control bytes are refused.
int session_value(run &r, const char *what, std::string_view v)
{
    if (has_control(v)) {
        gdebug_msg('C', 0, "[%u] Failed to resolve %s, control character in value", r.s.serial, what);
        return -1;
    }
    return 0;
}

// Resolves one string: 0 done, 1 it refers to a string that still holds
// tokens (to be tried again later, nothing changed), -1 failure.
int token_resolve(run &r, app_text *s)
{
    if (plain(r, s)) {
        r.done.insert(s);
        return 0;
    }
    app *a = r.a;
    std::string_view text = s->view();
    std::vector<piece> pieces;
    size_t total = text.size();
    std::string env_name;

    // First pass: every token's value; nothing changes yet.
    token t;
    for (size_t pos = 0; next_token(text, pos, &t); pos = t.pos + t.len) {
        std::string_view v;
        int rc;
        switch (t.kind) {
        case TOK_LOGIN:
            if (s == &a->login) {
                gdebug_msg('C', 0, "[%u] Failed to resolve $login, circular reference detected", r.s.serial);
                return -1;
            }
            if ((rc = check_ref(r, &a->login, s)) != 0)
                return rc;
            v = a->login.view();
            if (session_value(r, "$login", v) < 0)
                return -1;
            break;
        case TOK_REMOTENAME:
            if (remote_name(r) < 0)
                return -1;
            v = r.hostname;
            break;
        case TOK_REMOTEADDR:
            v = peer_host(r.s.peer);
            if (session_value(r, "$remoteaddr", v) < 0)
                return -1;
            break;
        case TOK_REMOTEPORT:
            v = peer_port(r.s.peer);
            if (session_value(r, "$remoteport", v) < 0)
                return -1;
            break;
        case TOK_ENV:
            if (t.name.empty())
                break;
            if (const app_text *e = find_env(a, t.name, s)) {
                if ((rc = check_ref(r, e, s)) != 0)
                    return rc;
                std::string_view ev = e->view();
                v = ev.substr(ev.find('=') + 1);
            } else {
                env_name.assign(t.name);
                if (const char *g = getenv(env_name.c_str()))
                    v = g;
            }
            break;
        }
        total = total - t.len + v.size();
        if (total > TOKEN_MAX_VALUE) {
            gdebug_msg('C', 0, "[%u] Token resolution failed, value longer than %zu bytes", r.s.serial,
                       TOKEN_MAX_VALUE);
            return -1;
        }
        pieces.push_back(piece{t.pos, t.len, v});
    }

    // Second pass: the text with each token replaced, left to right; the
    // inserted values are not scanned again.
    if (!pieces.empty()) {
        app_text out;
        out.reset(total); // nothing at all when every token was replaced by nothing
        char *o = out.data();
        size_t from = 0;
        auto put = [&o](const char *p, size_t n) {
            if (n) {
                memcpy(o, p, n);
                o += n;
            }
        };
        for (const piece &p : pieces) {
            put(text.data() + from, p.pos - from);
            put(p.value.data(), p.value.size());
            from = p.pos + p.len;
        }
        put(text.data() + from, text.size() - from);
        *s = std::move(out);
    }
    r.done.insert(s);
    return 0;
}

struct entry {
    app_text *slot;
    uint32_t putbacks = 0;
};

int resolve_all(app *a, const token_session &s)
{
    std::vector<entry> list;
    for (app_text_list *l : {&a->environment, &a->command, &a->atoms})
        for (app_text &t : *l)
            if (!t.empty())
                list.push_back(entry{&t});
    for (app_text *t : {&a->start_dir, &a->login, &a->password})
        if (!t->empty())
            list.push_back(entry{t});

    run r(a, s);
    size_t i = 0, consecutive = 0;
    while (i < list.size()) {
        int rc = token_resolve(r, list[i].slot);
        if (rc == 0) {
            i++;
            consecutive = 0;
            continue;
        }
        if (rc < 0)
            return -1;
        // To be tried again after the entries behind it: a run of put-backs
        // longer than the rest of the list that meets an entry put back
        // before can only be a cycle.
        consecutive++;
        if (i == list.size() - 1 || (consecutive > list.size() - i && list[i].putbacks > 0)) {
            gdebug_msg('C', 0, "[%u] Token resolution failed, circular reference detected", s.serial);
            return -1;
        }
        entry e = list[i];
        e.putbacks++;
        list.erase(list.begin() + (ptrdiff_t)i);
        list.push_back(e);
    }
    return 0;
}

} // namespace

int token_resolve_app(app *a, const token_session &s)
{
    SRV_ASSERT(a != nullptr);
    try {
        return resolve_all(a, s);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return -1;
    }
}

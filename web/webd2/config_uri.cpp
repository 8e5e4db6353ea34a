// URI and MIME configuration: reading, sorting and replacing the URI list,
// pattern matching, and the MIME type table.
#include "web/webd2/config_uri.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <tuple>
#include <utility>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/srv_text.h"

// ---------------------------------------------------------------- uri records

uri::uri(uri &&o) noexcept
    : pattern(std::move(o.pattern)), path(std::move(o.path)), index(std::move(o.index)),
      media_type(std::move(o.media_type)), group_list(std::move(o.group_list)), headers(std::move(o.headers)),
      acc(std::move(o.acc)), flags(o.flags.load(std::memory_order_relaxed)), cache_max(o.cache_max)
{
}

uri &uri::operator=(uri &&o) noexcept
{
    pattern = std::move(o.pattern);
    path = std::move(o.path);
    index = std::move(o.index);
    media_type = std::move(o.media_type);
    group_list = std::move(o.group_list);
    headers = std::move(o.headers);
    acc = std::move(o.acc);
    flags.store(o.flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
    cache_max = o.cache_max;
    return *this;
}

void uri_list_release(uri_list *list)
{
    if (list && vx_atomic_dec(&list->refs) == 0)
        delete list;
}

uri_state::~uri_state()
{
    uri_list_release(list);
}

// ---------------------------------------------------------------- matching

namespace {

constexpr size_t npos = std::string_view::npos;

bool all_stars(std::string_view s)
{
    return !s.empty() && s.find_first_not_of('*') == npos;
}

// Matches the text of one pattern component against the text of one path
// component (neither with its "/"). "*" takes any run of bytes, "?" one byte,
// "\" quotes the next byte; a "\" at the end matches nothing. Only the latest
// "*" is ever resumed, so the time is bounded by the product of the lengths.
bool component_match(std::string_view p, std::string_view s)
{
    size_t pi = 0, si = 0;
    size_t star_p = npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            char c = p[pi];
            if (c == '*') {
                star_p = ++pi;
                star_s = si;
                continue;
            }
            if (c == '?') {
                pi++;
                si++;
                continue;
            }
            if (c == '\\') {
                if (pi + 1 == p.size())
                    return false;
                if (p[pi + 1] == s[si]) {
                    pi += 2;
                    si++;
                    continue;
                }
            } else if (c == s[si]) {
                pi++;
                si++;
                continue;
            }
        }
        if (star_p == npos)
            return false;
        pi = star_p;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*')
        pi++;
    return pi == p.size();
}

// The next path component at pos (a "/" run or the end): its text, with pos
// moved past it. False when only slashes (or nothing) are left.
bool next_path_component(std::string_view path, size_t &pos, std::string_view &text)
{
    size_t b = pos;
    while (b < path.size() && path[b] == '/')
        b++;
    if (b == path.size())
        return false;
    size_t e = path.find('/', b);
    if (e == npos)
        e = path.size();
    text = path.substr(b, e - b);
    pos = e;
    return true;
}

std::string_view skip_slashes(std::string_view s)
{
    size_t n = 0;
    while (n < s.size() && s[n] == '/')
        n++;
    return s.substr(n);
}

} // namespace

uri_match_result uri_match(std::string_view path, std::string_view pattern)
{
    uri_match_result none;
    if (path.empty() || path[0] != '/' || pattern.empty())
        return none;

    size_t pp = 0;              // position in pattern: at a "/" or the end
    size_t sp = 0;              // position in path: at a "/" or the end
    bool star = false;          // star components wait for the next component
    bool final_slash = false;   // the pattern ends in "/"
    std::string_view last;      // the last matched path component

    if (pattern[0] != '/') {
        // The leading component of "*/...": stars only.
        size_t e = pattern.find('/');
        if (e == npos)
            e = pattern.size();
        if (!all_stars(pattern.substr(0, e)))
            return none;
        star = true;
        pp = e;
    }

    while (pp < pattern.size()) {
        size_t e = pattern.find('/', pp + 1);
        if (e == npos)
            e = pattern.size();
        std::string_view comp = pattern.substr(pp + 1, e - pp - 1);
        pp = e;
        if (comp.empty()) {
            if (pp == pattern.size())
                final_slash = true;
            continue; // a run of "/" in the pattern counts as one
        }
        if (all_stars(comp)) {
            star = true;
            continue;
        }
        std::string_view text;
        if (star) {
            // The first path component that fits; the stars never take more later.
            do {
                if (!next_path_component(path, sp, text))
                    return none;
            } while (!component_match(comp, text));
            star = false;
        } else if (!next_path_component(path, sp, text) || !component_match(comp, text)) {
            return none;
        }
        last = text;
    }

    // Trailing star components accept what a final "/" accepts.
    if (star)
        final_slash = true;

    std::string_view rest = path.substr(sp);
    if (final_slash && rest.empty())
        return none; // the path must go on with a "/"
    std::string_view after = skip_slashes(rest);
    if (!after.empty())
        return {URI_MATCH_PREFIX, after};
    if (final_slash || !rest.empty())
        return {URI_MATCH_EXACT, std::string_view(path.data() + path.size(), 0)};
    return {URI_MATCH_EXACT, last};
}

bool uri_pattern_is_user(std::string_view p)
{
    if (p.substr(0, 3) != "/~*")
        return false;
    return p.size() == 3 || (p[3] == '/' && p.find('~', 4) == npos);
}

bool uri_pattern_valid(std::string_view p)
{
    if (uri_pattern_is_user(p))
        return true;
    bool start = p.substr(0, 1) == "/" || p.substr(0, 2) == "*/";
    return start && p.find('~') == npos;
}

int uri_merge(uri_merged *out, uri &u, const uri_match_result &m)
{
    uint16_t f = uri_flags(u);
    if (out->index.empty())
        out->index = u.index;
    if (out->media_type.empty())
        out->media_type = u.media_type;
    if (out->group_list.empty())
        out->group_list = u.group_list;
    if (!out->headers && !u.headers.empty())
        out->headers = &u.headers;
    if (!out->acc && !u.acc.empty())
        out->acc = &u.acc;
    out->flags |= f & URI_AUTH;
    if (!(out->flags & URI_CACHE_GIVEN)) {
        out->cache_max = u.cache_max;
        out->flags |= f & URI_CACHE_GIVEN;
    }
    if (u.path.empty())
        return 0;

    out->served = &u;
    out->path = u.path;
    if (m.kind == URI_MATCH_PREFIX || (!m.remainder.empty() && u.pattern[0] == '*')) {
        out->has_remainder = true;
        out->remainder = m.remainder;
    } else {
        out->has_remainder = false;
        out->remainder = {};
    }
    return 1;
}

// ---------------------------------------------------------------- reading the URI file

namespace {

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Reads the items of the section at the current position into u. 0, or -1
// when an item failed (all items are still read); CFG_ERROR from the reader
// is returned as -2.
int read_section(FILE *f, uri &u)
{
    const char *pat = u.pattern.c_str();
    const bool user = uri_pattern_is_user(u.pattern);
    uint16_t flags = 0;
    bool headers_full = false, rules_full = false;
    int rc = 0;
    char name[CFG_LINESZ], value[CFG_LINESZ];
    int r;
    while ((r = cfg_next_item(f, name, value)) == CFG_ITEM) {
        gdebug_msg('C', 3, "UriConfig: [%s] item=\"%s\", value=\"%s\"", pat, name, value);
        if (srv_ieq(name, "Path")) {
            if (!value[0]) {
                gdebug_msg('C', 0, "No value specified for %s", name);
                rc = -1;
            } else {
                u.path = value;
            }
        } else if (srv_ieq(name, "Index")) {
            u.index = value;
        } else if (srv_ieq(name, "MediaType")) {
            u.media_type = value;
        } else if (srv_ieq(name, "Handler")) {
            if (user) {
                gdebug_msg('C', 0, "UriConfig Handler: Not allowed for user pattern [%s]", pat);
                rc = -1;
            } else if (srv_ieq(value, "Status")) {
                flags = (uint16_t)((flags & ~URI_HANDLER_MASK) | URI_HANDLER_STATUS);
            } else if (srv_ieq(value, "App")) {
                flags = (uint16_t)((flags & ~URI_HANDLER_MASK) | URI_HANDLER_APP);
            } else {
                gdebug_msg('C', 0, "UriConfig: Bad value specified for [%s] %s: \"%s\"", pat, name, value);
                rc = -1;
            }
        } else if (srv_ieq(name, "CacheMax")) {
            if (!cfg_duration(value, &u.cache_max)) {
                gdebug_msg('C', 0, "UriConfig: Bad value specified for %s: \"%s\"", name, value);
                rc = -1;
            } else {
                flags |= URI_CACHE_GIVEN;
            }
        } else if (srv_ieq(name, "GroupList")) {
            u.group_list = value;
            if (srv_list_contains(value, "@auth", 5))
                flags |= URI_AUTH;
            else
                flags &= (uint16_t)~URI_AUTH;
        } else if (srv_ieq(name, "HttpHeader")) {
            if (!value[0]) {
                gdebug_msg('C', 0, "No HTTP header specified");
                rc = -1;
            } else if (u.headers.size() >= URI_MAX_HEADERS) {
                // Dropping a header would serve the section other than written.
                if (!headers_full)
                    gdebug_msg('C', 0, "UriConfig: [%s] Too many HTTP headers (max: %zu)", pat, URI_MAX_HEADERS);
                headers_full = true;
                rc = -1;
            } else {
                u.headers.emplace_back(value);
            }
        } else if (srv_ieq(name, "Allow") || srv_ieq(name, "Deny")) {
            int type = srv_ieq(name, "Allow") ? ACC_ALLOW : ACC_DENY;
            if (u.acc.size() >= URI_MAX_RULES) {
                // Dropping a rule could open what a later Deny closes.
                if (!rules_full)
                    gdebug_msg('C', 0, "UriConfig: [%s] Too many access rules (max: %zu)", pat, URI_MAX_RULES);
                rules_full = true;
                rc = -1;
            } else if (acc_add(u.acc, value, type) < 0) {
                rc = -1;
            }
        } else {
            gdebug_msg('C', 1, "UriConfig: Unknown configuration entry, ignored: [%s] \"%s\"", pat, name);
        }
    }
    u.flags.store(flags, std::memory_order_relaxed);
    return r == CFG_ERROR ? -2 : rc;
}

// Sort keys: no handler, Status, App; "*" before "/"; more "/" first; longer first.
auto sort_key(const uri &u)
{
    size_t slashes = (size_t)std::count(u.pattern.begin(), u.pattern.end(), '/');
    return std::make_tuple(uri_handler(u), u.pattern[0] == '*' ? 0 : 1, -(int64_t)slashes,
                           -(int64_t)u.pattern.size());
}

void read_failed(const char *file)
{
    int err = errno;
    gdebug_msg('C', 0, "Unable to read URI config file.");
    gdebug_syserr('C', 0, err, file);
}

// Reads a URI file into a new sorted list with one reference; null after
// logging. *key is set (and *have_key true) once the file's status is known.
std::unique_ptr<uri_list> read_list(const char *file, uri_file_key *key, bool *have_key)
{
    *have_key = false;
    file_ptr f(fopen(file, "rbe"));
    if (!f) {
        int err = errno;
        gdebug_msg('C', 0, "Unable to open URI config file.");
        gdebug_syserr('C', 0, err, file);
        return nullptr;
    }
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) {
        int err = errno;
        gdebug_msg('C', 1, "Unable to stat URI config file.");
        gdebug_syserr('C', 1, err, file);
        return nullptr;
    }
    *key = cfg_file_key_of(st);
    *have_key = true;

    auto list = std::make_unique<uri_list>();
    bool failed = false, too_many = false;
    char name[CFG_LINESZ];
    while (cfg_next_section(f.get(), name)) {
        if (!uri_pattern_valid(name)) {
            gdebug_msg('C', 0, "UriConfig: Bad pattern, ignored: [%s]", name);
            continue;
        }
        if (list->uris.size() >= URI_MAX_PATTERNS) {
            if (!too_many)
                gdebug_msg('C', 0, "UriConfig: Too many patterns (max: %zu)", URI_MAX_PATTERNS);
            too_many = true;
            failed = true;
            continue;
        }
        uri &u = list->uris.emplace_back();
        u.pattern = name;
        int r = read_section(f.get(), u);
        if (r == -2)
            break;
        if (r < 0)
            failed = true;
    }
    if (ferror(f.get())) {
        read_failed(file);
        return nullptr;
    }
    if (failed)
        return nullptr;
    std::stable_sort(list->uris.begin(), list->uris.end(),
                     [](const uri &a, const uri &b) { return sort_key(a) < sort_key(b); });
    return list;
}

// Installs list (from read number n) unless a later read is installed already,
// and returns the installed list with a reference for the caller when want_ref.
uri_list *install(conf *c, uint64_t n, std::unique_ptr<uri_list> list, bool want_ref)
{
    uri_state &s = c->uris;
    uri_list *old = nullptr, *held = nullptr;
    THREAD_MUTEX_LOCK(&c->uri_lock);
    if (n > s.installed) {
        old = s.list;
        s.list = list.release();
        s.installed = n;
    }
    if (want_ref && s.list) {
        held = s.list;
        vx_atomic_inc(&held->refs);
    }
    THREAD_MUTEX_UNLOCK(&c->uri_lock);
    uri_list_release(old);
    return held; // a list that came too late is freed with its unique_ptr
}

} // namespace

int uri_config_read(conf *c)
{
    uri_state &s = c->uris;
    const char *file = c->server.uri_file.c_str();
    uint64_t n;
    THREAD_MUTEX_LOCK(&c->uri_lock);
    n = ++s.reads_started;
    THREAD_MUTEX_UNLOCK(&c->uri_lock);

    // Access rules resolve host names while the file is read: no lock is held.
    uri_file_key key;
    bool have_key;
    std::unique_ptr<uri_list> list;
    try {
        list = read_list(file, &key, &have_key);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return -1;
    }
    if (have_key) {
        // Recorded even when the content failed: it is read again only after
        // the next change.
        THREAD_MUTEX_LOCK(&c->uri_lock);
        if (n == s.reads_started)
            s.key = key;
        THREAD_MUTEX_UNLOCK(&c->uri_lock);
    }
    if (!list)
        return -1;
    install(c, n, std::move(list), false);
    return 0;
}

namespace {
int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

uri_list *uri_list_acquire(conf *c)
{
    uri_state &s = c->uris;
    const char *file = c->server.uri_file.c_str();
    uint64_t n = 0;
    // The file is looked at only when something changed in its directory
    // (or a second has passed), and never under the lock.
    uint64_t gen = cfg_watch_generation();
    int64_t now_ms = monotonic_ms();
    if (gen != UINT64_MAX && gen == s.seen_gen.load() && now_ms - s.looked_ms.load() < 1000) {
        THREAD_MUTEX_LOCK(&c->uri_lock);
        uri_list *held = s.list;
        if (held)
            vx_atomic_inc(&held->refs);
        THREAD_MUTEX_UNLOCK(&c->uri_lock);
        return held;
    }
    struct stat st;
    int stat_rc = stat(file, &st);
    int stat_err = errno;
    THREAD_MUTEX_LOCK(&c->uri_lock);
    s.seen_gen.store(gen);
    s.looked_ms.store(now_ms);
    if (stat_rc != 0) {
        gdebug_msg('C', 1, "NOTE: Unable to stat URI config file.");
        gdebug_syserr('C', 1, stat_err, file);
    } else if (uri_file_key k = cfg_file_key_of(st); k != s.key) {
        // Recorded now: other requests keep the current list meanwhile, and
        // a file that fails to read is not read again until it changes.
        s.key = k;
        n = ++s.reads_started;
    }
    uri_list *held = s.list;
    if (held)
        vx_atomic_inc(&held->refs);
    THREAD_MUTEX_UNLOCK(&c->uri_lock);
    if (n == 0)
        return held;

    gdebug_msg('C', 2, "Updating URI config '%s'", file);
    std::unique_ptr<uri_list> fresh;
    uri_file_key unused;
    bool have_key;
    try {
        fresh = read_list(file, &unused, &have_key);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
    }
    if (!fresh) {
        gdebug_msg('C', 0, "NOTE: Failed to update URI config.");
        return held;
    }
    uri_list *now = install(c, n, std::move(fresh), true);
    uri_list_release(held);
    return now;
}

// ---------------------------------------------------------------- MIME types

namespace {

constexpr size_t MIME_BUCKETS = 31;
constexpr size_t MIME_MAX_EXT = 255;
constexpr const char *MIME_DEFAULT = "application/octet-stream";

struct mime_entry {
    uint8_t len;
    std::string ext;  // lower case
    std::string type;
};

// Written during start-up only, read without a lock afterwards.
std::array<std::vector<mime_entry>, MIME_BUCKETS> g_mime;

uint32_t mime_hash(std::string_view lower)
{
    uint32_t h = 0;
    for (unsigned char b : lower)
        h = h * 65599u + b;
    return h;
}

// The lower-case form of ext (at most MIME_MAX_EXT bytes) into buf.
std::string_view lower_into(std::string_view ext, char *buf)
{
    for (size_t i = 0; i < ext.size(); i++)
        buf[i] = srv_lower_ascii(ext[i]);
    return {buf, ext.size()};
}

mime_entry *mime_find(std::string_view lower)
{
    for (mime_entry &e : g_mime[mime_hash(lower) % MIME_BUCKETS])
        if (e.len == lower.size() && e.ext == lower)
            return &e;
    return nullptr;
}

void mime_add(std::string_view ext, std::string_view type)
{
    char buf[MIME_MAX_EXT];
    std::string_view lower = lower_into(ext, buf);
    if (mime_entry *e = mime_find(lower)) {
        e->type.assign(type); // the later line wins
        return;
    }
    g_mime[mime_hash(lower) % MIME_BUCKETS].push_back({(uint8_t)lower.size(), std::string(lower), std::string(type)});
}

inline bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// One physical line into line, its first CFG_LINESZ - 1 bytes kept (the rest
// is consumed, *cut set) and a CR before the LF removed. False at the end.
bool read_line(FILE *f, std::string &line, bool *cut)
{
    line.clear();
    *cut = false;
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < (size_t)CFG_LINESZ - 1)
            line.push_back((char)c);
        else
            *cut = true;
    }
    if (!*cut && !line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

// One line of a MIME file: 0 (added or skipped) or -1 (bad line, logged).
int mime_line(std::string_view line)
{
    size_t p = 0;
    while (p < line.size() && is_white(line[p]))
        p++;
    if (p == line.size() || line[p] == '#')
        return 0;
    size_t e = p;
    while (e < line.size() && !is_white(line[e]))
        e++;
    std::string_view ext = line.substr(p, e - p);
    while (e < line.size() && is_white(line[e]))
        e++;
    std::string_view type = line.substr(e); // kept exactly, trailing blanks included
    if (type.empty())
        return 0; // one word only
    if (ext.size() > MIME_MAX_EXT) {
        gdebug_msg('C', 0, "MimeConfig: Extension too long (max: %zu): \"%.*s...\"", MIME_MAX_EXT, 32, ext.data());
        return -1;
    }
    mime_add(ext, type);
    return 0;
}

} // namespace

int mime_load(conf *c, const char *name)
{
    const char *joined = cfg_path(c, name);
    if (!joined)
        return -1;
    const std::string file = joined;
    file_ptr f(fopen(file.c_str(), "rbe"));
    if (!f) {
        int err = errno;
        gdebug_msg('C', 0, "Unable to open mime config file.");
        gdebug_syserr('C', 0, err, file.c_str());
        return -1;
    }
    int rc = 0;
    try {
        std::string line;
        bool cut;
        while (read_line(f.get(), line, &cut)) {
            if (cut)
                gdebug_msg('C', 1, "MimeConfig: Line cut to %d bytes: \"%.32s...\"", CFG_LINESZ - 1, line.c_str());
            if (mime_line(line) < 0)
                rc = -1;
        }
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        return -1;
    }
    if (ferror(f.get())) {
        int err = errno;
        gdebug_msg('C', 0, "Unable to read mime config file.");
        gdebug_syserr('C', 0, err, file.c_str());
        return -1;
    }
    return rc;
}

const char *mime_type(std::string_view ext)
{
    if (ext.empty() || ext.size() > MIME_MAX_EXT)
        return MIME_DEFAULT;
    char buf[MIME_MAX_EXT];
    const mime_entry *e = mime_find(lower_into(ext, buf));
    return e ? e->type.c_str() : MIME_DEFAULT;
}

const char *mime_type(const char *ext)
{
    return ext ? mime_type(std::string_view(ext)) : MIME_DEFAULT;
}

void mime_clear()
{
    for (std::vector<mime_entry> &bucket : g_mime) {
        bucket.clear();
        bucket.shrink_to_fit();
    }
}

// URI dispatch and static content.
#include "web/webd2/protocol/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/config_app.h"
#include "web/webd2/config_uri.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/srv_http.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

namespace {

constexpr size_t FIRST_BLOCK = 8192;
constexpr size_t BLOCK = 10240;

const char *const EARLY[] = {"*/vx-korvan*.css", "*/vx-korvan*.js", "*/vx-korvan*.map"};
const char *const LATE[] = {"*/vx-korvan*.png", "*/vx-korvan*.mp3", "*/favicon.ico"};

std::string_view req_path(const http_request *r) { return {http_request_path(r), r->path_len}; }

std::string htdocs() { return webd_home + "/htdocs/"; }

// True when one of the header lines has the name of the header line h (the
// text before its colon, in any case).
bool header_given(const std::vector<std::string> *headers, std::string_view h)
{
    if (!headers)
        return false;
    std::string_view name = h.substr(0, h.find(':'));
    for (const std::string &line : *headers) {
        std::string_view l(line);
        size_t colon = l.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view n = l.substr(0, colon);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
            n.remove_suffix(1);
        if (srv_ieq(n, name))
            return true;
    }
    return false;
}

const char *extension_of(std::string_view file)
{
    size_t slash = file.rfind('/');
    size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "";
    return file.data() + dot + 1;
}

// Small files (up to 32 KB) are kept per worker thread (at most 32 of them), each checked against the file's
// status on every use, so that a hit costs one stat instead of an open, a
// read and a close. A file that changed, went away or became something else
// is never served from here.
struct cached_file {
    std::string path;
    cfg_file_key key;
    std::string data;
    uint64_t used = 0;
};
constexpr size_t CACHE_ENTRIES = 32;
constexpr size_t CACHE_MAX_SIZE = 32768;  // larger files are streamed
thread_local std::vector<cached_file> file_cache;
thread_local uint64_t cache_clock = 0;

const cached_file *cache_find(const std::string &path, const struct stat &st)
{
    cfg_file_key k = cfg_file_key_of(st);
    for (cached_file &f : file_cache) {
        if (f.path == path) {
            if (!(f.key == k))
                return nullptr;
            f.used = ++cache_clock;
            return &f;
        }
    }
    return nullptr;
}

void cache_store(const std::string &path, const struct stat &st, const char *data, size_t n)
{
    cached_file *slot = nullptr;
    for (cached_file &f : file_cache)
        if (f.path == path)
            slot = &f;
    if (!slot && file_cache.size() < CACHE_ENTRIES) {
        file_cache.emplace_back();
        slot = &file_cache.back();
    }
    if (!slot) {
        slot = &file_cache[0];
        for (cached_file &f : file_cache)
            if (f.used < slot->used)
                slot = &f;
    }
    slot->path = path;
    slot->key = cfg_file_key_of(st);
    slot->data.assign(data, n);
    slot->used = ++cache_clock;
}

constexpr int FD_CACHED = -2;

// Opens a file to serve: only regular files and directories are opened (a
// FIFO or device is never read). 0 with fd (-1 for a directory, FD_CACHED
// with *hit for a small file kept in memory) and st, or the errno of the
// failure.
int open_path(const std::string &path, int *fd, struct stat *st, const std::string **hit)
{
    *fd = -1;
    *hit = nullptr;
    if (stat(path.c_str(), st) != 0)
        return errno;
    if (S_ISDIR(st->st_mode))
        return 0;
    if (!S_ISREG(st->st_mode))
        return EACCES;
    if (const cached_file *f = cache_find(path, *st)) {
        *fd = FD_CACHED;
        *hit = &f->data;
        return 0;
    }
    int f;
    do {
        f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (f < 0 && errno == EINTR);
    if (f < 0)
        return errno;
    // The status of what was opened (the name may have been replaced since).
    if (fstat(f, st) != 0) {
        int e = errno;
        close(f);
        return e;
    }
    if (!S_ISREG(st->st_mode)) {
        close(f);
        return EACCES;
    }
    // O_NONBLOCK kept a FIFO from blocking the open; it changes nothing for
    // reading a regular file.
    *fd = f;
    return 0;
}

// Answers an open failure: nothing found, 403 or 500.
int open_failed(conn *c, http_request *r, const std::string &path, int e)
{
    if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG) {
        GDEBUG('H', 3, SRV_CONN_FMT " '%s' [%d] %s", SRV_CONN_ARGS(c), http_printable(path).c_str(), e,
               gdebug_errtext(e).c_str());
        return HTTP_NOT_FOUND;
    }
    if (e == EACCES || e == EPERM || e == ELOOP) {
        GDEBUG('H', 3, SRV_CONN_FMT " '%s' [%d] %s", SRV_CONN_ARGS(c), http_printable(path).c_str(), e,
               gdebug_errtext(e).c_str());
        return http_error(c, r, 403, 'H', 1) == 0 ? HTTP_SERVED : HTTP_CLOSE;
    }
    GDEBUG('H', 2, SRV_CONN_FMT " '%s' failed, '%s' [%d] %s", SRV_CONN_ARGS(c),
           http_printable(req_path(r)).c_str(), http_printable(path).c_str(), e, gdebug_errtext(e).c_str());
    return http_error(c, r, 500, 'H', 1) == 0 ? HTTP_SERVED : HTTP_CLOSE;
}

int answer(conn *c, http_request *r, int code) { return http_error(c, r, code, 'H', 1) == 0 ? HTTP_SERVED : HTTP_CLOSE; }

// "@auth": the request carries the session cookie of a user agent that
// exists and has logged in.
bool browser_authenticated(const http_request *r)
{
    uint32_t len = 0;
    const char *cookie = http_cookie(r, "vestiline.korvan.session", &len);
    if (!cookie)
        return false;
    ::ua *u = ua_find_cookie(cookie, len);
    if (!u)
        return false;
    bool ok = u->has(UA_AUTHENTICATED);
    THREAD_MUTEX_UNLOCK(&u->lock);
    return ok;
}

// Joins a remainder below a directory so that it cannot leave it: runs of
// "/" become one and no part begins with "/".
std::string join_below(std::string dir, std::string_view rest)
{
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    bool slash = true;
    for (char ch : rest) {
        if (ch == '/') {
            if (slash)
                continue;
            slash = true;
        } else {
            slash = false;
        }
        dir += ch;
    }
    return dir;
}

bool plain_user_name(std::string_view name)
{
    if (name.empty() || name[0] == '.')
        return false;
    for (char ch : name) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                  ch == '_' || ch == '-';
        if (!ok)
            return false;
    }
    return true;
}

// True when file (after resolving links) lies inside dir.
bool inside(const std::string &dir, const std::string &file)
{
    std::unique_ptr<char, decltype(&free)> rd(realpath(dir.c_str(), nullptr), &free);
    std::unique_ptr<char, decltype(&free)> rf(realpath(file.c_str(), nullptr), &free);
    if (!rd || !rf)
        return false;
    size_t n = strlen(rd.get());
    return strncmp(rd.get(), rf.get(), n) == 0 && (rf.get()[n] == '/' || rf.get()[n] == '\0');
}

// Serves what a directory holds for a remainder (or its index file).
int serve_in_directory(wctx *w, http_request *r, conn *c, const std::string &dir, bool has_rest,
                       std::string_view rest, const uri_merged &m, const std::string *confine)
{
    std::string file;
    if (!has_rest || rest.empty()) {
        if (m.index.empty())
            return answer(c, r, 403);
        file = join_below(dir, m.index);
    } else {
        file = join_below(dir, rest);
    }
    int fd;
    struct stat st;
    const std::string *hit;
    int e = open_path(file, &fd, &st, &hit);
    if (e)
        return open_failed(c, r, file, e);
    if (fd == -1) {
        // A directory: its index file.
        if (m.index.empty())
            return answer(c, r, 403);
        file = join_below(file, m.index);
        e = open_path(file, &fd, &st, &hit);
        if (e)
            return open_failed(c, r, file, e);
        if (fd == -1)
            return answer(c, r, 403);
    }
    if (confine && !inside(*confine, file)) {
        if (fd >= 0)
            close(fd);
        GDEBUG('H', 2, SRV_CONN_FMT " '%s' leads out of '%s'", SRV_CONN_ARGS(c), http_printable(file).c_str(),
               http_printable(*confine).c_str());
        return answer(c, r, 403);
    }
    std::string media = m.media_type.empty() ? mime_type(extension_of(file)) : std::string(m.media_type);
    return http_serve_file(w, r, c, file, m.cache_max, media.c_str(), fd, &st, nullptr, m.headers, hit);
}

// Serves a merged match whose record has a Path.
int serve_configured(wctx *w, http_request *r, conn *c, uri_merged &m)
{
    if ((m.acc && !http_client_allowed(c, *m.acc)) || ((m.flags & URI_AUTH) && !browser_authenticated(r)))
        return answer(c, r, 403);
    uri &u = *m.served;
    std::string path(m.path);
    if (uri_pattern_is_user(u.pattern)) {
        // "/~name/rest": the user name is a plain name, and a link may not
        // lead out of the user's directory.
        std::string_view p = req_path(r);
        size_t start = 2;  // after "/~"
        size_t end = p.find('/', start);
        if (end == std::string_view::npos)
            return HTTP_NOT_FOUND;
        std::string_view user = p.substr(start, end - start);
        if (!plain_user_name(user))
            return HTTP_NOT_FOUND;
        std::string dir;
        size_t star = path.find('*');
        if (star != std::string::npos) {
            bool whole = star > 0 && path[star - 1] == '/' && (star + 1 == path.size() || path[star + 1] == '/');
            if (!whole || path.find('*', star + 1) != std::string::npos)
                return HTTP_NOT_FOUND;
            std::string after = path.substr(star + 1);
            while (!after.empty() && after.back() == '/')
                after.pop_back();
            dir = path.substr(0, star) + std::string(user) + after + "/";
        } else {
            while (!path.empty() && path.back() == '/')
                path.pop_back();
            dir = path + "/" + std::string(user) + "/";
        }
        return serve_in_directory(w, r, c, dir, m.has_remainder, m.remainder, m, &dir);
    }
    uint16_t kind = uri_flags(u) & URI_PATH_MASK;
    if (!kind) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return open_failed(c, r, path, errno);
        kind = S_ISDIR(st.st_mode) ? URI_PATH_DIR : URI_PATH_FILE;
        uri_set_path_kind(u, kind);
    }
    if (kind == URI_PATH_FILE) {
        int fd;
        struct stat st;
        const std::string *hit;
        int e = open_path(path, &fd, &st, &hit);
        if (e)
            return open_failed(c, r, path, e);
        if (fd == -1)
            return answer(c, r, 403);
        std::string media = m.media_type.empty() ? mime_type(extension_of(path)) : std::string(m.media_type);
        return http_serve_file(w, r, c, path, m.cache_max, media.c_str(), fd, &st, nullptr, m.headers, hit);
    }
    return serve_in_directory(w, r, c, path, m.has_remainder, m.remainder, m, nullptr);
}

int serve_app_page(wctx *w, http_request *r, conn *c, const std::string &id, const std::string &title,
                   const uri *u)
{
    http_token tokens[] = {{"APP", id.c_str()}, {"TITLE", title.c_str()}, {nullptr, nullptr}};
    if (u && !u->path.empty()) {
        const char *media = u->media_type.empty() ? mime_type(extension_of(u->path)) : u->media_type.c_str();
        int rc = http_serve_file(w, r, c, u->path, u->cache_max, media, -1, nullptr, tokens, &u->headers, nullptr,
                                 true);
        return rc == HTTP_NOT_FOUND ? answer(c, r, 404) : rc;
    }
    int cache = u ? u->cache_max : 3600;
    int rc = http_serve_htdocs(w, r, c, "vx-korvan-app.html", tokens, cache, u ? &u->headers : nullptr);
    return rc == HTTP_NOT_FOUND ? answer(c, r, 404) : rc;
}

int serve_status_page(wctx *w, http_request *r, conn *c, const uri *u)
{
    if (u && !u->path.empty()) {
        const char *media = u->media_type.empty() ? mime_type(extension_of(u->path)) : u->media_type.c_str();
        int rc = http_serve_file(w, r, c, u->path, u->cache_max, media, -1, nullptr, nullptr, &u->headers, nullptr,
                                 true);
        return rc == HTTP_NOT_FOUND ? answer(c, r, 404) : rc;
    }
    int rc = http_serve_htdocs(w, r, c, "vx-korvan-status.html", nullptr, u ? u->cache_max : 3600,
                               u ? &u->headers : nullptr);
    return rc == HTTP_NOT_FOUND ? answer(c, r, 404) : rc;
}

int serve_status_api(wctx *w, http_request *r, conn *c, std::string_view rest)
{
    return status_api(w, r, c, rest) == 0 ? HTTP_SERVED : HTTP_CLOSE;
}

// "api" followed by the end or "/": the text after it (without a trailing
// "/") in *rest.
bool api_rest(std::string_view s, std::string_view *rest)
{
    if (s.substr(0, 3) != "api" || (s.size() > 3 && s[3] != '/'))
        return false;
    std::string_view t = s.substr(3);
    if (!t.empty() && t.back() == '/')
        t.remove_suffix(1);
    *rest = t;
    return true;
}

// The built-in status page: HTTP_NOT_FOUND when the path is not for it.
int builtin_status(wctx *w, http_request *r, conn *c)
{
    std::string_view p = req_path(r);
    if (p.substr(0, 7) != "/status")
        return HTTP_NOT_FOUND;
    std::string_view rest = p.substr(7);
    if (!rest.empty() && rest[0] != '/')
        return HTTP_NOT_FOUND;  // "/statusx" is another path
    if (!rest.empty())
        rest.remove_prefix(1);
    // Without a Status record in the URI file, whose own rules then decide,
    // only this machine may see the status.
    if (!status_client_local(c->skt.sd, r)) {
        GDEBUG('A', 2, SRV_CONN_FMT " URI '%s' status access denied", SRV_CONN_ARGS(c),
               http_printable(p).c_str());
        return answer(c, r, 403);
    }
    std::string_view api;
    if (api_rest(rest, &api)) {
        GDEBUG('H', 3, SRV_CONN_FMT " URI '%s' match STATUS {%s}", SRV_CONN_ARGS(c), http_printable(p).c_str(),
                   http_printable(api).c_str());
        return serve_status_api(w, r, c, api);
    }
    if (rest.empty()) {
        GDEBUG('H', 3, SRV_CONN_FMT " URI '%s' match STATUS", SRV_CONN_ARGS(c), http_printable(p).c_str());
        return serve_status_page(w, r, c, nullptr);
    }
    return answer(c, r, 404);
}

int builtin_app(wctx *w, http_request *r, conn *c)
{
    std::string_view p = req_path(r);
    std::string id, title;
    if (p.size() < 2 || app_check(g_conf, p.substr(1), &id, &title, -1) != 1)
        return HTTP_NOT_FOUND;
    GDEBUG('H', 3, SRV_CONN_FMT " URI '%s' match APP {%s}", SRV_CONN_ARGS(c), http_printable(p).c_str(),
           id.c_str());
    return serve_app_page(w, r, c, id, title, nullptr);
}

int dispatch_by_handler(wctx *w, http_request *r, conn *c, const uri &u, std::string_view rest)
{
    if (!http_client_allowed(c, u.acc) || ((uri_flags(u) & URI_AUTH) && !browser_authenticated(r)))
        return answer(c, r, 403);
    if (uri_handler(u) == URI_HANDLER_STATUS) {
        std::string_view api;
        if (api_rest(rest, &api))
            return serve_status_api(w, r, c, api);
        size_t slash = rest.find('/');
        if (slash != std::string_view::npos && slash + 1 < rest.size())
            return answer(c, r, 404);
        return serve_status_page(w, r, c, &u);
    }
    std::string id, title;
    int rc = app_check(g_conf, rest, &id, &title, c->skt.sd,
                       c->client_len ? reinterpret_cast<const sockaddr *>(&c->client) : nullptr, c->client_len);
    if (rc == 0)
        return answer(c, r, 404);
    if (rc < 0)
        return answer(c, r, 403);
    return serve_app_page(w, r, c, id, title, &u);
}

int serve_list(wctx *w, http_request *r, conn *c, const char *const *list, size_t n, int cache)
{
    std::string_view p = req_path(r);
    for (size_t i = 0; i < n; ++i) {
        uri_match_result m = uri_match(p, list[i]);
        if (m.kind != URI_MATCH_EXACT)
            continue;
        GDEBUG('H', 3, SRV_CONN_FMT " URI '%s' match {%s}", SRV_CONN_ARGS(c), http_printable(p).c_str(),
                   http_printable(m.remainder).c_str());
        std::string name(m.remainder);
        if (name == "favicon.ico")
            name = "vx-korvan-favicon.ico";
        return http_serve_htdocs(w, r, c, name, nullptr, cache);
    }
    return HTTP_NOT_FOUND;
}

} // namespace

std::string http_etag(std::string_view path, long long mtime)
{
    uint32_t h = 0;
    for (unsigned char ch : path)
        h = h * 65599u + ch;
    h %= 2147483647u;
    char buf[64];
    snprintf(buf, sizeof buf, "\"%x-%llx\"", h, (unsigned long long)mtime);
    return buf;
}

int http_replace_tokens(char *buf, size_t cap, size_t *len, const http_token *tokens, const char **why)
{
    size_t n = *len;
    size_t i = 0;
    while (i < n) {
        if (buf[i] != '$' || n - i <= 5 || buf[i + 1] != '(' || buf[i + 2] != '(') {
            ++i;
            continue;
        }
        size_t j = i + 3;
        while (j < n && ((buf[j] >= 'A' && buf[j] <= 'Z') || (buf[j] >= 'a' && buf[j] <= 'z')))
            ++j;
        if (j == i + 3 || j + 1 >= n || buf[j] != ')' || buf[j + 1] != ')') {
            ++i;
            continue;
        }
        std::string_view name(buf + i + 3, j - i - 3);
        const http_token *t = tokens;
        while (t->name && name != t->name)
            ++t;
        if (!t->name) {
            *why = "variable not found";
            return -1;
        }
        size_t tok_len = j + 2 - i;
        size_t val_len = t->value ? strlen(t->value) : 0;
        if (n - tok_len + val_len > cap) {
            *why = "insufficient buffer space";
            return -1;
        }
        memmove(buf + i + val_len, buf + i + tok_len, n - i - tok_len);
        if (val_len)
            memcpy(buf + i, t->value, val_len);
        n = n - tok_len + val_len;
        i += val_len;  // a value is never scanned again
    }
    *len = n;
    return 0;
}

// Everything comes from this server, except images, which may also be data:
// and blob: URLs or, for an application's logo, from any HTTPS site.
const char *const http_client_headers[3] = {
    "Content-Security-Policy: default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'self'; "
    "frame-ancestors 'self'; form-action 'self'; img-src 'self' data: blob: https:",
    "X-Content-Type-Options: nosniff",
    "Referrer-Policy: same-origin",
};

int http_serve_htdocs(wctx *w, http_request *r, conn *c, std::string_view name, const http_token *tokens,
                      int cache_seconds, const std::vector<std::string> *headers)
{
    std::string path = htdocs() + std::string(name);
    return http_serve_file(w, r, c, path, cache_seconds, mime_type(extension_of(name)), -1, nullptr, tokens,
                           headers, nullptr, true);
}

int http_serve_file(wctx *, http_request *r, conn *c, const std::string &path, int cache_seconds,
                    const char *media_type, int fd_in, const struct stat *st_in, const http_token *tokens,
                    const std::vector<std::string> *headers, const std::string *cached, bool client_headers)
{
    struct fd_closer {
        int fd;
        ~fd_closer()
        {
            if (fd >= 0)
                close(fd);
        }
    } file{fd_in};
    if (r->method != HTTP_METHOD_GET && r->method != HTTP_METHOD_HEAD)
        return answer(c, r, 400);
    struct stat st;
    if (st_in) {
        st = *st_in;
    } else {
        int e = open_path(path, &file.fd, &st, &cached);
        if (e)
            return open_failed(c, r, path, e);
        if (file.fd == -1)
            return answer(c, r, 403);
    }
    std::string last_modified = http_date(st.st_mtim.tv_sec);
    std::string etag = http_etag(path, (long long)st.st_mtim.tv_sec);
    const char *cache_line;
    char cache_buf[96];
    int code = 200;
    if (cache_seconds != 0) {
        snprintf(cache_buf, sizeof cache_buf, "Cache-Control: private, max-age=%u, must-revalidate\r\n",
                 (unsigned)cache_seconds);
        cache_line = cache_buf;
        const char *inm = http_header(r, "If-None-Match");
        if (inm && etag == inm)
            code = 304;
    } else {
        cache_line = "Cache-Control: no-store\r\n";
    }

    // The first block is read now: tokens are replaced in it (and only in it).
    std::unique_ptr<char[]> block;
    size_t first = 0;
    long long length = (long long)st.st_size;
    // A small file is read whole (once; later from memory) and sent with the
    // head in one send; tokens are replaced in its first block only.
    std::string loaded;
    std::string_view rest;  // content after the first block, from memory
    if (code == 200 && !cached && (size_t)st.st_size <= CACHE_MAX_SIZE) {
        loaded.resize((size_t)st.st_size);
        size_t got = 0;
        while (got < loaded.size()) {
            ssize_t n = read(file.fd, loaded.data() + got, loaded.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        if (got < loaded.size()) {
            // The file shrank since its status was taken.
            GDEBUG('H', 2, SRV_CONN_FMT " '%s' failed, '%s' short read", SRV_CONN_ARGS(c),
                   http_printable(req_path(r)).c_str(), http_printable(path).c_str());
            return HTTP_CLOSE;
        }
        cache_store(path, st, loaded.data(), loaded.size());
        cached = &loaded;
    }
    if (code == 200) {
        block.reset(new char[BLOCK]);
        size_t want = (size_t)std::min<long long>(length, (long long)FIRST_BLOCK);
        if (cached) {
            first = std::min(cached->size(), want);
            memcpy(block.get(), cached->data(), first);
            rest = std::string_view(*cached).substr(first);
        }
        while (first < want) {
            ssize_t n = read(file.fd, block.get() + first, want - first);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            first += (size_t)n;
        }
        if (first < want) {
            // The file shrank since its status was taken.
            GDEBUG('H', 2, SRV_CONN_FMT " '%s' failed, '%s' short read", SRV_CONN_ARGS(c),
                   http_printable(req_path(r)).c_str(), http_printable(path).c_str());
            return HTTP_CLOSE;
        }
        if (tokens) {
            size_t len = first;
            const char *why = nullptr;
            if (http_replace_tokens(block.get(), BLOCK, &len, tokens, &why) != 0) {
                GDEBUG('H', 2, SRV_CONN_FMT " '%s' token substitution failed, '%s' %s", SRV_CONN_ARGS(c),
                       http_printable(req_path(r)).c_str(), http_printable(path).c_str(), why);
                return answer(c, r, 500);
            }
            length += (long long)len - (long long)first;
            first = len;
        }
    }

    // A body that fits the first block goes out with the headers in one
    // send; the rest of a longer file follows the head (sent as having more
    // to follow) as a file region: by sendfile on a plain connection, read
    // in pieces through TLS. What the socket cannot take at once waits in
    // the connection, and the worker goes on.
    bool body = code == 200 && r->method == HTTP_METHOD_GET;
    bool streamed = body && !cached && (size_t)st.st_size > FIRST_BLOCK;
    const char *reason = code == 200 ? "OK" : "Not Modified";
    int rc = http_status_line(c, code, reason);
    if (rc == 0)
        rc = http_connection_header(c, r->keep_alive);
    if (rc == 0)
        rc = srv_buf_printf(c->io, "Last-Modified: %s\r\nETag: %s\r\n%sContent-Type: %s\r\n", last_modified.c_str(),
                            etag.c_str(), cache_line, media_type);
    if (client_headers)
        for (const char *h : http_client_headers)
            if (rc == 0 && !header_given(headers, h))
                rc = srv_buf_printf(c->io, "%s\r\n", h);
    if (rc == 0 && headers)
        for (const std::string &h : *headers)
            if ((rc = srv_buf_printf(c->io, "%s\r\n", h.c_str())) != 0)
                break;
    if (rc == 0 && code == 200)
        rc = srv_buf_printf(c->io, "Content-Length: %llu\r\n", (unsigned long long)length);
    if (rc == 0)
        rc = srv_buf_append_str(c->io, "\r\n");
    if (rc == 0 && body)
        rc = srv_buf_append_str(c->io, std::string_view(block.get(), first));
    if (rc == 0 && body)
        rc = srv_buf_append_str(c->io, rest);
    if (rc == 0)
        rc = srv_send_flags(c, srv_buf_data(c->io.get()), srv_buf_used(c->io.get()), streamed ? SRV_SEND_MORE : 0);
    GDEBUG('H', 2, SRV_CONN_FMT " '%s' [%d] %s (%s)", SRV_CONN_ARGS(c), http_printable(req_path(r)).c_str(), code, reason,
           http_printable(path).c_str());
    long long left = streamed ? (long long)st.st_size - (long long)FIRST_BLOCK : 0;
    if (rc == 0 && streamed) {
        // Never more than the announced length; a file that shrank ends the
        // connection.
        rc = srv_sendfile(c, file.fd, (off_t)FIRST_BLOCK, (size_t)left);
        if (rc != 0)
            GDEBUG('H', 2, SRV_CONN_FMT " '%s' failed, '%s' short read", SRV_CONN_ARGS(c),
                   http_printable(req_path(r)).c_str(), http_printable(path).c_str());
    }
    if (rc != 0) {
        http_failed(c, r, 'H');
        return HTTP_CLOSE;
    }
    return HTTP_SERVED;
}

int http_dispatch(wctx *w, conn *c, http_request *r)
{
    std::string_view p = req_path(r);
    // A control byte decoded into the path never reaches a file name.
    for (unsigned char ch : p) {
        if (ch < 0x20 || ch == 0x7f) {
            answer(c, r, 422);
            return -1;
        }
    }

    // 1. The web client's scripts and styles.
    int rc = serve_list(w, r, c, EARLY, std::size(EARLY), 60);
    if (rc != HTTP_NOT_FOUND)
        return rc == HTTP_SERVED ? 0 : -1;

    // 2, 3. Configured files and directories.
    uri_list_ref list(uri_list_acquire(g_conf));
    size_t i = 0;
    size_t n = list ? list->uris.size() : 0;
    uri_merged m;
    for (; i < n && uri_handler(list->uris[i]) == URI_HANDLER_NONE; ++i) {
        uri &u = list->uris[i];
        uri_match_result mr = uri_match(p, u.pattern);
        if (mr.kind == URI_NO_MATCH)
            continue;
        GDEBUG('H', 3, SRV_CONN_FMT " URI '%s' match [%s]", SRV_CONN_ARGS(c), http_printable(p).c_str(),
               u.pattern.c_str());
        if (uri_merge(&m, u, mr)) {
            rc = serve_configured(w, r, c, m);
            if (rc != HTTP_NOT_FOUND)
                return rc == HTTP_SERVED ? 0 : -1;
            break;
        }
    }
    while (i < n && uri_handler(list->uris[i]) == URI_HANDLER_NONE)
        ++i;

    // 4. Images, sounds and the site icon of the web client.
    rc = serve_list(w, r, c, LATE, std::size(LATE), 86400);
    if (rc != HTTP_NOT_FOUND)
        return rc == HTTP_SERVED ? 0 : -1;

    // 5, 6. Handler records, then the built-in pages.
    bool status_seen = false, app_seen = false, builtin_tried = false;
    for (; i < n; ++i) {
        const uri &u = list->uris[i];
        int h = uri_handler(u);
        if (h == URI_HANDLER_APP && !status_seen && !builtin_tried) {
            builtin_tried = true;
            rc = builtin_status(w, r, c);
            if (rc != HTTP_NOT_FOUND)
                return rc == HTTP_SERVED ? 0 : -1;
        }
        (h == URI_HANDLER_STATUS ? status_seen : app_seen) = true;
        uri_match_result mr = uri_match(p, u.pattern);
        if (mr.kind == URI_NO_MATCH)
            continue;
        GDEBUG('H', 3, SRV_CONN_FMT " URI '%s' match %s [%s]", SRV_CONN_ARGS(c), http_printable(p).c_str(),
               h == URI_HANDLER_STATUS ? "STATUS" : "APP", u.pattern.c_str());
        rc = dispatch_by_handler(w, r, c, u, mr.remainder);
        return rc == HTTP_SERVED ? 0 : -1;
    }
    if (!status_seen && !builtin_tried) {
        rc = builtin_status(w, r, c);
        if (rc != HTTP_NOT_FOUND)
            return rc == HTTP_SERVED ? 0 : -1;
    }
    if (!app_seen) {
        rc = builtin_app(w, r, c);
        if (rc != HTTP_NOT_FOUND)
            return rc == HTTP_SERVED ? 0 : -1;
    }
    return http_error(c, r, 404, 'H', r->method != HTTP_METHOD_HEAD) == 0 ? 0 : -1;
}

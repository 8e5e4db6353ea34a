// HTTP request heads: parsing into one allocation, and the
// accessors for parameters, headers, tokens, cookies and the proxy address.
#include "web/webd2/srv_http_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/srv_text.h"

namespace {

// ---------------------------------------------------------------- text

inline bool is_ctl(unsigned char c)
{
    return c < 0x20;
}

// The n bytes at a equal the m bytes at b, case not regarded.
bool equal_nocase(const char *a, size_t n, const char *b, size_t m)
{
    return srv_ieq(std::string_view(a, n), std::string_view(b, m));
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes the n bytes at p in place ("%" and two hexadecimal digits
// become that byte, "+" a blank) and returns the new length.
size_t url_decode(char *p, size_t n)
{
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        if (c == '%' && n - i >= 3) {
            int h = hex_value(p[i + 1]), l = hex_value(p[i + 2]);
            if (h >= 0 && l >= 0) {
                p[o++] = (char)(h << 4 | l);
                i += 2;
                continue;
            }
        }
        p[o++] = c == '+' ? ' ' : c;
    }
    return o;
}

// The version text (trailing white space removed): "HTTP/" DIGIT "." DIGIT,
// as RFC 9112 writes it. The version as major * 10 + minor, or -1 when the
// text is not of that form.
int version_of(const char *v, size_t n)
{
    if (n != 8 || memcmp(v, "HTTP/", 5) != 0 || !is_digit(v[5]) || v[6] != '.' || !is_digit(v[7]))
        return -1;
    return (v[5] - '0') * 10 + (v[7] - '0');
}

uint32_t method_of(const char *m, size_t n)
{
    if (n == 3 && memcmp(m, "GET", 3) == 0)
        return HTTP_METHOD_GET;
    if (n == 4 && memcmp(m, "HEAD", 4) == 0)
        return HTTP_METHOD_HEAD;
    if (n == 4 && memcmp(m, "POST", 4) == 0)
        return HTTP_METHOD_POST;
    return HTTP_METHOD_OTHER;
}

inline http_entry *entries_of(http_request *r)
{
    return reinterpret_cast<http_entry *>(r + 1);
}

inline char *text_of(http_request *r)
{
    return reinterpret_cast<char *>(entries_of(r) + r->param_count + r->header_count);
}

// What the first scan learns.
struct scan_result {
    uint32_t method = 0;
    uint32_t version = 0;
    size_t head_len = 0;
    size_t params = 0;
    size_t headers = 0;
};

// Scans the head at b. Without r it only checks and counts; with r (made
// from a first scan of the same bytes, whose text copy holds them) it also
// fills the entries and the positions of path and fragment, ends every name
// and value with a NUL byte in the copy and decodes in place. Bytes are only
// ever looked at from the start onwards, so a head that is cut anywhere gives
// INCOMPLETE unless a rule was already broken before the cut.
http_parse_result scan(const char *b, size_t len, scan_result *res, http_request *r)
{
    size_t i = 0;
    // 1. Method: up to the first blank.
    for (;; i++) {
        if (i == len)
            return HTTP_PARSE_INCOMPLETE;
        if (b[i] == ' ')
            break;
        if (is_ctl((unsigned char)b[i]))
            return HTTP_PARSE_MALFORMED;
    }
    if (i == 0)
        return HTTP_PARSE_MALFORMED;
    res->method = method_of(b, i);

    // 2. Request target: after the blanks, up to the next blank.
    for (;; i++) {
        if (i == len)
            return HTTP_PARSE_INCOMPLETE;
        if (b[i] != ' ')
            break;
    }
    size_t t_start = i, hash = 0;
    bool has_hash = false;
    for (;; i++) {
        if (i == len)
            return HTTP_PARSE_INCOMPLETE;
        char c = b[i];
        if (c == ' ')
            break;
        if (is_ctl((unsigned char)c)) // a line feed included
            return HTTP_PARSE_MALFORMED;
        if (c == '#' && !has_hash) {
            has_hash = true;
            hash = i;
        }
    }
    size_t t_end = has_hash ? hash : i; // the target without the fragment
    size_t frag_end = i;
    if (t_end == t_start || b[t_start] == '?')
        return HTTP_PARSE_MALFORMED;

    // 3. Version: after the blanks, up to LF or CR LF, trailing blanks removed.
    for (;; i++) {
        if (i == len)
            return HTTP_PARSE_INCOMPLETE;
        if (b[i] != ' ')
            break;
    }
    if (b[i] == '\n')
        return HTTP_PARSE_MALFORMED;
    size_t v_start = i;
    for (;; i++) {
        if (i == len)
            return HTTP_PARSE_INCOMPLETE;
        if (b[i] == '\n')
            break;
    }
    size_t v_end = i;
    if (v_end > v_start && b[v_end - 1] == '\r')
        v_end--;
    while (v_end > v_start && b[v_end - 1] == ' ')
        v_end--;
    int version = version_of(b + v_start, v_end - v_start);
    if (version < 0)
        return HTTP_PARSE_MALFORMED;
    res->version = (uint32_t)version;
    i++;

    // 4. Query parameters: the target is cut at its first "?", the rest split
    // at "&" and "?"; kept when there is an "=" after a non-empty name.
    size_t q = t_start;
    while (q < t_end && b[q] != '?')
        q++;
    size_t nparams = 0;
    http_entry *e = r ? entries_of(r) : nullptr;
    if (q < t_end) {
        size_t p = q + 1;
        while (p <= t_end) {
            size_t end = p;
            while (end < t_end && b[end] != '&' && b[end] != '?')
                end++;
            size_t eq = p;
            while (eq < end && b[eq] != '=')
                eq++;
            if (eq < end && eq > p) {
                if (e) {
                    e->name_off = (uint32_t)p;
                    e->name_len = (uint32_t)(eq - p);
                    e->value_off = (uint32_t)(eq + 1);
                    e->value_len = (uint32_t)(end - eq - 1);
                    e++;
                }
                nparams++;
            }
            p = end + 1;
        }
    }

    // 5. Headers, up to the empty line. A line that begins with white space
    // (a folded continuation, or blanks before the first header) is refused.
    size_t nheaders = 0;
    for (;;) {
        if (i == len)
            return HTTP_PARSE_INCOMPLETE;
        if (b[i] == ' ')
            return HTTP_PARSE_MALFORMED;
        if (b[i] == '\n') {
            i++;
            break;
        }
        if (b[i] == '\r') {
            if (i + 1 == len)
                return HTTP_PARSE_INCOMPLETE;
            if (b[i + 1] != '\n')
                return HTTP_PARSE_MALFORMED;
            i += 2;
            break;
        }
        size_t n_start = i;
        for (;; i++) {
            if (i == len)
                return HTTP_PARSE_INCOMPLETE;
            if (b[i] == ':')
                break;
            if (is_ctl((unsigned char)b[i]))
                return HTTP_PARSE_MALFORMED;
        }
        size_t n_end = i;
        while (n_end > n_start && b[n_end - 1] == ' ')
            n_end--;
        if (n_end == n_start)
            return HTTP_PARSE_MALFORMED;
        i++;
        for (;; i++) {
            if (i == len)
                return HTTP_PARSE_INCOMPLETE;
            if (b[i] != ' ')
                break;
        }
        size_t val_start = i;
        size_t eol; // length of the line end
        for (;; i++) {
            if (i == len)
                return HTTP_PARSE_INCOMPLETE;
            char c = b[i];
            if (c == '\n') {
                eol = 1;
                break;
            }
            if (c == '\r') {
                if (i + 1 == len)
                    return HTTP_PARSE_INCOMPLETE;
                if (b[i + 1] != '\n')
                    return HTTP_PARSE_MALFORMED;
                eol = 2;
                break;
            }
            if (is_ctl((unsigned char)c)) // a TAB included
                return HTTP_PARSE_MALFORMED;
        }
        size_t val_end = i;
        while (val_end > val_start && b[val_end - 1] == ' ')
            val_end--;
        if (val_end == val_start)
            return HTTP_PARSE_MALFORMED;
        i += eol;
        if (e) {
            e->name_off = (uint32_t)n_start;
            e->name_len = (uint32_t)(n_end - n_start);
            e->value_off = (uint32_t)val_start;
            e->value_len = (uint32_t)(val_end - val_start);
            e++;
        }
        nheaders++;
    }
    res->head_len = i;
    res->params = nparams;
    res->headers = nheaders;
    if (!r)
        return HTTP_PARSE_COMPLETE;

    // 6./7. Fill in the record: decode path, fragment and parameter values in
    // the copy and end every name and value with a NUL byte. Every text is
    // followed in the head by a separator byte that belongs to no other text
    // (":", "=", "&", "?", "#", a blank, CR or LF), which takes the NUL.
    char *t = text_of(r);
    r->method = res->method;
    r->version = res->version;
    r->head_len = (uint32_t)i;
    r->path_off = (uint32_t)t_start;
    r->path_len = (uint32_t)url_decode(t + t_start, q - t_start);
    t[r->path_off + r->path_len] = '\0';
    if (has_hash) {
        r->fragment_off = (uint32_t)(hash + 1);
        r->fragment_len = (uint32_t)url_decode(t + hash + 1, frag_end - hash - 1);
        t[r->fragment_off + r->fragment_len] = '\0';
    } else {
        r->fragment_off = r->head_len; // the final NUL of the copy
        r->fragment_len = 0;
    }
    http_entry *all = entries_of(r);
    for (size_t k = 0; k < nparams; k++) {
        http_entry *pe = &all[k];
        t[pe->name_off + pe->name_len] = '\0';
        pe->value_len = (uint32_t)url_decode(t + pe->value_off, pe->value_len);
        t[pe->value_off + pe->value_len] = '\0';
    }
    for (size_t k = nparams; k < nparams + nheaders; k++) {
        http_entry *he = &all[k];
        t[he->name_off + he->name_len] = '\0';
        t[he->value_off + he->value_len] = '\0';
    }
    return HTTP_PARSE_COMPLETE;
}

// The first header named name (length n), or null.
const http_entry *find_header(const http_request *r, const char *name, size_t n)
{
    const http_entry *e = http_request_entries(r) + r->param_count;
    const char *t = http_request_text(r);
    for (uint32_t k = 0; k < r->header_count; k++, e++)
        if (equal_nocase(t + e->name_off, e->name_len, name, n))
            return e;
    return nullptr;
}

// ---------------------------------------------------------------- addresses

// The decimal port after an address: 1 to 5 digits, at most 65535.
bool port_ok(const char *p, size_t n)
{
    if (n == 0 || n > 5)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!is_digit(p[i]))
            return false;
        v = v * 10 + (uint32_t)(p[i] - '0');
    }
    return v <= 65535;
}

bool is_ip(int af, const char *p, size_t n)
{
    char buf[INET6_ADDRSTRLEN + 1];
    if (n == 0 || n >= sizeof buf)
        return false;
    memcpy(buf, p, n);
    buf[n] = '\0';
    unsigned char out[sizeof(struct in6_addr)];
    return inet_pton(af, buf, out) == 1;
}

// The address text of a proxy header element, checked: the result text, or
// "" when it is not an IP address.
std::string checked_addr(const char *a, size_t n)
{
    if (n == 0)
        return std::string();
    if (a[0] == '[') {
        // "[v6]" or "[v6]:port", returned as it is.
        const char *close = static_cast<const char *>(memchr(a, ']', n));
        if (!close)
            return std::string();
        size_t in = (size_t)(close - a) - 1, after = n - (size_t)(close - a) - 1;
        if (!is_ip(AF_INET6, a + 1, in))
            return std::string();
        if (after != 0 && (close[1] != ':' || !port_ok(close + 2, after - 1)))
            return std::string();
        return std::string(a, n);
    }
    size_t colons = 0, last_colon = 0;
    for (size_t i = 0; i < n; i++)
        if (a[i] == ':') {
            colons++;
            last_colon = i;
        }
    if (colons >= 2) {
        if (!is_ip(AF_INET6, a, n))
            return std::string();
        std::string s;
        s.reserve(n + 2);
        s += '[';
        s.append(a, n);
        s += ']';
        return s;
    }
    if (colons == 1) {
        if (!is_ip(AF_INET, a, last_colon) || !port_ok(a + last_colon + 1, n - last_colon - 1))
            return std::string();
        return std::string(a, n);
    }
    if (!is_ip(AF_INET, a, n))
        return std::string();
    return std::string(a, n);
}

} // namespace

// ---------------------------------------------------------------- parsing

void http_request_free(http_request *r)
{
    if (!r)
        return;
    r->~http_request();
    free(r);
}

http_parse_result http_parse_request(const char *buf, size_t len, http_request_ptr *out)
{
    out->reset();
    if (!buf)
        return HTTP_PARSE_INCOMPLETE;
    scan_result res;
    http_parse_result rc = scan(buf, len, &res, nullptr);
    if (rc != HTTP_PARSE_COMPLETE)
        return rc;
    // Offsets are 32-bit: a head of 4 GiB or more is refused.
    if (res.head_len >= UINT32_MAX)
        return HTTP_PARSE_MALFORMED;
    size_t n = res.params + res.headers;
    size_t size = sizeof(http_request) + n * sizeof(http_entry) + res.head_len + 1;
    void *mem = malloc(size);
    if (!mem) {
        srv_alloc_failed(size, __FILE__, __LINE__);
        return HTTP_PARSE_MALFORMED;
    }
    http_request *r = new (mem) http_request();
    r->param_count = (uint32_t)res.params;
    r->header_count = (uint32_t)res.headers;
    char *t = text_of(r);
    memcpy(t, buf, res.head_len);
    t[res.head_len] = '\0';
    scan_result again;
    rc = scan(buf, len, &again, r);
    if (rc != HTTP_PARSE_COMPLETE || again.params != res.params || again.headers != res.headers ||
        again.version != res.version ||
        again.head_len != res.head_len) {
        // Cannot happen: the second scan reads the same bytes.
        http_request_free(r);
        return HTTP_PARSE_MALFORMED;
    }
    out->reset(r);
    return HTTP_PARSE_COMPLETE;
}

// ---------------------------------------------------------------- accessors

const char *http_param(const http_request *r, const char *name)
{
    if (!r || !name)
        return nullptr;
    size_t n = strlen(name);
    const http_entry *e = http_request_entries(r);
    const char *t = http_request_text(r);
    for (uint32_t k = 0; k < r->param_count; k++, e++)
        if (equal_nocase(t + e->name_off, e->name_len, name, n))
            return t + e->value_off;
    return nullptr;
}

const char *http_param_at(const http_request *r, uint32_t index, const char **value)
{
    if (!r || index >= r->param_count) {
        if (value)
            *value = nullptr;
        return nullptr;
    }
    const http_entry *e = http_request_entries(r) + index;
    const char *t = http_request_text(r);
    if (value)
        *value = t + e->value_off;
    return t + e->name_off;
}

const char *http_header(const http_request *r, const char *name)
{
    if (!r || !name)
        return nullptr;
    const http_entry *e = find_header(r, name, strlen(name));
    return e ? http_request_text(r) + e->value_off : nullptr;
}

const char *http_header_at(const http_request *r, uint32_t index, const char **value)
{
    if (!r || index >= r->header_count) {
        if (value)
            *value = nullptr;
        return nullptr;
    }
    const http_entry *e = http_request_entries(r) + r->param_count + index;
    const char *t = http_request_text(r);
    if (value)
        *value = t + e->value_off;
    return t + e->name_off;
}

const char *http_header_token(const http_request *r, const char *header, const char *token, uint32_t *len)
{
    if (len)
        *len = 0;
    if (!r || !header || !token || !*token)
        return nullptr;
    const http_entry *h = find_header(r, header, strlen(header));
    if (!h)
        return nullptr;
    size_t tn = strlen(token);
    const char *p = http_request_text(r) + h->value_off;
    const char *end = p + h->value_len;
    while (p < end) {
        while (p < end && *p == ' ')
            p++;
        const char *el = p;
        while (p < end && *p != ';' && *p != ',')
            p++;
        size_t n = (size_t)(p - el);
        if (len ? n >= tn && equal_nocase(el, tn, token, tn) : equal_nocase(el, n, token, tn)) {
            if (len)
                *len = (uint32_t)n;
            return el;
        }
        if (p < end)
            p++; // the separator
    }
    return nullptr;
}

const char *http_cookie(const http_request *r, const char *name, uint32_t *len)
{
    if (len)
        *len = 0;
    if (!r || !name || !*name)
        return nullptr;
    size_t nn = strlen(name);
    const http_entry *e = http_request_entries(r) + r->param_count;
    const char *t = http_request_text(r);
    for (uint32_t k = 0; k < r->header_count; k++, e++) {
        if (!equal_nocase(t + e->name_off, e->name_len, "Cookie", 6))
            continue;
        const char *p = t + e->value_off;
        const char *end = p + e->value_len;
        while (p < end) {
            while (p < end && *p == ' ')
                p++;
            const char *pair = p;
            while (p < end && *p != ';')
                p++;
            const char *eq = static_cast<const char *>(memchr(pair, '=', (size_t)(p - pair)));
            if (eq && (size_t)(eq - pair) == nn && memcmp(pair, name, nn) == 0) {
                if (len)
                    *len = (uint32_t)(p - eq - 1);
                return eq + 1;
            }
            if (p < end)
                p++;
        }
    }
    return nullptr;
}

std::string http_client_addr(const http_request *r, const char *header)
{
    if (!r || !header || !*header)
        return std::string();
    const http_entry *h = find_header(r, header, strlen(header));
    if (!h)
        return std::string();
    const char *p = http_request_text(r) + h->value_off;
    const char *end = p + h->value_len;
    while (p < end) {
        while (p < end && *p == ' ')
            p++;
        const char *el = p;
        while (p < end && *p != ';' && *p != ',')
            p++;
        size_t n = (size_t)(p - el);
        while (n > 0 && el[n - 1] == ' ')
            n--;
        if (n == 0)
            return std::string(); // an empty element ends the search
        if (!memchr(el, '=', n))
            return checked_addr(el, n);
        if (n >= 4 && equal_nocase(el, 4, "for=", 4)) {
            const char *a = el + 4;
            size_t an = n - 4;
            if (an >= 2 && a[0] == '"' && a[an - 1] == '"') {
                a++;
                an -= 2;
            }
            return checked_addr(a, an);
        }
        if (p < end)
            p++; // another element with "=": go on
    }
    return std::string();
}

bool http_client_sockaddr(std::string_view text, sockaddr_storage *out, socklen_t *len)
{
    std::string_view host = text, port;
    bool has_port = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            port = text.substr(close + 2);
            has_port = true;
        }
    } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        has_port = true;
    }
    uint16_t pn = 0;
    if (has_port) {
        if (!port_ok(port.data(), port.size()))
            return false;
        for (char ch : port)
            pn = (uint16_t)(pn * 10 + (ch - '0'));
    }
    char buf[INET6_ADDRSTRLEN + 1];
    if (host.empty() || host.size() >= sizeof buf)
        return false;
    memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    *out = sockaddr_storage{};
    if (text[0] != '[') {
        auto *a4 = reinterpret_cast<sockaddr_in *>(out);
        if (inet_pton(AF_INET, buf, &a4->sin_addr) != 1)
            return false;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(pn);
        *len = sizeof(sockaddr_in);
        return true;
    }
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, buf, &a6->sin6_addr) != 1)
        return false;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(pn);
    *len = sizeof(sockaddr_in6);
    return true;
}

bool http_request_has_body(const http_request *r)
{
    if (!r)
        return false;
    const http_entry *e = http_request_entries(r) + r->param_count;
    const char *t = http_request_text(r);
    for (uint32_t k = 0; k < r->header_count; k++, e++) {
        const char *name = t + e->name_off;
        if (equal_nocase(name, e->name_len, "Transfer-Encoding", 17))
            return true;
        if (equal_nocase(name, e->name_len, "Content-Length", 14)) {
            const char *v = t + e->value_off;
            for (uint32_t i = 0; i < e->value_len; i++) {
                if (!is_digit(v[i]))
                    return true; // malformed: refused like a body
                if (v[i] != '0')
                    return true; // a number above 0
            }
        }
    }
    return false;
}

bool http_version_supported(const http_request *r)
{
    return r && (r->version == 10 || r->version == 11);
}

bool http_host_ok(const http_request *r)
{
    if (!r)
        return false;
    const http_entry *e = http_request_entries(r) + r->param_count;
    const char *t = http_request_text(r);
    uint32_t hosts = 0;
    for (uint32_t k = 0; k < r->header_count; k++, e++)
        if (equal_nocase(t + e->name_off, e->name_len, "Host", 4))
            hosts++;
    return hosts == 1 || (hosts == 0 && r->version < 11);
}

bool http_path_refused(const char *path, size_t len)
{
    if (!path || len == 0 || path[0] != '/')
        return true;
    if (memchr(path, '\0', len))
        return true;
    for (size_t i = 0; i < len; i++) {
        if (path[i] != '/' || i + 1 >= len || path[i + 1] != '.')
            continue;
        if (i + 2 == len || path[i + 2] == '.' || path[i + 2] == '/')
            return true;
    }
    return false;
}

// HTTP request heads: the http_request record, its parser and the
// accessors. Pure text work, no sockets; every function may run on any
// thread and keeps no state of its own.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum : uint32_t { HTTP_METHOD_OTHER = 0, HTTP_METHOD_GET = 1, HTTP_METHOD_HEAD = 2, HTTP_METHOD_POST = 3 };

// A parameter or header: offsets and lengths in the record's text copy.
struct http_entry {
    uint32_t name_off;
    uint32_t name_len;
    uint32_t value_off;
    uint32_t value_len;
};

// A parsed request head, made by http_parse_request in one allocation: this
// record, then param_count + header_count entries (parameters first), then
// the text copy of the head (head_len bytes and a final NUL) in which every
// name and value is ended by a NUL byte, and the path, the fragment and the
// parameter values are percent-decoded in place. Use the accessors below for
// the entries and the text.
struct http_request {
    uint32_t method = HTTP_METHOD_OTHER; // HTTP_METHOD_*
    uint32_t version = 0;                // major * 10 + minor: 11 for HTTP/1.1
    uint32_t path_off = 0;               // decoded path, without query and fragment
    uint32_t path_len = 0;
    uint32_t fragment_off = 0; // decoded text after the first "#"; "" when none
    uint32_t fragment_len = 0;
    uint32_t param_count = 0;
    uint32_t header_count = 0;
    uint32_t head_len = 0;  // request line up to and including the empty line
    int32_t keep_alive = 0; // seconds; set by the connection handler

    http_request() = default;
    http_request(const http_request &) = delete;
    http_request &operator=(const http_request &) = delete;
};

void http_request_free(http_request *r);

struct http_request_deleter {
    void operator()(http_request *r) const { http_request_free(r); }
};
using http_request_ptr = std::unique_ptr<http_request, http_request_deleter>;

// The entries (param_count parameters, then header_count headers) and the
// text copy.
inline const http_entry *http_request_entries(const http_request *r)
{
    return reinterpret_cast<const http_entry *>(r + 1);
}
inline const char *http_request_text(const http_request *r)
{
    return reinterpret_cast<const char *>(http_request_entries(r) + r->param_count + r->header_count);
}
inline const char *http_request_path(const http_request *r)
{
    return http_request_text(r) + r->path_off;
}
inline const char *http_request_fragment(const http_request *r)
{
    return http_request_text(r) + r->fragment_off;
}

enum http_parse_result : int { HTTP_PARSE_COMPLETE = 0, HTTP_PARSE_INCOMPLETE = 1, HTTP_PARSE_MALFORMED = 2 };

// Parses the request head at the start of buf (len bytes; bytes after the
// head are not looked at). COMPLETE sets *out to the new record; INCOMPLETE
// (more bytes are needed: every prefix of a well-formed head gives it) and
// MALFORMED set *out to null. Out of memory is logged (S0) and reported as
// MALFORMED. There is no size limit here: the handler refuses heads above
// 8192 bytes.
//
// White space in the head is the blank (0x20) only; every byte below 0x20,
// TAB included, is a control byte. Lines end with LF or CR LF; a bare CR is
// malformed, and so is a header line that begins with white space (obs-fold
// continuations are not taken). The method is GET, HEAD or POST only when
// its token is exactly that text (case-sensitive); the version must be
// "HTTP/" DIGIT "." DIGIT (any such version parses: whether it is served is
// http_version_supported's question).
http_parse_result http_parse_request(const char *buf, size_t len, http_request_ptr *out);

// Value of the first parameter whose name equals name (case does not matter,
// same length), or null.
const char *http_param(const http_request *r, const char *name);
// Name of the parameter at index (value in *value when given), or null.
const char *http_param_at(const http_request *r, uint32_t index, const char **value);

// Value of the first header whose name equals name (case does not matter,
// same length), or null.
const char *http_header(const http_request *r, const char *name);
// Name of the header at index (value in *value when given), or null.
const char *http_header_at(const http_request *r, uint32_t index, const char **value);

// Looks in the first header named header for an element equal to token (case
// does not matter). Elements are separated by ";" or ","; leading blanks are
// skipped, trailing blanks are kept (so "a ,b" has the element "a " which
// does not equal "a"). With len given, an element that begins with token
// matches too, and *len receives its full length. Returns the element (not
// NUL-terminated at its end), or null (with *len 0) when there is none or the
// token is empty.
const char *http_header_token(const http_request *r, const char *header, const char *token,
                              uint32_t *len = nullptr);

// The value of the cookie name: looks through every "Cookie" header; pairs are
// separated by ";", leading blanks skipped; a pair matches when its text
// before "=" equals name exactly (case-sensitive). Returns the text after "="
// up to the next ";" or the end (neither trimmed nor decoded, not
// NUL-terminated at *len), or null with *len 0 when absent or name is empty.
const char *http_cookie(const http_request *r, const char *name, uint32_t *len);

// The client address from the proxy header named header (HttpProxyHeader),
// or "" when there is none or it is not an IP address. The first element of
// the first such header decides: an element without "=" is the address; one
// that begins with "for=" (any case) gives the text after it, without the
// double quotes around it; other elements with "=" are skipped; an empty
// element ends the search. The address is accepted only as IPv4, IPv4 with
// ":port", IPv6, or bracketed IPv6 with an optional ":port" (checked with
// inet_pton); a bare IPv6 address comes back wrapped in "[" and "]", every
// other form as it is: "[2001:db8::1]:4711", "[2001:db8::2]", "10.0.0.1:80".
std::string http_client_addr(const http_request *r, const char *header);

// The socket address of a client address text as http_client_addr gives it
// ("10.0.0.1", "10.0.0.1:80", "[2001:db8::2]", "[2001:db8::1]:4711"), port
// included. False when the text is not such an address.
bool http_client_sockaddr(std::string_view text, sockaddr_storage *out, socklen_t *len);

// True when the request announces a body, which the server refuses (400): a
// Transfer-Encoding header of any value, or a Content-Length header that is
// not made of digits only or whose number is above 0.
bool http_request_has_body(const http_request *r);

// True for the versions served: HTTP/1.0 and HTTP/1.1 (others get 505).
bool http_version_supported(const http_request *r);

// True when the request carries the Host header it must: exactly one for
// HTTP/1.1, at most one for HTTP/1.0 (else 400).
bool http_host_ok(const http_request *r);

// True when a decoded path must be refused (422): it does not begin with
// "/", a "/" in it is followed by "." and then by the end, another "." or a
// "/" ("/.", "/..", "/./" anywhere), or it contains a NUL byte (decoded
// from %00; C-string users would see a different path than path_len
// covers). "/.well-known" passes.
bool http_path_refused(const char *path, size_t len);
inline bool http_path_refused(const http_request *r)
{
    return http_path_refused(http_request_path(r), r->path_len);
}

// URI dispatch and static content: the web client's files, configured files
// and directories, user directories, the application page and the status page.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/webd2/srv_http.h"

// A token of a served page: "$((name))" is replaced by value (null removes it).
struct http_token {
    const char *name;
    const char *value;
};

// Results of the serving functions.
enum : int {
    HTTP_SERVED = 0,      // a response (possibly an error answer) was sent
    HTTP_NOT_FOUND = 1,   // nothing there: the caller goes on
    HTTP_CLOSE = -1,      // the connection must be closed
};

// Serves a file of the htdocs directory below the home directory, with the
// web client's security headers (below) and the given header lines.
int http_serve_htdocs(wctx *w, http_request *r, conn *c, std::string_view name, const http_token *tokens,
                      int cache_seconds, const std::vector<std::string> *headers = nullptr);

// The security headers of the web client's files and pages: a content
// security policy that lets scripts come only from this server and allows no
// plug-in objects and no framing by other sites, "X-Content-Type-Options:
// nosniff" and "Referrer-Policy: same-origin". A header line of the URI file
// with the same name replaces one of them.
extern const char *const http_client_headers[3];

// Sends one file with validation headers. With st, the file was already
// opened: fd (owned and closed here), or cached, the content of a small file
// kept in memory and checked against st. client_headers adds the web
// client's security headers that the header lines do not replace.
int http_serve_file(wctx *w, http_request *r, conn *c, const std::string &path, int cache_seconds,
                    const char *media_type, int fd, const struct stat *st, const http_token *tokens,
                    const std::vector<std::string> *headers, const std::string *cached = nullptr,
                    bool client_headers = false);

// Replaces "$((NAME))" tokens in buf (len bytes used of cap) in place.
// 0 and the new length in *len, or -1 with *why set ("variable not found" or
// "insufficient buffer space").
int http_replace_tokens(char *buf, size_t cap, size_t *len, const http_token *tokens, const char **why);

// The entity tag of a file: a 31-bit hash of its path and its modification time.
std::string http_etag(std::string_view path, long long mtime);

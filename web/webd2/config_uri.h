// URI and MIME configuration: the URI file (path patterns with the files,
// handlers, headers and access rules that serve them) as a reference-counted
// sorted list that is replaced when the file changes, the pattern matcher,
// and the table of media types by file-name extension.
//
// Pattern syntax. A pattern is a run of components, each beginning with "/";
// a leading "*/" makes a first component of stars. A component of stars only
// ("/*", "/**", the leading "*") stands for any number of whole path
// components, zero included; the next component is matched against the first
// path component it fits, without going back later. Any other component
// matches one path component byte for byte, where "*" matches any run of
// bytes, "?" one byte and "\" makes the next byte literal. A pattern that
// ends in "/" (or in star components) needs a "/" after the components before
// it and accepts anything after it. Runs of "/" in the path count as one.
#pragma once

#include "web/webd2/config_file.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxdb/server/thread/thread.h"
#include "web/webd2/config_access.h"

struct conf;

// ---------------------------------------------------------------- uri records

// Flag bits of a uri record.
enum : uint16_t {
    URI_HANDLER_MASK = 3,   // the built-in handler:
    URI_HANDLER_NONE = 0,
    URI_HANDLER_STATUS = 1,
    URI_HANDLER_APP = 2,
    URI_PATH_DIR = 4,       // Path is a directory (learnt when first served)
    URI_PATH_FILE = 8,      // Path is a file (learnt when first served)
    URI_PATH_MASK = 12,
    URI_AUTH = 16,          // GroupList holds "@auth": an authenticated browser is required
    URI_CACHE_GIVEN = 32,   // CacheMax was given in this section
};

constexpr int32_t URI_CACHE_DEFAULT = 3600;
constexpr size_t URI_MAX_HEADERS = 255;
constexpr size_t URI_MAX_RULES = 255;
constexpr size_t URI_MAX_PATTERNS = 65535;

// One section of the URI file. Empty strings stand for values not given (or
// cleared). Nothing changes after the list is installed except the path-kind
// bits of flags, which any thread may set (always to the same result).
struct uri {
    std::string pattern;
    std::string path;
    std::string index;
    std::string media_type;
    std::string group_list;
    std::vector<std::string> headers;  // HttpHeader lines in file order, at most URI_MAX_HEADERS
    access_list acc;                   // Allow/Deny rules in file order, resolved, at most URI_MAX_RULES
    std::atomic<uint16_t> flags{0};
    int32_t cache_max = URI_CACHE_DEFAULT;

    uri() = default;
    uri(uri &&other) noexcept;
    uri &operator=(uri &&other) noexcept;
    uri(const uri &) = delete;
    uri &operator=(const uri &) = delete;
};

inline uint16_t uri_flags(const uri &u) { return u.flags.load(std::memory_order_relaxed); }
inline int uri_handler(const uri &u) { return uri_flags(u) & URI_HANDLER_MASK; }
// Records what Path turned out to be (URI_PATH_DIR or URI_PATH_FILE); the
// first kind recorded stays for the life of the list.
inline void uri_set_path_kind(uri &u, uint16_t kind)
{
    uint16_t f = u.flags.load(std::memory_order_relaxed);
    while (!(f & URI_PATH_MASK) &&
           !u.flags.compare_exchange_weak(f, (uint16_t)(f | (kind & URI_PATH_MASK)), std::memory_order_relaxed)) {
    }
}

// The sorted records of one reading of the URI file. A list is not changed
// after it was installed; it lives until its last reference is released.
struct uri_list {
    std::vector<uri> uris;  // sorted: handler, "*" before "/", more "/" first, longer first
    vx_atomic_t refs{1};
};

// What conf keeps of the URI file, guarded by conf::uri_lock.
using uri_file_key = cfg_file_key;

struct uri_state {
    uri_list *list = nullptr;  // the installed list (holds one reference)
    uri_file_key key;          // the file as it was when last read
    uint64_t reads_started = 0;
    uint64_t installed = 0;    // number of the read whose list is installed
    std::atomic<uint64_t> seen_gen{UINT64_MAX};  // change count when the file was last looked at
    std::atomic<int64_t> looked_ms{0};           // and when (monotonic milliseconds)
    uri_state() = default;
    ~uri_state();
    uri_state(const uri_state &) = delete;
    uri_state &operator=(const uri_state &) = delete;
};

// Reads the URI file (c->server.uri_file) into a new list and installs it in
// place of the old one. 0, or -1 after logging (the old list stays).
int uri_config_read(conf *c);

// Checks the URI file for a change (reading it again when it changed) and
// returns the current list with a reference taken for the caller, who must
// give it back with uri_list_release. Null only when no list was ever read.
uri_list *uri_list_acquire(conf *c);
// Drops one reference; the last one frees the list. Null is ignored.
void uri_list_release(uri_list *list);

struct uri_list_releaser {
    void operator()(uri_list *l) const { uri_list_release(l); }
};
// A held reference, released when it goes out of scope.
using uri_list_ref = std::unique_ptr<uri_list, uri_list_releaser>;

// ---------------------------------------------------------------- matching

enum uri_match_kind : int { URI_NO_MATCH = 0, URI_MATCH_EXACT = 1, URI_MATCH_PREFIX = 2 };

struct uri_match_result {
    uri_match_kind kind = URI_NO_MATCH;
    // Prefix match: the rest of the path after the matched components,
    // without its leading "/". Exact match: the last matched path component
    // without its "/" (empty when the path ends in "/"). A view into path;
    // when not empty it runs to the end of path.
    std::string_view remainder;
};

// Matches a decoded request path against a pattern. A path that does not
// begin with "/" matches nothing. Time grows with the product of the path and
// pattern lengths at most.
uri_match_result uri_match(std::string_view path, std::string_view pattern);

// A pattern the URI file accepts: a plain pattern (beginning with "/" or "*/",
// without "~") or a user pattern.
bool uri_pattern_valid(std::string_view pattern);
// A user pattern: "/~*" alone or followed by "/" and more text.
bool uri_pattern_is_user(std::string_view pattern);

// The records that match one request, merged most specific first. Views and
// pointers refer into the list, which must stay held; the string views are
// whole record strings (their data() is NUL-terminated), the remainder a view
// into the request path.
struct uri_merged {
    bool has_remainder = false;
    std::string_view remainder;
    uri *served = nullptr;  // the record whose Path serves the request
    std::string_view path, index, media_type, group_list;
    const std::vector<std::string> *headers = nullptr;
    const access_list *acc = nullptr;
    uint16_t flags = 0;  // URI_AUTH when any record had it, URI_CACHE_GIVEN when one gave CacheMax
    int32_t cache_max = URI_CACHE_DEFAULT;
};

// Merges a record that matched (m.kind not URI_NO_MATCH) into out: index,
// media type, group list, headers and rules come from the first record that
// has them, "@auth" from any, the cache lifetime from the first that gave
// one. Returns 1 when the record has a Path (the walk ends; out->served and
// the remainder are set), else 0.
int uri_merge(uri_merged *out, uri &u, const uri_match_result &m);

// ---------------------------------------------------------------- MIME types

// Reads a MIME file (name joined with cfg_path) into the process's table.
// 0, or -1 after logging. Called during start-up only.
int mime_load(conf *c, const char *name);
// The media type of a file-name extension (any case), or
// "application/octet-stream" when there is none. Valid until mime_clear.
const char *mime_type(std::string_view ext);
const char *mime_type(const char *ext);
// Empties the table (at shutdown).
void mime_clear();

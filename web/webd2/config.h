// Server configuration: the common section syntax shared by the configuration
// files, and the server file's [Server] and [Limits] sections.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vxdb/server/thread/thread.h"
#include "web/webd2/config_access.h"
#include "web/webd2/config_app.h"
#include "web/webd2/config_uri.h"

constexpr int CFG_BUFSZ = 2048;
constexpr int CFG_LINESZ = 1024;  // line, name and value buffers

// ---------------------------------------------------------------- section reader

enum cfg_result : int { CFG_ITEM = 1, CFG_END = 0, CFG_ERROR = -1 };

// Positions f after the header of the first section named name (case does not
// matter); 1 when it exists, else 0.
int cfg_find_section(FILE *f, const char *name);
// Next item of the current section into name and value (CFG_LINESZ bytes each):
// CFG_ITEM, or CFG_END at the next line that begins with "[" (the file is left
// positioned at that line) or at the end of the file.
int cfg_next_item(FILE *f, char *name, char *value);
// Name of the next section header from the current position into name; 1, or
// 0 at the end of the file.
int cfg_next_section(FILE *f, char *name);
// The boolean rule: a non-zero decimal number, "true", "yes" or "on".
int cfg_bool(const char *value);
// A value read as a decimal integer: optional white space and sign, then the
// leading digits (no digits reads as 0; text after them is ignored). Returns 0
// with *out set, or -1 (out unchanged) when the number does not fit 32 bits.
int cfg_int(const char *value, int32_t *out);

// ---------------------------------------------------------------- records

enum : uint32_t { LISTEN_AF_IPV4 = 1, LISTEN_AF_IPV6 = 2, LISTEN_AF_DEFAULT = 4 };

struct listen_conf {
    std::string service;          // empty: not configured
    uint32_t af = 7;              // 1 "/4", 2 "/6", 3 "/46", 7 no suffix
    access_list rules;            // Allow/Deny items in file order, resolved at load
};

enum : int32_t { LOG_TARGET_CONSOLE = 0, LOG_TARGET_SYSLOG = 1, LOG_TARGET_FILE = 2 };

struct conf_server {
    listen_conf http;
    listen_conf https;
    std::string tls_cert_chain_file;  // full paths, empty when unset
    std::string tls_cert_key_file;
    int32_t log_target = LOG_TARGET_SYSLOG;
    std::string log_file;             // set only with LOG_TARGET_FILE
    bool has_log_flags = false;
    std::string log_flags;
    std::string proxy_header;         // empty when unset
    access_list proxy_trusted;        // HttpProxyTrusted: the peers whose proxy header is taken
                                      // (allow rules); empty: every peer's, as without the item
    std::string app_file;
    std::string uri_file;
    std::vector<std::string> mime_files;  // mimeFile items, in file order
};

struct conf_limits {
    int32_t MaxClients = 100;
    int32_t MaxSessions = 1000;
    int32_t WorkerThreads = 10;
    int32_t RateBlock = 5000;
    int32_t RateResume = 50;
    int32_t LoginCacheMax = 5;
    int32_t LoginCacheTimeout = 600;
    int32_t MessageTimeout = 30;
    int32_t LoginTimeout = 60;
    int32_t DlgConnectTimeout = 60;
    int32_t CloseTimeout = 60;
    int32_t ReconnectTimeout = 60;
    int32_t HTTPKeepAlive = 15;
    int32_t MaxMessageSize = 16 << 20;  // payload bytes of one browser message
    int32_t MaxPluginAttributes = 4096;  // plug-in class attributes one session may declare
    int32_t MaxDlgMessageSize = 64 << 20;  // bytes of one DLG v2 message, compressed or inflated
};

struct conf {
    std::string config_dir;   // without trailing separator
    std::string config_file;  // last component of the server file's path
    char cfg_buf[CFG_BUFSZ];
    conf_server server;
    conf_limits limits;
    thread_mutex app_lock;
    thread_mutex uri_lock;
    app_state apps;           // the application list and the file it was read from (app_lock)
    uri_state uris;           // the URI list and the file it was read from (uri_lock)

    conf();
    ~conf();
    conf(const conf &) = delete;
    conf &operator=(const conf &) = delete;
};

// The process's configuration, published once by the server main.
extern conf *g_conf;

// Reads the configuration (path: the -c value, or null for the default file).
// Returns null after logging why.
conf *conf_load(const char *path);
void conf_free(conf *c);

// Full path of a configured file name (absolute when it begins with "/"; then
// name itself is returned), else joined as "dir/name" into c->cfg_buf; valid
// until the next join. Null, after a C0 message, when the joined path would
// not fit CFG_BUFSZ bytes (the caller fails its item).
const char *cfg_path(conf *c, const char *name);

// Application configuration: the application file (one section per dialog
// application, a [default] section inherited by the others), the resolved
// per-session copies of an application, and the checks the HTTP layer makes
// before it serves an application's page.
//
// The configured list lives in conf (conf::apps) and is guarded by
// conf::app_lock; it is never handed out. Every caller works on its own copy
// (app_lookup), which needs no lock.
#pragma once

#include "web/webd2/config_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/webd2/app_text.h"
#include "web/webd2/config_access.h"

struct conf;

// An Allow or Deny rule of the application file, kept as text (ACC_ALLOW,
// ACC_DENY); turned into access entries at every lookup.
struct app_rule {
    int type = 0;
    app_text text;
};
using app_rule_list = std::vector<app_rule>;

// ---------------------------------------------------------------- the record

// Set-mask bits of the string items.
enum : uint32_t {
    APP_SET_TITLE = 1u << 0,
    APP_SET_GROUP_LIST = 1u << 1,
    APP_SET_DLG_PORT = 1u << 2,
    APP_SET_SERVER = 1u << 3,
    APP_SET_LOGIN = 1u << 4,
    APP_SET_PASSWORD = 1u << 5,
    APP_SET_LOGIN_DOMAIN = 1u << 6,
    APP_SET_START_DIR = 1u << 7,
    APP_SET_DRIVER = 1u << 8,
    APP_SET_LOCALE = 1u << 9,
    APP_SET_CSS_CLASS = 1u << 10,
    APP_SET_BASE_URL = 1u << 11,
    APP_SET_HELP_BASE_URL = 1u << 12,
    APP_SET_LOGO_ICON = 1u << 13,
    APP_SET_POPUP_POSITION = 1u << 14,
    APP_SET_LAYOUT = 1u << 15,
    APP_SET_DEFAULT_FONT_FACE = 1u << 16,
    APP_SET_DEFAULT_FONT_SIZE = 1u << 17,
    APP_SET_FONT_SIZE_FACTOR = 1u << 18,
    APP_SET_ARG_ENV_ACCEPT = 1u << 19,
    APP_SET_ARG_ENV_PREFIX = 1u << 20,
    APP_SET_ARG_ATOM_ACCEPT = 1u << 21,
    APP_SET_ARG_ATOM_PREFIX = 1u << 22,
    APP_SET_PRINTER_NAME = 1u << 23,
    APP_SET_TLS_CA_FILE = 1u << 24,
};

// Option bits (options and options_set).
enum : uint32_t {
    APP_OPT_TLS = 1,
    APP_OPT_ENABLE_MAXIMIZE = 2,
    APP_OPT_ENABLE_REFERENCE = 4,
    APP_OPT_ENABLE_SCALEFACTOR = 8,
    APP_OPT_NOTIFY_BUSY = 16,
    APP_OPT_TYPE_AHEAD = 32,
    APP_OPT_STRICT_MODE = 64,
    APP_OPT_IGNORE_DIALOG_FONT = 128,
    APP_OPT_SHOW_START_ERRORS = 256,
    APP_OPT_WARN_LEAVING_PAGE = 512,    // WarnLeavingPage 1 or 2
    APP_OPT_WARN_LEAVING_PAGE_2 = 1024, // WarnLeavingPage 2
    APP_OPT_LOGIN_NOSAVE = 2048,        // copies only: don't save the login
    APP_OPT_LOGIN_SAVE = 4096,          // copies only: save the login
    APP_OPT_SAVE_LOGIN = 8192,          // SaveLogin
    APP_OPT_TLS_VERIFY = 16384,         // TLSVerify: check the start service's certificate and name
};

// Most PluginURL and WindowFeatures entries of a section or a merged copy.
constexpr size_t APP_MAX_LIST16 = 65535;

// One application: a section of the file, or a resolved copy of one.
struct app {
    app_text app_id; // section name; in a copy for a port id "name:port"
    app_text title;
    app_text group_list;
    app_text dlg_port;       // list of ports and ranges; in a copy the requested port
    app_rule_list rules;     // Allow/Deny (configured record)
    app_rule_list dlg_rules; // AllowDlg/DenyDlg (configured record)
    access_list acc;         // resolved HTTP rules (copies)
    access_list dlg_acc;     // resolved DLG rules (copies for a port id)
    app_text server;
    app_text login;
    app_text password;
    app_text login_domain;
    app_text start_dir;
    app_text_list command;     // words
    app_text_list environment; // NAME=value
    app_text_list atoms;       // name=value
    app_text_list plugin_urls;
    app_text_list window_features; // name=value
    app_text driver;
    app_text locale;
    app_text css_class;
    app_text base_url;
    app_text help_base_url;
    app_text logo_icon;
    app_text popup_position;
    app_text layout;
    app_text default_font_face;
    app_text default_font_size;
    app_text font_size_factor;
    app_text arg_env_accept;
    app_text arg_env_prefix;
    app_text arg_atom_accept;
    app_text arg_atom_prefix;
    app_text printer_name;
    app_text tls_ca_file;    // TLSCAFile: trusted certificates for the start service
    uint32_t set_mask = 0;
    // -1 while not given.
    int32_t idle_timeout = -1;          // DlgIdleTimeout, seconds
    int32_t compression_threshold = -1; // DlgCompressionThreshold
    int32_t return_lcase = -1;          // ReturnLCase
    int32_t quit_status = -1;           // DlgQuitStatus
    int32_t quit_rule = -1;             // DlgQuitRule
    int32_t quit_timeout = -1;          // DlgQuitTimeout, seconds
    uint32_t options = 0;
    uint32_t options_set = 0;
};

// What conf keeps of the application file, guarded by conf::app_lock.
// The file is read again when its key changes: the modification time in
// nanoseconds with size and inode, so that two edits within one second (or a
// replaced file with the old time) are not missed.
using app_file_key = cfg_file_key;

struct app_state {
    std::vector<app_ptr> list; // the sections in file order
    app_ptr def;               // the [default] section, or null
    app_file_key key;          // the file as it was when last read
};

// ---------------------------------------------------------------- interface

// Reads the file named by [Server] appFile and on success replaces the list
// and the default record of c->apps. 0, or -1 after logging (the old list
// stays). The caller holds c->app_lock, or no other thread exists yet.
int app_config_read(conf *c);

// A new resolved copy of the application with id "name" or "name:port", or
// null (unknown application, port not allowed, unresolvable rule, too many
// merged entries, out of memory). Runs the reload check first.
app_ptr app_lookup(conf *c, std::string_view app_id);

// Whether the application may be used by the peer of sock (-1: no socket,
// nothing is checked), or by the client address given instead (the one a
// trusted proxy named): 1 allowed, with canonical_id and title set; -1
// access denied or port not allowed; 0 no such application or internal
// failure.
int app_check(conf *c, std::string_view app_id, std::string *canonical_id, std::string *title, int sock,
              const sockaddr *client = nullptr, socklen_t client_len = 0);

// Wipes and frees a copy (a null one is ignored).
void app_free(app_ptr &a);

// Stores the browser's login and password into a copy; an empty one leaves
// the old value. Both are marked literal.
void app_set_login(app *a, std::string_view login, std::string_view password);

// The browser's answer to a login request, with its save flag.
void app_login_reply(app *a, std::string_view login, std::string_view password, int save);

// Replaces the value of the environment entry (atom) named name, or appends
// name=value; the entry is marked literal. 0, or -1 after logging.
int app_set_env(app *a, std::string_view name, std::string_view value);
int app_set_atom(app *a, std::string_view name, std::string_view value);

// A URL argument of the session start: taken into the environment when its
// name is a word of ArgEnvAccept (as ArgEnvPrefix + name) and as an atom when
// it is one of ArgAtomAccept (as ArgAtomPrefix + name). 0, or -1.
int app_apply_url_arg(app *a, std::string_view name, std::string_view value);

// After the start: wipes what only the start needed; the login stays.
void app_strip_start_data(app *a);

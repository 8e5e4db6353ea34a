// The browser message protocol at session level: the messages the server
// sends when a session starts (SESSION NEW or RESUMED, LOGIN REQUEST, ERROR
// TEXT) and the decoding of the browser's START command.
//
// A message is a sequence of entries, each an unsigned varint code followed
// by its fields, ended by the code 0. Strings towards the browser are browser
// strings (length and bytes, null sent as the empty text); strings from the
// browser are byte strings that point into the received message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/webd2/srv_buf.h"

struct app;

// Server message codes.
enum : uint32_t { WS_MSG_SESSION_NEW = 1, WS_MSG_SESSION_RESUMED = 2, WS_MSG_ERROR_TEXT = 3, WS_MSG_LOGIN_REQUEST = 4 };
// Browser command codes.
enum : uint32_t {
    WS_CMD_END = 0,
    WS_CMD_START = 1,
    WS_CMD_RESYNC = 2,
    WS_CMD_SYNCED = 3,
    WS_CMD_DLG_DO = 4,
    WS_CMD_POPUP_BOX = 5,
    WS_CMD_REDRAW = 6,
    WS_CMD_UPDATE_REQUEST = 7,
    WS_CMD_UPDATE = 8,
    WS_CMD_DIALOG_POLL = 9
};

// PopupPosition bits.
enum : uint32_t {
    WS_POPUP_TOP = 0x01,
    WS_POPUP_LEFT = 0x02,
    WS_POPUP_LOGIN = 0x04,
    WS_POPUP_MESSAGE = 0x08,
    WS_POPUP_BOX = 0x10,
};

// Class ids of the browser's plug-in classes start here; ids are 16-bit.
constexpr uint32_t WS_FIRST_PLUGIN_CLASS = 26;
constexpr uint32_t WS_MAX_CLASS_ID = 65535;

// ---------------------------------------------------------------- server messages

// Inputs of the session-start message.
struct ws_session_info {
    const char *tag = nullptr;     // 8 characters, no terminator (user agent tag)
    const char *sid = nullptr;     // 8 characters, no terminator (session id)
    const app *a = nullptr;        // the session's application copy
    int32_t reconnect_timeout = 0; // seconds; sent as 0 when below 1
    bool credentials_known = false; // dialog state, a DlgPort, or Login and Password known
};

// Each writer appends one whole message payload (its records and the final
// 0 varint) to b, behind whatever the caller has put there. 0, or -1 when the
// buffer cannot grow (logged); b is then as it was.
//
// SESSION NEW (kind 1) or SESSION RESUMED (kind 2).
int ws_msg_session_start(srv_buf_ptr &b, uint32_t kind, const ws_session_info &si);
// LOGIN REQUEST: the copy's Login and the save-login hint (-1 when the login
// cache is off, i.e. login_cache_max is 0).
int ws_msg_login_request(srv_buf_ptr &b, const app &a, int32_t login_cache_max);
// ERROR TEXT (null is sent as the empty text).
int ws_msg_error_text(srv_buf_ptr &b, const char *text);

// Field helpers.
//
// PopupPosition code: words separated by white space, compared ASCII
// case-insensitively, set the WS_POPUP_* bits; without one of login, message
// and box all three are added (the empty value gives 0x1C).
uint32_t ws_popup_position(std::string_view value);
// LogoIcon as the browser loads it: put behind base_url unless it is empty,
// base_url is empty, or it is absolute ("/..." or "scheme:...").
std::string ws_logo_icon(std::string_view logo, std::string_view base_url);
// Title, else the application id up to its first ':'.
std::string ws_title(const app &a);

// ---------------------------------------------------------------- START

// The plug-in classes the browser declares and its class list, kept for the
// dialog model. The names lie in three byte arenas (class names, attribute
// names, browser class names), each record holding where its name ends, so
// that the decoded form costs a small multiple of the bytes received: per
// attribute 8 bytes and its name, per class 12 bytes and its name, per
// browser class 4 bytes and its name.
class ws_start_info;

// One plug-in class, a view into its ws_start_info (valid while that lives
// and is not read into again).
class ws_plugin_class {
  public:
    std::string_view name() const;
    uint32_t id() const { return WS_FIRST_PLUGIN_CLASS + index_; } // class id
    uint16_t flags() const;
    uint32_t attr_count() const;
    // Attribute j (the attribute id): its name and its type flags.
    std::string_view attr_name(uint32_t j) const;
    uint32_t attr_type(uint32_t j) const;

  private:
    friend class ws_start_info;
    ws_plugin_class(const ws_start_info *info, uint32_t index) : info_(info), index_(index) {}
    const ws_start_info *info_;
    uint32_t index_;
};

class ws_start_info {
  public:
    // Plug-in class i gets the class id WS_FIRST_PLUGIN_CLASS + i.
    uint32_t plugin_count() const { return (uint32_t)classes_.size(); }
    ws_plugin_class plugin(uint32_t i) const;
    // Attributes of all plug-in classes together.
    uint32_t attr_total() const { return (uint32_t)attrs_.size(); }
    // Entry j announces browser class number j + 1.
    uint32_t browser_class_count() const { return (uint32_t)browser_ends_.size(); }
    std::string_view browser_class(uint32_t j) const;
    // Bytes the decoded form holds.
    size_t memory() const;

  private:
    friend class ws_plugin_class;
    friend struct ws_start_store;
    struct class_rec {
        uint32_t name_end;   // in class_names_; the name begins where the one before ends
        uint32_t first_attr; // in attrs_; the attributes run to the next class's first one
        uint16_t flags;
    };
    struct attr_rec {
        uint32_t name_end; // in attr_names_
        uint32_t type_flags;
    };
    std::string class_names_;
    std::string attr_names_;
    std::string browser_names_;
    std::vector<class_rec> classes_;
    std::vector<attr_rec> attrs_;
    std::vector<uint32_t> browser_ends_;
};

// The readers take the whole message and the offset of their first field,
// which they advance on success. serial is the session's number for the log.
//
// Login (bytes), password (bytes) and save-login (varint). The views point
// into msg. -1 on truncation or when login or password holds a NUL byte; the
// log never shows their bytes.
int ws_start_read_login(std::span<const char> msg, uint32_t *off, uint32_t serial, std::string_view *login,
                        std::string_view *password, uint32_t *save);
// The plug-in class count and definitions, then the browser class names up
// to an empty name. -1 after logging on truncation, too many classes, an
// empty or over-long class name, too many attributes in a class or more than
// max_attrs in all (MaxPluginAttributes), or an empty attribute name; *out
// is then as it was.
int ws_start_read_classes(std::span<const char> msg, uint32_t *off, uint32_t serial, uint32_t max_attrs,
                          ws_start_info *out);
// Start arguments: name and value pairs up to an empty name, applied to a
// with app_apply_url_arg. -1 after logging on truncation or when the copy
// cannot take them.
int ws_start_read_args(std::span<const char> msg, uint32_t *off, uint32_t serial, app *a);

// The class parts of the System and Application objects, shared by their
// files (cls_system.cpp, cls_application.cpp, cls_atom.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/webd2/dlg/cls/cls_atom.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_model.h"

// System change bits.
enum : uint32_t {
    SYS_C_BASEURL = 0x01,
    SYS_C_HELPBASEURL = 0x02,
    SYS_C_POPUP = 0x04,
    SYS_C_LAYOUT = 0x08,
    SYS_C_NOTIFYBUSY = 0x10,
    SYS_C_TYPEAHEAD = 0x20,
    SYS_C_STARTING = 0x40,  // a start is being set through the System object
};
// System flag bits.
enum : uint32_t {
    SYS_F_POPUP = 0x1F,  // the popup position code
    SYS_F_INLINE = 0x20,
    SYS_F_MAX = 0x40,
    SYS_F_DIALOG = 0x80,
    SYS_F_LAYOUT = SYS_F_INLINE | SYS_F_MAX | SYS_F_DIALOG,
    SYS_F_NOTIFYBUSY = 0x100,
    SYS_F_TYPEAHEAD = 0x200,
};
// Application change bits.
enum : uint16_t {
    APP_C_BASEURL = 0x01,
    APP_C_HELPBASEURL = 0x02,
    APP_C_FEATURES = 0x04,
};
// Application flag bit beside APP_F_* of dlg_classes.h.
enum : uint16_t { APP_F_BEEP = 0x10 };

// Most window features of one session.
inline constexpr size_t APP_FEATURES_MAX = 65535;

struct sys_part : obj_part {
    uint32_t change = 0;
    uint32_t flags = 0;
    std::string baseurl;      // empty: none
    std::string helpbaseurl;  // empty: none
    std::optional<std::string> activate;  // one-shot
    // The shared data of a session without a user agent (ua_shared).
    std::unique_ptr<ua_dlg_data> own;
};

struct window_feature {
    std::string name;
    std::string value;
    bool changed = false;
};

struct app_part : obj_part {
    uint16_t change = 0;
    uint16_t flags = 0;
    int32_t serial = 0;
    std::string baseurl, helpbaseurl, logoicon;  // empty: none
    // One-shots: sent once with the next APPLICATION STATE, then dropped.
    std::optional<std::string> browser_url, browser_target;
    std::optional<std::string> message;
    std::optional<std::string> start_id, start_target;
    std::optional<std::string> sound;
    atom_table atoms;
    atom_table start_atoms;
    std::optional<std::string> lastnotify;
    std::vector<window_feature> features;
    app_event ev;
};

// The parts of a session's System and Application objects; null before
// they exist (while the dialog state is being built) or without one.
sys_part *sys_of(const ssn *s);
app_part *app_of(const ssn *s);

// The host name of a browser at addr (numeric): the name once a look-up
// away from the workers has found it, the address until then (and for good
// when it has none).
std::string app_host_name(ssn *s, std::string_view addr);

// Whether a URL is absolute: it begins with "/" or with a run of letters,
// digits or "_" followed by ":".
bool app_url_absolute(std::string_view url);

// The Application's SET and GET slots: the System object forwards to them.
int app_set(ssn *s, obj *o, rq *r, uint32_t id);
int app_get(ssn *s, obj *o, rq *r, uint32_t id);

// Answers a GET with a text (kept in r->text) or an integer.
int app_answer_text(rq *r, std::string_view text);
int app_answer_int(rq *r, int32_t v);

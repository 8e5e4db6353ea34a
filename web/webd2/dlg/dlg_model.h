// The dialog model: a session's classes, its object tree, and the calls that
// change the tree and draw it in the browser.
//
// Files of the module (one header, prefix dlg_):
//   dlg_cls.cpp   class registry: built-in descriptors, plug-in classes from
//                 START, the browser's class map, attribute lookup
//   dlg_obj.cpp   objects: create, copy, delete, cleanup, names, ids, cssids,
//                 paths, the SET/GET dispatch
//   dlg_draw.cpp  browser records: DRAW and DO messages, the update walk,
//                 focus, forwarding (SYNC REQUEST), resync, redraw, CLOSE ALL,
//                 DO END, POPUP
//   dlg_call.cpp  DLG calls: object and attribute references, wildcards
//                 (dlg_apply), the call handlers behind DLG v2 (protocol/dlgv2)
//   dlg.cpp       the hook table the session core calls, dlg_send
//
// Threads: everything here runs on the worker that holds the session
// (SSN_PROCESSING); requests of the application and answers of the browser
// never overlap. Nothing that outlives one call keeps an object pointer:
// objects are remembered by id (dlg_obj_by_id) and looked up again, so that
// deleting and cleaning up an object can never leave a dangling pointer.
//
// Results: statuses (dlg_status) reach the application as DLG status results.
// Peer input (application or browser) never ends in an assertion: what the
// peer can cause is a status; assertions guard only our own invariants.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv_buf.h"
#include "web/webd2/ssn.h"

struct ssn;
struct wctx;

// ---------------------------------------------------------------- statuses and codes

enum dlg_status : int {
    DLG_OK = 0,
    DLG_E_PROTOCOL = 1,   // browser protocol failure, malformed request
    DLG_E_MEMORY = 5,     // out of memory or a write failure
    DLG_E_EXISTS = 6,     // an object of that name exists
    DLG_E_NO_OBJECT = 7,  // name too long, or the object does not exist
    DLG_E_ATTRIBUTE = 8,  // unknown attribute, or an index that is not a number
    DLG_E_PLACE = 9,      // the object may not be created (or copied) there
    DLG_E_VALUE = 11,     // invalid value, value type or class
    DLG_E_NO_FOCUS = 12,  // no object can take the focus
};

// DLG v2 call codes.
enum : uint32_t {
    DLG_CLOSE_ALL = 2,
    DLG_CREATE = 4,
    DLG_DELETE = 5,
    DLG_SET = 6,
    DLG_GET = 7,
    DLG_VERSION = 8,
    DLG_DRAW = 9,
    DLG_DO = 10,
    DLG_POPUP = 13,
    DLG_ASYNC = 16,
    DLG_APP_MESSAGE = 17,
};

// DLG v2 result codes (unsigned varints on the wire; what follows them is
// signed: a status result is [12][status], so status 7 reads 0x0C 0x0E).
enum : uint32_t {
    DLG_R_GET = 7,
    DLG_R_VERSION = 8,
    DLG_R_DO = 10,
    DLG_R_STATUS = 12,
    DLG_R_POPUP = 13,
    DLG_R_ASYNC = 16,
};

// Records of the server's browser messages that the dialog model writes.
enum : uint32_t {
    WS_REC_APP_STATE = 5,
    WS_REC_DIALOG = 6,
    WS_REC_NEW_OBJECT = 7,
    WS_REC_CHANGED_OBJECT = 8,
    WS_REC_DELETED_OBJECT = 9,
    WS_REC_DO_END = 10,
    WS_REC_CLOSED_DIALOGS = 11,
    WS_REC_DRAW_SYNC = 12,
    WS_REC_DO = 13,
    WS_REC_POPUP = 14,
    WS_REC_SYNC_REQUEST = 15,
    WS_REC_CONTEXT_MENU = 16,
};

// Tags of a SYNC REQUEST: what the browser's UPDATE answer carries.
enum : uint32_t { DLG_TAG_LISTBOX = 10, DLG_TAG_PLAIN = 11, DLG_TAG_PLUGIN = 12 };

// The deepest object tree: a create or copy that would go deeper answers
// DLG_E_PLACE, so every recursive walk is bounded.
inline constexpr uint32_t DLG_MAX_DEPTH = 256;
// Longest object name.
inline constexpr uint32_t DLG_MAX_NAME = 255;
// Longest index of name[index].
inline constexpr uint32_t DLG_MAX_INDEX = 65535;
// Room in front of a browser message for its frame header (dlg_send).
inline constexpr uint32_t DLG_WS_RESERVE = 10;

// ---------------------------------------------------------------- classes

// Class flags.
enum : uint16_t {
    C_NO_COMMON = 0x01,     // no common part: common attributes, methods and drawing never apply
    C_CONTAINER = 0x02,     // objects may have children
    C_FOCUS = 0x04,         // new objects are focusable
    C_TAB_ON_ENTER = 0x08,  // new objects start with tab-on-enter
    C_MENU = 0x10,          // a container whose children take no part in focus traversal
    C_NO_DRAW = 0x20,       // drawn only by the parent, never as an object of its own
};
// The flags a plug-in class may carry (START); the others are cleared.
inline constexpr uint16_t C_PLUGIN_FLAGS = C_CONTAINER | C_FOCUS | C_TAB_ON_ENTER | C_MENU;

// Built-in class ids (the index into dlg_state::classes). Ids below C_FIRST are
// never drawn; plug-in classes follow from CLS_FIRST_PLUGIN on.
enum : uint16_t {
    CLS_SYSTEM = 0,
    CLS_APPLICATION = 1,
    CLS_CHECKBOX = 2,
    CLS_COMBOBOX = 3,
    CLS_DIALOG = 4,
    CLS_EDITTEXT = 5,
    CLS_GROUPBOX = 6,
    CLS_HTMLVIEW = 7,
    CLS_IMAGE = 8,
    CLS_LISTBOX = 9,
    CLS_LISTBOXHEADER = 10,
    CLS_MENUBAR = 11,
    CLS_MENU = 12,
    CLS_MENUITEM = 13,
    CLS_WINDOWMENU = 14,
    CLS_POPTEXT = 15,
    CLS_PROGRESSBAR = 16,
    CLS_PUSHBUTTON = 17,
    CLS_RADIOBUTTON = 18,
    CLS_SEPARATOR = 19,
    CLS_SPLITTER = 20,
    CLS_STATICTEXT = 21,
    CLS_STATUSBAR = 22,
    CLS_TABBOX = 23,
    CLS_TOOLBAR = 24,
    CLS_TREE = 25,
    CLS_FIRST_PLUGIN = 26,
};
inline constexpr uint32_t C_FIRST = 2;
inline constexpr uint32_t CLS_MAX = 65535;  // classes of one session

// Attribute type flags; a request asks for A_GET, A_SET, A_GET|A_INDEX or
// A_SET|A_INDEX.
enum : uint32_t {
    A_GET = 0x01,
    A_SET = 0x02,
    A_INDEX = 0x04,
    A_INT = 0x08,
    A_STRING = 0x10,
    A_BINARY = 0x20,
};

struct attr {
    std::string_view name;
    uint32_t id = 0;    // passed to the set and get slots; several names may share one
    uint32_t type = 0;  // A_*
};

// Attribute tables are sorted by name length, ascending. A table written in
// that order is checked when it compiles (static_assert(dlg_attrs_sorted(t)));
// dlg_attrs_by_length sorts one (ties by name).
constexpr bool dlg_attrs_sorted(std::span<const attr> a)
{
    for (size_t i = 1; i < a.size(); i++)
        if (a[i - 1].name.size() > a[i].name.size())
            return false;
    return true;
}
template <size_t N>
constexpr std::array<attr, N> dlg_attrs_by_length(std::array<attr, N> a)
{
    std::sort(a.begin(), a.end(), [](const attr &x, const attr &y) {
        return x.name.size() != y.name.size() ? x.name.size() < y.name.size() : x.name < y.name;
    });
    return a;
}

struct obj;
struct rq;
struct dctx;
struct rp;

// Draw modes (dctx::mode) and the reasons of the event slot.
enum : int {
    DRAW_UPDATE = 0,   // normal update
    DRAW_FULL = 1,     // full redraw after a resync
    DRAW_DO = 2,       // DO with a focus object
    DRAW_FORWARD = 3,  // forwarded one-object draw
};
enum : int { EV_MODE_FULL = 1, EV_MODE_DO = 2, EV_MODE_FORWARD = 3, EV_UNDRAWN = 2, EV_FOCUS = 4 };

// The method slots of a class, in slot order; each may be null.
struct cls_slots {
    int (*init)(ssn *s, obj *o) = nullptr;                                    // 1: after the common init
    void (*destroy)(ssn *s, obj *o) = nullptr;                                // 2: before the common destroy
    int (*copy)(ssn *s, obj *o, const obj *tmpl, int mode) = nullptr;         // 3: after the common copy
    int (*accept_child)(ssn *s, obj *parent, uint32_t child_class) = nullptr; // 4: before a child is created
    void (*child_added)(ssn *s, obj *parent, obj *child) = nullptr;           // 5
    int (*child_deleted)(ssn *s, obj *parent, obj *child) = nullptr;          // 6: non-zero refuses the delete
    int (*set)(ssn *s, obj *o, rq *r, uint32_t attr_id) = nullptr;            // 7
    int (*get)(ssn *s, obj *o, rq *r, uint32_t attr_id) = nullptr;            // 8
    void (*event)(ssn *s, obj *o, int reason) = nullptr;                      // 9
    int (*draw)(ssn *s, obj *o, dctx *d) = nullptr;                           // 10: class items
    int (*response)(ssn *s, obj *o, rp *p) = nullptr;                         // 11
};

// A class descriptor. Built-in ones are constant tables (c_dialog, ...);
// plug-in ones are built from START and owned by the session's dlg_state.
// The attribute table is sorted by name length, ascending.
struct dlg_plugin_cls;
struct cls {
    std::string_view name;
    uint16_t flags = 0;
    std::span<const attr> attrs;  // built-in classes
    cls_slots m;
    const dlg_plugin_cls *plugin = nullptr;  // plug-in classes: attributes from START
};

// The common descriptor: the common attributes and the common slots 1, 2, 3,
// 7, 8, 10 and 11 (no name, flags 0).
extern const cls c_common;
// The common descriptor the model uses (dispatch, drawing, the object life
// cycle): &c_common; tests put their own in place.
extern const cls *dlg_common_cls;
// The built-in descriptors, by class id (CLS_SYSTEM .. CLS_TREE).
extern const cls *const dlg_builtin_classes[CLS_FIRST_PLUGIN];

// ---------------------------------------------------------------- objects

// Object flags.
enum : uint16_t {
    O_VISIBLE = 0x01,
    O_SENSITIVE = 0x02,
    O_HIDDEN_PAGE = 0x04,  // a TabBox page that is not shown
    O_FOCUSABLE = 0x08,
    O_TAB_ON_ENTER = 0x10,
    O_DELETED = 0x20,
    O_DRAWN = 0x40,    // the browser has the object
    O_CHANGED = 0x80,  // changed since drawn
};

// The common part of an object (absent for C_NO_COMMON classes). The common
// attributes (dlg_common.cpp) fill it in; the model reads the cssid, the
// rules, tabstop and the written mask.
//
// Change mask (change): the common items the next update draw sends.
enum : uint32_t {
    CC_CSSID = 0x00001,        // item 2
    CC_CSSCLASS = 0x00002,     // items 3, 4
    CC_FONT = 0x00004,         // item 5
    CC_RASTER = 0x00008,       // item 6
    CC_GEOMETRY = 0x00010,     // item 7 or 8
    CC_BORDER = 0x00020,       // item 9
    CC_RULE = 0x00040,         // item 10
    CC_VISIBLE = 0x00080,      // item 13
    CC_SENSITIVE = 0x00100,    // item 14
    CC_TAB_ON_ENTER = 0x00200, // item 12
    CC_TABSTOP = 0x00400,      // item 16
    CC_HIDDEN_PAGE = 0x00800,  // item 15
    CC_BGCOLOR = 0x01000,      // item 17
    CC_FGCOLOR = 0x02000,      // item 18
    CC_FOCUSCOLOR = 0x04000,   // item 19
    CC_HELP = 0x08000,         // item 23
    CC_RMBMASK = 0x10000,      // item 20
    CC_CONTEXTMENU = 0x20000,  // item 21
    CC_TOOLHELP = 0x40000,     // item 24
};
// Written mask (draw_state): common items already written during the
// current draw, which the common draw then leaves out. A class sets a bit
// to suppress an item (CW_TOOLHELP), or writes the item itself through
// common_put_item.
enum : uint32_t { CW_FONT = 0x01, CW_RASTER = 0x02, CW_GEOMETRY = 0x04, CW_RULE = 0x08, CW_TOOLHELP = 0x10 };
// Flag word bits (fw); tabstop (bit 8 of the attribute) is kept in tabstop.
enum : uint32_t {
    CF_RMBMASK = 0x07,
    CF_BOLD = 0x08,
    CF_ITALIC = 0x10,
    CF_POSRASTER = 0x20,
    CF_SIZERASTER = 0x40,
    CF_BORDER = 0x80,
};
struct obj_common {
    std::string cssid;       // the cssid attribute, or the generated "vx-i<id>" once asked for
    bool cssid_set = false;  // cssid was set by the application
    int32_t rule = 0;        // the configured rule
    int32_t rule_once = 0;   // one-time rule from the browser
    bool has_rule_once = false;
    bool tabstop = false;    // takes part in tab traversal
    uint32_t draw_state = 0; // the written mask (CW_*; reset by dlg_obj_mark_undrawn)
    uint32_t change = 0;     // the change mask (CC_*)
    int32_t font_size = 0;   // 0: not set
    uint32_t fw = 0;         // CF_*
    int32_t xauto = 0, x = 0, xright = 0, width = 0;   // xauto: 1 left and width, 0 left and right, -1 right and width
    int32_t yauto = 0, y = 0, ybottom = 0, height = 0; // likewise top, bottom, height
    // A cssid set by the application and not yet sent (item 2); an empty
    // one returns the object to its generated cssid.
    bool has_pending_cssid = false;
    std::string pending_cssid;
    // Texts; empty is none.
    std::string cssclass, sent_cssclass, fontface, fgcolor, bgcolor, focuscolor, help, contextmenu, toolhelp;
    // User data: 0 none, 1 the integer, 2 the bytes (not empty).
    uint8_t udata_type = 0;
    int32_t udata_int = 0;
    std::string udata_text;
    virtual ~obj_common() = default;
};

// The class part of an object: each class derives its record from this and
// creates it in its init slot.
struct obj_part {
    virtual ~obj_part() = default;
};

struct obj {
    std::string name;  // 1 to DLG_MAX_NAME bytes
    uint16_t class_id = 0;
    uint16_t flags = 0;  // O_*
    uint32_t id = 0;     // per session, never 0; names the object towards the browser
    obj *parent = nullptr;  // null at top level
    std::vector<std::unique_ptr<obj>> children;  // C_CONTAINER classes; in creation order
    std::unique_ptr<obj_common> common;          // null for C_NO_COMMON classes
    std::unique_ptr<obj_part> part;              // the class's record, or null

    bool has(uint16_t f) const { return (flags & f) != 0; }
};

// ---------------------------------------------------------------- the dialog state

// A class built from START, owned by the session. Its name and attributes
// stay in the START record (dlg_state::start), which the session keeps: per
// attribute the class adds only its place in the lookup order, so that a
// browser declaring many attributes costs a small multiple of what it sent.
struct dlg_plugin_cls {
    const ws_start_info *info = nullptr;
    uint32_t index = 0;           // the class in info
    std::vector<uint16_t> order;  // attribute ids by name length (then id)
    cls c;                        // c.name points into info; c.plugin is this
};

// The session's one pending call (DLG v2): created by DRAW, DO, POPUP and by
// a SET or GET forwarded to the browser, always as the request's last call.
struct dlg_pending {
    uint32_t call = 0;     // 0: none; DLG_DRAW, DLG_DO, DLG_POPUP, DLG_SET or DLG_GET
    uint32_t obj_id = 0;   // DRAW, DO: the object named by the call
    uint32_t seq = 0;      // the browser sequence of its record
    uint32_t results = 0;  // results written before the deferred call
    srv_buf_ptr response;  // the response under construction (its results so far)
    // What a resync sends again behind [record_code][seq]: the POPUP fields,
    // or the fields of the forwarded SYNC REQUEST. dlg_popup_send and
    // dlg_forward set them together with seq (and dlg_forward obj_id); the
    // call's handler sets the other members. DRAW SYNC and DO records are
    // made again from obj_id and seq.
    std::string record;
    uint32_t record_code = 0;  // WS_REC_POPUP, WS_REC_SYNC_REQUEST, WS_REC_DRAW_SYNC (a SET answered by SYNCED); 0 none
    // The browser has answered (dlgv2_complete, dlgv2_fail): the session's
    // drain sends the response (status 0) or the short error form (status),
    // once no WebSocket lock is held.
    bool done = false;
    int status = 0;
};

// Flags of dlg_state.
enum : uint16_t {
    DLG_F_STARTED = 0x01,
    DLG_F_ASYNC_CONTINUE = 0x02,  // the batch rule's continue bit
    DLG_F_ASYNC_SECOND = 0x04,
    DLG_F_LOWER_PATHS = 0x08,     // object names in paths in lower case
    DLG_F_LOWER_CLASSES = 0x10,   // class names in lower case
    DLG_F_STRICT = 0x20,          // StrictMode
};

struct dlg_state {
    std::vector<const ::cls *> classes;                    // by class id; at most CLS_MAX
    std::vector<std::unique_ptr<dlg_plugin_cls>> plugins;  // classes[CLS_FIRST_PLUGIN + i] is &plugins[i]->c
    ws_start_info_ptr start;                               // what START declared; the plug-in classes point into it
    std::vector<uint8_t> class_map;                        // by class id: browser class number, 0 not rendered
    // Top-level objects: System, Application, then the dialog list (the
    // dialogs and other top-level objects; the front dialog first).
    std::vector<std::unique_ptr<obj>> top;
    std::unordered_map<uint32_t, obj *> by_id;  // every object until it is cleaned up
    uint32_t system_id = 0;
    uint32_t application_id = 0;
    uint32_t cursor_id = 0;        // the "first"/"next" walk
    uint32_t current_id = 0;       // the dialog of the last DO
    uint32_t pending_rule_id = 0;  // object whose rule waits for the next DO (pending_rule_obj)
    dlg_pending pending;
    uint32_t next_obj_id = 0;  // last id given; wraps to 1, never 0
    uint16_t flags = 0;        // DLG_F_*
    uint32_t dlg_seq = 0;      // DLG v2 counter
    uint32_t ws_seq = 0;       // browser sequence
    // Generated cssids of objects without a common part (C_NO_COMMON), by
    // object id; dropped when the object is cleaned up.
    std::unordered_map<uint32_t, std::string> nc_cssids;
};

// ---------------------------------------------------------------- requests and contexts

// Request flags.
enum : uint32_t {
    RQ_LAST = 0x01,    // the call is the last of its request (may be forwarded)
    RQ_FOUND = 0x02,   // the attribute was found
    RQ_IGNORE = 0x04,  // ignore errors (wildcard references)
    RQ_SYNC = 0x08,    // forwarded to the browser
};

// One SET, GET or forwarded call.
struct rq {
    srv_buf_ptr *send = nullptr;  // browser records (the worker's output buffer)
    std::string_view name;        // attribute name without the index
    const char *index_p = nullptr;
    uint32_t index_l = 0;
    bool has_index = false;
    val v;                        // SET: the value; GET: the result
    std::string text;             // GET: owned text a class answers with (v.s.p may point here)
    uint32_t count = 0;           // objects the reference matched
    uint32_t flags = 0;           // RQ_*
};

// Draw context.
struct dctx {
    srv_buf_ptr *b = nullptr;
    int mode = DRAW_UPDATE;
    uint32_t depth = 0;     // insensitive containers above the object
    uint32_t root_id = 0;   // id of the root dialog being drawn
};

// Browser answer context (read or write side, see the upd_ handlers).
struct rp {
    std::span<const char> msg;    // the browser message while values are read
    uint32_t *off = nullptr;
    srv_buf_ptr *b_send_p = nullptr;  // the pending call's response while a DO result is written
    uint32_t event_id = 0;        // the second object of a DO answer, or 0
};

// ---------------------------------------------------------------- what Dialog and Application add

// Operations that the Dialog and Application classes provide to the model.
// A null entry is the default named in its comment; tests replace the table.
struct dlg_class_ops {
    // Dialog: prepare d for drawing. Default: 0.
    int (*open_for_draw)(ssn *s, obj *d);
    // Dialog: d came to the front of the dialog list. Default: nothing.
    void (*to_front)(ssn *s, obj *d);
    // Dialog: writes record 6 (DIALOG) of d. Default: nothing written.
    int (*header)(ssn *s, obj *d, dctx *c);
    // Dialog: the remembered focus object's id, 0 when none. Default: 0.
    uint32_t (*focus_get)(ssn *s, obj *d);
    // Dialog: remember f (null clears). Default: nothing.
    void (*focus_set)(ssn *s, obj *d, obj *f);
    // Dialog: DO is about to run d: prepare it for interaction. 0 go on; 1 a
    // DO result that ends the DO at once was written to *result; else a status.
    // Default: 0.
    int (*do_start)(ssn *s, obj *d, srv_buf_ptr *result);
    // Dialog: prev was the current dialog and another one becomes current.
    // Default: nothing.
    void (*leave)(ssn *s, obj *prev);
    // Application: writes record 5 (APPLICATION STATE), everything when full,
    // else what changed. Default: nothing written.
    int (*app_state)(ssn *s, dctx *c, bool full);
};
extern dlg_class_ops dlg_class_op;
dlg_class_ops dlg_class_ops_set(const dlg_class_ops &ops);

// ---------------------------------------------------------------- dlg_cls

// Builds s->dlg from the START record (s->start_info): classes, class map,
// then the System and Application objects. 0, or -1 after logging (s->dlg
// stays null).
int dlg_create(ssn *s);
// Frees s->dlg with every object (no notifications to parents).
void dlg_free(ssn *s);
const cls *dlg_obj_class(const ssn *s, const obj *o);
// Attribute of c with that name (ASCII case-insensitive) and every access bit
// asked for: true and *out filled, or false.
bool dlg_attr_find(const cls &c, std::string_view name, uint32_t access, attr *out);
// The class with that name (ASCII case-insensitive), or -1.
int dlg_class_by_name(const ssn *s, std::string_view name);

// ---------------------------------------------------------------- dlg_obj

obj *dlg_obj_by_id(const ssn *s, uint32_t id);
int dlg_obj_create(ssn *s, obj **out, obj *parent, std::string_view name, uint16_t class_id);
int dlg_obj_copy(ssn *s, obj **out, obj *parent, const obj *tmpl, std::string_view name, int mode);
int dlg_obj_delete(ssn *s, obj *o);
// Unlinks and frees a deleted object once the browser has been told.
void dlg_obj_cleanup(ssn *s, obj *o);
// The first non-deleted object of list with that name (ASCII case-insensitive).
obj *dlg_obj_child(std::span<const std::unique_ptr<obj>> list, std::string_view name);
obj *dlg_obj_by_cssid(ssn *s, obj *dialog, std::string_view cssid);
std::string dlg_obj_path(const ssn *s, const obj *o);
const std::string &dlg_obj_cssid(ssn *s, obj *o);
obj *dlg_obj_root(obj *o);
uint32_t dlg_obj_depth(const obj *o);  // 0 at top level
int dlg_get(ssn *s, obj *o, rq *r);
int dlg_set(ssn *s, obj *o, rq *r);
void dlg_obj_focus_event(ssn *s, obj *o, int reason);
void dlg_obj_mark_undrawn(ssn *s, obj *o);
// Marks o changed (the next draw sends a CHANGED OBJECT record).
void dlg_obj_changed(obj *o);

// ---------------------------------------------------------------- dlg_draw

// Every browser message of the dialog model leaves through one sender:
// dlg_send, unless replaced (tests capture the messages this way). Same
// arguments and result as dlg_send. Returns the previous sender.
using dlg_send_fn = int (*)(ssn *s, char *buf, size_t len, bool ws_held);
dlg_send_fn dlg_sender_set(dlg_send_fn f);
// Sends a message through the current sender (same arguments and result).
int dlg_sender_send(ssn *s, char *buf, size_t len, bool ws_held);

// Builds and sends a DRAW (f null) or DO message of dialog d; with d null
// only the application state. The message is composed in *b from its
// current end (DLG_WS_RESERVE bytes are reserved in front of it) and taken
// off again once sent. ws_held as for dlg_send: false from a DLG call, true
// from a browser command. d must be a top-level Dialog and f one of its
// objects (else DLG_E_VALUE). The DRAW SYNC or DO record's sequence is
// s->dlg->ws_seq afterwards; a DLG call that becomes pending keeps it in
// pending.seq and the object it named in pending.obj_id (a resync makes the
// record again from them). Nothing of the pending call is changed here, so
// that browser commands may draw while a call is pending. Statuses: 0; 1
// when the send failed; else what failed (the buffer as it was).
int dlg_draw_dialog(ssn *s, obj *d, obj *f, srv_buf_ptr *b, bool ws_held);
// The same as a DO of f (f not null: focus, draw mode DRAW_DO), but the
// message ends with DRAW SYNC, which the browser answers with SYNCED: a
// dialog shown for interaction by a SET (the Dialog's do = 1). The caller
// keeps the pending SET with record_code WS_REC_DRAW_SYNC, so that a resync
// sends DRAW SYNC again.
int dlg_draw_dialog_sync(ssn *s, obj *d, obj *f, srv_buf_ptr *b, bool ws_held);
// Forwards a SET, GET or one-object draw of o to the browser (SYNC REQUEST,
// sent through r->send). The sequence, the record's fields and o's id go to
// s->dlg->pending (seq, record, record_code, obj_id); on success r gets
// RQ_SYNC. o's root must be a Dialog (else DLG_E_VALUE).
int dlg_forward(ssn *s, obj *o, rq *r, obj *other, uint32_t call, uint32_t attr_id, uint32_t tag);
// Gives o (an object of a top-level Dialog) the focus, or the next object
// after it in focus order that can take it; the Dialog remembers it.
// DLG_E_NO_FOCUS when none can, DLG_E_VALUE when o's root is no Dialog.
int dlg_obj_give_focus(ssn *s, obj *o);
// Browser command 2 (ws_held: the caller holds the WebSocket connection).
int dlg_resync(ssn *s, srv_buf_ptr *b);
// Browser command 6.
void dlg_redraw(ssn *s, uint32_t dialog_id);
// DLG call CLOSE ALL: every dialog deleted and the browser told. Status.
int dlg_close_all(ssn *s, srv_buf_ptr *b);
// DO END for the root dialog of o (0 without o), sent at once.
int dlg_do_end(ssn *s, obj *o, srv_buf_ptr *b, bool ws_held);
// POPUP: builds and sends closed dialogs and record 14 with the fields
// (already encoded: everything after the sequence, the 0 that ends the
// button labels included). They are kept in the pending call (record,
// record_code, seq) for a resync; *seq is the sequence used.
int dlg_popup_send(ssn *s, std::string_view fields, uint32_t *seq, srv_buf_ptr *b);
// The next browser sequence (wraps from 0xFFFFFFFF to 1).
uint32_t dlg_next_ws_seq(ssn *s);

// ---------------------------------------------------------------- dlg_call

// The object and attribute tables of one request (views into its body).
struct dlg_objtab_entry {
    std::string_view name;
    uint32_t parent = 0;  // 1-based entry, smaller than the entry's own number; 0 none
};
struct dlg_tables {
    std::vector<dlg_objtab_entry> objs;
    std::vector<std::string_view> attrs;
};

// The object a 1-based reference names (no wildcards), or null.
obj *dlg_ref_resolve(ssn *s, const dlg_tables &t, uint32_t ref);
// Splits attribute entry ref into r->name and the index. 0, or -1 (status 8).
int dlg_attr_ref(ssn *s, const dlg_tables &t, uint32_t ref, rq *r);
// The index of r as a decimal number: digits only, at most 0xFFFFFFFF.
// 0, or -1 (status 8: no index, not a number, or too large).
int dlg_index_number(const rq *r, uint32_t *out);
// Runs op (dlg_set or dlg_get) on every object reference ref matches.
int dlg_apply(ssn *s, int (*op)(ssn *, obj *, rq *), rq *r, const dlg_tables &t, uint32_t ref);

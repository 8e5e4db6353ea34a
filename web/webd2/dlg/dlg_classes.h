// What the built-in classes, the common part and the browser-answer
// handlers offer one another.
//
//   dlg_upd.cpp            browser answers: DO, UPDATE, update requests, the
//                          common response reader and the DO result
//   dlg_common.cpp         the common part of every object: attributes, draw
//                          items, the common DO result
//   cls/cls_system.cpp     the System object
//   cls/cls_application.cpp the Application object and APPLICATION STATE
//   cls/cls_dialog.cpp     the Dialog class and the dialog operations of
//                          dlg_class_op
//
// Everything runs on the worker that holds the session, like the rest of the
// dialog model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "web/webd2/dlg/dlg_model.h"

struct ua;

// ---------------------------------------------------------------- browser answers (dlg_upd.cpp)

// The common response reader: reads item codes of o from p->msg at *p->off;
// code 2 (a signed one-time rule) is stored and skipped. The next other code
// (> 0), 0 at the end of the object's items, -1 on a read error.
int upd_read_common(ssn *s, obj *o, rp *p);
// Writes the DO result of o into *p->b_send_p: the class's response slot
// first, then the common result. 0, or a failure status.
int upd_do_result(ssn *s, obj *o, rp *p);

// ---------------------------------------------------------------- the common part (dlg_common.cpp)

// Writes one common draw item of o now (the Dialog writes items 6, 10 and 31
// in its own order), when the item's first-draw or update condition holds
// and it was not written yet; the common draw then leaves it out for this
// draw. 0, or 5.
int common_put_item(ssn *s, obj *o, dctx *d, uint32_t item);
// The CSS font family of a font name ("Serif" serif; "SansSerif", "Dialog"
// sans-serif; "Monospaced", "DialogInput" monospace; others unchanged).
std::string_view common_font_family(std::string_view face);
// The rule override of PushButton, CheckBox, RadioButton and Image, for the
// DO-result mode of their response slot (p->b_send_p set): when on and the
// DO answer named a second event object, writes s(o's rule) and the dotted
// path of that object (DLG string): 0. Otherwise nothing is written and the
// common result applies: 0. 1 when the second object is gone, 5 when the
// buffer cannot grow.
int common_rule_result(ssn *s, obj *o, rp *p, bool ruleoverride);
// The geometry items are sent again on the next draw of o.
void common_resend_geometry(obj *o);
// The visible flag with its side effects.
void common_set_visible(ssn *s, obj *o, bool visible);

// ---------------------------------------------------------------- System and Application

// Application flag bits (app_flags).
enum : uint16_t {
    APP_F_MAXIMIZE = 0x01,
    APP_F_ENABLEMAXIMIZE = 0x02,
    APP_F_ENABLEREFERENCE = 0x04,
    APP_F_ENABLESCALEFACTOR = 0x08,
};
uint16_t app_flags(const ssn *s);
void app_set_maximize(ssn *s, bool on);

// The last browser event (written by the Dialog when it reads a DO answer,
// cleared at the next DO; read by the common attributes).
struct app_event {
    int16_t rulekey = 0;
    uint8_t mousebutton = 0;
    uint8_t mouseclickcount = 0;
    uint8_t mousemodkeys = 0;
};
app_event app_event_get(const ssn *s);
void app_event_set(ssn *s, const app_event &e);

// Writes record 5 (APPLICATION STATE) when anything is to be sent, everything
// when full. 0 or 5. (dlg_class_op.app_state)
int app_state_put(ssn *s, dctx *c, bool full);
// DLG call APPLICATION MESSAGE: keeps the text and sends the application
// state at once. Status.
int app_message(ssn *s, std::string_view text, srv_buf_ptr *b);
// lastnotify := a copy of text, or cleared without one. 0 or 5.
int app_set_lastnotify(ssn *s, std::optional<std::string_view> text);
// The PopupPosition parse.
uint32_t popup_code(std::string_view text);
// The user agent's System atoms and start atoms (dlg_hook.ua_release).
void app_ua_release(ua *u);

// ---------------------------------------------------------------- Dialog (cls/cls_dialog.cpp)

// The dialog operations of dlg_class_op (see dlg_class_ops).
int dialog_open_for_draw(ssn *s, obj *d);
void dialog_to_front(ssn *s, obj *d);
int dialog_header(ssn *s, obj *d, dctx *c);
uint32_t dialog_focus_get(ssn *s, obj *d);
void dialog_focus_set(ssn *s, obj *d, obj *f);
int dialog_do_start(ssn *s, obj *d, srv_buf_ptr *result);
void dialog_leave(ssn *s, obj *prev);
// The end-do step of dialog d (the common attribute visible set to 0 on a
// Dialog runs it): d becomes invisible, its do state ends. Status 0.
int dialog_end_do(ssn *s, obj *d);
// Update request tag 2 (DIALOG_DO): d is the dialog (not null), o the object
// named in it or null; the rest of the request is read from msg at *off,
// records for the browser go to *send. 0, or a failure status.
int dialog_update_do(ssn *s, obj *d, obj *o, std::span<const char> msg, uint32_t *off, srv_buf_ptr *send);
// Browser command 9 (DIALOG POLL). 0, or a failure status.
int dialog_poll(ssn *s, uint32_t dialog_id);
// Notifications from other sessions of the same browser (dlg_hook.notify).
void dialog_notes(wctx *w, ssn *s, ssn_note_list &notes);

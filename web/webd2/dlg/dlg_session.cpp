// The dialog model in the session: the hook table the session core calls,
// and the browser commands 2 to 9: the answers to the pending call (SYNCED,
// DLG DO, POPUP BOX, UPDATE), update requests, REDRAW and DIALOG POLL.
// A command that fails answers a call waiting for the browser with its
// status (dlgv2_fail) and fails the message, which ends the session.
//
// Completing the application's call: a browser command runs with the
// WebSocket connection held. The answer to the application must not be sent
// from there (that would take the DLG connection under the WebSocket's lock,
// the reverse of the DLG side's order), so the command appends the call's
// result to the pending response and calls dlgv2_complete, which marks the
// pending call answered and raises SSN_DLGV2 on the session. The drain
// serves that bit after the WebSocket pass, with only the DLG connection
// held, and dlgv2_recv sends the response before it reads anything else.
#include "web/webd2/dlg/dlg_session.h"

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/dlg.h"
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/dlg/dlg_upd.h"
#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"
#include "web/webd2/worker.h"

namespace {

const char *command_name(uint32_t code)
{
    switch (code) {
    case WS_CMD_SYNCED: return "SYNCED";
    case WS_CMD_DLG_DO: return "DLG DO";
    case WS_CMD_POPUP_BOX: return "POPUP BOX";
    default: return "UPDATE";
    }
}

// Reads an answer's sequence and checks it against the pending call: 0 go
// on, -1 after logging.
int check_response(ssn *s, std::span<const char> msg, uint32_t *off, uint32_t code, bool kind_ok)
{
    conn *c = s->conn_ws;
    uint32_t seq;
    if (ws_get_varint(msg, &seq, off) != 0)
        return -1;
    const dlg_pending &p = s->dlg->pending;
    const bool waiting = p.call != 0 && !p.done;
    const uint32_t expected = waiting ? p.seq : s->dlg->ws_seq;
    if (seq != expected) {
        gdebug_msg('W', 1, SRV_CONN_FMT " invalid %s response (%u, expected: %u)", SRV_CONN_ARGS(c), command_name(code),
                   seq, expected);
        return -1;
    }
    if (!waiting || !kind_ok) {
        gdebug_msg('W', 1, SRV_CONN_FMT " invalid %s response, no pending call", SRV_CONN_ARGS(c), command_name(code));
        return -1;
    }
    return 0;
}

int cmd_synced(ssn *s, std::span<const char> msg, uint32_t *off)
{
    const uint32_t call = s->dlg->pending.call;
    if (check_response(s, msg, off, WS_CMD_SYNCED, call == DLG_DRAW || call == DLG_SET) != 0)
        return -1;
    if (dlg_put_status(s->dlg->pending.response, DLG_OK) != 0) {
        dlgv2_fail(s, DLG_E_MEMORY);
        return 0;
    }
    return dlgv2_complete(s);
}

int cmd_popup_box(ssn *s, std::span<const char> msg, uint32_t *off)
{
    if (check_response(s, msg, off, WS_CMD_POPUP_BOX, s->dlg->pending.call == DLG_POPUP) != 0)
        return -1;
    int32_t button;
    if (ws_get_signed(msg, &button, off) != 0)
        return -1;
    srv_buf_ptr &b = s->dlg->pending.response;
    if (varint_put(b, DLG_R_POPUP) != 0 || varint_put_signed(b, DLG_OK) != 0 || varint_put_signed(b, button) != 0) {
        dlgv2_fail(s, DLG_E_MEMORY);
        return 0;
    }
    return dlgv2_complete(s);
}

// A browser command whose handler failed with status st: a call waiting
// for the browser is answered with it, and the message fails.
int command_failed(ssn *s, int st)
{
    dlgv2_fail(s, st);
    return -1;
}

// An answer to the pending call (commands 4 and 8): the sequence first.
int cmd_answer(ssn *s, std::span<const char> msg, uint32_t *off, uint32_t code)
{
    if (check_response(s, msg, off, code, true) != 0)
        return -1;
    int st = code == WS_CMD_DLG_DO ? upd_do(s, msg, off) : upd_response(s, msg, off);
    return st == DLG_OK ? 0 : command_failed(s, st);
}

// The dialog id of commands 6 and 9: a Dialog, or an id that names no
// object (any more), which the command ignores. *d is the dialog or null;
// -1 when the id names an object that is not a Dialog.
int dialog_id(ssn *s, std::span<const char> msg, uint32_t *off, const char *what, obj **d)
{
    uint32_t id;
    if (ws_get_varint(msg, &id, off) != 0)
        return -1;
    obj *o = dlg_obj_by_id(s, id);
    *d = upd_dialog(s, id);
    if (o && !o->has(O_DELETED) && !*d) {
        gdebug_msg('D', 0, "[%u] %s failed: object %u is not a dialog", s->serial, what, id);
        return -1;
    }
    return 0;
}

int hook_start(wctx *, ssn *s) { return dlg_create(s); }

void hook_free(ssn *s) { dlg_free(s); }

int hook_quit(wctx *w, ssn *s) { return dlgv2_quit_start(w, s); }

int hook_command(wctx *w, ssn *s, uint32_t code, std::span<char> msg, uint32_t *off)
{
    conn *c = s->conn_ws;
    switch (code) {
    case WS_CMD_RESYNC: {
        // The DLG side re-arms its idle timer (the drain serves the bit).
        ssn_acquire(s, SSN_DLG_RESUMED);
        const uint32_t start = srv_buf_used(w->out.get());
        int st = dlg_resync(s, &w->out);
        srv_buf_set_used(w->out.get(), start);
        if (st != 0) {
            gdebug_msg('W', 1, SRV_CONN_FMT " RESYNC failed: %d", SRV_CONN_ARGS(c), st);
            return -1;
        }
        return 0;
    }
    case WS_CMD_SYNCED: return cmd_synced(s, msg, off);
    case WS_CMD_POPUP_BOX: return cmd_popup_box(s, msg, off);
    case WS_CMD_DLG_DO:
    case WS_CMD_UPDATE: return cmd_answer(s, msg, off, code);
    case WS_CMD_UPDATE_REQUEST: {
        int st = upd_request(s, msg, off, &w->out);
        return st == DLG_OK ? 0 : command_failed(s, st);
    }
    case WS_CMD_REDRAW: {
        obj *d;
        if (dialog_id(s, msg, off, "REDRAW", &d) != 0)
            return command_failed(s, DLG_E_PROTOCOL);
        if (d)
            dlg_redraw(s, d->id);
        return 0;
    }
    case WS_CMD_DIALOG_POLL: {
        obj *d;
        if (dialog_id(s, msg, off, "DIALOG POLL", &d) != 0)
            return command_failed(s, DLG_E_PROTOCOL);
        int st = d ? dialog_poll(s, d->id) : DLG_OK;
        return st == DLG_OK ? 0 : command_failed(s, st);
    }
    default:
        gdebug_msg('W', 1, SRV_CONN_FMT " unknown command: %u", SRV_CONN_ARGS(c), code);
        return -1;
    }
}

} // namespace

void dlg_register()
{
    dlg_hooks h = dlg_hook;
    h.start = hook_start;
    h.free = hook_free;
    h.command = hook_command;
    h.quit = hook_quit;
    h.notify = dialog_notes;
    h.ua_release = app_ua_release;
    dlg_hooks_set(h);
    dlg_class_ops_set({dialog_open_for_draw, dialog_to_front, dialog_header, dialog_focus_get, dialog_focus_set,
                       dialog_do_start, dialog_leave, app_state_put});
}

// Browser records of the dialog model (being written).
#include "web/webd2/dlg/dlg.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/ssn.h"

namespace {
dlg_send_fn sender = dlg_send;
}

dlg_send_fn dlg_sender_set(dlg_send_fn f)
{
    dlg_send_fn old = sender;
    sender = f ? f : dlg_send;
    return old;
}

uint32_t dlg_next_ws_seq(ssn *s)
{
    if (++s->dlg->ws_seq == 0)
        s->dlg->ws_seq = 1;
    return s->dlg->ws_seq;
}

int dlg_draw_dialog(ssn *, obj *, obj *, srv_buf_ptr *, bool) { return DLG_E_MEMORY; }
int dlg_forward(ssn *, obj *, rq *, obj *, uint32_t, uint32_t, uint32_t) { return DLG_E_MEMORY; }
int dlg_resync(ssn *, srv_buf_ptr *) { return DLG_E_MEMORY; }
void dlg_redraw(ssn *, uint32_t) {}
int dlg_close_all(ssn *, srv_buf_ptr *) { return DLG_E_MEMORY; }
int dlg_do_end(ssn *, obj *, srv_buf_ptr *, bool) { return DLG_E_MEMORY; }
int dlg_popup_send(ssn *, std::string_view, uint32_t *, srv_buf_ptr *) { return DLG_E_MEMORY; }

// The Dialog class.
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/cls/cls.h"

const cls c_dialog{"Dialog", C_CONTAINER, {}, {}};

int dialog_open_for_draw(ssn *, obj *) { return 0; }
void dialog_to_front(ssn *, obj *) {}
int dialog_header(ssn *, obj *, dctx *) { return 0; }
uint32_t dialog_focus_get(ssn *, obj *) { return 0; }
void dialog_focus_set(ssn *, obj *, obj *) {}
int dialog_do_start(ssn *, obj *, srv_buf_ptr *) { return 0; }
void dialog_leave(ssn *, obj *) {}
int dialog_update_do(ssn *, obj *, obj *, std::span<const char>, uint32_t *, srv_buf_ptr *) { return 1; }
int dialog_poll(ssn *, uint32_t) { return 0; }
void dialog_notes(wctx *, ssn *, ssn_note_list &) {}

/*
 * Shared helpers for the control classes that report allocation failures, copy template text, turn
 * a request index into a line number, force one-line vertical geometry, and read browser answers
 * that carry only common items.
 */
#include "web/webd2/dlg/cls/cls_part.h"

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/dlg_call.h"
#include "web/webd2/srv_text.h"

int cls_alloc_failed(size_t size)
{
    srv_alloc_failed(size, __FILE__, __LINE__);
    return DLG_E_MEMORY;
}

int cls_copy_text(std::string &to, const std::string &from)
{
    try {
        to = from;
    } catch (const std::bad_alloc &) {
        return cls_alloc_failed(from.size());
    }
    return DLG_OK;
}

int64_t cls_index_of(const rq *r)
{
    if (!r->has_index)
        return 0;
    uint32_t v;
    if (dlg_index_number(r, &v) != 0)
        return -1;
    return v;
}

void cls_hold_one_line(obj *o)
{
    if (!o->common)
        return;
    obj_common &c = *o->common;
    if (c.yauto == 0) {
        c.yauto = 1;
        c.height = 1;
    } else if (c.height == 0 || c.height == 1) {
        return;
    } else {
        c.height = 1;
    }
    // Reached only when yauto or height actually changed, so a control already one line high
    // resends no geometry.
    common_resend_geometry(o);
}

int cls_read_no_items(ssn *s, obj *o, rp *p)
{
    int code = upd_read_common(s, o, p);
    if (code < 0)
        return DLG_E_PROTOCOL;
    if (code != 0) {
        gdebug_msg('D', 0, "[%u] DLG response failed: '%s' unexpected value type %d", s->serial,
                   srv_log_escape(dlg_obj_path(s, o)).c_str(), code);
        return DLG_E_PROTOCOL;
    }
    return DLG_OK;
}

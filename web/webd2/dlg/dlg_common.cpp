// The common part of every object.
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/cls/cls.h"

const cls c_common{{}, 0, {}, {}};
const cls *dlg_common_cls = &c_common;

int common_put_item(ssn *, obj *, dctx *, uint32_t) { return 0; }
void common_resend_geometry(obj *) {}
void common_set_visible(ssn *, obj *o, bool visible)
{
    o->flags = static_cast<uint16_t>(visible ? (o->flags | O_VISIBLE) : (o->flags & ~O_VISIBLE));
}

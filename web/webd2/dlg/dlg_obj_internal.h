// What the files of the dialog model share beyond dlg_model.h.
#pragma once

#include "web/webd2/dlg/dlg_model.h"

// Calls slot 2 and the common destroy on o and its descendants, children
// first. With forget, every freed object also leaves the state's lookups
// (by_id, the remembered ids, its root dialog's remembered focus); root is
// o's root dialog when o had a parent, else null. o must be unlinked
// already; the caller frees the memory.
void dlg_obj_free_tree(ssn *s, obj *o, obj *root, bool forget);

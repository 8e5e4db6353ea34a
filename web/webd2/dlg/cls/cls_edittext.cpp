// EditText: the single-line or multi-line text entry.
#include "web/webd2/dlg/cls/cls.h"

const cls c_edittext{"EditText", C_FOCUS | C_TAB_ON_ENTER, {}, {}};

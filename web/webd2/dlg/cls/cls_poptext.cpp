// PopText: a choice of one line from a list.
#include "web/webd2/dlg/cls/cls.h"

const cls c_poptext{"PopText", C_FOCUS | C_TAB_ON_ENTER, {}, {}};

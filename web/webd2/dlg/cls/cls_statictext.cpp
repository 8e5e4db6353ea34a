// StaticText: a label.
#include "web/webd2/dlg/cls/cls.h"

const cls c_statictext{"StaticText", 0, {}, {}};

// PushButton: a button with a text and icons.
#include "web/webd2/dlg/cls/cls.h"

const cls c_pushbutton{"PushButton", C_FOCUS, {}, {}};

// ComboBox: a text field with a list of choices.
#include "web/webd2/dlg/cls/cls.h"

const cls c_combobox{"ComboBox", C_FOCUS | C_TAB_ON_ENTER, {}, {}};

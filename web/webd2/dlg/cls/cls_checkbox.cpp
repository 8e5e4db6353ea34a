// CheckBox and RadioButton: a labelled on/off control; radio buttons form a group per parent.
#include "web/webd2/dlg/cls/cls.h"

const cls c_checkbox{"CheckBox", C_FOCUS, {}, {}};
const cls c_radiobutton{"RadioButton", C_FOCUS, {}, {}};

// ProgressBar: progress with a percentage text.
#include "web/webd2/dlg/cls/cls.h"

const cls c_progressbar{"ProgressBar", 0, {}, {}};

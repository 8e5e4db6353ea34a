// Image: a picture by URL.
#include "web/webd2/dlg/cls/cls.h"

const cls c_image{"Image", 0, {}, {}};

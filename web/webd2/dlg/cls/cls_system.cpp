// The System object.
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/cls/cls.h"

const cls c_system{"System", C_NO_COMMON | C_CONTAINER, {}, {}};

uint32_t popup_code(std::string_view) { return 0x1C; }
void app_ua_release(ua *) {}

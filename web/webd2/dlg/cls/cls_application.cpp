// The Application object and the APPLICATION STATE record.
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/dlg/cls/cls.h"

const cls c_application{"Application", C_NO_COMMON | C_CONTAINER, {}, {}};

uint16_t app_flags(const ssn *) { return 0; }
void app_set_maximize(ssn *, bool) {}
app_event app_event_get(const ssn *) { return {}; }
void app_event_set(ssn *, const app_event &) {}
int app_state_put(ssn *, dctx *, bool) { return 0; }
int app_set_lastnotify(ssn *, std::optional<std::string_view>) { return 0; }

int app_message(ssn *s, std::string_view text, srv_buf_ptr *b)
{
    s->dlg->app_message.assign(text);
    return dlg_draw_dialog(s, nullptr, nullptr, b, false);
}

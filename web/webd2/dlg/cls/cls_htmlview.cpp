// HtmlView: HTML or plain text content, or a page by URL.
#include "web/webd2/dlg/cls/cls.h"

const cls c_htmlview{"HtmlView", 0, {}, {}};

// The dialog model's public side: the hook table the session core calls
// (dlg_hooks.h) and the sender through which the dialog model reaches the
// browser.
#pragma once

#include <cstddef>

#include "web/webd2/dlg/dlg_hooks.h"

// Sends one message to the browser of s: len payload bytes that start
// WS_RESERVE bytes into buf (the frame header goes in front of them).
// ws_held: the caller holds the session's WebSocket connection (a browser
// command); otherwise the caller holds the session's DLG connection (a DLG
// call) or no connection, and the WebSocket connection is locked here.
// Nothing is sent, and 0 returned, when the browser is away, its connection
// is closed or has sent its CLOSE, or (from the DLG side) the DLG connection
// has been asked to quit. 0, or 1 when the send failed.
int dlg_send(ssn *s, char *buf, size_t len, bool ws_held);

// The browser's answers and events that reach the dialog model: the DO
// answer (command 4), update requests (command 7) and UPDATE answers
// (command 8). The command loop (dlg_session.cpp) has read the command code
// and, for answers, checked the sequence; each handler reads the rest of its
// command from msg at *off and answers 0, or the failure status after
// logging (the message then fails, and a waiting call is answered with that
// status).
#pragma once

#include <cstdint>
#include <span>

#include "web/webd2/dlg/dlg_model.h"

// Command 4: the answer to the pending DO.
int upd_do(ssn *s, std::span<const char> msg, uint32_t *off);
// Command 7: an update request; records for the browser are composed in
// *send (from its end) and sent with the WebSocket connection held.
int upd_request(ssn *s, std::span<const char> msg, uint32_t *off, srv_buf_ptr *send);
// Command 8: the answer to a forwarded SET, GET or draw (SYNC REQUEST).
int upd_response(ssn *s, std::span<const char> msg, uint32_t *off);
// The DO result [10][0][o's result][0][0][0] into b: how the next DO of a
// dialog reports its pending rule object. 0, or a status.
int upd_put_do(ssn *s, obj *o, srv_buf_ptr &b);
// The dialog a browser command names: a top-level Dialog that is not
// deleted, else null.
obj *upd_dialog(ssn *s, uint32_t id);

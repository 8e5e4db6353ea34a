// The calls of one DLG v2 request: what the request decoder (protocol/dlgv2)
// hands to the call handlers (dlg_call.cpp) for each call of the calls tag.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "web/webd2/dlg/dlg_model.h"

struct conn;

// One request while its calls run. The request body (and so every table
// entry) stays in place until the request is answered or made pending.
struct dlg_call_ctx {
    ssn *s = nullptr;
    conn *c = nullptr;               // the DLG connection, held by the caller
    std::span<const char> body;      // the calls tag: readers never go beyond it
    uint32_t off = 0;                // read position in body
    const dlg_tables *t = nullptr;
    srv_buf_ptr *resp = nullptr;     // the response: each call appends its result
    srv_buf_ptr *send = nullptr;     // browser messages (the worker's output buffer)
    uint32_t flags = 0;              // RQ_LAST for the last call of the tag
    int fail_status = 0;             // DLG_CALL_FAIL: the status of the failed request
};

// Outcomes of dlg_call besides a status (>= 0) whose result was written.
enum : int {
    DLG_CALL_FAIL = -1,     // the request fails with x.fail_status (logged)
    DLG_CALL_PENDING = -2,  // the call waits for the browser (s->dlg->pending)
};

// Runs one call of a known code (dlg_call_known). The status in the result
// it wrote (for the batch rule), or an outcome above.
int dlg_call(dlg_call_ctx &x, uint32_t code);
// Whether code is a call of the calls table; whether it must be the last.
bool dlg_call_known(uint32_t code);
bool dlg_call_must_be_last(uint32_t code);

// Result writers (towards the application: codes unsigned, what follows
// signed). 0, or -1 when the buffer cannot grow.
int dlg_put_status(srv_buf_ptr &b, int status);
// [10][0][rule][path][0][0][0]: the DO result of an object's rule.
int dlg_put_do_rule(srv_buf_ptr &b, int32_t rule, std::string_view path);
// The rule a DO result reports for o: a one-time rule first (then cleared),
// else the configured one.
int32_t dlg_take_rule(obj *o);

// Glob match of one name against one path segment (see dlg_apply).
bool dlg_name_match(std::string_view pattern, std::string_view name);

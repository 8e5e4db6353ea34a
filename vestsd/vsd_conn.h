// The start-service conversation with one client, run in a process of its
// own: startup message and challenge, optional TLS, login, program start.
#pragma once

#include <string>
#include <string_view>

#include "vestsd/vsd_config.h"
#include "web/webd2/tls.h"

// Serves the accepted connection sd (which it owns); ctx is the TLS server
// context, or null when TLS is not offered. Returns when the conversation is
// over: after a refusal, a failure, or once the started program has the
// connection (over TLS: once the relay has ended). Everything worth
// knowing is logged; the result, the process's exit code, is 0.
int vsd_conversation(const vsd_config &cfg, tls_ctx *ctx, int sd);

// A text from the client for the log: srv_log_escape, at most max
// characters of escaped text.
std::string vsd_printable(std::string_view s, size_t max = 128);

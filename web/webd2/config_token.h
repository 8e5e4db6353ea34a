// Token substitution: before an application is started, the strings of its
// session copy that are passed to the start service (environment entries,
// command words, atoms, start directory, login, password) have their tokens
// replaced by values of the session:
//
//   $login       the copy's login
//   $remotename  the host name of the browser's socket peer (its address when
//                the peer has no name)
//   $remoteaddr  the host part of the browser's address text
//   $remoteport  the port part of the browser's address text
//   $(NAME)      the value of the copy's environment entry NAME (never the
//                entry being resolved), else the server's environment
//                variable NAME, else nothing
//
// Keywords match as prefixes ("$loginx" is the login and "x"); any other "$"
// stays. Entries may refer to each other and are resolved in an order that
// respects that; cycles fail. An inserted value is never scanned again, and a
// text the browser supplied (marked literal in the copy) is never scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct app;

// The longest resolved string: the start service carries strings of at most
// 65534 bytes.
constexpr size_t TOKEN_MAX_VALUE = 65534;

// What the session supplies for one run.
struct token_session {
    uint32_t serial = 0;         // session serial, "[%u]" of the messages
    std::string_view peer;       // the browser's address text: "host:port" or "[v6]:port" (it may come
                                 // from the proxy header)
    int sock = -1;               // the WebSocket connection; its socket peer is looked up for $remotename
    std::string_view remotename; // the socket peer's name when already known; else looked up from sock
};

// Resolves every token of the copy's strings in place. 0, or -1 after logging
// (the copy is then partly resolved and must not be started). The caller owns
// the copy; the process environment is only read.
int token_resolve_app(app *a, const token_session &s);

// Application start: the start-service client. The session's DLG port is
// in sd_port, the DLG v1 exchange that leads to DLG v2 in dlgv1.
//
// Without a DlgPort the server connects to the application's start service,
// logs in with the session's credentials and asks it to launch the
// application, which then speaks DLG over the same connection. With a
// DlgPort the session listens on that port and the first program that
// connects is its application. Either way the DLG greeting comes first, then
// the DLG v1 driver-properties exchange, then DLG v2.
#pragma once

#include <cstdint>
#include <string_view>

struct wctx;
struct ssn;
struct conn;

// Connection states (conn::state) of a session's application connection.
enum : uint16_t {
    SD_GREETING = 0,  // startup message sent
    SD_TLS = 1,       // TLS requested
    SD_LOGIN = 2,     // login sent
    SD_GROUPS = 3,    // login with group list sent
    SD_VX_RDLG = 4,   // start sent (or DLG port connection accepted): the DLG greeting is expected
    SD_DLGV1_GET = 5, // DLG v1: the driver properties are read
    SD_DLGV1_SET = 6, // DLG v1: the driver properties are confirmed
};

// Registers what application start does for the session core (the handlers
// of the application connection, the DLG port's connection, deferred work),
// DLG v1 and DLG v2 included; at start-up.
void sd_register();

// Starts the application of s after the browser's START: opens the
// session's DLG port, or connects to its start service. 0, or -1 after
// logging (a start failure). Runs in the worker that drains the session,
// with no connection locked.
int sd_app_start(wctx *w, ssn *s);

// Connects to the start service and sends the startup message.
int sd_start(wctx *w, ssn *s);

// Receive handler of the application connection: the start-service
// conversation up to the DLG greeting (SSN_SD). 0 keep, 1 fail.
int sd_recv(wctx *w, conn *c);

// Work a handler left for the session's drain because it needs the user
// agent's lock, which is never taken while a connection is held.
enum : uint8_t {
    SD_DEFER_AUTHENTICATED = 1, // the user logged in: mark the user agent
    SD_DEFER_LOGIN_SAVE = 2,    // the application started: save or forget the login
};
void sd_deferred(wctx *w, ssn *s);

// Releases what the start-service client keeps (TLS contexts); at shutdown.
void sd_cleanup();

// ---------------------------------------------------------------- wire

constexpr uint32_t SD_GREETING_MAX = 512;  // a message where a greeting is expected
constexpr uint32_t SD_RECV_MAX = 8192;     // bytes of one start-service message with its length
inline constexpr char SD_DLG_GREETING[8] = {'V', 'X', '.', 'D', 'L', 'G', 1, 0};

// Whether a group name matches a word of the GroupList (blanks or commas
// between words; shell wildcards allowed).
bool sd_group_match(std::string_view group_list, std::string_view group);

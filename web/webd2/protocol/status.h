// Status database and the "Status" thread that applies queued session
// changes; the status API that lists, filters and terminates sessions.
//
// Session code never writes the database: it builds a small command (the
// encodings of varint.h) and queues it with status_queue_send; the Status
// thread applies the commands in queue order. A command is the command
// number, the session serial and, for STATUS_CREATE and STATUS_UPDATE, fields up to
// its end: the field number followed by a DLG string (none for
// STAT_SSN_LAST_ACTIVE).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vxdb/server/thread/thread.h"
#include "web/webd2/srv_buf.h"
#include "web/webd2/ssn.h"

struct sqlite3;
struct conn;
struct wctx;
struct http_request;

// Commands.
enum : uint32_t { STATUS_CREATE = 1, STATUS_UPDATE = 2, STATUS_CLOSE = 3 };

// Fields of STATUS_CREATE and STATUS_UPDATE.
enum : uint32_t {
    STAT_SSN_LAST_ACTIVE = 10,  // no value; sets connected (once) and last_active to now
    STAT_SSN_APP = 11,
    STAT_SSN_USER_AGENT = 12,
    STAT_SSN_PEER_WS = 13,
    STAT_SSN_PEER_DLG = 14,
    STAT_SSN_LOGIN = 15,
    STAT_SSN_DIALOG = 16,
};

// The largest command.
inline constexpr uint32_t STATUS_CMD_MAX = 65535;

// A queued command: one allocation holding the link, the length and the
// message bytes behind the record.
struct status_cmd {
    status_cmd *next = nullptr;
    uint16_t len = 0;

    char *data() { return reinterpret_cast<char *>(this + 1); }
    const char *data() const { return reinterpret_cast<const char *>(this + 1); }
};

struct status_queue_t {
    thread_mutex lk;
    thread_wqueue wq;
    status_cmd *req_head = nullptr;  // oldest first
    status_cmd *req_tail = nullptr;
    uint32_t q_curr = 0;
    uint32_t q_max = 0;
};

extern status_queue_t status_queue;

// ---------------------------------------------------------------- database and thread

// Start-up: creates the queue and the database, empty, in the temporary
// directory (srv_tmpdir and srv_tmpdir_prefix must be set). 0, or -1 after
// logging.
int status_init();
// The body of the "Status" thread.
int status_update_thread();
// Queues the bytes of b from start to its end as one command and truncates b
// back to start. The command must not be empty nor exceed STATUS_CMD_MAX
// bytes. 0, or -1 when memory is short. Before status_init (and after
// status_cleanup) the command is dropped.
int status_queue_send(srv_buf_ptr &b, uint32_t start);
// During shutdown: wakes the Status thread.
void status_wakeup();
// After every thread role has ended: frees queued commands, the queue and
// the database library (safe when status_init never ran).
void status_cleanup();

struct status_db_close {
    void operator()(sqlite3 *db) const;
};
using status_db_ptr = std::unique_ptr<sqlite3, status_db_close>;

enum : int { STATUS_DB_RW = 0, STATUS_DB_RO = 1, STATUS_DB_CREATE = 2 };

// Removes the status databases that ended instances left in dir (which the
// instances share): files named "<pid>-status.db", with "-wal", "-shm" or
// "-journal" behind it, whose pid is not self and names no process
// (kill(pid, 0) fails with ESRCH). Files of running processes and files of
// other names stay. The number of files removed, or -1 when dir cannot be
// read (logged).
int status_remove_dead(const std::string &dir, pid_t self);
// The database file: srv_tmpdir, srv_tmpdir_prefix and "status.db".
std::string status_db_path();
// Opens the database (STATUS_DB_*), with a busy timeout. Null after logging.
status_db_ptr status_open_db(int mode);
// Applies one command to db. 0, or -1 when its statement failed (logged);
// a command that cannot be decoded is an internal failure.
int status_apply(sqlite3 *db, std::span<const char> msg, std::string &sql);

// ---------------------------------------------------------------- senders

// Appends field and a DLG string of text to b, where the command began at
// start; the text is cut at a UTF-8 character boundary so that the command
// stays within STATUS_CMD_MAX bytes (a field that does not fit at all is
// left out). 0, or -1 when the buffer cannot grow.
int status_put_field(srv_buf_ptr &b, uint32_t start, uint32_t field, std::string_view text);
// The length of the longest start of text that has at most room bytes and
// does not end inside a UTF-8 sequence.
size_t status_utf8_cut(std::string_view text, size_t room);

// ---------------------------------------------------------------- status API

// The built-in status page and API answer only local peers: the socket's
// peer is a loopback address (or a local socket) and, behind a proxy
// (HttpProxyHeader) whose header is trusted (HttpProxyTrusted), the client
// address the proxy names is one too.
bool status_peer_local(const sockaddr *sa, socklen_t len);
// The same for an address text as a proxy header gives it ("127.0.0.1",
// "10.0.0.1:80", "[::1]", "[::1]:8080", "::1").
bool status_addr_text_local(std::string_view text);
bool status_client_local(int sd, const http_request *r);
// True when a page of another site may have made the browser send r: its
// Sec-Fetch-Site is neither "same-origin" nor "none", or its Origin or the
// origin of its Referer (scheme, host and port) is not that of its Host
// header (compared as a WebSocket's Origin is). A request with none of the
// three (a script, curl) is not foreign.
bool status_request_foreign(const http_request *r);

// "/statistics", "/sessions" or "/connections" (the text after "api"),
// else 404. Like the other dispatch functions: 0 when a response was sent,
// -1 when the connection must be closed.
int status_api(wctx *w, http_request *r, conn *c, std::string_view rest);
int status_statistics(wctx *w, http_request *r, conn *c);
int status_sessions(wctx *w, http_request *r, conn *c);
// Every live session's link to its browser (ssn_links), read from the
// session table, not from the database: an array of objects "id", "state"
// ("connected", "reconnecting" or "closing"), "away" and "left" (seconds
// since the browser went away and until the session ends without it; empty
// unless reconnecting), every value a string, in serial order. No query
// parameters (422).
int status_connections(wctx *w, http_request *r, conn *c);
int status_connections_json(std::span<const ssn_link> links, srv_buf_ptr &out);
const char *status_link_text(ssn_link_state state);

// The session list query of a request's parameters.
struct status_query {
    std::string sql;                  // ?1 is the current time, ?2... the filter values
    std::vector<std::string> values;  // filter values in parameter order
    std::vector<uint32_t> kill;       // sessions to terminate (and to leave out)
};
// Longest filter value accepted.
inline constexpr size_t STATUS_FILTER_MAX = 256;
// Most filters and sort keys of one query. The database has limits of its
// own (an expression depth of 1000, which each filter's AND deepens; 2000
// terms of ORDER BY, of which a key takes up to two) that a head of 8192
// bytes could reach; the query stays far below them.
inline constexpr size_t STATUS_FILTERS_MAX = 64;
inline constexpr size_t STATUS_ORDER_KEYS_MAX = 32;
// Builds q from the parameters of r: 0, or 422 for a parameter that is not
// acceptable (nothing is terminated then).
int status_query_build(const http_request *r, status_query *q);
// Runs q on db at the time now (Unix seconds) and appends the JSON array to
// out. 0, or -1 after logging.
int status_sessions_json(sqlite3 *db, const status_query &q, int64_t now, srv_buf_ptr &out);
// Appends text as the inside of a JSON string.
int status_json_escape(srv_buf_ptr &out, std::string_view text);

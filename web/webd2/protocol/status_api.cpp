// The status API: server statistics and the session list as JSON, and who
// may use the built-in status page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "vx_version.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/http.h"
#include "web/webd2/protocol/status.h"
#include "web/webd2/protocol/ws_frame.h"
#include "web/webd2/srv_http.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/srv_ua.h"
#include "web/webd2/ssn.h"
#include "web/webd2/worker.h"

namespace {

// The value of the server_version entry in the statistics answer, joined at compile time from the
// release, platform, build date and build id macros.
const char STATUS_VERSION[] = "Vestiline KORVAN2 " VX_RELEASE VX_PLATFORM " (build " VX_BUILD_DATE ") / " VX_BUILD_ID;

// The session list. Durations are written by printf, since time() would
// start again at 0 after 24 hours; ?1 is the current time.
const char SESSIONS_SELECT[] =
    "SELECT id,CASE WHEN connected IS NULL THEN NULL ELSE datetime(connected,'unixepoch','localtime') END AS "
    "connected,CASE WHEN connected IS NULL THEN NULL ELSE "
    "printf('%02d:%02d:%02d',max(?1-connected,0)/3600,max(?1-connected,0)/60%60,max(?1-connected,0)%60) END AS "
    "online,CASE WHEN last_active IS NULL THEN NULL ELSE "
    "printf('%02d:%02d:%02d',max(?1-last_active,0)/3600,max(?1-last_active,0)/60%60,max(?1-last_active,0)%60) "
    "END AS idle,app,user_agent,peer_ws,peer_dlg,login,dialog FROM session";

// Result column names in the order of SESSIONS_SELECT. status_sessions_json uses one index both
// for the JSON key and for the sqlite3_column_* calls, so these ten names must stay in step with
// the ten selected columns.
const char *const COLUMNS[] = {"id",         "connected", "online",  "idle",  "app",
                               "user_agent", "peer_ws",   "peer_dlg", "login", "dialog"};

// Filter parameters and the column each one compares. Only these texts ever
// go into the statement; the values are bound.
struct filter_def {
    std::string_view name;
    const char *column;
    bool like;
};
// A parameter name is matched exactly. id compares with =, the others with LIKE, so % and _ in
// their values act as SQL wildcards: app=web% matches any app starting with web.
constexpr filter_def FILTERS[] = {
    {"id", "session.id", false},
    {"app", "session.app", true},
    {"peer_ws", "session.peer_ws", true},
    {"peer_dlg", "session.peer_dlg", true},
    {"login", "session.login", true},
};

// Sort keys. The columns are named with their table, since the result
// columns connected, online and idle are texts: the stored numbers decide.
// The longest online time is the earliest connected, the longest idle time
// the earliest last_active; a session without the time sorts as the
// smallest value would.
struct order_def {
    // key is the name accepted in the order parameter; asc and desc are the ORDER BY texts used
    // for its plain or :a form and for its :d form.
    std::string_view key;
    const char *asc;
    const char *desc;
};
constexpr order_def ORDERS[] = {
    {"id", "session.id", "session.id DESC"},
    {"app", "session.app", "session.app DESC"},
    {"idle", "session.last_active IS NOT NULL,session.last_active DESC",
     "session.last_active IS NOT NULL DESC,session.last_active"},
    {"login", "session.login", "session.login DESC"},
    {"online", "session.connected IS NOT NULL,session.connected DESC",
     "session.connected IS NOT NULL DESC,session.connected"},
    {"peer_ws", "session.peer_ws", "session.peer_ws DESC"},
    {"peer_dlg", "session.peer_dlg", "session.peer_dlg DESC"},
    {"connected", "session.connected", "session.connected DESC"},
    {"user_agent", "session.user_agent", "session.user_agent DESC"},
};

// Deleter for stmt_ptr, so a prepared statement is finalized on every return path of
// status_sessions_json.
struct stmt_finalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalize>;

// The path as a view of path_len bytes, for logging through http_printable.
std::string_view req_path(const http_request *r) { return {http_request_path(r), r->path_len}; }

// Sends an error page with the given status. A failed send becomes -1 and success 0, the result
// every answer function returns.
int answer(conn *c, http_request *r, int code) { return http_error(c, r, code, 'H', 1) == 0 ? 0 : -1; }

bool digits_only(std::string_view s)
{
    // An empty text counts as not numeric, so an empty item in kill is refused.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// "kill": serials greater than 0, each followed by a comma or the end.
bool parse_kill(const char *value, std::vector<uint32_t> *out)
{
    size_t len = 0;
    // Walks the items srv_list_item yields; the search for the next item starts at p + len.
    for (const char *p = srv_list_item(value, &len); p; p = srv_list_item(p + len, &len)) {
        std::string_view item(p, len);
        // The byte after each item must be a comma or the string's end, so any other separator
        // makes the whole value invalid: "3,17" gives {3,17}, while "3 17" fails.
        if (!digits_only(item) || (p[len] != ',' && p[len] != '\0'))
            return false;
        uint64_t v = 0;
        // The value is built in 64 bits and checked after each digit, so 4294967296 is refused
        // before it could wrap. Leading zeros are allowed: "007" gives 7.
        for (char ch : item) {
            v = v * 10 + (uint64_t)(ch - '0');
            if (v > UINT32_MAX)
                return false;
        }
        // Serial 0 is refused even though it is all digits.
        if (v == 0)
            return false;
        out->push_back((uint32_t)v);
    }
    // A value that yields no items fails, so kill= is a 422. Duplicate serials are kept as given.
    return !out->empty();
}

// "order": keys separated by blanks or commas, each with an optional ":a"
// or ":d" (either case). The clause goes to *clause.
bool parse_order(const char *value, std::string *clause)
{
    // The clause is cleared first, so when order appears more than once only the last value
    // decides.
    clause->clear();
    size_t len = 0, keys = 0;
    for (const char *p = srv_list_item(value, &len); p; p = srv_list_item(p + len, &len)) {
        // More than STATUS_ORDER_KEYS_MAX keys makes the whole value invalid.
        if (++keys > STATUS_ORDER_KEYS_MAX)
            return false;
        std::string_view item(p, len);
        bool desc = false;
        // Exactly one character may follow the colon: "idle:D" is descending, "idle:" and
        // "idle:dd" fail, and a key without a colon is ascending.
        size_t colon = item.find(':');
        if (colon != std::string_view::npos) {
            std::string_view suffix = item.substr(colon + 1);
            if (suffix.size() != 1)
                return false;
            char d = suffix[0];
            if (d == 'd' || d == 'D')
                desc = true;
            else if (d != 'a' && d != 'A')
                return false;
            item = item.substr(0, colon);
        }
        // Keys are compared exactly, so "ID" is unknown and refused.
        const order_def *o = std::find_if(std::begin(ORDERS), std::end(ORDERS),
                                          [&](const order_def &x) { return x.key == item; });
        if (o == std::end(ORDERS))
            return false;
        // Example: "idle:d,id" builds "session.last_active IS NOT NULL
        // DESC,session.last_active,session.id".
        if (!clause->empty())
            *clause += ",";
        *clause += desc ? o->desc : o->asc;
    }
    return true;
}

int send_json(wctx *w, http_request *r, conn *c, uint32_t start)
{
    // The body is whatever the caller appended to w->out from start on. The headers go separately
    // to c->io and carry the body's length.
    std::string_view body = srv_buf_view(w->out.get()).substr(start);
    int rc = http_status_line(c, 200, "OK");
    if (rc == 0)
        rc = http_connection_header(c, r->keep_alive);
    if (rc == 0)
        rc = http_no_store(c);
    if (rc == 0)
        rc = srv_buf_printf(c->io, "Content-Type: application/json; charset=UTF-8\r\nContent-Length: %u\r\n\r\n",
                            (unsigned)body.size());
    // A HEAD request gets the same headers and Content-Length, but no body.
    if (rc == 0 && r->method == HTTP_METHOD_GET)
        rc = srv_buf_append_str(c->io, body);
    // w->out is rewound to start whatever happened, since the body has either been copied or is
    // being dropped.
    srv_buf_set_used(w->out.get(), start);
    if (rc != 0) {
        // Partly written headers are discarded before the 500 page is put into c->io.
        srv_buf_set_used(c->io.get(), 0);
        return answer(c, r, 500);
    }
    // A failed send is reported through http_failed and ends with -1; no error page follows it.
    rc = srv_send_buffered(c, nullptr);
    if (rc != 0) {
        http_failed(c, r, 'H');
        return -1;
    }
    GDEBUG('H', 1, SRV_CONN_FMT " '%s' [200] OK", SRV_CONN_ARGS(c), http_printable(req_path(r)).c_str());
    return 0;
}

// The common checks of both answers: 0 to go on, else the answer's result
// in *rc.
bool refused(http_request *r, conn *c, int *rc)
{
    // Only GET and HEAD are served; any other method gets 405.
    if (r->method != HTTP_METHOD_GET && r->method != HTTP_METHOD_HEAD) {
        *rc = answer(c, r, 405);
        return true;
    }
    // A request with fragment data, or whose fragment offset is not at the end of the head, gets
    // 422.
    if (r->fragment_len != 0 || r->fragment_off != r->head_len) {
        *rc = answer(c, r, 422);
        return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- access

bool status_peer_local(const sockaddr *sa, socklen_t len)
{
    // A null address, or one too short to hold the family, counts as not local.
    if (!sa || len < (socklen_t)sizeof(sa_family_t))
        return false;
    switch (sa->sa_family) {
    // A Unix socket peer is on this machine by definition.
    case AF_UNIX: return true;
    case AF_INET: {
        if (len < (socklen_t)sizeof(sockaddr_in))
            return false;
        sockaddr_in a;
        // The address is copied into a local of the right type, so its fields are read from an
        // aligned, properly typed object whatever sa points into.
        memcpy(&a, sa, sizeof a);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    case AF_INET6: {
        if (len < (socklen_t)sizeof(sockaddr_in6))
            return false;
        sockaddr_in6 a;
        memcpy(&a, sa, sizeof a);
        if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr) && a.sin6_addr.s6_addr[12] == 127;
    }
    default: return false;
    }
}

// Takes an address text as a proxy header gives it, strips brackets or a port, and applies
// status_peer_local to it. A text that parses as neither IPv4 nor IPv6 counts as not local.
bool status_addr_text_local(std::string_view text)
{
    std::string host;
    // "[::1]:8080" gives "::1"; an opening bracket without a closing one is refused.
    if (!text.empty() && text[0] == '[') {
        size_t end = text.find(']');
        if (end == std::string_view::npos)
            return false;
        host = text.substr(1, end - 1);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        host = text.substr(0, text.find(':'));
    } else {
        host = text;
    }
    sockaddr_in a4{};
    // The host is tried as IPv4 first, then as IPv6. inet_pton does no name lookup, so a host name
    // is refused.
    if (inet_pton(AF_INET, host.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        return status_peer_local(reinterpret_cast<const sockaddr *>(&a4), sizeof a4);
    }
    sockaddr_in6 a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        return status_peer_local(reinterpret_cast<const sockaddr *>(&a6), sizeof a6);
    }
    return false;
}

bool status_client_local(int sd, const http_request *r)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    // Without the peer address, the client is not taken as local.
    if (net_peer_sockaddr(sd, &ss, sizeof ss, &len) < 0)
        return false;
    if (!status_peer_local(reinterpret_cast<const sockaddr *>(&ss), len))
        return false;
    // A proxy on this machine speaks for its clients: the one it names
    // must be local too.
    if (g_conf && !g_conf->server.proxy_header.empty() && http_proxy_trusted(sd)) {
        // An empty forwarded address leaves the decision to the socket peer alone. A named one
        // that is not loopback refuses the request.
        std::string addr = http_client_addr(r, g_conf->server.proxy_header.c_str());
        if (!addr.empty() && !status_addr_text_local(addr))
            return false;
    }
    return true;
}

bool status_request_foreign(const http_request *r)
{
    // A Sec-Fetch-Site other than same-origin or none marks the request as foreign. When the
    // header is absent, the later checks decide.
    const char *site = http_header(r, "Sec-Fetch-Site");
    if (site && strcmp(site, "same-origin") != 0 && strcmp(site, "none") != 0)
        return true;
    const char *host = http_header(r, "Host");
    const char *origin = http_header(r, "Origin");
    // The Origin header is compared with Host by ws_origin_check, where a nonzero result means no
    // match.
    if (origin && ws_origin_check(origin, host) != 0)
        return true;
    if (const char *referer = http_header(r, "Referer")) {
        // The origin of the page: scheme and authority, up to the path.
        std::string_view v(referer);
        size_t sep = v.find("://");
        // A Referer without a scheme separator is treated as foreign.
        if (sep == std::string_view::npos)
            return true;
        std::string page(v.substr(0, v.find_first_of("/?#", sep + 3)));
        if (ws_origin_check(page.c_str(), host) != 0)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- JSON

int status_json_escape(srv_buf_ptr &out, std::string_view text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Copy the run that needs no escape.
        size_t j = i;
        while (j < n) {
            unsigned char b = p[j];
            if (b < 0x20 || b == '"' || b == '\\')
                break;
            if (b < 0x80) {
                ++j;
                continue;
            }
            // k is the length of the valid UTF-8 sequence starting here, 0 when there is none. A
            // whole sequence is copied unchanged.
            size_t k = utf8_sequence(p + j, n - j);
            if (!k)
                break;
            j += k;
        }
        if (j > i && srv_buf_append_str(out, text.substr(i, j - i)) != 0)
            return -1;
        if (j == n)
            break;
        // A byte that is no part of a UTF-8 character is written as the
        // character of that number, so that the answer stays UTF-8.
        if (srv_buf_printf(out, "\\u%04X", (unsigned)p[j]) != 0)
            return -1;
        // Exactly one byte is escaped per step, and a new run starts right after it.
        i = j + 1;
    }
    return 0;
}

// ---------------------------------------------------------------- session list

int status_query_build(const http_request *r, status_query *q)
{
    // The statement is built from fixed texts only. Each filter value becomes parameter ?2, ?3 and
    // so on, since ?1 is the current time.
    q->sql = SESSIONS_SELECT;
    q->values.clear();
    q->kill.clear();
    std::string order;
    bool ordered = false;
    const http_entry *e = http_request_entries(r);
    const char *text = http_request_text(r);
    for (uint32_t i = 0; i < r->param_count; ++i) {
        std::string_view name(text + e[i].name_off, e[i].name_len);
        const char *value = text + e[i].value_off;
        std::string_view v(value, e[i].value_len);
        // A value holding a NUL byte is refused, because parse_kill and parse_order read value as
        // a C string and would stop at that byte.
        if (v.find('\0') != std::string_view::npos)
            return 422;
        if (name == "kill") {
            // kill is accepted only as the first parameter, which also keeps it from appearing
            // twice.
            if (i != 0 || !parse_kill(value, &q->kill))
                return 422;
            continue;
        }
        if (name == "order") {
            if (!parse_order(value, &order))
                return 422;
            ordered = !order.empty();
            continue;
        }
        const filter_def *f = std::find_if(std::begin(FILTERS), std::end(FILTERS),
                                           [&](const filter_def &x) { return x.name == name; });
        // An unknown name, a value longer than STATUS_FILTER_MAX, or more than STATUS_FILTERS_MAX
        // filters makes the request a 422. A repeated filter name adds another condition joined by
        // AND.
        if (f == std::end(FILTERS) || v.size() > STATUS_FILTER_MAX || q->values.size() >= STATUS_FILTERS_MAX)
            return 422;
        // Example: id=5&app=web% gives " WHERE session.id=?2 AND session.app LIKE ?3" with the
        // values {"5","web%"}.
        q->sql += q->values.empty() ? " WHERE " : " AND ";
        q->sql += f->column;
        q->sql += f->like ? " LIKE ?" : "=?";
        q->sql += std::to_string(q->values.size() + 2);
        q->values.emplace_back(v);
    }
    q->sql += " ORDER BY ";
    // Without a usable order, the list comes sorted by session.id.
    if (!ordered) {
        q->sql += "session.id";
    } else {
        q->sql += order;
        // Rows that are equal in every key come in serial order.
        q->sql += ",session.id";
    }
    return 0;
}

int status_sessions_json(sqlite3 *db, const status_query &q, int64_t now, srv_buf_ptr &out)
{
    // Logs the failing step with SQLite's error code and message, then yields -1.
    auto failed = [&](const char *step) {
        gdebug_msg('M', 0, "%s failed [%d] %s", (std::string("status_sessions ") + step).c_str(),
                   sqlite3_errcode(db), sqlite3_errmsg(db));
        return -1;
    };
    sqlite3_stmt *raw = nullptr;
    // The length passed includes the terminating NUL, which SQLite accepts as the end of the text.
    if (sqlite3_prepare_v2(db, q.sql.c_str(), (int)q.sql.size() + 1, &raw, nullptr) != SQLITE_OK)
        return failed("sqlite3_prepare()");
    stmt_ptr stmt(raw);
    // ?1 is the current time from which the online and idle durations are computed.
    if (sqlite3_bind_int64(raw, 1, now) != SQLITE_OK)
        return failed("sqlite3_bind()");
    // SQLITE_STATIC tells SQLite the texts stay valid, so q.values must not change while stmt
    // lives. q is held by the caller for the whole call.
    for (size_t i = 0; i < q.values.size(); ++i)
        if (sqlite3_bind_text(raw, (int)i + 2, q.values[i].data(), (int)q.values[i].size(), SQLITE_STATIC) !=
            SQLITE_OK)
            return failed("sqlite3_bind()");
    // After any later failure the partial output stays in out, and the caller rewinds it to its
    // start.
    if (srv_buf_append_str(out, "[") != 0)
        return -1;
    bool first_row = true;
    for (;;) {
        int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            return failed("sqlite3_step()");
        // A terminated session may still have its row.
        sqlite3_int64 id = sqlite3_column_int64(raw, 0);
        // Rows of sessions named in kill are left out, since those sessions are terminated after
        // the list is written.
        if (std::find(q.kill.begin(), q.kill.end(), (uint64_t)id) != q.kill.end())
            continue;
        // Rows are separated by a comma put before every row but the first.
        if (srv_buf_printf(out, "%s\n\t{", first_row ? "" : ",") != 0)
            return -1;
        first_row = false;
        for (int col = 0; col < (int)std::size(COLUMNS); ++col) {
            if (srv_buf_printf(out, "%s\n\t\t\"%s\" : \"", col ? "," : "", COLUMNS[col]) != 0)
                return -1;
            // Every column is written as a JSON string, and NULL becomes the empty string "".
            if (sqlite3_column_type(raw, col) != SQLITE_NULL) {
                const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(raw, col));
                int n = sqlite3_column_bytes(raw, col);
                if (t && status_json_escape(out, std::string_view(t, (size_t)n)) != 0)
                    return -1;
            }
            if (srv_buf_append_str(out, "\"") != 0)
                return -1;
        }
        if (srv_buf_append_str(out, "\n\t}") != 0)
            return -1;
    }
    // An empty result gives the two brackets with a newline between them.
    return srv_buf_append_str(out, "\n]\n");
}

// ---------------------------------------------------------------- answers

int status_api(wctx *w, http_request *r, conn *c, std::string_view rest)
{
    // rest must equal one of the three paths exactly; anything else, "/sessions/" included, gets
    // 404.
    if (rest == "/statistics")
        return status_statistics(w, r, c);
    if (rest == "/sessions")
        return status_sessions(w, r, c);
    if (rest == "/connections")
        return status_connections(w, r, c);
    return answer(c, r, 404);
}

int status_statistics(wctx *w, http_request *r, conn *c)
{
    int rc;
    if (refused(r, c, &rc))
        return rc;
    char addr[128];
    // This connection's local address in numeric form. Without it, the answer is a 500.
    if (!net_local_addr(c->skt.sd, NET_ADDR_NUMERIC, nullptr, addr, sizeof addr)) {
        GDEBUG('H', 1, SRV_CONN_FMT " failed to obtain local address", SRV_CONN_ARGS(c));
        return answer(c, r, 500);
    }
    time_t now = (time_t)srv_now();
    struct tm lt;
    char when[64] = "";
    // If localtime_r fails, server_time is given as an empty string.
    if (localtime_r(&now, &lt))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &lt);

    // The answer is built in w->out after whatever it already holds. start marks where it begins,
    // so a failure can cut it off again.
    uint32_t start = srv_buf_used(w->out.get());
    rc = srv_buf_append_str(w->out, "[\n");
    // Each step runs only while every step before it succeeded; the first failure in rc skips the
    // rest.
    if (rc == 0)
        rc = srv_buf_printf(w->out, "\t{\n\t\t\"id\" : \"server_version\",\n\t\t\"label\" : \"Server version\",\n\t\t"
                                    "\"value\" : \"%s\"\n\t},\n",
                            STATUS_VERSION);
    if (rc == 0)
        rc = srv_buf_printf(w->out, "\t{\n\t\t\"id\" : \"server_addr\",\n\t\t\"label\" : \"Server address\",\n\t\t"
                                    "\"value\" : \"%s\"\n\t},\n",
                            addr);
    if (rc == 0)
        rc = srv_buf_printf(w->out, "\t{\n\t\t\"id\" : \"server_time\",\n\t\t\"label\" : \"Server time\",\n\t\t"
                                    "\"value\" : \"%s\"\n\t},\n",
                            when);
    if (rc == 0)
        rc = srv_buf_printf(w->out,
                            "\t{\n\t\t\"id\" : \"num_clients\",\n\t\t\"label\" : \"Active users\",\n\t\t\"value\" : "
                            "\"%u\",\n\t\t\"attr\" : [\n\t\t\t{\n\t\t\t\t\"id\" : \"max\",\n\t\t\t\t\"label\" : "
                            "\"max.:\",\n\t\t\t\t\"value\" : \"%u\"\n\t\t\t}\n\t\t]\n\t\t},\n",
                            ssn_num_clients(), ssn_max_clients());
    if (rc == 0)
        rc = srv_buf_printf(w->out,
                            "\t{\n\t\t\"id\" : \"num_sessions\",\n\t\t\"label\" : \"Active DLG sessions\",\n\t\t"
                            "\"value\" : \"%u\",\n\t\t\"attr\" : [\n\t\t\t{\n\t\t\t\t\"id\" : \"max\",\n\t\t\t\t"
                            "\"label\" : \"max.:\",\n\t\t\t\t\"value\" : \"%u\"\n\t\t\t}\n\t\t]\n\t\t},\n",
                            ssn_num_sessions(), ssn_max_sessions());
    // The last entry has no trailing comma. Its blocked attribute has the label BLOCKED while
    // srv_rate_blocking is true and an empty label otherwise.
    if (rc == 0)
        rc = srv_buf_printf(w->out,
                            "\t{\n\t\t\"id\" : \"conn_per_sec\",\n\t\t\"label\" : \"Connections per second\",\n\t\t"
                            "\"value\" : \"%u\",\n\t\t\"attr\" : [\n\t\t\t{\n\t\t\t\t\"id\" : \"max\",\n\t\t\t\t"
                            "\"label\" : \"max.:\",\n\t\t\t\t\"value\" : \"%u\"\n\t\t\t},\n\t\t\t{\n\t\t\t\t\"id\" : "
                            "\"blocked\",\n\t\t\t\t\"label\" : \"%s\"\n\t\t\t}\n\t\t]\n\t\t}\n",
                            srv_last_rate(), srv_peak_rate(), srv_rate_blocking() ? "BLOCKED" : "");
    if (rc == 0)
        rc = srv_buf_append_str(w->out, "]\n");
    if (rc != 0) {
        srv_buf_set_used(w->out.get(), start);
        return answer(c, r, 500);
    }
    return send_json(w, r, c, start);
}

int status_sessions(wctx *w, http_request *r, conn *c)
{
    int rc;
    if (refused(r, c, &rc))
        return rc;
    status_query q;
    // Every failure from status_query_build is answered with 422.
    if (status_query_build(r, &q) != 0)
        return answer(c, r, 422);
    // Only a request that carries kill is checked for a foreign origin; a plain list is not.
    if (!q.kill.empty() && status_request_foreign(r)) {
        // Terminating is refused to pages of other sites that make the
        // browser send the request.
        GDEBUG('A', 2, SRV_CONN_FMT " '%s' kill refused to a page of another site", SRV_CONN_ARGS(c),
               http_printable(req_path(r)).c_str());
        return answer(c, r, 403);
    }
    uint32_t start = srv_buf_used(w->out.get());
    {
        // The database is opened read-only inside this block, so it is closed before any session
        // is terminated or the answer is sent.
        status_db_ptr db = status_open_db(STATUS_DB_RO);
        if (!db)
            return answer(c, r, 500);
        if (status_sessions_json(db.get(), q, (int64_t)time(nullptr), w->out) != 0) {
            srv_buf_set_used(w->out.get(), start);
            return answer(c, r, 500);
        }
    }
    // HEAD with kill lists the sessions, without the named ones, but terminates nothing.
    if (!q.kill.empty() && r->method == HTTP_METHOD_GET) {
        // Terminating takes user-agent and connection locks: this connection
        // is let go meanwhile, as the lock order puts them first.
        // Who asked is logged with every session ended, from a copy of the
        // connection's identity taken while it is locked.
        const unsigned id = c->ssn_id;
        const std::string kind = c->kind, peer = c->peer;
        srv_conn_unlock(c);
        for (uint32_t serial : q.kill) {
            if (ssn_terminate(serial))
                gdebug_msg('S', 1, "[%u] %s %s terminating session %u on request", id, kind.c_str(), peer.c_str(),
                           serial);
            else
                gdebug_msg('S', 1, "[%u] %s %s cannot terminate session %u: no such session", id, kind.c_str(),
                           peer.c_str(), serial);
        }
        srv_conn_lock(c);
        // If the connection closed while unlocked, the prepared list is discarded and -1 is
        // returned without an answer.
        if (c->has(CONN_CLOSED)) {
            srv_buf_set_used(w->out.get(), start);
            return -1;
        }
    }
    return send_json(w, r, c, start);
}

// ---------------------------------------------------------------- connections

const char *status_link_text(ssn_link_state state)
{
    // Any state other than away or closing is shown as connected.
    switch (state) {
    case SSN_LINK_AWAY: return "reconnecting";
    case SSN_LINK_CLOSING: return "closing";
    default: return "connected";
    }
}

int status_connections_json(std::span<const ssn_link> links, srv_buf_ptr &out)
{
    if (srv_buf_append_str(out, "[") != 0)
        return -1;
    bool first = true;
    for (const ssn_link &l : links) {
        char away[16] = "", left[16] = "";
        // away and left are filled only for a reconnecting link; otherwise both are written as
        // empty strings.
        if (l.state == SSN_LINK_AWAY) {
            snprintf(away, sizeof away, "%u", l.away);
            snprintf(left, sizeof left, "%u", l.left);
        }
        if (srv_buf_printf(out,
                           "%s\n\t{\n\t\t\"id\" : \"%u\",\n\t\t\"state\" : \"%s\",\n\t\t\"away\" : \"%s\","
                           "\n\t\t\"left\" : \"%s\"\n\t}",
                           first ? "" : ",", l.serial, status_link_text(l.state), away, left) != 0)
            return -1;
        first = false;
    }
    return srv_buf_append_str(out, "\n]\n");
}

int status_connections(wctx *w, http_request *r, conn *c)
{
    int rc;
    if (refused(r, c, &rc))
        return rc;
    // This answer takes no parameters; any query parameter gets 422.
    if (r->param_count != 0)
        return answer(c, r, 422);
    // The session table is read under user-agent locks, which the lock
    // order puts before this connection: it is let go meanwhile.
    std::vector<ssn_link> links;
    srv_conn_unlock(c);
    rc = ssn_links(&links);
    srv_conn_lock(c);
    // The closed check comes first, so a closed connection gets no answer, not even the 500 for a
    // failed ssn_links.
    if (c->has(CONN_CLOSED))
        return -1;
    if (rc != 0)
        return answer(c, r, 500);
    uint32_t start = srv_buf_used(w->out.get());
    // The JSON is written from the local vector after the user-agent locks have been given back.
    if (status_connections_json(links, w->out) != 0) {
        srv_buf_set_used(w->out.get(), start);
        return answer(c, r, 500);
    }
    return send_json(w, r, c, start);
}

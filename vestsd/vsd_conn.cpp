// The start-service conversation.
#include "vestsd/vsd_conn.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vest/util/des.h"
#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "vestsd/vsd_link.h"
#include "vestsd/vsd_start.h"
#include "vestsd/vsd_users.h"
#include "vestsd/vsd_wire.h"
#include "web/webd2/srv_text.h"

namespace {

// The challenge is 16 characters: it is sent in the greeting reply and passed to
// des_decipher_password as the key material for the login.
constexpr size_t CHALLENGE_LEN = 16;
constexpr size_t LOGIN_MAX = 256;
// The upper bound on the whole login-with-groups reply, used to decide how many groups fit.
constexpr size_t GROUPS_REPLY_MAX = 8192;

// go_on lets vsd_conversation read the next request; end makes it return, and the link then closes
// the socket.
enum class step { go_on, end };

// Per-connection state. greeting fills challenge, and do_login sets logged_in and user, which
// do_start then reads. cfg is held by reference, so it must outlive the conversation.
struct conversation {
    const vsd_config &cfg;
    tls_ctx *ctx;
    vsd_link link;
    std::string challenge;
    bool logged_in = false;
    vsd_user user;

    conversation(const vsd_config &c, tls_ctx *t) : cfg(c), ctx(t) {}
};

// Returns the result of vsd_link_write; callers that end the conversation anyway may ignore it.
int send_message(conversation &c, const vsd_writer &w)
{
    std::vector<uint8_t> m = w.message();
    return vsd_link_write(&c.link, m.data(), m.size());
}

// Answers a refusal; the conversation ends after it.
step refuse(conversation &c, uint16_t status, std::string_view text)
{
    // The send result is ignored because the conversation ends whether or not the refusal arrives.
    vsd_writer w;
    w.u16(status);
    w.str(text);
    send_message(c, w);
    return step::end;
}

// A protocol error: logged with its cause, answered with status 1.
step protocol_error(conversation &c, std::string_view text, const char *cause)
{
    gdebug_msg('N', 1, "[%s] request refused: %s", c.link.peer.c_str(), cause);
    return refuse(c, VSD_E_PROTOCOL, text);
}

// Reads one message of at most limit payload bytes into payload. 0 read;
// 1 the conversation ends (answered or closed); -2 the client closed.
int read_message(conversation &c, uint32_t limit, des_secret *payload)
{
    // One deadline covers both the header and the payload, so the client has timeout_ms for the
    // whole message.
    int64_t deadline = vsd_now_ms() + c.link.timeout_ms;
    uint8_t head[4];
    int r = vsd_link_read(&c.link, head, sizeof head, deadline);
    if (r != 0)
        return r == -2 ? -2 : 1;
    // A big-endian payload length that does not count these 4 header bytes; for example, bytes 00
    // 00 01 00 give 256.
    uint32_t len = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
    if (len > limit) {
        gdebug_msg('N', 1, "[%s] request refused: message of %u bytes, at most %u allowed",
                   c.link.peer.c_str(), len, limit);
        refuse(c, VSD_E_PROTOCOL,
               limit == VSD_MAX_STARTUP ? "Startup message too long." : "Message too long.");
        return 1;
    }
    // The buffer is sized before the read; a zero length gives an empty payload and skips the
    // second read.
    payload->reset(len);
    if (len && vsd_link_read(&c.link, payload->data(), len, deadline) != 0)
        return 1;
    return 0;
}

int random_challenge(std::string *out)
{
    // Rejection sampling: 256 % 62 is 8, so only bytes 0 to 247 are used, and each of the 62
    // characters maps to exactly 4 byte values.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned n = sizeof alphabet - 1; // 62; bytes from 248 on are drawn again
    out->clear();
    // At most 64 rounds of 32 bytes are tried. An EINTR retry still uses up a round.
    for (int rounds = 0; out->size() < CHALLENGE_LEN && rounds < 64; ++rounds) {
        unsigned char b[32];
        ssize_t got = getrandom(b, sizeof b, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            gdebug_syserr('S', 0, errno, "getrandom failed");
            return -1;
        }
        for (ssize_t i = 0; i < got && out->size() < CHALLENGE_LEN; ++i)
            if (b[i] < 256 - 256 % n)
                out->push_back(alphabet[b[i] % n]);
    }
    // Fails when the rounds run out before 16 characters have been collected.
    return out->size() == CHALLENGE_LEN ? 0 : -1;
}

// The startup message: magic, two numbers, platform and character set.
step greeting(conversation &c)
{
    des_secret payload;
    int r = read_message(c, VSD_MAX_STARTUP, &payload);
    if (r == -2)
        GDEBUG('N', 2, "[%s] closed by the client", c.link.peer.c_str());
    if (r != 0)
        return step::end;
    vsd_reader rd(payload.view());
    std::string_view magic, platform, charset;
    uint16_t a = 0, b = 0;
    // The magic is checked first, so a client speaking another protocol gets "Protocol mismatch."
    // rather than "Malformed message.".
    if (!rd.bytes(VSD_MAGIC.size(), &magic) || magic != VSD_MAGIC)
        return protocol_error(c, "Protocol mismatch.", "bad protocol magic");
    // The two numbers, platform and character set are only logged. Trailing bytes after the
    // character set make the message malformed.
    if (!rd.u16(&a) || !rd.u16(&b) || !rd.str(&platform) || !rd.str(&charset) || !rd.at_end())
        return protocol_error(c, "Malformed message.", "malformed startup message");
    GDEBUG('N', 2, "[%s] startup %u %u '%s' '%s'", c.link.peer.c_str(), a, b, vsd_printable(platform).c_str(),
           vsd_printable(charset).c_str());
    if (random_challenge(&c.challenge) != 0)
        return refuse(c, VSD_E_PROTOCOL, "Internal error.");
    vsd_writer w;
    w.u16(VSD_OK);
    w.str(c.challenge);
    return send_message(c, w) == 0 ? step::go_on : step::end;
}

// The request carries no data and is allowed only once and only before login. The OK status goes
// out in plain text, and the handshake starts right after it.
step do_tls(conversation &c, vsd_reader &rd)
{
    if (!rd.at_end())
        return protocol_error(c, "Malformed message.", "malformed TLS request");
    if (c.link.skt.tls || c.logged_in)
        return protocol_error(c, "Unexpected request.", "TLS request after TLS or login");
    if (!c.ctx) {
        gdebug_msg('N', 1, "[%s] request refused: TLS is not configured", c.link.peer.c_str());
        return refuse(c, VSD_E_TLS, "TLS is not available.");
    }
    vsd_writer w;
    w.u16(VSD_OK);
    if (send_message(c, w) != 0)
        return step::end;
    if (vsd_link_tls_accept(&c.link, c.ctx, vsd_now_ms() + c.link.timeout_ms) != 0)
        return step::end;
    GDEBUG('N', 2, "[%s] using TLS", c.link.peer.c_str());
    return step::go_on;
}

// Every cause gives the client the same text; the cause appears only in the log.
step login_refused(conversation &c, std::string_view login, const char *cause)
{
    gdebug_msg('A', 1, "[%s] login refused for user '%s': %s", c.link.peer.c_str(),
               vsd_printable(login).c_str(), cause);
    return refuse(c, VSD_E_LOGIN, "Login incorrect.");
}

bool login_name_ok(std::string_view login)
{
    // Refuses control characters, DEL and ':', and lengths from 257 on; "a:b" is refused.
    if (login.empty() || login.size() > LOGIN_MAX)
        return false;
    for (char ch : login)
        if ((unsigned char)ch < 0x20 || ch == 0x7f || ch == ':')
            return false;
    return true;
}

step do_login(conversation &c, vsd_reader &rd, bool with_groups)
{
    std::string_view login, enciphered;
    if (!rd.str(&login) || !rd.str(&enciphered) || !rd.at_end())
        return protocol_error(c, "Malformed message.", "malformed login request");
    if (c.logged_in)
        return protocol_error(c, "Already logged in.", "second login");

    des_secret password;
    // On both malformed-password paths, vsd_password_check still runs with no user, just as on the
    // unknown-user path below.
    if (des_decipher_password(c.challenge, enciphered, &password) != 0) {
        vsd_password_check(nullptr, "");
        return login_refused(c, login, "malformed password");
    }
    // An embedded NUL would cut short the c_str() given to vsd_password_check, so such a password
    // is refused.
    if (password.view().find('\0') != std::string_view::npos) {
        vsd_password_check(nullptr, "");
        return login_refused(c, login, "malformed password");
    }
    // A name that fails login_name_ok skips the users file and is treated as an unknown user,
    // found 0.
    int found = login_name_ok(login) ? vsd_user_find(c.cfg.users_file, login, &c.user) : 0;
    if (found < 0)
        return login_refused(c, login, "users file unavailable");
    if (found == 0) {
        vsd_password_check(nullptr, password.c_str());
        return login_refused(c, login, "unknown user");
    }
    if (!vsd_password_check(&c.user, password.c_str()))
        return login_refused(c, login, "wrong password");
    // Only reached after a successful check; on the refusal paths, the secret goes out of scope.
    password.clear();

    // From here on, a second login and TLS are refused, and a start is accepted.
    c.logged_in = true;
    gdebug_msg('A', 1, "[%s] user '%s' logged in%s", c.link.peer.c_str(), vsd_printable(login).c_str(),
               c.link.skt.tls ? " (TLS)" : "");
    vsd_writer w;
    w.u16(VSD_OK);
    if (with_groups) {
        // The server reads a reply of at most 8192 bytes, the length included.
        size_t n = 0, size = 4 + 2 + 2;
        while (n < c.user.groups.size() && n < 65535 &&
               size + c.user.groups[n].size() + 3 <= GROUPS_REPLY_MAX)
            size += c.user.groups[n++].size() + 3;
        // A shortened list is logged, but the login still succeeds.
        if (n < c.user.groups.size())
            gdebug_msg('A', 1, "[%s] group list of user '%s' cut to %zu groups", c.link.peer.c_str(),
                       vsd_printable(login).c_str(), n);
        w.u16((uint16_t)n);
        for (size_t i = 0; i < n; ++i)
            w.str(c.user.groups[i]);
    }
    return send_message(c, w) == 0 ? step::go_on : step::end;
}

// The home directory of the account the service runs as, else "/".
std::string own_home()
{
    // Falls back to "/" if the lookup fails, if the 16384-byte buffer is too small, or if the home
    // is not absolute.
    passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
        res->pw_dir[0] == '/')
        return res->pw_dir;
    return "/";
}

// The whole request is parsed before the login check, so a malformed request gets a protocol error
// even from a client that is not logged in. Field order: dir, a string that is read and not used,
// an argument count and the arguments, then an environment count and the entries.
step do_start(conversation &c, vsd_reader &rd)
{
    std::string_view dir, unused;
    uint16_t nc = 0, ne = 0;
    vsd_start_request req;
    // ok chains the reads, so each loop stops at the first string that cannot be read.
    bool ok = rd.str(&dir) && rd.str(&unused) && rd.u16(&nc);
    for (uint16_t i = 0; ok && i < nc; ++i) {
        std::string_view s;
        ok = rd.str(&s);
        if (ok)
            req.argv.emplace_back(s);
    }
    ok = ok && rd.u16(&ne);
    for (uint16_t i = 0; ok && i < ne; ++i) {
        std::string_view s;
        ok = rd.str(&s);
        if (ok)
            req.env.emplace_back(s);
    }
    if (!ok || !rd.at_end())
        return protocol_error(c, "Malformed message.", "malformed start request");
    if (!c.logged_in) {
        gdebug_msg('A', 1, "[%s] start refused: not logged in", c.link.peer.c_str());
        return refuse(c, VSD_E_NOT_LOGGED_IN, "Not logged in.");
    }
    const char *peer = c.link.peer.c_str();
    std::string login = vsd_printable(c.user.login);
    if (req.argv.empty()) {
        gdebug_msg('A', 1, "[%s] start refused for user '%s': no program given", peer, login.c_str());
        return refuse(c, VSD_E_NOT_ALLOWED, "No program given.");
    }
    std::string program = vsd_printable(req.argv[0], 512);
    // argv[0] has to match a configured program path exactly, byte for byte.
    if (!vsd_program_allowed(c.cfg, req.argv[0])) {
        gdebug_msg('A', 1, "[%s] start refused for user '%s': program '%s' is not listed", peer,
                   login.c_str(), program.c_str());
        return refuse(c, VSD_E_NOT_ALLOWED, "Program not allowed.");
    }
    // Each entry must look like NAME=value with a non-empty name. The reserved name is refused
    // only on an exact match; a longer name that begins with it passes.
    for (const std::string &e : req.env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos || eq == 0)
            return protocol_error(c, "Malformed environment entry.", "environment entry without a name");
        if (e.compare(0, eq, VSD_DLG_FD_ENV) == 0 && eq == strlen(VSD_DLG_FD_ENV))
            return protocol_error(c, "Environment name VX_DLG_FD is reserved.",
                                  "environment entry VX_DLG_FD");
    }
    // An empty dir means the home directory of the account the service runs as.
    req.dir = dir.empty() ? own_home() : std::string(dir);

    // Over TLS the program gets one end of a socket pair, and this process
    // relays between the pair and the TLS connection.
    int pair[2] = {-1, -1};
    // Without TLS the program gets the client socket itself, which is first switched back to
    // blocking mode.
    int conn = c.link.skt.sd;
    if (c.link.skt.tls) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            int e = errno;
            gdebug_msg('S', 0, "[%s] unable to create a socket pair: [%d] %s", peer, e,
                       gdebug_errtext(e).c_str());
            return refuse(c, VSD_E_START, "Unable to start the program.");
        }
        conn = pair[1];
    } else if (vsd_link_blocking(&c.link) != 0) {
        return refuse(c, VSD_E_START, "Unable to start the program.");
    }
    std::string error;
    pid_t pid = vsd_start_program(req, conn, &error);
    // This process's copy of the program's end is closed in every case, so a read on pair[0] sees
    // end of stream once the program's side closes.
    if (pair[1] >= 0)
        close(pair[1]);
    if (pid < 0) {
        if (pair[0] >= 0)
            close(pair[0]);
        gdebug_msg('S', 1, "[%s] start of '%s' for user '%s' failed: %s", peer, program.c_str(),
                   login.c_str(), error.c_str());
        // The error text from vsd_start_program is sent to the client unchanged.
        return refuse(c, VSD_E_START, error);
    }
    gdebug_msg('S', 1, "[%s] user '%s' started '%s' (pid %d)", peer, login.c_str(), program.c_str(),
               (int)pid);
    // Only over TLS: vsd_relay returns when either side closes, and then the conversation ends.
    if (pair[0] >= 0) {
        vsd_relay(&c.link, pair[0]);
        close(pair[0]);
        GDEBUG('N', 2, "[%s] relay for pid %d ended", peer, (int)pid);
    }
    return step::end;
}

// One request after the greeting.
step request(conversation &c)
{
    des_secret payload;
    int r = read_message(c, VSD_MAX_MESSAGE, &payload);
    if (r == -2)
        GDEBUG('N', 2, "[%s] closed by the client", c.link.peer.c_str());
    if (r != 0)
        return step::end;
    vsd_reader rd(payload.view());
    uint16_t code;
    if (!rd.u16(&code))
        return protocol_error(c, "Malformed message.", "message without a request code");
    // Each handler both checks its own arguments and decides whether the conversation goes on.
    switch (code) {
    case VSD_REQ_TLS:
        return do_tls(c, rd);
    case VSD_REQ_LOGIN:
        return do_login(c, rd, false);
    case VSD_REQ_LOGIN_GROUPS:
        return do_login(c, rd, true);
    case VSD_REQ_START:
        return do_start(c, rd);
    default: {
        gdebug_msg('N', 1, "[%s] request refused: unknown request %u", c.link.peer.c_str(), code);
        return refuse(c, VSD_E_PROTOCOL, "Unknown request.");
    }
    }
}

} // namespace

std::string vsd_printable(std::string_view s, size_t max) { return srv_log_escape(s, max); }

// The timeout is configured in seconds, so 30 becomes 30000 ms. The peer is the numeric address,
// or "unknown" if it cannot be found.
int vsd_conversation(const vsd_config &cfg, tls_ctx *ctx, int sd)
{
    conversation c(cfg, ctx);
    c.link.skt.sd = sd;
    c.link.timeout_ms = cfg.message_timeout * 1000;
    char peer[128];
    c.link.peer = net_peer_addr(sd, NET_ADDR_NUMERIC | NET_ADDR_QUIET_NOTCONN, nullptr, peer, sizeof peer)
                      ? peer
                      : "unknown";
    GDEBUG('N', 2, "[%s] connected", c.link.peer.c_str());
    // Every failure and refusal has already been answered or logged, so the result is 0 on every
    // path.
    if (greeting(c) == step::end)
        return 0;
    // TLS, login and start: each at most once, so the loop ends after three
    // requests at the latest.
    for (int i = 0; i < 3; ++i)
        if (request(c) == step::end)
            return 0;
    return 0;
}

// The users file and the password check.
#include "vestsd/vsd_users.h"

#include <crypt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "vest/util/des.h"
#include "vest/util/gdebug.h"

namespace {

// Checked for logins that are not in the file: a yescrypt hash of a random
// text that nobody knows.
constexpr const char *DUMMY_HASH =
    "$y$j9T$bt5QP06bh4x3yru8AB7cc1$fJDznrga3N9mQYedNHLZbmVrmbRn7xRHKvBc7dVPY/1";

// A line of up to 8190 characters plus its newline fits fgets with the terminator; longer lines
// are skipped.
constexpr size_t LINE_MAX_BYTES = 8192;

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // Trailing CR and LF are dropped too, so both a newline and a CRLF ending vanish; leading ones
    // are not removed.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Equal in time that depends only on the length of expected.
bool equal_ct(const char *got, const std::string &expected)
{
    size_t n = strlen(got);
    // diff starts at 1 when the lengths differ, and positions beyond got's end compare against 0;
    // e.g. got "ab" with expected "abc" starts at 1 and stays nonzero.
    unsigned diff = n != expected.size();
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= (unsigned char)expected[i] ^ (unsigned char)(i < n ? got[i] : 0);
    return diff == 0;
}

} // namespace

int vsd_user_find(const std::string &file, std::string_view login, vsd_user *u)
{
    std::unique_ptr<FILE, file_closer> f(fopen(file.c_str(), "r"));
    if (!f) {
        int e = errno;
        gdebug_msg('A', 0, "Unable to open users file %s: [%d] %s", file.c_str(), e,
                   gdebug_errtext(e).c_str());
        return -1;
    }
    struct stat st;
    // Only a note: the file is still used when group or other permission bits are set.
    if (fstat(fileno(f.get()), &st) == 0 && (st.st_mode & 077) != 0)
        gdebug_msg('A', 1, "NOTE: users file %s can be read by other users", file.c_str());

    char line[LINE_MAX_BYTES];
    unsigned number = 0;
    while (fgets(line, sizeof line, f.get())) {
        ++number;
        size_t len = strlen(line);
        // A full buffer without a newline means the line goes on; an 8191-byte last line with no
        // newline at end of file is also skipped this way.
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            gdebug_msg('A', 1, "Users file %s line %u too long, skipped", file.c_str(), number);
            int c;
            // The rest of the long line is drained so that it is not parsed as a line of its own.
            while ((c = getc(f.get())) != EOF && c != '\n') {
            }
            continue;
        }
        std::string_view l = trim(std::string_view(line, len));
        // Tested after trimming, so an indented "#" also marks a comment.
        if (l.empty() || l.front() == '#')
            continue;
        size_t c1 = l.find(':');
        // A line without a colon, or with an empty login, is skipped rather than failing the
        // lookup.
        if (c1 == std::string_view::npos || c1 == 0) {
            gdebug_msg('A', 1, "Users file %s line %u malformed, skipped", file.c_str(), number);
            continue;
        }
        // Exact comparison; the first matching line returns, so later lines with the same login
        // are never read.
        if (l.substr(0, c1) != login)
            continue;
        std::string_view rest = l.substr(c1 + 1);
        size_t c2 = rest.find(':');
        u->login = std::string(login);
        // With no second colon c2 is npos and the whole rest is the hash, leaving groups empty.
        u->hash = std::string(trim(rest.substr(0, c2)));
        u->groups.clear();
        if (c2 != std::string_view::npos) {
            std::string_view g = rest.substr(c2 + 1);
            // e.g. "wheel, ,staff" gives wheel and staff; blanks between commas are dropped.
            while (!g.empty()) {
                size_t comma = g.find(',');
                std::string_view name = trim(g.substr(0, comma));
                if (!name.empty())
                    u->groups.emplace_back(name);
                if (comma == std::string_view::npos)
                    break;
                g.remove_prefix(comma + 1);
            }
        }
        // The buffer held the hash; it is wiped before returning, while u keeps its copy.
        des_wipe(line, sizeof line);
        return 1;
    }
    // fgets returns null both at end of file and on error; ferror tells the two apart.
    if (ferror(f.get())) {
        gdebug_syserr('A', 0, errno, "Unable to read the users file");
        return -1;
    }
    return 0;
}

int vsd_password_check(const vsd_user *u, const char *password)
{
    const std::string dummy = DUMMY_HASH;
    // An unknown login still runs crypt on the fixed hash, so both cases cost a hash computation.
    const std::string &hash = u ? u->hash : dummy;
    // crypt_data is large, so it lives on the heap rather than the stack.
    std::unique_ptr<crypt_data> data(new (std::nothrow) crypt_data());
    if (!data) {
        // An allocation failure is reported and counts as a mismatch.
        srv_alloc_failed(sizeof(crypt_data), __FILE__, __LINE__);
        return 0;
    }
    // A locked or empty hash never matches; crypt(3) fails on it as well.
    const char *r = crypt_rn(password, hash.c_str(), data.get(), (int)sizeof(crypt_data));
    // u is tested after crypt has run, so the dummy path takes the time but never succeeds; a null
    // result or one starting with "*" is crypt's failure, and an empty hash is refused before any
    // comparison.
    bool ok = u && r && r[0] != '*' && !hash.empty() && equal_ct(r, hash);
    // The scratch area held state derived from the password.
    des_wipe(data.get(), sizeof(crypt_data));
    return ok ? 1 : 0;
}

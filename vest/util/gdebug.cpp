// Logging and diagnostics.
#include "vest/util/gdebug.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// vsnprintf cuts longer messages to MSG_BUFSZ - 1 characters.
constexpr size_t MSG_BUFSZ = 1024;
constexpr const char *TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

// Levels are read without the lock; relaxed atomics make that well defined.
std::atomic<signed char> levels[26];

// msg_lock guards msg_buf, the target fields, the syslog state, event_source and the version
// strings; only levels and syslog_sink are read without it.
pthread_mutex_t msg_lock = PTHREAD_MUTEX_INITIALIZER;
char msg_buf[MSG_BUFSZ];
FILE *target = nullptr;  // null: the system log
int std_stream = 0;      // target is stdout or stderr (never closed here)
int terminal = 0;        // target is a terminal: short line format
// Per thread, so gdebug_lock_held reports only on the calling thread; it is set after locking and
// cleared before unlocking.
thread_local bool in_msg_lock = false;

const char *event_source = "vestwebd";
// syslog_ident keeps the pointer that openlog got, so pointing event_source at another string
// reopens the log on the next message.
bool syslog_open = false;
const char *syslog_ident = nullptr;
// Atomic so gdebug_set_syslog_sink can swap it without taking msg_lock.
std::atomic<gdebug_syslog_fn> syslog_sink{nullptr};

const char *version_text = "";
const char *build_id = "";

void lock_msg(const char *file, int line)
{
    // pthread_mutex_lock returns its error code instead of setting errno, so rc is what gets
    // printed; the process aborts because logging cannot go on without the lock.
    int rc = pthread_mutex_lock(&msg_lock);
    if (rc != 0) {
        fprintf(stderr, "pthread_mutex_lock(%s) failed (errno %d), file %s, line %d\n", "&msg_lock", rc, file, line);
        abort();
    }
    in_msg_lock = true;
}

void unlock_msg(const char *file, int line)
{
    in_msg_lock = false;
    int rc = pthread_mutex_unlock(&msg_lock);
    if (rc != 0) {
        fprintf(stderr, "pthread_mutex_unlock(%s) failed (errno %d), file %s, line %d\n", "&msg_lock", rc, file, line);
        abort();
    }
}

struct msg_guard {
    msg_guard() { lock_msg(__FILE__, __LINE__); }
    ~msg_guard() { unlock_msg(__FILE__, __LINE__); }
    msg_guard(const msg_guard &) = delete;
    msg_guard &operator=(const msg_guard &) = delete;
};

// Level 9 is filtered as 0, so it passes wherever errors pass. Example: flags "N2" allow N levels
// 0, 1, 2 and 9 but reject 3.
int effective_level(int level) { return level == 9 ? 0 : level; }

bool passes(int cat, int level)
{
    if (cat < 'A' || cat > 'Z')
        return false;
    // A negative category level, which flags like "N200" produce, rejects even level 0.
    return effective_level(level) <= levels[cat - 'A'].load(std::memory_order_relaxed);
}

void format_time(char *buf, size_t size)
{
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    // On a strftime failure the timestamp is left empty rather than undefined.
    if (strftime(buf, size, TIME_FORMAT, &tmv) == 0)
        buf[0] = '\0';
}

int syslog_priority(int level)
{
    // Levels 3 and above map to debug; level 9 is printed as 0 but sent as a warning.
    switch (level) {
    case 0: return LOG_ERR;
    case 9: return LOG_WARNING;
    case 1: return LOG_NOTICE;
    case 2: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

// Under msg_lock: writes msg_buf as one line of the current target.
void write_locked(int cat, int level, const char *text)
{
    // A leading newline becomes a blank line in a file target and is simply dropped for the system
    // log.
    if (text[0] == '\n') {
        ++text;
        if (target)
            fputc('\n', target);
    }
    int lvl = effective_level(level);
    if (target) {
        if (terminal) {
            fprintf(target, "%c%d: %s\n", cat, lvl, text);
        } else {
            char ts[65];
            format_time(ts, sizeof ts);
            fprintf(target, "%s (%5u) %c%d: %s\n", ts, (unsigned)getpid(), cat, lvl, text);
        }
        // Each line is flushed so output is complete even if srv_panic aborts right after.
        fflush(target);
        return;
    }
    // 16 bytes more than msg_buf leave room for the "C0: " prefix; snprintf cuts anything longer.
    char line[MSG_BUFSZ + 16];
    snprintf(line, sizeof line, "%c%d: %s", cat, lvl, text);
    // A sink set by gdebug_set_syslog_sink takes the line instead of syslog, and openlog is never
    // called then.
    if (gdebug_syslog_fn sink = syslog_sink.load()) {
        sink(syslog_priority(level), line);
        return;
    }
    if (!syslog_open || syslog_ident != event_source) {
        if (syslog_open)
            closelog();
        openlog(event_source, LOG_PID, LOG_DAEMON);
        syslog_open = true;
        syslog_ident = event_source;
    }
    syslog(syslog_priority(level), "%s", line);
}

void vmsg(int cat, int level, const char *fmt, va_list ap)
{
    msg_guard g;
    // A negative return means a formatting error, and an empty line is written rather than stale
    // buffer contents.
    int n = vsnprintf(msg_buf, MSG_BUFSZ, fmt, ap);
    if (n < 0)
        msg_buf[0] = '\0';
    write_locked(cat, level, msg_buf);
}

// Used by callers that have already checked passes, so the level is not tested twice.
void msg_unfiltered(int cat, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void msg_unfiltered(int cat, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(cat, level, fmt, ap);
    va_end(ap);
}

// Rows of 16 bytes: a hex offset of at least 3 digits, the bytes in hex padded to full width, then
// printable ASCII between bars with '.' for the rest. Must run under msg_lock with target set.
void dump_rows(const unsigned char *p, size_t from, size_t to)
{
    for (size_t row = from; row < to; row += 16) {
        size_t n = to - row < 16 ? to - row : 16;
        fprintf(target, "%03zx:", row);
        for (size_t i = 0; i < n; ++i)
            fprintf(target, " %02x", p[row + i]);
        for (size_t i = n; i < 16; ++i)
            fputs("   ", target);
        fputs(" |", target);
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = p[row + i];
            fputc(c >= 32 && c <= 126 ? c : '.', target);
        }
        for (size_t i = n; i < 16; ++i)
            fputc(' ', target);
        fputs("|\n", target);
    }
}

const char *base_name(const char *file, bool backslash)
{
    // The last separator wins; backslashes count only when asked, as srv_alloc_failed does.
    const char *p = strrchr(file, '/');
    const char *q = backslash ? strrchr(file, '\\') : nullptr;
    if (q && (!p || q > p))
        p = q;
    return p ? p + 1 : file;
}

} // namespace

void gdebug_parse_flags(const char *flags, signed char out[26])
{
    // Categories not named in flags end up at 0, which allows only levels 0 and 9.
    for (int i = 0; i < 26; ++i)
        out[i] = 0;
    const char *p = flags ? flags : "";
    while (*p) {
        // Any character may start an entry and its digits are consumed; only 'A'..'Z' and '*'
        // store a level, so "n3" changes nothing.
        char c = *p++;
        bool digits = false;
        unsigned long v = 0;
        while (*p >= '0' && *p <= '9') {
            // Masked to 32 bits so long digit runs cannot overflow v.
            v = (v * 10 + (unsigned long)(*p - '0')) & 0xffffffffUL;
            digits = true;
            ++p;
        }
        // The number taken modulo 256 as a signed byte (300 gives 44, 200 gives -56).
        unsigned char b = digits ? (unsigned char)(v & 0xff) : 1;
        signed char lvl = (signed char)(b >= 128 ? (int)b - 256 : (int)b);
        // Later entries override earlier ones: "*2N3" sets every category to 2 and then N to 3.
        if (c >= 'A' && c <= 'Z')
            out[c - 'A'] = lvl;
        else if (c == '*')
            for (int i = 0; i < 26; ++i)
                out[i] = lvl;
    }
}

int gdebug_level(int cat)
{
    // -1 for non-letters, though a parsed flag can also give a category -1.
    if (cat < 'A' || cat > 'Z')
        return -1;
    return levels[cat - 'A'].load(std::memory_order_relaxed);
}

int gdebug_enabled(int cat, int level) { return passes(cat, level) ? 1 : 0; }

void gdebug_msg(int cat, int level, const char *fmt, ...)
{
    if (!passes(cat, level))
        return;
    va_list ap;
    va_start(ap, fmt);
    vmsg(cat, level, fmt, ap);
    va_end(ap);
}

std::string gdebug_errtext(int err)
{
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be buf.
    const char *t = strerror_r(err, buf, sizeof buf);
    std::string s = t ? t : "";
    // Trailing white space and full stops are trimmed so the text can be embedded in "[%d] %s"
    // lines.
    while (!s.empty() && (isspace((unsigned char)s.back()) || s.back() == '.'))
        s.pop_back();
    if (s.empty())
        s = "No system message";
    return s;
}

void gdebug_syserr(int cat, int level, int err, const char *text)
{
    if (!passes(cat, level))
        return;
    std::string e = gdebug_errtext(err);
    msg_unfiltered(cat, level, "%s: [%d] %s", text, err, e.c_str());
}

void gdebug_hexdump(const char *label, const void *data, size_t size)
{
    // Takes msg_lock itself, so a caller must not hold it.
    msg_guard g;
    if (!target)
        return;  // the system log gets no dumps
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (terminal) {
        fprintf(target, "%s: buffer contains %u bytes of data\n", label, (unsigned)size);
    } else {
        char ts[65];
        format_time(ts, sizeof ts);
        fprintf(target, "%s (%5u) %s\n", ts, (unsigned)getpid(), label);
        fprintf(target, "buffer contains %u bytes of data\n", (unsigned)size);
    }
    if (size >= 1024) {
        dump_rows(p, 0, 256);
        fputs("... skipped ...\n", target);
        // The tail starts at a 16-aligned offset at least 256 bytes from the end. Example: size
        // 1030 gives 774 & ~15 = 768, so rows 0x300 to 0x405 are shown.
        dump_rows(p, (size - 256) & ~size_t{15}, size);
    } else {
        dump_rows(p, 0, size);
    }
    fflush(target);
}

void gdebug_set_target(const char *flags, FILE *file)
{
    msg_guard g;
    if (file != target) {
        // Only a target that is not stdout or stderr is closed; this function owns a file once it
        // has been set.
        if (target && !std_stream)
            fclose(target);
        if (file == stdout || file == stderr) {
            std_stream = 1;
            terminal = isatty(fileno(file)) ? 1 : 0;
        } else {
            std_stream = 0;
            terminal = 0;
        }
        target = file;
    }
    signed char parsed[26];
    gdebug_parse_flags(flags, parsed);
    // Flags are applied even when the target did not change.
    for (int i = 0; i < 26; ++i)
        levels[i].store(parsed[i], std::memory_order_relaxed);
    // The banner goes only to a file target and only when flags are non-empty.
    if (flags && *flags && target && !std_stream) {
        char ts[65];
        format_time(ts, sizeof ts);
        fprintf(target, "\n** %s", ts);
        fprintf(target, "   Flags = [%s]\n\n", flags);
        fflush(target);
    }
}

void gdebug_set_event_source(const char *name)
{
    msg_guard g;
    // The pointer is stored, not copied; write_locked reopens syslog with it on the next message.
    event_source = name;
}

void gdebug_set_syslog_sink(gdebug_syslog_fn fn) { syslog_sink.store(fn); }

bool gdebug_lock_held() { return in_msg_lock; }

void gdebug_set_version(const char *vt, const char *bid)
{
    msg_guard g;
    version_text = vt;
    build_id = bid;
}

void srv_assert_failed(const char *expr, const char *file, int line)
{
    // Both messages pass through the 'S' filter, while srv_panic always writes its line to stderr.
    gdebug_msg('S', 0, "server panic: Fatal problem detected");
    gdebug_msg('S', 0, "Assertion failed: %s", expr);
    srv_panic("Aborting on internal failure", file, line);
}

void srv_panic(const char *text, const char *file, int line)
{
    const char *f = base_name(file, false);
    gdebug_msg('S', 0, "server panic: %s, file %s, line %d", text, f, line);
    gdebug_msg('S', 0, "%s / %s", version_text, build_id);
    // stderr gets the line as well, since the log target may be the system log or filtered.
    fprintf(stderr, "server panic: %s, file %s, line %d\n", text, f, line);
    fflush(stderr);
    abort();
}

void srv_alloc_failed(size_t size, const char *file, int line)
{
    // Unlike srv_panic this only logs and returns; a size of 0 leaves the size out of the message.
    const char *f = base_name(file, true);
    if (size)
        gdebug_msg('S', 0, "Memory allocation failed, %zu bytes (%s:%d)", size, f, line);
    else
        gdebug_msg('S', 0, "Memory allocation failed (%s:%d)", f, line);
}

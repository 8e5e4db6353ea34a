// Server configuration: the section reader shared by the configuration files,
// and the server file's [Server] and [Limits] sections.
#include <sys/inotify.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <pthread.h>
#include <atomic>
#include "web/webd2/config.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "install/startup.h"
#include "vest/util/gdebug.h"
#include "web/webd2/srv_text.h"

conf *g_conf = nullptr;

// ---------------------------------------------------------------- section reader
//
// The reader works on a stream of bytes, one physical line at a time, and
// never keeps more than the first CFG_LINESZ - 1 bytes of a name or value: a
// line of any length is consumed whole, so the tail of a long line can never
// be taken for a line of its own.

namespace {

// The error number of the last failed read of the section reader (later
// work, such as loading a MIME file, may change errno before it is reported).
thread_local int cfg_read_errno = 0;


constexpr int CFG_MAXLEN = CFG_LINESZ - 1;

inline bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blanks that may precede a value; a CR or LF ends the value instead.
inline bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Collects a text into a buffer of CFG_LINESZ bytes, keeping its first
// CFG_MAXLEN bytes.
struct collector {
    char *buf;
    bool trim; // remove leading and trailing white space
    int len = 0;
    bool started = false;      // a byte other than leading white space was seen
    bool dropped = false;      // bytes beyond CFG_MAXLEN were dropped
    bool dropped_text = false; // ... and one of them was no white space

    collector(char *b, bool t) : buf(b), trim(t) {}

    void put(int c)
    {
        if (trim && !started && is_space(c))
            return;
        started = true;
        if (len < CFG_MAXLEN) {
            buf[len++] = (char)c;
        } else {
            dropped = true;
            if (!is_space(c))
                dropped_text = true;
        }
    }

    // Terminates the text; true when it was cut.
    bool finish()
    {
        if (trim) {
            // When only white space was dropped, the whole text fitted after
            // its trailing white space is removed.
            if (!dropped_text)
                while (len > 0 && is_space((unsigned char)buf[len - 1]))
                    len--;
            buf[len] = 0;
            return dropped_text;
        }
        buf[len] = 0;
        return dropped;
    }
};

// Consumes the rest of the current line including its line feed.
void skip_line(FILE *f)
{
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
    }
}

// Reads the rest of a line whose first byte "[" has been consumed. Returns 1
// when it is a section header (name set), else 0; the line is consumed.
int read_header(FILE *f, char *name)
{
    collector n(name, true);
    int c;
    while ((c = getc(f)) != EOF && c != '\n' && c != ']')
        n.put(c);
    if (c != ']') {
        name[0] = 0;
        return 0;
    }
    skip_line(f);
    if (n.finish())
        gdebug_msg('C', 1, "Configuration section name cut to %d bytes: \"%s\"", CFG_MAXLEN, name);
    return 1;
}

// Reads the rest of a line whose first byte c (no "[" or "#") has been
// consumed. Returns 1 when it is an item line (name and value set), else 0;
// the line is consumed.
int read_item(FILE *f, int c, char *name, char *value)
{
    collector n(name, true);
    for (; c != EOF && c != '\n' && c != '='; c = getc(f))
        n.put(c);
    if (c != '=') {
        name[0] = 0;
        return 0;
    }
    bool name_cut = n.finish();

    // The value, after its leading blanks.
    while (is_blank(c = getc(f))) {
    }
    bool value_cut;
    if (c == '"' || c == '\'') {
        int quote = c;
        collector v(value, false);
        while ((c = getc(f)) != EOF && c != quote && c != '\r' && c != '\n')
            v.put(c);
        value_cut = v.finish();
    } else {
        collector v(value, true);
        for (; c != EOF && c != '#' && c != '\r' && c != '\n'; c = getc(f))
            v.put(c);
        value_cut = v.finish();
    }
    if (c != EOF && c != '\n')
        skip_line(f);

    if (name_cut)
        gdebug_msg('C', 1, "Configuration item name cut to %d bytes: \"%s\"", CFG_MAXLEN, name);
    if (value_cut)
        gdebug_msg('C', 1, "Configuration value of item \"%s\" cut to %d bytes", name, CFG_MAXLEN);
    return 1;
}

} // namespace

int cfg_find_section(FILE *f, const char *name)
{
    if (fseek(f, 0, SEEK_SET) != 0)
        return 0;
    clearerr(f);
    char section[CFG_LINESZ];
    while (cfg_next_section(f, section))
        if (srv_ieq(section, name))
            return 1;
    return 0;
}

int cfg_next_item(FILE *f, char *name, char *value)
{
    for (;;) {
        int c = getc(f);
        if (c == EOF) {
            if (ferror(f)) {
                cfg_read_errno = errno;
                return CFG_ERROR;
            }
            return CFG_END;
        }
        if (c == '[') {
            // The end of the section: leave the line to be read next.
            ungetc(c, f);
            return CFG_END;
        }
        if (c == '#') {
            skip_line(f);
            continue;
        }
        if (read_item(f, c, name, value))
            return CFG_ITEM;
    }
}

int cfg_next_section(FILE *f, char *name)
{
    for (;;) {
        int c = getc(f);
        if (c == EOF)
            return 0;
        if (c == '[') {
            if (read_header(f, name))
                return 1;
        } else if (c != '\n') {
            skip_line(f);
        }
    }
}

int cfg_int(const char *value, int32_t *out)
{
    const char *p = value;
    while (is_space((unsigned char)*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (*p - '0');
        if (n > (int64_t)INT32_MAX + 1)
            return -1;
    }
    if (negative)
        n = -n;
    if (n > INT32_MAX || n < INT32_MIN)
        return -1;
    *out = (int32_t)n;
    return 0;
}

int cfg_bool(const char *value)
{
    int32_t n = 0;
    if (cfg_int(value, &n) < 0 || n != 0)
        return 1; // a number too large for 32 bits is not zero either
    return srv_ieq(value, "true") || srv_ieq(value, "yes") || srv_ieq(value, "on");
}

const char *cfg_path(conf *c, const char *name)
{
    if (name[0] == '/')
        return name;
    size_t need = c->config_dir.size() + 1 + strlen(name);
    if (need >= (size_t)CFG_BUFSZ) {
        // The length comes from the configuration, not from the program: the
        // caller fails its item instead of the process ending.
        gdebug_msg('C', 0, "File name too long (%zu bytes, at most %d): \"%s/%s\"", need, CFG_BUFSZ - 1,
                   c->config_dir.c_str(), name);
        return nullptr;
    }
    int l = snprintf(c->cfg_buf, CFG_BUFSZ, "%s/%s", c->config_dir.c_str(), name);
    SRV_ASSERT(l > 0 && l < CFG_BUFSZ);
    return c->cfg_buf;
}

// ---------------------------------------------------------------- conf record

conf::conf()
{
    cfg_buf[0] = 0;
    thread_mutex_init(&app_lock, "&conf->app_lock", __FILE__, __LINE__);
    thread_mutex_init(&uri_lock, "&conf->uri_lock", __FILE__, __LINE__);
}

conf::~conf()
{
    thread_mutex_destroy(&uri_lock, "&conf->uri_lock", __FILE__, __LINE__);
    thread_mutex_destroy(&app_lock, "&conf->app_lock", __FILE__, __LINE__);
}

void conf_free(conf *c)
{
    delete c;
}

// ---------------------------------------------------------------- [Server]

namespace {

// A file name item: the full path via cfg_path into out; -1 when empty or too long.
int server_file_item(conf *c, const char *item, const char *value, std::string &out)
{
    if (!value[0]) {
        gdebug_msg('C', 0, "No value specified for %s", item);
        return -1;
    }
    const char *path = cfg_path(c, value);
    if (!path)
        return -1;
    out = path;
    return 0;
}

int server_service(listen_conf &l, const char *item, char *value)
{
    if (!value[0]) {
        gdebug_msg('C', 0, "No value specified for %s", item);
        return -1;
    }
    char *slash = strchr(value, '/');
    uint32_t af = LISTEN_AF_IPV4 | LISTEN_AF_IPV6 | LISTEN_AF_DEFAULT;
    if (slash) {
        *slash = 0; // value is the service from here on
        const char *type = slash + 1;
        if (strcmp(type, "4") == 0) {
            af = LISTEN_AF_IPV4;
        } else if (strcmp(type, "6") == 0) {
            af = LISTEN_AF_IPV6;
        } else if (strcmp(type, "46") == 0) {
            af = LISTEN_AF_IPV4 | LISTEN_AF_IPV6;
        } else {
            gdebug_msg('C', 1, "Bad Service type (4/6/46): \"%s\"", value);
            return -1;
        }
        if (!value[0]) {
            // "/4" alone names no service; it would silently configure nothing.
            gdebug_msg('C', 0, "No value specified for %s", item);
            return -1;
        }
    }
    l.service = value;
    l.af = af;
    return 0;
}

// An Allow or Deny item: parsed and its host resolved now, once for the
// lifetime of the configuration.
int server_rule(listen_conf &l, int type, const char *value)
{
    return acc_add(l.rules, value, type);
}

// The MIME file of a mimeFile item (or the default): recorded and loaded now.
int server_mime_file(conf *c, const char *name)
{
    const char *path = cfg_path(c, name);
    if (!path)
        return -1;
    c->server.mime_files.emplace_back(path);
    return mime_load(c, name);
}

// Reads [Server] from f (a missing section reads as an empty one); -1 when an
// item failed, after all items were read.
int read_server(conf *c, FILE *f)
{
    conf_server &s = c->server;
    int rc = 0;
    bool have_app = false, have_uri = false;
    char name[CFG_LINESZ], value[CFG_LINESZ];

    if (cfg_find_section(f, "Server")) {
        int r;
        while ((r = cfg_next_item(f, name, value)) == CFG_ITEM) {
            gdebug_msg('C', 3, "ServerConfig: item=\"%s\", value=\"%s\"", name, value);
            int ir = 0;
            if (srv_ieq(name, "ServiceHTTP")) {
                ir = server_service(s.http, name, value);
            } else if (srv_ieq(name, "ServiceHTTPS")) {
                ir = server_service(s.https, name, value);
            } else if (srv_ieq(name, "AllowHTTP")) {
                ir = server_rule(s.http, ACC_ALLOW, value);
            } else if (srv_ieq(name, "DenyHTTP")) {
                ir = server_rule(s.http, ACC_DENY, value);
            } else if (srv_ieq(name, "AllowHTTPS")) {
                ir = server_rule(s.https, ACC_ALLOW, value);
            } else if (srv_ieq(name, "DenyHTTPS")) {
                ir = server_rule(s.https, ACC_DENY, value);
            } else if (srv_ieq(name, "TLSCertChainFile")) {
                ir = server_file_item(c, name, value, s.tls_cert_chain_file);
            } else if (srv_ieq(name, "TLSCertKeyFile")) {
                ir = server_file_item(c, name, value, s.tls_cert_key_file);
            } else if (srv_ieq(name, "LogFile")) {
                if (!value[0]) {
                    gdebug_msg('C', 0, "No value specified for %s", name);
                    ir = -1;
                } else if (srv_ieq(value, "console")) {
                    s.log_target = LOG_TARGET_CONSOLE;
                    s.log_file.clear();
                } else if (srv_ieq(value, "syslog")) {
                    s.log_target = LOG_TARGET_SYSLOG;
                    s.log_file.clear();
                } else {
                    s.log_target = LOG_TARGET_FILE;
                    s.log_file = value; // used as given, not joined
                }
            } else if (srv_ieq(name, "LogFlags")) {
                s.has_log_flags = value[0] != 0;
                s.log_flags = value;
            } else if (srv_ieq(name, "HttpProxyHeader")) {
                s.proxy_header = value;
            } else if (srv_ieq(name, "HttpProxyTrusted")) {
                // One rule per item; an empty value forgets the rules before it.
                if (value[0])
                    ir = acc_add(s.proxy_trusted, value, ACC_ALLOW);
                else
                    s.proxy_trusted.clear();
            } else if (srv_ieq(name, "appFile")) {
                ir = server_file_item(c, name, value, s.app_file);
                have_app = have_app || ir == 0;
            } else if (srv_ieq(name, "uriFile")) {
                ir = server_file_item(c, name, value, s.uri_file);
                have_uri = have_uri || ir == 0;
            } else if (srv_ieq(name, "mimeFile")) {
                ir = server_mime_file(c, value);
            } else {
                gdebug_msg('C', 1, "ServerConfig: Unknown configuration entry, ignored: \"%s\"", name);
            }
            if (ir < 0)
                rc = -1;
        }
        if (r == CFG_ERROR)
            rc = -1;
    }

    // Defaults for the file names not given.
    if (!have_app && server_file_item(c, "appFile", "vestwebd2.app", s.app_file) < 0)
        rc = -1;
    if (!have_uri && server_file_item(c, "uriFile", "vestwebd2.uri", s.uri_file) < 0)
        rc = -1;
    if (s.mime_files.empty() && server_mime_file(c, "vestwebd2.mime") < 0)
        rc = -1;
    return rc;
}

// ---------------------------------------------------------------- [Limits]

struct limit_item {
    const char *name;
    int32_t conf_limits::*field;
    int32_t min;
};

const limit_item limit_items[] = {
    {"MaxClients", &conf_limits::MaxClients, 1},
    {"MaxSessions", &conf_limits::MaxSessions, 1},
    {"WorkerThreads", &conf_limits::WorkerThreads, 1},
    {"RateBlock", &conf_limits::RateBlock, 0},
    {"RateResume", &conf_limits::RateResume, 0},
    {"LoginCacheMax", &conf_limits::LoginCacheMax, 0},
    {"LoginCacheTimeout", &conf_limits::LoginCacheTimeout, 0},
    {"MessageTimeout", &conf_limits::MessageTimeout, 1},
    {"LoginTimeout", &conf_limits::LoginTimeout, 1},
    {"DlgConnectTimeout", &conf_limits::DlgConnectTimeout, 1},
    {"CloseTimeout", &conf_limits::CloseTimeout, 0},
    {"ReconnectTimeout", &conf_limits::ReconnectTimeout, 0},
    {"HTTPKeepAlive", &conf_limits::HTTPKeepAlive, 0},
    {"MaxMessageSize", &conf_limits::MaxMessageSize, 1024},
    {"MaxPluginAttributes", &conf_limits::MaxPluginAttributes, 0},
    {"MaxDlgMessageSize", &conf_limits::MaxDlgMessageSize, 1024},
};

int read_limits(conf *c, FILE *f)
{
    if (!cfg_find_section(f, "Limits"))
        return 0;
    int rc = 0;
    int r;
    char name[CFG_LINESZ], value[CFG_LINESZ];
    while ((r = cfg_next_item(f, name, value)) == CFG_ITEM) {
        gdebug_msg('C', 3, "ServerLimits: item=\"%s\", value=\"%s\"", name, value);
        const limit_item *li = nullptr;
        for (const limit_item &i : limit_items)
            if (srv_ieq(name, i.name))
                li = &i;
        if (!li) {
            gdebug_msg('C', 1, "ServerLimits: Unknown configuration entry, ignored: \"%s\"", name);
            continue;
        }
        int32_t n;
        if (cfg_int(value, &n) < 0 || n < li->min) {
            gdebug_msg('C', 0, "Bad value specified for %s: \"%s\"", name, value);
            rc = -1;
            continue;
        }
        c->limits.*(li->field) = n;
    }
    if (r == CFG_ERROR)
        rc = -1;
    return rc;
}

// ---------------------------------------------------------------- other files

// Step 5 of loading: the application file and the URI file, whose full paths are c->server.app_file and uri_file.
int read_app_file(conf *c)
{
    return app_config_read(c);
}

int read_uri_file(conf *c)
{
    return uri_config_read(c);
}

// ---------------------------------------------------------------- loading

void open_failed(const char *path, int err)
{
    gdebug_msg('C', 0, "Failed to open configuration file '%s': %s, errno=%d", path,
               gdebug_errtext(err).c_str(), err);
}

// Sets c->cfg_buf to the absolute form of path (relative names are taken
// from the current directory, with "." components and repeated "/" left
// out). Returns 0, or an error number.
int make_absolute(conf *c, const char *path)
{
    std::string full;
    if (path[0] != '/') {
        char cwd[CFG_BUFSZ];
        if (!getcwd(cwd, sizeof cwd))
            return errno == ERANGE ? ENAMETOOLONG : errno;
        full = cwd;
    }
    // Append the components of path, dropping empty and "." ones.
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        const char *e = p;
        while (*e && *e != '/')
            e++;
        size_t n = (size_t)(e - p);
        if (n > 0 && !(n == 1 && p[0] == '.')) {
            full += '/';
            full.append(p, n);
        }
        p = e;
    }
    if (full.empty())
        return EISDIR; // "/" itself
    if (full.size() >= (size_t)CFG_BUFSZ)
        return ENAMETOOLONG;
    memcpy(c->cfg_buf, full.c_str(), full.size() + 1);
    SRV_ASSERT(strlen(c->cfg_buf) < (unsigned int)CFG_BUFSZ);
    return 0;
}

// Splits c->cfg_buf into config_dir (without trailing "/") and config_file.
void split_path(conf *c)
{
    const char *slash = strrchr(c->cfg_buf, '/');
    if (!slash) {
        c->config_dir.clear();
        c->config_file = c->cfg_buf;
        return;
    }
    c->config_file = slash + 1;
    c->config_dir.assign(c->cfg_buf, (size_t)(slash - c->cfg_buf));
    while (!c->config_dir.empty() && c->config_dir.back() == '/')
        c->config_dir.pop_back();
}

// A read error on f (the error number is taken from errno): logged, true.
bool read_failed(FILE *f, const std::string &file)
{
    if (!ferror(f))
        return false;
    int err = cfg_read_errno;
    gdebug_msg('C', 0, "Unable to read config file.");
    gdebug_syserr('C', 0, err, file.c_str());
    return true;
}

// Steps 2 to 5 of loading. Returns 1 when loaded, 0 when steps 4 or 5 failed
// and -1 when the file could not be opened (both logged).
int load(conf *c, const char *path)
{
    // 2. Where the file is.
    if (!path) {
        std::string etc = startup_dir("etc");
        while (etc.size() > 1 && etc.back() == '/')
            etc.pop_back();
        std::string full = etc + "/vestwebd2.cfg";
        if (full.size() >= (size_t)CFG_BUFSZ) {
            open_failed(full.c_str(), ENAMETOOLONG);
            return -1;
        }
        memcpy(c->cfg_buf, full.c_str(), full.size() + 1);
    } else {
        struct stat st;
        if (stat(path, &st) != 0) {
            open_failed(path, errno);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            open_failed(path, EISDIR);
            return -1;
        }
        int err = make_absolute(c, path);
        if (err) {
            open_failed(path, err);
            return -1;
        }
    }
    split_path(c);
    const std::string file = c->cfg_buf; // cfg_buf is scratch from here on

    // 3. Open.
    FILE *f = fopen(file.c_str(), "rbe");
    if (!f) {
        int err = errno;
        gdebug_msg('C', 0, "Unable to open config file.");
        gdebug_syserr('C', 0, err, file.c_str());
        return -1;
    }

    // 4. [Server] and [Limits].
    // Both sections are read so that all failing items are reported.
    int rc = 1;
    if (read_server(c, f) < 0)
        rc = 0;
    if (read_failed(f, file)) {
        rc = 0;
    } else {
        if (read_limits(c, f) < 0)
            rc = 0;
        if (read_failed(f, file))
            rc = 0;
    }
    fclose(f);

    // 5. The application and URI files.
    if (read_app_file(c) < 0)
        rc = 0;
    if (read_uri_file(c) < 0)
        rc = 0;
    return rc;
}

} // namespace

conf *conf_load(const char *path)
{
    conf *c = new (std::nothrow) conf;
    if (!c) {
        srv_alloc_failed(sizeof(conf), __FILE__, __LINE__);
        return nullptr;
    }
    int rc;
    try {
        rc = load(c, path);
    } catch (const std::bad_alloc &) {
        srv_alloc_failed(0, __FILE__, __LINE__);
        rc = 0;
    }
    if (rc <= 0) {
        if (rc == 0)
            gdebug_msg('C', 0, "Configuration problem detected.");
        conf_free(c);
        return nullptr;
    }
    return c;
}

cfg_file_key cfg_file_key_of(const struct stat &st)
{
    cfg_file_key k;
    k.mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    k.size = (int64_t)st.st_size;
    k.dev = (uint64_t)st.st_dev;
    k.ino = (uint64_t)st.st_ino;
    return k;
}

bool cfg_duration(const char *value, int32_t *out)
{
    const char *p = value;
    int64_t n = 0;
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; p++) {
        n = n * 10 + (*p - '0');
        if (n > INT32_MAX)
            return false;
    }
    int64_t unit = 1;
    if (*p) {
        switch (srv_lower_ascii(*p)) {
        case 'd': unit = 86400; break;
        case 'h': unit = 3600; break;
        case 'm': unit = 60; break;
        case 'w': unit = 604800; break;
        default: return false;
        }
        if (p[1])
            return false;
    }
    if (n * unit > INT32_MAX)
        return false;
    *out = (int32_t)(n * unit);
    return true;
}

// ---------------------------------------------------------------- change watch

namespace {

std::atomic<uint64_t> watch_gen{UINT64_MAX};
int watch_fd = -1;
int watch_stop_fd = -1;
pthread_t watch_thread;
bool watch_running = false;

void *watch_main(void *)
{
    alignas(struct inotify_event) char buf[4096];
    struct pollfd p[2] = {{watch_fd, POLLIN, 0}, {watch_stop_fd, POLLIN, 0}};
    for (;;) {
        int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || p[1].revents)
            break;
        ssize_t n = read(watch_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        watch_gen.fetch_add(1);
    }
    // Without the watch every reader looks at its file again.
    watch_gen.store(UINT64_MAX);
    return nullptr;
}

} // namespace

int cfg_watch_start(const char *const *files, int n)
{
    watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_fd < 0)
        return -1;
    const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                          IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
    for (int i = 0; i < n; ++i) {
        std::string dir = files[i];
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (inotify_add_watch(watch_fd, dir.c_str(), mask) < 0) {
            int e = errno;
            gdebug_msg('C', 1, "NOTE: changes of '%s' are found by looking at it on every use [%d] %s", files[i], e,
                       gdebug_errtext(e).c_str());
            close(watch_fd);
            watch_fd = -1;
            return -1;
        }
    }
    watch_stop_fd = eventfd(0, EFD_CLOEXEC);
    if (watch_stop_fd < 0 || pthread_create(&watch_thread, nullptr, watch_main, nullptr) != 0) {
        if (watch_stop_fd >= 0)
            close(watch_stop_fd);
        close(watch_fd);
        watch_fd = watch_stop_fd = -1;
        return -1;
    }
    watch_running = true;
    watch_gen.store(0);
    return 0;
}

void cfg_watch_stop()
{
    if (!watch_running)
        return;
    uint64_t one = 1;
    ssize_t w = write(watch_stop_fd, &one, sizeof one);
    (void)w;
    pthread_join(watch_thread, nullptr);
    close(watch_fd);
    close(watch_stop_fd);
    watch_fd = watch_stop_fd = -1;
    watch_running = false;
    watch_gen.store(UINT64_MAX);
}

uint64_t cfg_watch_generation() { return watch_gen.load(); }

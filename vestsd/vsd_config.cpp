// The start service's configuration file, read with the section reader the
// server's files use.
#include "vestsd/vsd_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "vest/util/gdebug.h"
#include "web/webd2/config.h"
#include "web/webd2/srv_text.h"

namespace {

// Lets the unique_ptr close the FILE on every return path of vsd_config_read, including the early
// error returns after reading has begun.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// name as a full path: absolute names stay, others are taken relative to dir.
std::string join(const std::string &dir, const char *name)
{
    // Absolute names are returned unchanged: join("/etc/vest", "/x.pem") gives "/x.pem", while
    // join("/etc/vest", "certs/a.pem") gives "/etc/vest/certs/a.pem". Callers pass only non-empty
    // names.
    if (name[0] == '/')
        return name;
    std::string path = dir;
    // A separator is added only when dir lacks one, so dir "/" with "a" gives "/a" rather than
    // "//a"; an empty dir also gives "/a".
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// Accepts plain decimal digits only, so "", "+5", "-1" and " 7" are refused before cfg_int sees
// them. The range is inclusive: with lo 1 and hi 3600, "0" fails and "3600" passes. *out is
// written only on success.
int read_number(const char *item, const char *value, int32_t lo, int32_t hi, int32_t *out)
{
    int32_t n = 0;
    bool digits = false;
    for (const char *p = value; *p; ++p) {
        if (*p < '0' || *p > '9') {
            digits = false;
            break;
        }
        digits = true;
    }
    if (!digits || cfg_int(value, &n) != 0 || n < lo || n > hi) {
        gdebug_msg('C', 0, "Bad value specified for %s: \"%s\" (%d to %d)", item, value, lo, hi);
        return -1;
    }
    *out = n;
    return 0;
}

// A repeated entry overwrites the earlier one, so the last value in the file wins. On the first
// bad entry it returns -1 with cfg already partly updated.
int read_service(FILE *f, vsd_config *cfg)
{
    char name[CFG_LINESZ], value[CFG_LINESZ];
    // A file without a [Service] section keeps every default; this is not an error.
    if (!cfg_find_section(f, "Service"))
        return 0;
    int r;
    while ((r = cfg_next_item(f, name, value)) == CFG_ITEM) {
        if (srv_ieq(name, "Listen")) {
            // vsd_split_listen writes host and port only on success, so a bad Listen value leaves
            // both fields untouched.
            if (vsd_split_listen(value, &cfg->listen_host, &cfg->listen_port) != 0) {
                gdebug_msg('C', 0, "Bad value specified for Listen: \"%s\" ([host:]port expected)", value);
                return -1;
            }
        } else if (srv_ieq(name, "TLSCertChainFile")) {
            // An empty value clears the path, which turns TLS off even when an earlier line had
            // set it.
            cfg->tls_cert_chain_file = value[0] ? join(cfg->config_dir, value) : "";
        } else if (srv_ieq(name, "TLSCertKeyFile")) {
            cfg->tls_cert_key_file = value[0] ? join(cfg->config_dir, value) : "";
        } else if (srv_ieq(name, "UsersFile")) {
            if (!value[0]) {
                gdebug_msg('C', 0, "No value specified for %s", name);
                return -1;
            }
            cfg->users_file = join(cfg->config_dir, value);
        } else if (srv_ieq(name, "LogFile")) {
            // The value is compared case-insensitively; console and syslog leave log_file as it
            // was.
            if (!value[0] || srv_ieq(value, "console")) {
                cfg->log_target = VSD_LOG_CONSOLE;
            } else if (srv_ieq(value, "syslog")) {
                cfg->log_target = VSD_LOG_SYSLOG;
            } else {
                cfg->log_target = VSD_LOG_FILE;
                cfg->log_file = join(cfg->config_dir, value);
            }
        } else if (srv_ieq(name, "LogFlags")) {
            cfg->log_flags = value;
        } else if (srv_ieq(name, "MessageTimeout")) {
            if (read_number(name, value, 1, 3600, &cfg->message_timeout) != 0)
                return -1;
        } else if (srv_ieq(name, "MaxClients")) {
            if (read_number(name, value, 1, 10000, &cfg->max_clients) != 0)
                return -1;
        } else {
            // Unknown names are logged at level 1 and skipped, so they never make the file fail.
            gdebug_msg('C', 1, "Unknown configuration entry, ignored: [Service] \"%s\"", name);
        }
    }
    // The loop stops at the first status other than CFG_ITEM; only CFG_ERROR counts as a failure,
    // and any other status simply ends the section.
    if (r == CFG_ERROR) {
        gdebug_syserr('C', 0, errno, "Unable to read the configuration file");
        return -1;
    }
    // A key file without a chain file is refused; a chain file alone is accepted.
    if (!cfg->tls_cert_key_file.empty() && cfg->tls_cert_chain_file.empty()) {
        gdebug_msg('C', 0, "TLSCertKeyFile given without TLSCertChainFile");
        return -1;
    }
    return 0;
}

int read_programs(FILE *f, vsd_config *cfg)
{
    char name[CFG_LINESZ], value[CFG_LINESZ];
    if (!cfg_find_section(f, "Programs"))
        return 0;
    int r;
    while ((r = cfg_next_item(f, name, value)) == CFG_ITEM) {
        if (!srv_ieq(name, "Program")) {
            gdebug_msg('C', 1, "Unknown configuration entry, ignored: [Programs] \"%s\"", name);
            continue;
        }
        // Relative paths are refused because vsd_program_allowed compares the client's path
        // exactly against these strings.
        if (value[0] != '/') {
            gdebug_msg('C', 0, "Program must be an absolute path: \"%s\"", value);
            return -1;
        }
        cfg->programs.emplace_back(value);
    }
    if (r == CFG_ERROR) {
        gdebug_syserr('C', 0, errno, "Unable to read the configuration file");
        return -1;
    }
    return 0;
}

} // namespace

int vsd_split_listen(std::string_view value, std::string *host, std::string *port)
{
    std::string_view h = "127.0.0.1", p = value;
    if (!value.empty() && value[0] == '[') {
        size_t close = value.find(']');
        // For "[::1]", close is 4 and the size is 5, so nothing follows the bracket and the value
        // is refused.
        if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':')
            return -1;
        h = value.substr(1, close - 1);
        p = value.substr(close + 2);
    } else if (size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        // A value with more than one colon and no brackets, such as "::1:80", is refused.
        if (value.find(':') != colon)
            return -1; // an IPv6 address needs its brackets
        h = value.substr(0, colon);
        p = value.substr(colon + 1);
    }
    if (h.empty() || p.empty())
        return -1;
    *host = std::string(h);
    *port = std::string(p);
    return 0;
}

int vsd_program_allowed(const vsd_config &cfg, std::string_view path)
{
    for (const std::string &p : cfg.programs)
        if (p == path)
            return 1;
    return 0;
}

// config_dir is set before any section is read, so relative paths in [Service] are joined to it.
// The default users_file is set first as well, so a UsersFile entry overrides it.
int vsd_config_read(const char *path, vsd_config *cfg)
{
    file_ptr f(fopen(path, "r"));
    if (!f) {
        int e = errno;
        gdebug_msg('C', 0, "Unable to open configuration file %s: [%d] %s", path, e,
                   gdebug_errtext(e).c_str());
        return -1;
    }
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        char cwd[4096];
        // A bare file name uses the working directory. If getcwd fails, "." is used, and joined
        // paths then stay relative.
        cfg->config_dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
    } else {
        // "/vestsd.conf" gives "/", and "/etc/vest/vestsd.conf" gives "/etc/vest".
        cfg->config_dir = slash == 0 ? "/" : p.substr(0, slash);
    }
    // A trailing slash, as in "etc//x" giving "etc/", is dropped unless the directory is the root
    // itself.
    if (cfg->config_dir.size() > 1 && cfg->config_dir.back() == '/')
        cfg->config_dir.pop_back();
    cfg->users_file = join(cfg->config_dir, "vestsd.users");
    // [Service] is read before [Programs]. Because of the short-circuit, [Programs] is not read at
    // all once [Service] has failed.
    if (read_service(f.get(), cfg) != 0 || read_programs(f.get(), cfg) != 0) {
        gdebug_msg('C', 0, "Configuration file %s not accepted", path);
        return -1;
    }
    return 0;
}

// TLS library binding. OpenSSL is opened with dlopen(RTLD_LOCAL)
// and every entry point is looked up by name into a table of addresses; the
// headers give only types, constants and prototypes (decltype), never a call.
// Macros of the headers that expand to SSL_CTX_ctrl/SSL_ctrl are written out
// as calls through the table.
#include "web/webd2/tls.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"
#include "vxdb/server/thread/thread.h"

struct tls_ctx {
    SSL_CTX *ctx;
};

struct tls_conn {
    SSL *ssl;
};

namespace {

// ---------------------------------------------------------------- entry points

// Types of entry points that the 3.x headers no longer declare as functions
// (1.0 names, macros or deprecated declarations).
using fnt_SSLeay_version = const char *(*)(int);
using fnt_SSL_library_init = int (*)();
using fnt_SSL_load_error_strings = void (*)();
using fnt_ENGINE_cleanup = void (*)();
using fnt_EVP_cleanup = void (*)();
using fnt_ERR_remove_state = void (*)(unsigned long);
using fnt_ERR_remove_thread_state = void (*)(const void *);
using fnt_ERR_free_strings = void (*)();
using fnt_CRYPTO_num_locks = int (*)();
using locking_cb = void (*)(int mode, int type, const char *file, int line);
using fnt_CRYPTO_set_locking_callback = void (*)(locking_cb);
using threadid_cb = void (*)(void *id);
using fnt_CRYPTO_THREADID_set_callback = int (*)(threadid_cb);
using fnt_CRYPTO_THREADID_set_numeric = void (*)(void *id, unsigned long val);
using id_cb = unsigned long (*)();
using fnt_CRYPTO_set_id_callback = void (*)(id_cb);
using fnt_SSLv23_server_method = const SSL_METHOD *(*)();
using fnt_SSLv23_client_method = const SSL_METHOD *(*)();

#define TLS_DECLTYPE(f) using fnt_##f = decltype(&::f);
#define TLS_REQUIRED_FNS(X)                                                                                  \
    X(ERR_error_string_n)                                                                                    \
    X(ERR_get_error)                                                                                         \
    X(SSL_get_error)                                                                                         \
    X(RAND_seed)                                                                                             \
    X(RAND_bytes)                                                                                            \
    X(SHA1)                                                                                                  \
    X(SSL_CTX_new)                                                                                           \
    X(SSL_CTX_free)                                                                                          \
    X(SSL_CTX_ctrl)                                                                                          \
    X(SSL_CTX_use_certificate_chain_file)                                                                    \
    X(SSL_CTX_use_PrivateKey_file)                                                                           \
    X(SSL_new)                                                                                               \
    X(SSL_free)                                                                                              \
    X(SSL_set_fd)                                                                                            \
    X(SSL_accept)                                                                                            \
    X(SSL_connect)                                                                                           \
    X(SSL_pending)                                                                                           \
    X(SSL_read)                                                                                              \
    X(SSL_write)                                                                                             \
    X(ERR_clear_error)                                                                                       \
    X(SSL_ctrl)                                                                                              \
    X(SSL_CTX_check_private_key)                                                                             \
    X(SSL_CTX_set_default_passwd_cb)                                                                         \
    X(SSL_CTX_set_verify)                                                                                    \
    X(SSL_CTX_get_verify_mode)                                                                               \
    X(SSL_CTX_set_default_verify_paths)                                                                      \
    X(SSL_CTX_load_verify_locations)
// Optional entry points that the headers declare as functions.
#define TLS_OPTIONAL_DECLARED_FNS(X)                                                                         \
    X(OpenSSL_version)                                                                                       \
    X(OPENSSL_init_ssl)                                                                                      \
    X(CONF_modules_unload)                                                                                   \
    X(TLS_server_method)                                                                                     \
    X(TLS_client_method)                                                                                     \
    X(OpenSSL_version_num)                                                                                   \
    X(OPENSSL_thread_stop)                                                                                   \
    X(SSL_get0_param)                                                                                        \
    X(X509_VERIFY_PARAM_set1_host)                                                                           \
    X(X509_VERIFY_PARAM_set1_ip_asc)                                                                         \
    X(SSL_get_verify_result)                                                                                 \
    X(X509_verify_cert_error_string)
#define TLS_OPTIONAL_LEGACY_FNS(X)                                                                           \
    X(SSLeay_version)                                                                                        \
    X(SSL_library_init)                                                                                      \
    X(SSL_load_error_strings)                                                                                \
    X(ENGINE_cleanup)                                                                                        \
    X(EVP_cleanup)                                                                                           \
    X(ERR_remove_state)                                                                                      \
    X(ERR_remove_thread_state)                                                                               \
    X(ERR_free_strings)                                                                                      \
    X(CRYPTO_num_locks)                                                                                      \
    X(CRYPTO_set_locking_callback)                                                                           \
    X(CRYPTO_THREADID_set_callback)                                                                          \
    X(CRYPTO_THREADID_set_numeric)                                                                           \
    X(CRYPTO_set_id_callback)                                                                                \
    X(SSLv23_server_method)                                                                                  \
    X(SSLv23_client_method)

TLS_REQUIRED_FNS(TLS_DECLTYPE)
TLS_OPTIONAL_DECLARED_FNS(TLS_DECLTYPE)

// The address of each entry point, null when it is not loaded. Written only
// by loading and unloading, which happen while no other thread uses the
// library (before the listeners exist and after every thread has ended).
#define TLS_ADDR(f) void *vx__##f = nullptr;
TLS_REQUIRED_FNS(TLS_ADDR)
TLS_OPTIONAL_DECLARED_FNS(TLS_ADDR)
TLS_OPTIONAL_LEGACY_FNS(TLS_ADDR)

// A call through the table. POSIX guarantees that dlsym's object pointer
// converts to the function pointer type.
#define FN(f) (SRV_ASSERT(vx__##f != NULL), reinterpret_cast<fnt_##f>(vx__##f))

struct tls_fn {
    const char *name;
    void **addr;
    const char *fn_alt; // optional rows only: the alternative, whose row follows
};

// clang-format off
#define TLS_ROW(f) {#f, &vx__##f, nullptr}
#define TLS_ROW_ALT(f, alt) {#f, &vx__##f, #alt}
// clang-format on
#define TLS_ROW_LIST(f) TLS_ROW(f),

tls_fn required_fns[] = {TLS_REQUIRED_FNS(TLS_ROW_LIST)};

tls_fn optional_fns[] = {
    TLS_ROW_ALT(OpenSSL_version, SSLeay_version),
    TLS_ROW(SSLeay_version),
    TLS_ROW_ALT(OPENSSL_init_ssl, SSL_library_init),
    TLS_ROW(SSL_library_init),
    TLS_ROW(SSL_load_error_strings),
    TLS_ROW(ENGINE_cleanup),
    TLS_ROW(CONF_modules_unload),
    TLS_ROW(EVP_cleanup),
    TLS_ROW(ERR_remove_state),
    TLS_ROW(ERR_remove_thread_state),
    TLS_ROW(ERR_free_strings),
    TLS_ROW(CRYPTO_num_locks),
    TLS_ROW(CRYPTO_set_locking_callback),
    TLS_ROW(CRYPTO_THREADID_set_callback),
    TLS_ROW(CRYPTO_THREADID_set_numeric),
    TLS_ROW(CRYPTO_set_id_callback),
    TLS_ROW_ALT(TLS_server_method, SSLv23_server_method),
    TLS_ROW(SSLv23_server_method),
    TLS_ROW_ALT(TLS_client_method, SSLv23_client_method),
    TLS_ROW(SSLv23_client_method),
    // Linux additions: error layout, thread stop, host-name verification.
    TLS_ROW(OpenSSL_version_num),
    TLS_ROW(OPENSSL_thread_stop),
    TLS_ROW(SSL_get0_param),
    TLS_ROW(X509_VERIFY_PARAM_set1_host),
    TLS_ROW(X509_VERIFY_PARAM_set1_ip_asc),
    TLS_ROW(SSL_get_verify_result),
    TLS_ROW(X509_verify_cert_error_string),
};

constexpr size_t N_REQUIRED = sizeof required_fns / sizeof required_fns[0];
constexpr size_t N_OPTIONAL = sizeof optional_fns / sizeof optional_fns[0];

// ---------------------------------------------------------------- state

constexpr const char *DEFAULT_LIBS[][2] = {
    {"libssl.so.3", "libcrypto.so.3"},
    {"libssl.so.1.1", "libcrypto.so.1.1"},
};

// Values of the 1.0/1.1 headers that the 3.x headers dropped.
constexpr int SSL_CTRL_OPTIONS_1_0 = 32;
constexpr long SSL_OP_NO_BELOW_TLS1_2 = 0x01000000L | 0x02000000L | 0x04000000L | 0x10000000L;
constexpr int CRYPTO_LOCK_1_0 = 1;
constexpr unsigned long VERSION_3 = 0x30000000UL;
constexpr int ERR_BUF = 1024;

std::atomic<bool> initialized{false};
std::atomic<bool> loaded{false};
thread_mutex tls_setup_lock;
void *tls_module = nullptr;
std::vector<void *> dep_modules; // loaded dependencies, in load order
std::vector<std::string> dep_names;
std::string lib_file;
unsigned long lib_version = 0; // OpenSSL_version_num, 0 for a 1.0 library

// Locks of a 1.0 library (all created at load time).
thread_mutex *tls_lock = nullptr;
char (*tls_lock_names)[24] = nullptr;
int n_tls_locks = 0;
bool threadid_callback = false; // CRYPTO_THREADID_set_callback installed (else CRYPTO_set_id_callback)

thread_local bool rand_seeded = false;

// ---------------------------------------------------------------- helpers

const char *dl_error()
{
    const char *e = dlerror();
    return e ? e : "unknown error";
}

// Each queued library error as "%s:%d: %s %s" (or "%s:%d: %s failed" when none
// is queued); empties the queue.
void log_queue(int cat, int level, const char *op, int line, const char *call)
{
    unsigned long e = FN(ERR_get_error)();
    if (e == 0) {
        gdebug_msg(cat, level, "%s:%d: %s failed", op, line, call);
        return;
    }
    char buf[ERR_BUF];
    for (; e != 0; e = FN(ERR_get_error)()) {
        FN(ERR_error_string_n)(e, buf, sizeof buf);
        gdebug_msg(cat, level, "%s:%d: %s %s", op, line, call, buf);
    }
}

void drain_queue()
{
    while (FN(ERR_get_error)() != 0) {
    }
}

enum : int { ERR_REAL = -1, ERR_EOF = -2 };

// The error logger of handshakes, reads and writes: ERR_EOF when the failure
// is the peer's end of file, else ERR_REAL after logging. sys_err is errno
// right after the library call.
int log_error(int level, const char *op, int line, const char *call, int ssl_err, int sys_err)
{
    unsigned long e = FN(ERR_get_error)();
    bool eof = false;
    if (ssl_err == SSL_ERROR_SSL && e != 0) {
        int lib, reason;
        tls_err_decode(lib_version, e, &lib, &reason);
        eof = lib == ERR_LIB_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    } else if (ssl_err == SSL_ERROR_SYSCALL && sys_err == 0) {
        eof = true;
    } else if (e == 0 && ssl_err != SSL_ERROR_SYSCALL) {
        eof = true;
    }
    if (eof) {
        drain_queue();
        return ERR_EOF;
    }
    if (ssl_err == SSL_ERROR_SYSCALL)
        gdebug_msg('N', level, "%s:%d: %s failed (%d): [%d] %s", op, line, call, ssl_err, sys_err,
                   gdebug_errtext(sys_err).c_str());
    else
        gdebug_msg('N', level, "%s:%d: %s failed (%d)", op, line, call, ssl_err);
    char buf[ERR_BUF];
    for (; e != 0; e = FN(ERR_get_error)()) {
        FN(ERR_error_string_n)(e, buf, sizeof buf);
        gdebug_msg('N', level, "%s:%d: %s %s", op, line, call, buf);
    }
    return ERR_REAL;
}

// ---------------------------------------------------------------- 1.0 locking

void locking_callback(int mode, int type, const char *file, int line)
{
    if (!(type >= 0 && type < n_tls_locks))
        srv_assert_failed("type >= 0 && type < n_tls_locks", __FILE__, __LINE__);
    thread_mutex *m = &tls_lock[type];
    if (mode & CRYPTO_LOCK_1_0)
        thread_mutex_lock(m, tls_lock_names[type], file ? file : __FILE__, line);
    else
        thread_mutex_unlock(m, tls_lock_names[type], file ? file : __FILE__, line);
}

unsigned long current_thread_id()
{
    return static_cast<unsigned long>(syscall(SYS_gettid));
}

void threadid_callback_fn(void *id)
{
    FN(CRYPTO_THREADID_set_numeric)(id, current_thread_id());
}

void free_locks()
{
    for (int i = 0; i < n_tls_locks; ++i)
        thread_mutex_destroy(&tls_lock[i], tls_lock_names[i], __FILE__, __LINE__);
    delete[] tls_lock;
    delete[] tls_lock_names;
    tls_lock = nullptr;
    tls_lock_names = nullptr;
    n_tls_locks = 0;
}

// Locking support of a 1.0 library (a 1.1 or 3 library locks itself).
int setup_locking()
{
    if (!vx__CRYPTO_num_locks)
        return 0;
    if (!vx__CRYPTO_set_locking_callback)
        return -1;
    bool numeric = vx__CRYPTO_THREADID_set_callback && vx__CRYPTO_THREADID_set_numeric;
    if (!numeric && !vx__CRYPTO_set_id_callback)
        return -1;
    int n = FN(CRYPTO_num_locks)();
    if (n < 0)
        return -1;
    tls_lock = new (std::nothrow) thread_mutex[n > 0 ? n : 1];
    tls_lock_names = new (std::nothrow) char[n > 0 ? n : 1][24];
    if (!tls_lock || !tls_lock_names) {
        gdebug_msg('S', 0, "Memory allocation failed (%d bytes)", (int)(n * (sizeof(thread_mutex) + 24)));
        delete[] tls_lock;
        delete[] tls_lock_names;
        tls_lock = nullptr;
        tls_lock_names = nullptr;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        snprintf(tls_lock_names[i], sizeof tls_lock_names[i], "tls_lock[%d]", i);
        thread_mutex_init(&tls_lock[i], tls_lock_names[i], __FILE__, __LINE__);
    }
    n_tls_locks = n;
    if (numeric) {
        FN(CRYPTO_THREADID_set_callback)(threadid_callback_fn);
        threadid_callback = true;
    } else {
        FN(CRYPTO_set_id_callback)(current_thread_id);
        threadid_callback = false;
    }
    FN(CRYPTO_set_locking_callback)(locking_callback);
    return 0;
}

void cleanup_locking()
{
    if (!tls_lock)
        return;
    FN(CRYPTO_set_locking_callback)(nullptr);
    if (threadid_callback)
        FN(CRYPTO_THREADID_set_callback)(nullptr);
    else
        FN(CRYPTO_set_id_callback)(nullptr);
    free_locks();
}

// ---------------------------------------------------------------- loading

void clear_table()
{
    for (tls_fn &f : required_fns)
        *f.addr = nullptr;
    for (tls_fn &f : optional_fns)
        *f.addr = nullptr;
}

void close_deps()
{
    while (!dep_modules.empty()) {
        if (dlclose(dep_modules.back()) != 0)
            gdebug_msg('S', 0, "Failed to release TLS dependency: %s", dl_error());
        dep_modules.pop_back();
    }
}

// Loads the dependencies in order; 0, or -1 after logging at level.
int load_deps(int level)
{
    for (const std::string &name : dep_names) {
        gdebug_msg('S', 3, "Loading TLS dependency: %s", name.c_str());
        void *h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            gdebug_msg('S', level, "Failed to load TLS dependency '%.256s': %s", name.c_str(), dl_error());
            return -1;
        }
        dep_modules.push_back(h);
    }
    return 0;
}

void split_deps(const char *deps)
{
    dep_names.clear();
    std::string s = deps ? deps : "";
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos)
            comma = s.size();
        std::string name = s.substr(start, comma - start);
        size_t b = name.find_first_not_of(" \t");
        size_t e = name.find_last_not_of(" \t");
        if (b != std::string::npos)
            dep_names.push_back(name.substr(b, e - b + 1));
        start = comma + 1;
    }
}

// The symbol in the library or one of the loaded dependencies, else null
// (dlerror then tells why).
void *lookup(const char *name)
{
    dlerror();
    void *p = dlsym(tls_module, name);
    for (size_t i = 0; !p && i < dep_modules.size(); ++i)
        p = dlsym(dep_modules[i], name);
    return p;
}

// Resolves a table; false when a required function (or a pair of an optional
// one and its alternative) is missing, or a dependency failed to load.
bool resolve(tls_fn *table, size_t n, bool fn_optional)
{
    bool ok = true;
    bool required_logged = false, optional_logged = false;
    const char *last_alt = nullptr; // the alternative the previous row names
    bool last_found = false;
    for (size_t i = 0; i < n; ++i) {
        tls_fn *fn = &table[i];
        if (!(fn_optional || fn->fn_alt == NULL))
            srv_assert_failed("fn_optional || fn->fn_alt == NULL", __FILE__, __LINE__);
        if (!(last_alt == NULL || !strcmp(last_alt, fn->name)))
            srv_assert_failed("last_alt == NULL || !strcmp(last_alt, fn->name)", __FILE__, __LINE__);
        bool alt_row = last_alt != nullptr;
        last_alt = fn->fn_alt;
        if (alt_row && last_found) {
            last_found = false; // the function this row stands in for was found
            continue;
        }
        bool needed = !fn_optional || alt_row;
        void *p = lookup(fn->name);
        if (!p && needed && dep_modules.empty() && !dep_names.empty()) {
            if (load_deps(0) != 0)
                return false;
            p = lookup(fn->name);
        }
        last_found = p != nullptr;
        if (p) {
            *fn->addr = p;
            continue;
        }
        std::string why = dl_error();
        if (needed) {
            if (!required_logged)
                gdebug_msg('S', 0, "%s procedure(s) not found in TLS library '%s'", "Required",
                           lib_file.c_str());
            required_logged = true;
            gdebug_msg('S', 0, "%.63s: %s", fn->name, why.c_str());
            ok = false;
        } else {
            if (!optional_logged)
                gdebug_msg('S', 3, "%s procedure(s) not found in TLS library '%s'", "Optional",
                           lib_file.c_str());
            optional_logged = true;
            gdebug_msg('S', 3, "%.63s: %s", fn->name, why.c_str());
            if (fn->fn_alt)
                gdebug_msg('S', 3, "%s alternative: %s", fn->name, fn->fn_alt);
        }
    }
    return ok;
}

// Releases the library and its dependencies and clears the table.
void unload_modules()
{
    if (tls_module && dlclose(tls_module) != 0)
        gdebug_msg('S', 0, "Failed to release TLS library: %s", dl_error());
    tls_module = nullptr;
    close_deps();
    clear_table();
    lib_version = 0;
}

// Opens one candidate library (step 3); level: of the failure messages.
int open_library(const char *lib, const char *deps, int level)
{
    lib_file = lib;
    split_deps(deps);
    gdebug_msg('S', 3, "Loading TLS library: %s", lib);
    tls_module = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (tls_module)
        return 0;
    if (load_deps(level) != 0) {
        close_deps();
        return -1;
    }
    tls_module = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (tls_module)
        return 0;
    gdebug_msg('S', level, "Failed to load TLS library '%.256s': %s", lib, dl_error());
    close_deps();
    return -1;
}

bool is_default(const char *name)
{
    return !name || !*name || !strcmp(name, "default");
}

// Steps 2 to 6 under tls_setup_lock.
int load_locked(const char *lib_name, const char *dep_names_arg)
{
    // Symbol check: the library must not be present already (preloaded or
    // linked); it is opened with RTLD_LOCAL, so an earlier load of ours does
    // not show here.
    for (const tls_fn *t : {required_fns, optional_fns}) {
        size_t n = t == required_fns ? N_REQUIRED : N_OPTIONAL;
        for (size_t i = 0; i < n; ++i) {
            if (dlsym(RTLD_DEFAULT, t[i].name)) {
                gdebug_msg(
                    'S', 0,
                    "NOTE: Possible TLS library spoofing detected (found preloaded symbol %s): TLS library "
                    "functionality is disabled",
                    t[i].name);
                return -1;
            }
        }
    }

    int rc = -1;
    if (is_default(lib_name)) {
        size_t n = sizeof DEFAULT_LIBS / sizeof DEFAULT_LIBS[0];
        for (size_t i = 0; i < n && rc != 0; ++i)
            rc = open_library(DEFAULT_LIBS[i][0],
                              is_default(dep_names_arg) ? DEFAULT_LIBS[i][1] : dep_names_arg,
                              i + 1 < n ? 2 : 0);
    } else {
        rc = open_library(lib_name, is_default(dep_names_arg) ? DEFAULT_LIBS[0][1] : dep_names_arg, 0);
    }
    if (rc != 0)
        return -1;

    bool required_ok = resolve(required_fns, N_REQUIRED, false);
    bool optional_ok = resolve(optional_fns, N_OPTIONAL, true); // logs its missing rows too
    if (!required_ok || !optional_ok) {
        unload_modules();
        return -1;
    }

    FN(ERR_clear_error)();
    if (vx__OPENSSL_init_ssl) {
        if (FN(OPENSSL_init_ssl)(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
            1) {
            log_queue('S', 0, "tls_load", __LINE__, "OPENSSL_init_ssl");
            unload_modules();
            return -1;
        }
    } else {
        if (vx__SSL_load_error_strings)
            FN(SSL_load_error_strings)();
        FN(SSL_library_init)();
    }
    lib_version = vx__OpenSSL_version_num ? FN(OpenSSL_version_num)() : 0;

    if (setup_locking() != 0) {
        gdebug_msg('S', 0, "Failed to initialize TLS threading support");
        unload_modules();
        return -1;
    }
    return 0;
}

void thread_cleanup_loaded()
{
    if (vx__OPENSSL_thread_stop)
        FN(OPENSSL_thread_stop)();
    else if (vx__ERR_remove_thread_state)
        FN(ERR_remove_thread_state)(nullptr);
    else if (vx__ERR_remove_state)
        FN(ERR_remove_state)(0);
}

// ---------------------------------------------------------------- contexts

// No passphrase: an encrypted key fails instead of prompting.
int no_passphrase(char *, int, int, void *)
{
    return 0;
}

tls_ctx *new_ctx(const char *op, const SSL_METHOD *method)
{
    FN(ERR_clear_error)();
    SSL_CTX *c = method ? FN(SSL_CTX_new)(method) : nullptr;
    if (!c) {
        log_queue('S', 0, op, __LINE__, "SSL_CTX_new");
        return nullptr;
    }
    FN(SSL_CTX_ctrl)
    (c, SSL_CTRL_MODE,
     SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    if (FN(SSL_CTX_ctrl)(c, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
        // A 1.0 library has no version range: switch the old versions off.
        long want = SSL_OP_NO_BELOW_TLS1_2;
        if ((FN(SSL_CTX_ctrl)(c, SSL_CTRL_OPTIONS_1_0, want, nullptr) & want) != want) {
            log_queue('S', 0, op, __LINE__, "SSL_CTX_set_min_proto_version");
            FN(SSL_CTX_free)(c);
            return nullptr;
        }
        drain_queue();
    }
    FN(SSL_CTX_set_default_passwd_cb)(c, no_passphrase);
    tls_ctx *t = new (std::nothrow) tls_ctx{c};
    if (!t) {
        srv_alloc_failed(sizeof(tls_ctx), __FILE__, __LINE__);
        FN(SSL_CTX_free)(c);
    }
    return t;
}

bool not_loaded(const char *op)
{
    if (loaded.load())
        return false;
    gdebug_msg('S', 0, "%s: TLS library not loaded", op);
    return true;
}

// Whether the PEM file has a private-key block ("-----BEGIN ...PRIVATE
// KEY-----" at the start of a line): 1 yes, 0 no, -1 unreadable.
int pem_has_private_key(const char *file)
{
    FILE *f = fopen(file, "r");
    if (!f)
        return -1;
    char line[512];
    bool at_start = true;
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        bool complete = len > 0 && line[len - 1] == '\n';
        if (at_start && !strncmp(line, "-----BEGIN ", 11)) {
            while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' ' ||
                               line[len - 1] == '\t'))
                line[--len] = '\0';
            static const char tail[] = "PRIVATE KEY-----";
            size_t tl = sizeof tail - 1;
            if (len >= 11 + tl && !strcmp(line + len - tl, tail))
                found = 1;
        }
        at_start = complete;
    }
    fclose(f);
    return found;
}

bool is_ip_address(const char *host)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// ---------------------------------------------------------------- connections

SSL *ssl_of(srv_skt *skt)
{
    if (!(skt->tls != NULL))
        srv_assert_failed("skt->tls != NULL", __FILE__, __LINE__);
    return skt->tls->ssl;
}

// Creates the TLS handle on skt (step one of a handshake); false after logging.
bool new_conn(tls_ctx *ctx, srv_skt *skt, const char *op)
{
    SRV_ASSERT(ctx != NULL);
    if (skt->tls != nullptr)
        srv_assert_failed("skt->tls == NULL", __FILE__, __LINE__);
    if (srv_nonblock_mode(skt, 1) != 0)
        return false;
    FN(ERR_clear_error)();
    SSL *ssl = FN(SSL_new)(ctx->ctx);
    if (!ssl) {
        log_queue('N', skt->err_level, op, __LINE__, "SSL_new");
        return false;
    }
    tls_conn *c = new (std::nothrow) tls_conn{ssl};
    if (!c) {
        srv_alloc_failed(sizeof(tls_conn), __FILE__, __LINE__);
        FN(SSL_free)(ssl);
        return false;
    }
    skt->tls = c;
    if (FN(SSL_set_fd)(ssl, skt->sd) != 1) {
        log_queue('N', skt->err_level, op, __LINE__, "SSL_set_fd");
        tls_free(skt);
        return false;
    }
    return true;
}

// The expected peer name and SNI of a client connection; false after logging.
bool set_peer_name(tls_ctx *ctx, srv_skt *skt, const char *host)
{
    SSL *ssl = skt->tls->ssl;
    bool verify = (FN(SSL_CTX_get_verify_mode)(ctx->ctx) & SSL_VERIFY_PEER) != 0;
    if (!host || !*host) {
        if (!verify)
            return true;
        gdebug_msg('N', skt->err_level, "tls_connect: no host name to verify the certificate against");
        return false;
    }
    bool ip = is_ip_address(host);
    if (!ip && FN(SSL_ctrl)(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                            const_cast<char *>(host)) != 1) {
        log_queue('N', skt->err_level, "tls_connect", __LINE__, "SSL_set_tlsext_host_name");
        return false;
    }
    if (!verify)
        return true;
    if (!vx__SSL_get0_param || !vx__X509_VERIFY_PARAM_set1_host || !vx__X509_VERIFY_PARAM_set1_ip_asc) {
        gdebug_msg('N', skt->err_level, "tls_connect: the TLS library cannot verify host names");
        return false;
    }
    X509_VERIFY_PARAM *param = FN(SSL_get0_param)(ssl);
    int ok =
        ip ? FN(X509_VERIFY_PARAM_set1_ip_asc)(param, host) : FN(X509_VERIFY_PARAM_set1_host)(param, host, 0);
    if (ok != 1) {
        log_queue('N', skt->err_level, "tls_connect", __LINE__,
                  ip ? "X509_VERIFY_PARAM_set1_ip_asc" : "X509_VERIFY_PARAM_set1_host");
        return false;
    }
    return true;
}

// One step of a handshake (accept or connect), with its results: 0 done, 1 again later, -1 failed, -2 end of file.
int handshake(srv_skt *skt, bool accept, const char *op)
{
    skt->tls_want_write = 0;
    SSL *ssl = ssl_of(skt);
    FN(ERR_clear_error)();
    errno = 0;
    int rc = accept ? FN(SSL_accept)(ssl) : FN(SSL_connect)(ssl);
    int sys_err = errno;
    if (rc == 1)
        return 0;
    int e = FN(SSL_get_error)(ssl, rc);
    if (e == SSL_ERROR_WANT_READ)
        return 1;
    if (e == SSL_ERROR_WANT_WRITE) {
        skt->tls_want_write = 1;
        return 1;
    }
    const char *call = accept ? "SSL_accept" : "SSL_connect";
    if (!accept && vx__SSL_get_verify_result) {
        long v = FN(SSL_get_verify_result)(ssl);
        if (v != X509_V_OK)
            gdebug_msg('N', skt->err_level, "%s: certificate verification failed (%ld): %s", op, v,
                       vx__X509_verify_cert_error_string ? FN(X509_verify_cert_error_string)(v) : "?");
    }
    int r = log_error(skt->err_level, op, __LINE__, call, e, sys_err);
    tls_free(skt);
    if (r == ERR_EOF) {
        gdebug_msg('N', skt->err_level, "%s: %s EOF", op, call);
        return accept ? -2 : -1;
    }
    return -1;
}

// The result of SSL_read or SSL_write that is not positive.
int io_result(srv_skt *skt, int n, const char *op, int line, const char *call, int sys_err)
{
    int e = FN(SSL_get_error)(skt->tls->ssl, n);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        return 0;
    case SSL_ERROR_WANT_WRITE:
        skt->tls_want_write = 1;
        return 0;
    case SSL_ERROR_ZERO_RETURN:
        drain_queue();
        return -2;
    default:
        return log_error(skt->err_level, op, line, call, e, sys_err) == ERR_EOF ? -2 : -1;
    }
}

bool getrandom_fill(unsigned char *p, size_t size)
{
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            gdebug_syserr('S', 0, errno, "tls_random_bytes: getrandom failed");
            return false;
        }
        p += n;
        size -= (size_t)n;
    }
    return true;
}

void seed_thread()
{
    struct {
        int64_t ns;
        uint32_t pid;
        uint64_t task;
    } __attribute__((packed)) seed;
    static_assert(sizeof seed == 20, "seed of 20 bytes");
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    seed.ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    seed.pid = (uint32_t)getpid();
    seed.task = (uint64_t) reinterpret_cast<uintptr_t>(thread_self());
    FN(RAND_seed)(&seed, (int)sizeof seed);
    rand_seeded = true;
}

} // namespace

// ---------------------------------------------------------------- loading

int tls_load()
{
    return tls_load_names(nullptr, nullptr);
}

int tls_load_names(const char *lib_name, const char *dep_names_arg)
{
    if (initialized.load())
        return loaded.load() ? 0 : -1;
    THREAD_MUTEX_INIT(&tls_setup_lock);
    THREAD_MUTEX_LOCK(&tls_setup_lock);
    initialized.store(true);
    int rc = load_locked(lib_name, dep_names_arg);
    if (rc == 0)
        loaded.store(true);
    THREAD_MUTEX_UNLOCK(&tls_setup_lock);
    if (rc == 0)
        gdebug_msg('S', 1, "TLS library loaded: %s", tls_version());
    return rc;
}

int tls_loaded()
{
    return loaded.load() ? 1 : 0;
}

void tls_cleanup()
{
    gdebug_msg('S', 3, "tls_cleanup(initialized=%d)", initialized.load() ? 1 : 0);
    if (!initialized.load())
        return;
    THREAD_MUTEX_LOCK(&tls_setup_lock);
    if (loaded.load()) {
        cleanup_locking();
        if (vx__ENGINE_cleanup)
            FN(ENGINE_cleanup)();
        if (vx__CONF_modules_unload)
            FN(CONF_modules_unload)(1);
        if (vx__EVP_cleanup)
            FN(EVP_cleanup)();
        thread_cleanup_loaded();
        if (vx__ERR_free_strings)
            FN(ERR_free_strings)();
        loaded.store(false);
        unload_modules();
    }
    initialized.store(false);
    THREAD_MUTEX_UNLOCK(&tls_setup_lock);
    THREAD_MUTEX_DESTROY(&tls_setup_lock);
}

void tls_thread_cleanup()
{
    if (loaded.load())
        thread_cleanup_loaded();
}

const char *tls_version()
{
    if (!loaded.load())
        return "";
    if (vx__OpenSSL_version)
        return FN(OpenSSL_version)(OPENSSL_VERSION);
    return FN(SSLeay_version)(0);
}

void tls_err_decode(unsigned long version, unsigned long code, int *lib, int *reason)
{
    if (version >= VERSION_3) {
        if (code & 0x80000000UL) { // ERR_SYSTEM_FLAG: the reason is errno
            *lib = ERR_LIB_SYS;
            *reason = (int)(code & 0x7fffffffUL);
        } else {
            *lib = (int)((code >> 23) & 0xffUL);
            *reason = (int)(code & 0x7fffffUL);
        }
    } else { // 1.0 and 1.1: library 8 bits, function 12 bits, reason 12 bits
        *lib = (int)((code >> 24) & 0xffUL);
        *reason = (int)(code & 0xfffUL);
    }
}

// ---------------------------------------------------------------- contexts

tls_ctx *tls_setup_server_ctx()
{
    if (not_loaded("tls_setup_server_ctx"))
        return nullptr;
    const SSL_METHOD *m = vx__TLS_server_method ? FN(TLS_server_method)() : FN(SSLv23_server_method)();
    return new_ctx("tls_setup_server_ctx", m);
}

tls_ctx *tls_setup_client_ctx(int verify, const char *ca_file)
{
    if (not_loaded("tls_setup_client_ctx"))
        return nullptr;
    const SSL_METHOD *m = vx__TLS_client_method ? FN(TLS_client_method)() : FN(SSLv23_client_method)();
    tls_ctx *t = new_ctx("tls_setup_client_ctx", m);
    if (!t)
        return nullptr;
    if (!verify) {
        gdebug_msg('S', 1, "NOTE: TLS client certificate verification is off");
        FN(SSL_CTX_set_verify)(t->ctx, SSL_VERIFY_NONE, nullptr);
        return t;
    }
    bool ok;
    if (ca_file && *ca_file) {
        ok = FN(SSL_CTX_load_verify_locations)(t->ctx, ca_file, nullptr) == 1;
        if (!ok) {
            gdebug_msg('S', 0, "Failed to load TLS CA file '%s'", ca_file);
            log_queue('S', 0, "tls_setup_client_ctx", __LINE__, "SSL_CTX_load_verify_locations");
        }
    } else {
        ok = FN(SSL_CTX_set_default_verify_paths)(t->ctx) == 1;
        if (!ok)
            log_queue('S', 0, "tls_setup_client_ctx", __LINE__, "SSL_CTX_set_default_verify_paths");
    }
    if (!ok) {
        tls_ctx_free(&t);
        return nullptr;
    }
    FN(SSL_CTX_set_verify)(t->ctx, SSL_VERIFY_PEER, nullptr);
    return t;
}

int tls_ctx_set_cert_chain(tls_ctx *ctx, const char *file)
{
    if (!ctx || !file)
        return 1;
    FN(ERR_clear_error)();
    if (FN(SSL_CTX_use_certificate_chain_file)(ctx->ctx, file) == 1)
        return 0;
    gdebug_msg('S', 0, "Failed to load TLS certificate chain '%s'", file);
    log_queue('S', 0, "tls_ctx_set_cert_chain", __LINE__, "SSL_CTX_use_certificate_chain_file");
    return -1;
}

int tls_ctx_set_private_key(tls_ctx *ctx, const char *file)
{
    if (!ctx || !file)
        return 1;
    // OpenSSL 3 no longer reports "no start line" for a file without a key,
    // so a certificate-only file is recognised here.
    if (pem_has_private_key(file) == 0) {
        gdebug_msg('S', 3, "tls_ctx_set_private_key: no private key in '%s'", file);
        return 1;
    }
    FN(ERR_clear_error)();
    if (FN(SSL_CTX_use_PrivateKey_file)(ctx->ctx, file, SSL_FILETYPE_PEM) == 1)
        return 0;
    gdebug_msg('S', 0, "Failed to load TLS private key '%s'", file);
    log_queue('S', 0, "tls_ctx_set_private_key", __LINE__, "SSL_CTX_use_PrivateKey_file");
    return -1;
}

int tls_ctx_check_private_key(tls_ctx *ctx)
{
    if (!ctx) {
        gdebug_msg('S', 0, "tls_ctx_check_private_key: no context");
        return -1;
    }
    FN(ERR_clear_error)();
    if (FN(SSL_CTX_check_private_key)(ctx->ctx) == 1)
        return 0;
    gdebug_msg('S', 0, "TLS private key missing or not matching the certificate");
    log_queue('S', 0, "tls_ctx_check_private_key", __LINE__, "SSL_CTX_check_private_key");
    return -1;
}

void tls_ctx_free(tls_ctx **ctx)
{
    if (!ctx || !*ctx)
        return;
    FN(SSL_CTX_free)((*ctx)->ctx);
    delete *ctx;
    *ctx = nullptr;
}

// ---------------------------------------------------------------- connections

int tls_accept(tls_ctx *ctx, srv_skt *skt)
{
    skt->tls_want_write = 0;
    if (!new_conn(ctx, skt, "tls_accept"))
        return -1;
    return handshake(skt, true, "tls_accept");
}

int tls_continue_accept(srv_skt *skt)
{
    return handshake(skt, true, "tls_continue_accept");
}

int tls_connect(tls_ctx *ctx, srv_skt *skt, const char *host)
{
    skt->tls_want_write = 0;
    if (!new_conn(ctx, skt, "tls_connect"))
        return -1;
    if (!set_peer_name(ctx, skt, host)) {
        tls_free(skt);
        return -1;
    }
    return handshake(skt, false, "tls_connect");
}

int tls_continue_connect(srv_skt *skt)
{
    return handshake(skt, false, "tls_continue_connect");
}

int tls_recv(srv_skt *skt, void *buf, int size)
{
    skt->tls_want_write = 0;
    SSL *ssl = ssl_of(skt);
    SRV_ASSERT(size > 0);
    FN(ERR_clear_error)();
    errno = 0;
    int n = FN(SSL_read)(ssl, buf, size);
    int sys_err = errno;
    if (n > 0)
        return n;
    return io_result(skt, n, "tls_recv", __LINE__, "SSL_read", sys_err);
}

int tls_send(srv_skt *skt, const void *buf, int size)
{
    skt->tls_want_write = 0;
    SSL *ssl = ssl_of(skt);
    SRV_ASSERT(size > 0);
    FN(ERR_clear_error)();
    errno = 0;
    int n = FN(SSL_write)(ssl, buf, size);
    int sys_err = errno;
    if (n > 0)
        return n;
    return io_result(skt, n, "tls_send", __LINE__, "SSL_write", sys_err);
}

int tls_pending(srv_skt *skt)
{
    if (!skt->tls)
        return 0;
    return FN(SSL_pending)(skt->tls->ssl);
}

void tls_free(srv_skt *skt)
{
    if (!skt->tls)
        return;
    FN(SSL_free)(skt->tls->ssl);
    delete skt->tls;
    skt->tls = nullptr;
}

// ---------------------------------------------------------------- crypto

int tls_random_bytes(void *buf, size_t size)
{
    unsigned char *p = static_cast<unsigned char *>(buf);
    if (loaded.load()) {
        if (!rand_seeded)
            seed_thread();
        FN(ERR_clear_error)();
        size_t done = 0;
        while (done < size) {
            int chunk = size - done > (size_t)INT_MAX ? INT_MAX : (int)(size - done);
            if (FN(RAND_bytes)(p + done, chunk) != 1)
                break;
            done += (size_t)chunk;
        }
        if (done == size)
            return 1;
        log_queue('S', 2, "tls_random_bytes", __LINE__, "RAND_bytes");
        gdebug_msg('S', 2, "tls_random_bytes: using getrandom");
    }
    return getrandom_fill(p, size) ? 1 : -1;
}

unsigned char *tls_SHA1(const void *data, size_t size, unsigned char *digest)
{
    if (not_loaded("tls_SHA1"))
        return nullptr;
    FN(ERR_clear_error)();
    unsigned char *md = FN(SHA1)(static_cast<const unsigned char *>(data), size, digest);
    if (!md)
        log_queue('S', 0, "tls_SHA1", __LINE__, "SHA1");
    return md;
}

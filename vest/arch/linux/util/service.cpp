// Process entry.
#include "vest/arch/linux/util/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/webd.h"

char service_name[80] = "vestwebd";

namespace {

struct server_thread_args {
    int argc;
    char **argv;
    int console;
    int exit_code = 1;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t done_cond = PTHREAD_COND_INITIALIZER;
    bool done = false;
};

void *server_thread(void *p)
{
    auto *a = static_cast<server_thread_args *>(p);
    int code = webd_main(a->argc, a->argv, a->console);
    pthread_mutex_lock(&a->lock);
    a->exit_code = code;
    a->done = true;
    pthread_cond_signal(&a->done_cond);
    pthread_mutex_unlock(&a->lock);
    return nullptr;
}

void set_service_name(const char *name)
{
    snprintf(service_name, sizeof service_name, "%s", name);
    for (char *p = service_name; *p; ++p)
        if (*p == ' ')
            *p = '_';
}

// "-install", "/install:name", ... : the option word (case-insensitive) and
// the name after a colon (null when none).
bool match_option(const char *arg, const char *word, const char **name)
{
    if (arg[0] != '-' && arg[0] != '/')
        return false;
    size_t n = strlen(word);
    if (!srv_ieq_prefix(arg + 1, word))
        return false;
    if (arg[1 + n] == '\0') {
        *name = nullptr;
        return true;
    }
    if (arg[1 + n] == ':') {
        *name = arg + 2 + n;
        return true;
    }
    return false;
}

std::string program_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = '\0';
    return buf;
}

} // namespace

int service_run_console(int argc, char **argv)
{
    server_thread_args a{argc, argv, 1};
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, server_thread, &a);
    if (rc != 0) {
        gdebug_msg('S', 0, "%s fatal error: %s, %d: %s", service_name, "setting up service failed on starting server thread",
                   rc, gdebug_errtext(rc).c_str());
        return 1;
    }
    pthread_mutex_lock(&a.lock);
    while (!a.done)
        pthread_cond_wait(&a.done_cond, &a.lock);
    pthread_mutex_unlock(&a.lock);
    pthread_join(tid, nullptr);
    return a.exit_code;
}

int service_process_main(int argc, char **argv)
{
    gdebug_set_event_source(service_name);
    gdebug_set_target("*1", nullptr);
    // A peer that closes its end must never end the process.
    signal(SIGPIPE, SIG_IGN);

    // Installation options come first; the scan stops at the first other word.
    int install = 0, remove = 0, bad = 0;
    int i = 1;
    for (; i < argc; ++i) {
        const char *name = nullptr;
        bool is_install = match_option(argv[i], "install", &name);
        bool is_remove = !is_install && match_option(argv[i], "remove", &name);
        if (!is_install && !is_remove)
            break;
        if (install || remove)
            bad = 1;
        (is_install ? install : remove) = 1;
        if (name) {
            if (!*name)
                bad = 1;
            else
                set_service_name(name);
        } else if (i + 1 < argc && argv[i + 1][0] != '-') {
            set_service_name(argv[++i]);
        }
    }
    if (remove && i < argc)
        bad = 1;
    if (bad) {
        webd_print_usage(argv[0]);
        return 2;
    }
    if (install || remove) {
        // Installation as a system service is not available in this build.
        int e = ENOSYS;
        if (install)
            printf("unable to install %s at %s\n%d: %s\n", service_name, program_path().c_str(), e,
                   gdebug_errtext(e).c_str());
        else
            printf("unable to remove %s\n%d: %s\n", service_name, e, gdebug_errtext(e).c_str());
        return 1;
    }

    std::vector<char *> args;
    args.push_back(argv[0]);
    for (; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    return service_run_console((int)args.size() - 1, args.data());
}

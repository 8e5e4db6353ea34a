// Starting programs.
#include "vestsd/vsd_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vest/util/gdebug.h"

namespace {

// What the child reports through the pipe when it cannot exec.
struct child_failure {
    // Each stage number maps to one error message in vsd_start_program; any value other than 1 or
    // 2 gets the descriptor text there.
    int stage; // 1 chdir, 2 exec, 3 descriptor set-up
    int err;
};

// Sends the stage and the errno current at the call, then exits with 127; the write is retried
// only on EINTR, and a short or lost write leaves the parent with its generic message.
[[noreturn]] void child_fail(int fd, int stage)
{
    child_failure f{stage, errno};
    ssize_t w;
    do {
        w = write(fd, &f, sizeof f);
    } while (w < 0 && errno == EINTR);
    _exit(127);
}

// Marks every descriptor from first on close-on-exec.
int cloexec_from(int first)
{
    // Asks the kernel to mark the whole range at once; when that fails, each descriptor up to a
    // limit is marked one by one.
    if (close_range((unsigned)first, ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return 0;
    rlimit rl;
    // Without a finite soft limit 65536 descriptors are scanned, and the scan never goes past
    // 1048576; descriptors that are not open make F_GETFD fail and are passed over.
    long max = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? (long)rl.rlim_cur : 65536;
    if (max > 1048576)
        max = 1048576;
    for (long fd = first; fd < max; ++fd) {
        int fl = fcntl((int)fd, F_GETFD);
        if (fl >= 0 && fcntl((int)fd, F_SETFD, fl | FD_CLOEXEC) < 0)
            return -1;
    }
    return 0;
}

// In the child, after fork: only async-signal-safe calls.
[[noreturn]] void run_child(const char *dir, char *const *argv, char *const *envp, int conn, int report_fd)
{
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the parent's blocked signals; the program starts with none blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would survive execve, so the default action is restored.
    signal(SIGPIPE, SIG_DFL);

    // The report pipe moves out of the way of the descriptors set up here.
    int rep = fcntl(report_fd, F_DUPFD_CLOEXEC, VSD_DLG_FD + 1);
    if (rep < 0)
        _exit(127);
    // dup2 onto the same number would leave close-on-exec set, so the flag is cleared directly;
    // dup2 to another number gives a copy without the flag.
    if (conn == VSD_DLG_FD) {
        if (fcntl(conn, F_SETFD, 0) < 0)
            child_fail(rep, 3);
    } else if (dup2(conn, VSD_DLG_FD) < 0) {
        child_fail(rep, 3);
    }
    // Standard input is replaced only after conn has been copied, so a conn of 0 still reaches
    // VSD_DLG_FD intact; the extra /dev/null descriptor is close-on-exec and goes away at exec.
    int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nul < 0 || dup2(nul, 0) < 0)
        child_fail(rep, 3);
    if (chdir(dir) != 0)
        child_fail(rep, 1);
    // Marking starts above VSD_DLG_FD, so 0 to 3 stay open in the program while rep and every
    // other inherited descriptor close at exec.
    if (cloexec_from(VSD_DLG_FD + 1) != 0)
        child_fail(rep, 3);
    // Only reached when execve fails; a successful exec closes rep, which the parent reads as end
    // of file.
    execve(argv[0], argv, envp);
    child_fail(rep, 2);
}

} // namespace

pid_t vsd_start_program(const vsd_start_request &req, int conn, std::string *error)
{
    // Everything the child needs is built before the fork.
    std::vector<char *> argv, envp;
    // The pointers refer to req and the local env copy, both alive across the fork, so the child
    // allocates nothing.
    for (const std::string &a : req.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = req.env;
    // The variable named by VSD_DLG_FD_ENV is appended after the caller's entries, with the value
    // 3.
    env.push_back(std::string(VSD_DLG_FD_ENV) + "=" + std::to_string(VSD_DLG_FD));
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        int e = errno;
        gdebug_msg('S', 0, "Unable to create a pipe: [%d] %s", e, gdebug_errtext(e).c_str());
        *error = "Unable to start the program: " + gdebug_errtext(e) + ".";
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0)
        run_child(req.dir.c_str(), argv.data(), envp.data(), conn, pipefd[1]);
    // Saved at once, because the close below may change errno.
    int fork_errno = errno;
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        gdebug_msg('S', 0, "Unable to fork: [%d] %s", fork_errno, gdebug_errtext(fork_errno).c_str());
        *error = "Unable to start the program: " + gdebug_errtext(fork_errno) + ".";
        return -1;
    }

    // End of file on the pipe: the exec closed it, the program runs.
    child_failure f{};
    ssize_t r;
    do {
        r = read(pipefd[0], &f, sizeof f);
    } while (r < 0 && errno == EINTR);
    close(pipefd[0]);
    // Zero bytes means every copy of the write end closed at exec, so the program runs; its pid is
    // returned unreaped.
    if (r == 0)
        return pid;

    // The failed child has exited with 127; reaping it here leaves no zombie.
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A short read or a read error gives only a generic message.
    if (r != (ssize_t)sizeof f) {
        *error = "Unable to start the program.";
        return -1;
    }
    switch (f.stage) {
    case 1:
        *error = "Unable to change to the start directory: " + gdebug_errtext(f.err) + ".";
        break;
    case 2:
        *error = "Unable to start the program: " + gdebug_errtext(f.err) + ".";
        break;
    default:
        *error = "Unable to prepare the program's descriptors: " + gdebug_errtext(f.err) + ".";
        break;
    }
    return -1;
}

// The server main: command line, start-up in a fixed order, the thread roles,
// and the orderly shutdown.
#pragma once

#include <cstdio>
#include <string>

#include "vxdb/server/thread/thread.h"

// Process-wide state of the server main.
extern int webd_console;               // 1 when started from a terminal
extern const char *webd_tempdir;       // -T or KORVAN2_TEMP (borrowed)
extern std::string webd_home;          // home directory, no trailing "/"
extern std::string srv_tmpdir;         // temporary directory, ends in "/"
extern std::string srv_tmpdir_prefix;  // "<pid>-": prefix of this process's temporary files
extern vx_atomic_t shutting_down;
extern vx_atomic_t exit_failure;
extern vx_atomic_t active_threads;

// Options of the server main.
struct webd_options {
    const char *c = nullptr;
    const char *d = nullptr;
    const char *l = nullptr;
    const char *H = nullptr;
    const char *T = nullptr;
    int errors = 0;
};

// Parses argv[1..] with the POSIX getopt rules and the option string
// "c:d:l:H:T:"; each error is reported on err (when not null) and counted.
void webd_parse_options(int argc, char **argv, webd_options &o, FILE *err);

// Writes the usage text to the standard error stream.
void webd_print_usage(const char *prog);

// Runs the server main on the calling thread; returns the exit code.
int webd_main(int argc, char **argv, int console);

// Ends the server main with an exit code (start-up failures, -help, -version).
[[noreturn]] void webd_exit(int code);

// Creates a server task named name, counting it in active_threads at once.
thread_task *webd_task_create(thread_entry entry, int priority, const char *name);
// Beginning and end of every thread role: logs the start; at the end logs the
// end and leaves active_threads. When initiate is set (Timer, Server), the
// first task to end also runs the shutdown: closes the listeners, waits for
// every other role and stops the task library.
void webd_thread_started();
void webd_thread_ended(bool initiate);

// Temporary directory (created with mode 0700; an existing one must be a
// private directory of this user) and removal of this process's files in it.
int webd_tmpdir_create();
void webd_tmpdir_cleanup();

// Logging and diagnostics: one log interface for every module, hex dumps of
// traffic, and the fatal-error conventions (assertion, panic, allocation failure).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Writes a message of category cat ('A'..'Z') at level (0 errors, 1 notices,
// 2 information, 3 traces; 9 is filtered like 0 and logged as a warning).
void gdebug_msg(int cat, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// 1 when gdebug_msg(cat, level, ...) would write, else 0.
int gdebug_enabled(int cat, int level);

// "%s: [%d] %s" with text, the error number and the system's message for it.
void gdebug_syserr(int cat, int level, int err, const char *text);

// Hex dump of size bytes; callers guard it with gdebug_enabled('N', 3).
void gdebug_hexdump(const char *label, const void *data, size_t size);

// Sets the target (null: the system log) and then the debug flags.
void gdebug_set_target(const char *flags, FILE *file);

// The system log identity (the service name); the pointer must stay valid.
void gdebug_set_event_source(const char *name);

// The system's message for an error number, without trailing white space and
// full stops ("No system message" when there is none).
std::string gdebug_errtext(int err);

// Debug level of a category letter, and parsing of a flags string into 26
// levels (exposed for the configuration and tests).
int gdebug_level(int cat);
void gdebug_parse_flags(const char *flags, signed char levels[26]);

// Receiver of system-log lines in place of syslog(3) (priority, line); null
// restores syslog. Used by tests.
using gdebug_syslog_fn = void (*)(int priority, const char *line);
void gdebug_set_syslog_sink(gdebug_syslog_fn fn);

// True while the calling thread holds the log lock (the innermost lock).
bool gdebug_lock_held();

// Version text and build id quoted by srv_panic.
void gdebug_set_version(const char *version_text, const char *build_id);

[[noreturn]] void srv_assert_failed(const char *expr, const char *file, int line);
[[noreturn]] void srv_panic(const char *text, const char *file, int line);
void srv_alloc_failed(size_t size, const char *file, int line);

// A message whose arguments are built only when it will be written.
#define GDEBUG(cat, level, ...)                                                                                \
    do {                                                                                                       \
        if (gdebug_enabled((cat), (level)))                                                                    \
            gdebug_msg((cat), (level), __VA_ARGS__);                                                           \
    } while (0)

#define SRV_ASSERT(e) ((e) ? (void)0 : srv_assert_failed(#e, __FILE__, __LINE__))

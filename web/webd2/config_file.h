// Small pieces the configuration readers share.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// What identifies one version of a configuration file: its modification time
// in nanoseconds, size, device and inode, so that two edits within one second
// are told apart.
struct cfg_file_key {
    int64_t mtime_ns = -1;
    int64_t size = -1;
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const cfg_file_key &) const = default;
};

cfg_file_key cfg_file_key_of(const struct stat &st);

// A duration: decimal digits with at most one unit letter d, h, m or w (any
// case) as seconds. False when malformed or beyond 32 bits.
bool cfg_duration(const char *value, int32_t *out);

// Change notification for the files that are read again when they change:
// a thread watches their directories and counts every change there, so that
// a reader needs to look at a file only when the count moved. The count is
// UINT64_MAX while nothing is watched (the reader then always looks).
int cfg_watch_start(const char *const *files, int n);
void cfg_watch_stop();
uint64_t cfg_watch_generation();

// The growable byte buffer of connections and workers. A null buffer is an
// empty one not allocated yet. Capacity is a multiple of 1024 bytes; when it
// must grow it at least doubles, and srv_buf_shrink gives back half of a
// large slack, so a buffer follows its use in a few steps either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

struct srv_buf {
    char *data = nullptr;
    uint32_t allocated = 0;
    uint32_t used = 0;  // used <= allocated

    srv_buf() = default;
    ~srv_buf() { free(data); }
    srv_buf(const srv_buf &) = delete;
    srv_buf &operator=(const srv_buf &) = delete;
};
using srv_buf_ptr = std::unique_ptr<srv_buf>;

// Reserves n bytes at the end and returns their address; null after logging
// when memory (or the 32-bit size) runs out, the buffer unchanged.
char *srv_buf_append(srv_buf_ptr &b, size_t n);
// Grows the capacity to at least n and sets used to n; returns data or null.
char *srv_buf_resize(srv_buf_ptr &b, size_t n);
void srv_buf_set_used(srv_buf *b, size_t n);
// Append text (without a terminating zero), one zero byte, or formatted text
// (of any length); 0, or -1 when memory runs out.
int srv_buf_append_str(srv_buf_ptr &b, std::string_view text);
int srv_buf_terminate(srv_buf_ptr &b);
int srv_buf_printf(srv_buf_ptr &b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Gives back half of a slack of 2048 bytes or more; 0, or -1.
int srv_buf_shrink(srv_buf *b);
void srv_buf_free(srv_buf_ptr &b);

inline uint32_t srv_buf_used(const srv_buf *b) { return b ? b->used : 0; }
inline uint32_t srv_buf_avail(const srv_buf *b) { return b ? b->allocated - b->used : 0; }
inline char *srv_buf_data(const srv_buf *b) { return b ? b->data : nullptr; }
inline std::string_view srv_buf_view(const srv_buf *b)
{
    return b ? std::string_view(b->data, b->used) : std::string_view();
}

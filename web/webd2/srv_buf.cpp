// The growable byte buffer.
#include "web/webd2/srv_buf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vest/util/gdebug.h"

namespace {

// Capacities are whole multiples of STEP: round_up(1500) gives 2048, round_up(2048) stays 2048 and
// round_up(0) gives 0.
constexpr size_t STEP = 1024;
constexpr size_t MAX_SIZE = UINT32_MAX - STEP;  // sizes stay 32-bit after rounding

size_t round_up(size_t n) { return (n + STEP - 1) / STEP * STEP; }

// Makes room for a capacity of at least n bytes.
bool reserve(srv_buf_ptr &b, size_t n)
{
    // Refusing sizes above MAX_SIZE keeps the rounded capacity within 32 bits, so the uint32_t
    // stored below cannot lose bits.
    if (n > MAX_SIZE) {
        srv_alloc_failed(n, __FILE__, __LINE__);
        return false;
    }
    // A null pointer first gets a new empty buffer, so every caller may start from an unallocated
    // one.
    if (!b) {
        b.reset(new (std::nothrow) srv_buf);
        if (!b) {
            srv_alloc_failed(sizeof(srv_buf), __FILE__, __LINE__);
            return false;
        }
    }
    // The data check makes a request for 0 bytes still allocate, so data is non-null after
    // success.
    if (b->allocated >= n && b->data)
        return true;
    // At least double: a buffer filled by many small appends (a draw, a
    // long answer) is copied a logarithmic number of times, not once per
    // append. The first allocation takes what is asked for.
    size_t want = n ? n : 1;
    size_t doubled = (size_t)b->allocated * 2;
    // Example: allocated 2048 and n 2100 give doubled 4096, which wins and stays 4096; a first
    // call has allocated 0, so n 1500 gives 2048 and n 0 gives 1024.
    size_t cap = round_up(doubled > want && doubled <= MAX_SIZE ? doubled : want);
    // realloc leaves the old block in place on failure, so the buffer keeps its contents and size.
    char *p = static_cast<char *>(realloc(b->data, cap));
    if (!p) {
        srv_alloc_failed(cap, __FILE__, __LINE__);
        return false;
    }
    b->data = p;
    b->allocated = (uint32_t)cap;
    return true;
}

} // namespace

char *srv_buf_append(srv_buf_ptr &b, size_t n)
{
    size_t used = srv_buf_used(b.get());
    // Checked as a subtraction, so used + n cannot wrap around.
    if (n > MAX_SIZE - used) {
        srv_alloc_failed(n, __FILE__, __LINE__);
        return nullptr;
    }
    if (!reserve(b, used + n))
        return nullptr;
    // Taken after reserve, because realloc may have moved data.
    char *p = b->data + used;
    b->used = (uint32_t)(used + n);
    return p;
}

char *srv_buf_resize(srv_buf_ptr &b, size_t n)
{
    if (!reserve(b, n))
        return nullptr;
    // Setting used below the old value keeps the capacity; only the count of valid bytes shrinks.
    b->used = (uint32_t)n;
    return b->data;
}

void srv_buf_set_used(srv_buf *b, size_t n)
{
    if (!b) {
        SRV_ASSERT(n == 0);
        return;
    }
    if (n > b->allocated)
        srv_assert_failed("size <= buf->allocated", __FILE__, __LINE__);
    b->used = (uint32_t)n;
}

int srv_buf_append_str(srv_buf_ptr &b, std::string_view text)
{
    if (text.empty())
        return 0;
    char *p = srv_buf_append(b, text.size());
    if (!p)
        return -1;
    memcpy(p, text.data(), text.size());
    return 0;
}

int srv_buf_terminate(srv_buf_ptr &b)
{
    char *p = srv_buf_append(b, 1);
    if (!p)
        return -1;
    *p = '\0';
    return 0;
}

int srv_buf_printf(srv_buf_ptr &b, const char *fmt, ...)
{
    char tmp[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole text needs, even when tmp holds only part of it.
    int rc = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (rc <= 0)
        return rc == 0 ? 0 : -1;
    if ((size_t)rc < sizeof tmp)
        return srv_buf_append_str(b, std::string_view(tmp, (size_t)rc));
    // A long text is formatted again straight into the buffer.
    size_t used = srv_buf_used(b.get());
    // One byte more for the zero vsnprintf writes; used is then set back so the zero is not
    // counted, e.g. rc 1500 appends 1501 bytes and keeps 1500.
    char *p = srv_buf_append(b, (size_t)rc + 1);
    if (!p)
        return -1;
    // The first pass consumed ap, so the list is started again.
    va_start(ap, fmt);
    vsnprintf(p, (size_t)rc + 1, fmt, ap);
    va_end(ap);
    b->used = (uint32_t)(used + (size_t)rc);
    return 0;
}

int srv_buf_shrink(srv_buf *b)
{
    if (!b)
        return 0;
    if (b->allocated < b->used)
        srv_assert_failed("buf->allocated >= buf->used", __FILE__, __LINE__);
    uint32_t slack = b->allocated - b->used;
    if (slack < 2048)
        return 0;
    // Example: allocated 8192 and used 1000 give a slack of 7192, and the capacity drops to 8192 -
    // 3596 = 4596.
    uint32_t cap = b->allocated - slack / 2;
    char *p = static_cast<char *>(realloc(b->data, cap));
    if (!p) {
        srv_alloc_failed(cap, __FILE__, __LINE__);
        return -1;
    }
    b->data = p;
    b->allocated = cap;
    return 0;
}

void srv_buf_free(srv_buf_ptr &b) { b.reset(); }

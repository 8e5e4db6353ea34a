// vxdlg: errors, the connection's byte stream, the DLG greeting, the DLG v1
// driver-properties exchange and the DLG v2 message framing.
#include "vxdlg.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxdlg {

namespace {

// ---------------------------------------------------------------- errors

class category_impl final : public std::error_category {
  public:
    const char *name() const noexcept override { return "vxdlg"; }
    std::string message(int ev) const override
    {
        switch (static_cast<errc>(ev)) {
        case errc::closed:
            return "connection closed";
        case errc::truncated:
            return "truncated message";
        case errc::timeout:
            return "timed out";
        case errc::interrupted:
            return "interrupted";
        case errc::no_endpoint:
            return "no DLG connection given";
        case errc::bad_descriptor:
            return "bad inherited descriptor";
        case errc::resolve_failed:
            return "address not resolved";
        case errc::bad_greeting:
            return "bad DLG greeting";
        case errc::bad_message:
            return "malformed message";
        case errc::message_too_large:
            return "message too large";
        case errc::peer_error:
            return "error status";
        case errc::unexpected_call:
            return "unexpected DLG call";
        case errc::bad_string:
            return "bad string reference";
        case errc::bad_properties:
            return "bad driver properties";
        case errc::wrong_state:
            return "call out of order";
        case errc::unexpected_message:
            return "unexpected message";
        case errc::request_failed:
            return "request failed";
        case errc::bad_sequence:
            return "unexpected sequence number";
        case errc::bad_argument:
            return "invalid call argument";
        }
        return "unknown vxdlg error";
    }
};

[[noreturn]] void fail(errc e, const std::string &what)
{
    throw error(make_error_code(e), what);
}

[[noreturn]] void fail_errno(int err, const std::string &what)
{
    throw error(std::error_code(err, std::system_category()), what);
}

// ---------------------------------------------------------------- wire

// The DLG greeting, sent by the application and echoed by the server.
constexpr std::array<std::uint8_t, 8> greeting = {'V', 'X', '.', 'D', 'L', 'G', 0x01, 0x00};

// DLG v1: [size][size - 4][status][call][fields...] up to the fixed part's
// end, then the NUL-terminated strings. A string field holds the string's
// offset minus 91, so the first string (at 92) is 1.
constexpr std::size_t v1_fixed_size = 92;
// A v1 string field stores the string's byte offset minus this base, e.g. the first string at
// offset 92 is stored as 1.
constexpr std::uint32_t v1_string_base = 91;
// Four big-endian u32 words come before the call fields: the total size, the size minus 4, the
// status and the call code; the fields start at 16.
constexpr std::size_t v1_header_size = 16;
// Call codes for the driver-properties exchange: a SET is answered with dlg_set_done, not with
// dlg_set; t_string is the type tag sent before a string value.
constexpr std::uint32_t dlg_set = 6;
constexpr std::uint32_t dlg_get = 7;
constexpr std::uint32_t dlg_set_done = 12;
constexpr std::uint32_t t_string = 2;
constexpr std::string_view properties_attr = ".driver_properties";

// Big-endian, as every DLG v1 word is: 92 is written as 00 00 00 5C.
void put_u32(std::uint8_t *p, std::uint32_t v) noexcept
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Big-endian read of the four bytes at off; the caller must make sure off + 4 is within the span.
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t off) noexcept
{
    return (std::uint32_t{in[off]} << 24) | (std::uint32_t{in[off + 1]} << 16) |
           (std::uint32_t{in[off + 2]} << 8) | std::uint32_t{in[off + 3]};
}

// Builds one DLG v1 request: fields after the call code, strings behind the
// fixed part.
class v1_request {
  public:
    // Appends a u32 call field.
    void field(std::uint32_t v)
    {
        // Fields fill the space between the 16-byte header and offset 92, so a request holds at
        // most 19 of them.
        if (field_end_ + 4 > v1_fixed_size)
            fail(errc::bad_message, "DLG v1 request: too many fields");
        put_u32(fixed_.data() + field_end_, v);
        field_end_ += 4;
    }
    // Appends a string to the string area and its reference as a field.
    void string(std::string_view s)
    {
        // The reference is computed before the bytes are appended, so it points at this string's
        // own start: the first string gives 92 + 0 - 91 = 1, and after ".driver_properties" (18
        // characters and a NUL) the next gives 92 + 19 - 91 = 20.
        field(static_cast<std::uint32_t>(v1_fixed_size + strings_.size() - v1_string_base));
        // Grown first and copied into: GCC 12 reports a range insert of
        // chars into this byte vector as overflowing (-Wstringop-overflow)
        // where it cannot.
        const std::size_t at = strings_.size();
        strings_.resize(at + s.size() + 1); // the added bytes are zero: the last one ends the string
        if (!s.empty())
            std::memcpy(strings_.data() + at, s.data(), s.size());
    }
    // Every request carries the whole 92-byte fixed part, whatever the field count; unused fields
    // stay zero. A GET of the properties attribute is 92 + 19 = 111 bytes, with header words 111,
    // 107, 0, 7.
    std::vector<std::uint8_t> finish(std::uint32_t call)
    {
        const std::size_t total = v1_fixed_size + strings_.size();
        if (total > max_v1_message)
            fail(errc::message_too_large, "DLG v1 request of " + std::to_string(total) + " bytes");
        put_u32(fixed_.data(), static_cast<std::uint32_t>(total));
        put_u32(fixed_.data() + 4, static_cast<std::uint32_t>(total - 4));
        put_u32(fixed_.data() + 8, 0);
        put_u32(fixed_.data() + 12, call);
        std::vector<std::uint8_t> out(fixed_.begin(), fixed_.end());
        out.insert(out.end(), strings_.begin(), strings_.end());
        return out;
    }

  private:
    // Zero-initialised, so header words not yet written and unused fields go out as zero.
    std::array<std::uint8_t, v1_fixed_size> fixed_{};
    std::size_t field_end_ = v1_header_size;
    std::vector<std::uint8_t> strings_;
};

// Reads the fields of one received DLG v1 message (sizes already checked).
class v1_answer {
  public:
    // Holds only a view: the message bytes must outlive this reader, and every string view it
    // returns points into them.
    explicit v1_answer(std::span<const std::uint8_t> msg) noexcept : msg_(msg) {}

    // Offsets 8 and 12 are in range because read_v1 rejects messages shorter than the 16-byte
    // header.
    std::uint32_t status() const noexcept { return get_u32(msg_, 8); }
    std::uint32_t call() const noexcept { return get_u32(msg_, 12); }

    // The next u32 call field.
    std::uint32_t field()
    {
        // Each read moves pos_ forward by 4 from the end of the header, so fields are consumed in
        // order and a message that is too short fails here.
        if (pos_ + 4 > msg_.size())
            fail(errc::bad_message, "DLG v1 message of " + std::to_string(msg_.size()) +
                                        " bytes ends before the field at offset " + std::to_string(pos_));
        const std::uint32_t v = get_u32(msg_, pos_);
        pos_ += 4;
        return v;
    }

    // The next field as a string reference.
    std::string_view string()
    {
        const std::size_t at = pos_;
        // Added in 64 bits: in 32 bits a field of 0xFFFFFFFF plus 91 would wrap to 90 and slip
        // past the range check.
        const std::uint64_t off = std::uint64_t{field()} + v1_string_base;
        // A stored 0 gives offset 91, inside the fixed part, and is rejected; any offset at or
        // past the message end is rejected too.
        if (off < v1_fixed_size || off >= msg_.size())
            fail(errc::bad_string, "DLG v1 string reference " + std::to_string(off - v1_string_base) +
                                       " at offset " + std::to_string(at) + " outside the string area (" +
                                       std::to_string(v1_fixed_size) + " to " + std::to_string(msg_.size()) +
                                       ")");
        const auto rest = msg_.subspan(static_cast<std::size_t>(off));
        // The string runs up to the first NUL inside the message; the returned view leaves the NUL
        // out.
        const auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        if (nul == rest.end())
            fail(errc::bad_string,
                 "DLG v1 string at offset " + std::to_string(off) + " not terminated inside the message");
        return {reinterpret_cast<const char *>(rest.data()), static_cast<std::size_t>(nul - rest.begin())};
    }

  private:
    std::span<const std::uint8_t> msg_;
    std::size_t pos_ = v1_header_size;
};

void expect_answer(const v1_answer &a, std::uint32_t call, std::string_view to)
{
    // The status is checked before the call code, so an error answer is reported as peer_error
    // even when its call code differs.
    if (a.status() != 0)
        fail(errc::peer_error,
             "the server answered the " + std::string(to) + " with status " + std::to_string(a.status()));
    if (a.call() != call)
        fail(errc::unexpected_call, "the server answered the " + std::string(to) + " with call " +
                                        std::to_string(a.call()) + ", expected " + std::to_string(call));
}

std::string_view trim(std::string_view s) noexcept
{
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    // A view made only of whitespace, or an empty view, trims to empty.
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool iequal(std::string_view a, std::string_view b) noexcept
{
    // The four-iterator form returns false for views of different lengths; only ASCII A to Z are
    // folded, other bytes must match exactly.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
        const auto ly = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
        return lx == ly;
    });
}

struct properties {
    std::string driver;
    std::uint32_t zip = 0;
};

// "name=value;" items; the driver and zip items are required, the others
// (printer, charset, bulk) describe the DLG v1 side and are not needed.
properties parse_properties(std::string_view text)
{
    // Both hold views into text, so they stay valid only as long as text does.
    std::optional<std::string_view> driver, zip;
    std::string_view rest = text;
    // Each round removes at least one character, so the count guard adds a fixed upper bound of
    // rounds on top of the text running out.
    for (std::size_t items = 0; !rest.empty() && items <= text.size(); ++items) {
        const auto semi = rest.find(';');
        const std::string_view item = trim(rest.substr(0, semi));
        // Without a ';' the rest is the last item: "driver=x;zip=5" still yields both items.
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        // Items left empty by ";;" or a trailing ';' are skipped.
        if (item.empty())
            continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
            fail(errc::bad_properties, "driver properties item without '=': '" + std::string(item) + "'");
        const std::string_view name = trim(item.substr(0, eq));
        const std::string_view value = trim(item.substr(eq + 1));
        // The first driver and the first zip item win; later duplicates and any other names are
        // ignored.
        if (iequal(name, "driver") && !driver)
            driver = value;
        else if (iequal(name, "zip") && !zip)
            zip = value;
    }
    // When both are missing, the message names driver.
    if (!driver || !zip)
        fail(errc::bad_properties, "driver properties without " + std::string(!driver ? "driver" : "zip") +
                                       ": '" + std::string(text) + "'");
    properties p;
    p.driver = std::string(*driver);
    std::uint32_t z = 0;
    // Decimal digits only. The checks reject an empty value, a value beyond 32 bits, trailing
    // characters such as "5k", and anything above INT32_MAX, so "2147483648" fails.
    const auto [end, ec] = std::from_chars(zip->data(), zip->data() + zip->size(), z);
    if (zip->empty() || ec != std::errc{} || end != zip->data() + zip->size() || z > INT32_MAX)
        fail(errc::bad_properties, "driver properties with a bad zip value: '" + std::string(text) + "'");
    p.zip = z;
    return p;
}

// DLG v2 varints: 7 bits per byte, least significant first, at most 5
// bytes for 32 bits. Of the fifth byte only the low 4 bits count (bits 4 to
// 6 are dropped); a fifth byte that announces a sixth is an overflow.
enum class varint_state { ok, incomplete, overflow };

// Example: bytes AC 02 give 0x2C | (2 << 7) = 300, with used = 2; value and used are written only
// when the result is ok.
varint_state get_varint(std::span<const std::uint8_t> in, std::uint32_t &value, std::size_t &used) noexcept
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        if (i >= in.size())
            return varint_state::incomplete;
        const std::uint8_t b = in[i];
        // The fifth byte is shifted by 28, so only its low 4 bits land in the 32-bit value.
        if (i == 4 && (b & 0x80) != 0)
            return varint_state::overflow;
        v |= std::uint32_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * i);
        if ((b & 0x80) == 0) {
            value = v;
            used = i + 1;
            return varint_state::ok;
        }
    }
    return varint_state::overflow;
}

// Writes the least significant group first: 300 becomes AC 02.
void put_varint(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// 0 to 127 takes 1 byte, 128 to 16383 takes 2, and UINT32_MAX takes 5; this matches what
// put_varint writes.
std::size_t varint_size(std::uint32_t v) noexcept
{
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7)
        ++n;
    return n;
}

} // namespace

const std::error_category &category() noexcept
{
    // A function-local static is built once, even across threads, so every vxdlg error code refers
    // to this one category object.
    static const category_impl c;
    return c;
}

std::error_code make_error_code(errc e) noexcept
{
    return {static_cast<int>(e), category()};
}

// Resetting to the descriptor already held keeps it open; a negative value means no descriptor.
void unique_fd::reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

// ---------------------------------------------------------------- connection

connection::connection(unique_fd fd) noexcept : fd_(std::move(fd)) {}
connection::connection(connection &&) noexcept = default;
connection &connection::operator=(connection &&) noexcept = default;
connection::~connection() = default;

connection connection::adopt(unique_fd fd)
{
    // An empty unique_fd is refused before any socket call.
    if (!fd)
        fail(errc::bad_descriptor, "no descriptor to adopt");
    // Small request/response messages: no waiting for more data to send.
    // Not a TCP socket (a socketpair): the option does not apply.
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connection(std::move(fd));
}

// Buffered bytes are dropped together with the descriptor, so a later receive or send fails with
// wrong_state instead of reading stale data. The handshake and v2 flags are left as they are.
void connection::close() noexcept
{
    fd_.reset();
    rx_.clear();
    rx_off_ = 0;
}

// No timeout means no deadline, so waits block indefinitely. Each operation takes one deadline,
// which all its waits share.
connection::deadline_t connection::deadline() const
{
    if (!timeout_)
        return std::nullopt;
    return clock::now() + *timeout_;
}

void connection::wait_for(short events, deadline_t until) const
{
    for (;;) {
        std::array<pollfd, 2> p{};
        p[0] = {fd_.get(), events, 0};
        // The interrupt entry is always filled in, but it is passed to poll only when
        // interrupt_fd_ is set.
        p[1] = {interrupt_fd_, POLLIN, 0};
        const nfds_t n = interrupt_fd_ >= 0 ? 2 : 1;
        int ms = -1;
        if (until) {
            // Rounded up so that 0.4 ms left still waits 1 ms instead of spinning; time already
            // past becomes a zero timeout, and large values are clamped to INT_MAX.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - clock::now()).count();
            ms = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        const int r = ::poll(p.data(), n, ms);
        if (r < 0) {
            // After a signal the loop starts over, which recomputes the time left against the same
            // deadline.
            if (errno == EINTR)
                continue;
            fail_errno(errno, "poll");
        }
        // The interrupt takes precedence over socket readiness when both are reported in the same
        // poll.
        if (n == 2 && p[1].revents != 0)
            fail(errc::interrupted, "wait on the DLG connection interrupted");
        if (p[0].revents != 0)
            return; // ready, or an error or hang-up that recv/send report
        // poll returns 0 only when the time ran out with nothing ready.
        if (r == 0)
            fail(errc::timeout, "no progress on the DLG connection within the time limit");
    }
}

// The view covers the bytes not yet consumed; receive_more and consume can invalidate it.
std::span<const std::uint8_t> connection::buffered() const noexcept
{
    return std::span<const std::uint8_t>(rx_).subspan(rx_off_);
}

// n must not exceed buffered().size(). Once everything is consumed, the buffer is emptied so its
// storage can be reused from the start.
void connection::consume(std::size_t n) noexcept
{
    rx_off_ += n;
    if (rx_off_ == rx_.size()) {
        rx_.clear();
        rx_off_ = 0;
    }
}

// Appends what the socket has (waiting for at least one byte); false when
// the server has closed the connection.
bool connection::receive_more(deadline_t until)
{
    if (!fd_)
        fail(errc::wrong_state, "the DLG connection is closed");
    // Consumed bytes are compacted away before new data is appended, so rx_ does not grow with the
    // stream's history.
    if (rx_off_ > 0) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_off_));
        rx_off_ = 0;
    }
    std::array<std::uint8_t, 16384> chunk;
    for (;;) {
        // MSG_DONTWAIT keeps recv from blocking, whatever mode the descriptor is in; all waiting
        // goes through wait_for, which applies the deadline and the interrupt.
        const ssize_t n = ::recv(fd_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) {
            rx_.insert(rx_.end(), chunk.begin(), chunk.begin() + n);
            return true;
        }
        // recv returns 0 on an orderly close.
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(POLLIN, until);
            continue;
        }
        // A reset is reported like an orderly close, leaving it to the caller to decide whether it
        // came mid-message.
        if (errno == ECONNRESET)
            return false; // the server dropped the connection
        fail_errno(errno, "recv on the DLG connection");
    }
}

// Waits until n bytes are buffered; false when the connection ends first.
bool connection::fill(std::size_t n, deadline_t until)
{
    // Each successful receive_more adds at least one byte, so the loop ends once n bytes are
    // buffered or the stream ends.
    while (buffered().size() < n)
        if (!receive_more(until))
            return false;
    return true;
}

void connection::send_all(std::span<const std::uint8_t> bytes)
{
    if (!fd_)
        fail(errc::wrong_state, "the DLG connection is closed");
    // One deadline covers the whole message, not each partial send.
    const auto until = deadline();
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // Partial sends continue with the bytes still unsent.
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(POLLOUT, until);
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET)
            fail(errc::closed, "the server closed the DLG connection while a message was sent");
        fail_errno(errno, "send on the DLG connection");
    }
}

// The server closed the connection where a message should begin.
void connection::end_of_stream(std::string_view expected) const
{
    // Leftover bytes mean part of a message had arrived, which counts as truncation rather than a
    // plain close.
    if (!buffered().empty())
        fail(errc::truncated, "the server closed the connection inside " + std::string(expected));
    fail(errc::closed, "the server closed the connection instead of sending " + std::string(expected));
}

void connection::greet()
{
    // The greeting is framed with a 4-byte length: 4 + 8 = 12 bytes are sent, and the same 12 are
    // expected back.
    std::array<std::uint8_t, 4 + greeting.size()> msg{};
    put_u32(msg.data(), greeting.size());
    std::copy(greeting.begin(), greeting.end(), msg.begin() + 4);
    send_all(msg);

    const auto until = deadline();
    if (!fill(4, until))
        end_of_stream("the DLG greeting answer");
    const std::uint32_t len = get_u32(buffered(), 0);
    // The length is checked before the body is awaited, so a wrong length fails without waiting
    // for more bytes.
    if (len != greeting.size())
        fail(errc::bad_greeting, "the DLG greeting was answered with a message of " + std::to_string(len) +
                                     " bytes, expected " + std::to_string(greeting.size()));
    if (!fill(msg.size(), until))
        fail(errc::truncated, "the server closed the connection inside its DLG greeting answer");
    const auto answer = buffered().subspan(4, greeting.size());
    if (!std::equal(answer.begin(), answer.end(), greeting.begin()))
        fail(errc::bad_greeting, "the DLG greeting was answered with other bytes");
    // Consumed only after both checks pass.
    consume(msg.size());
}

// One DLG v1 message from the server, its size fields checked.
std::vector<std::uint8_t> connection::read_v1()
{
    const auto until = deadline();
    if (!fill(4, until))
        end_of_stream("a DLG v1 message");
    // The size counts its own 4 bytes, which is why the second word must equal size - 4.
    const std::uint32_t size = get_u32(buffered(), 0);
    // The limit is checked before filling, so a huge announced size never makes the buffer grow
    // toward it.
    if (size > max_v1_message)
        fail(errc::message_too_large,
             "DLG v1 message of " + std::to_string(size) + " bytes, limit " + std::to_string(max_v1_message));
    // Anything shorter than 16 bytes is refused here, which keeps the status and call reads in
    // bounds.
    if (size < v1_header_size)
        fail(errc::bad_message, "DLG v1 message of " + std::to_string(size) + " bytes, at least " +
                                    std::to_string(v1_header_size) + " expected");
    if (!fill(size, until))
        fail(errc::truncated, "the server closed the connection after " + std::to_string(buffered().size()) +
                                  " of " + std::to_string(size) + " bytes of a DLG v1 message");
    const auto in = buffered().first(size);
    // Copied out because consume and later receives can invalidate the buffered view.
    std::vector<std::uint8_t> msg(in.begin(), in.end());
    consume(size);
    // This check runs after consume, so even a rejected message is already gone from the stream.
    if (get_u32(msg, 4) != size - 4)
        fail(errc::bad_message, "DLG v1 message of " + std::to_string(size) + " bytes gives its size as " +
                                    std::to_string(get_u32(msg, 4)) + " + 4");
    return msg;
}

void connection::handshake()
{
    // The flag is set before any step, so a handshake that fails partway cannot be retried on the
    // same connection.
    if (handshake_started_)
        fail(errc::wrong_state, "the DLG handshake has already been done on this connection");
    handshake_started_ = true;

    greet();

    // GET ".driver_properties": the server's DLG v2 parameters in their
    // DLG v1 form.
    v1_request get;
    get.string(properties_attr);
    send_all(get.finish(dlg_get));

    const auto got = read_v1();
    v1_answer a(got);
    expect_answer(a, dlg_get, "GET of .driver_properties");
    // A GET answer carries, after the header, a result word, a type word and the value's string
    // reference, in that order.
    const std::uint32_t result = a.field();
    if (result != 0)
        fail(errc::peer_error, "the GET of .driver_properties failed with status " + std::to_string(result));
    const std::uint32_t type = a.field();
    if (type != t_string)
        fail(errc::bad_message, "the GET of .driver_properties gave a value of type " + std::to_string(type) +
                                    ", expected " + std::to_string(t_string));
    // Copied because the view points into got; properties_ keeps the server's original text.
    properties_ = std::string(a.string());
    auto props = parse_properties(properties_);

    // SET ".driver_properties" to the DLG v2 form: the same driver and
    // compression threshold, UTF-8 text, bulk requests. The server compares
    // the whole value, so the items and their order are fixed.
    const std::string v2_form =
        "driver=" + props.driver + ";printer=0;charset=utf-8;bulk=1;zip=" + std::to_string(props.zip) + ";";
    v1_request set;
    set.string(properties_attr);
    // The SET fields are the attribute reference, the type tag and the value reference, in that
    // order.
    set.field(t_string);
    set.string(v2_form);
    send_all(set.finish(dlg_set));

    const auto done = read_v1();
    expect_answer(v1_answer(done), dlg_set_done, "SET of .driver_properties");

    // The negotiated values are stored only after the server has confirmed the SET; v2_ then
    // unlocks the v2 calls.
    driver_ = std::move(props.driver);
    zip_ = props.zip;
    v2_ = true;
}

void connection::require_v2() const
{
    if (!v2_)
        fail(errc::wrong_state, "DLG v2 before the DLG handshake");
}

std::optional<v2_message> connection::read_v2_message()
{
    require_v2();
    const auto until = deadline();
    // No message is returned only when the stream ends cleanly before the first byte; once a
    // message has begun, any end is an error.
    if (!fill(1, until))
        return std::nullopt;

    // [L][U][body]: L counts the bytes after itself.
    std::uint32_t len = 0;
    std::size_t len_size = 0;
    for (;;) { // at most 5 rounds: every round brings one more byte or ends
        const auto st = get_varint(buffered(), len, len_size);
        if (st == varint_state::ok)
            break;
        if (st == varint_state::overflow)
            fail(errc::bad_message, "DLG v2 message length beyond 32 bits");
        // Asks for one byte more than is buffered, so each round of the loop reads further into
        // the length.
        if (!fill(buffered().size() + 1, until))
            fail(errc::truncated, "the server closed the connection inside a DLG v2 message length");
    }
    // A frame must at least hold the U varint, so a length of 0 cannot be valid.
    if (len == 0)
        fail(errc::bad_message, "DLG v2 message of length 0");
    if (len > max_message_)
        fail(errc::message_too_large,
             "DLG v2 message of " + std::to_string(len) + " bytes, limit " + std::to_string(max_message_));
    // Example: L = 300 is encoded in 2 bytes, so the frame spans 302 bytes.
    const std::size_t total = len_size + len;
    if (!fill(total, until))
        fail(errc::truncated, "the server closed the connection after " + std::to_string(buffered().size()) +
                                  " of " + std::to_string(total) + " bytes of a DLG v2 message");
    const auto frame = buffered().subspan(len_size, len);
    v2_message m;
    std::size_t u_size = 0;
    // U is read only from inside the frame: a frame of just 80, whose varint continues past the
    // frame's end, is refused here.
    if (get_varint(frame, m.uncompressed_size, u_size) != varint_state::ok)
        fail(errc::bad_message,
             "DLG v2 message of " + std::to_string(len) + " bytes without a complete uncompressed size");
    // The body is whatever follows U in the frame and may be empty.
    m.body.assign(frame.begin() + static_cast<std::ptrdiff_t>(u_size), frame.end());
    consume(total);
    return m;
}

// Example: a 200-byte body with U = 1000 gives L = 2 + 200 = 202, sent as CA 01 E8 07 followed by
// the body, 206 bytes in all.
void connection::send_v2_message(std::span<const std::uint8_t> body, std::uint32_t uncompressed_size)
{
    require_v2();
    // Summed in 64 bits so that a body near 4 GiB cannot wrap the length.
    const std::uint64_t len = std::uint64_t{varint_size(uncompressed_size)} + body.size();
    if (len > UINT32_MAX)
        fail(errc::message_too_large, "DLG v2 message of " + std::to_string(len) + " bytes");
    std::vector<std::uint8_t> out;
    // 5 is the largest size of the L varint.
    out.reserve(static_cast<std::size_t>(len) + 5);
    put_varint(out, static_cast<std::uint32_t>(len));
    put_varint(out, uncompressed_size);
    out.insert(out.end(), body.begin(), body.end());
    send_all(out);
}

void connection::wait_closed()
{
    require_v2();
    // Returns normally only when the server ends the stream before any byte of a message; a whole
    // message throws here, and a partial one throws inside read_v2_message.
    if (const auto m = read_v2_message())
        fail(errc::unexpected_message,
             "a DLG v2 message of " + std::to_string(m->body.size()) + " bytes arrived without a request");
}

} // namespace vxdlg

// The dialog-application library against a scripted server on the other end
// of a socketpair (or a loopback TCP connection): the DLG greeting, the
// DLG v1 driver-properties exchange byte by byte, its refusals, the DLG v2
// framing, and the ways of connecting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <vxdlg.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using vxdlg::errc;

// ---------------------------------------------------------------- wire, as the server writes it

Bytes bytes(std::string_view s)
{
    // Copies the characters as bytes; callers pass a string_view with an explicit length where the
    // text holds NULs, as the greeting does.
    return Bytes(s.begin(), s.end());
}

// Most significant byte first, so 111 gives 00 00 00 6F.
Bytes be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first n bytes, or all of b when n exceeds its size, so a cut never reads past the end.
Bytes first(const Bytes &b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

std::string hex(const Bytes &b)
{
    std::string out;
    char t[4];
    for (auto c : b) {
        std::snprintf(t, sizeof t, "%02X ", c);
        out += t;
    }
    return out;
}

// A big-endian length of 8 that counts only the payload after it, then the 8 payload bytes; in a
// good exchange the server answers with the same 12 bytes.
const Bytes greeting = cat({be32(8), bytes(std::string_view("VX.DLG\x01\x00", 8))});

// A DLG v1 message: the u32 fields after the call code, zeros up to 92, then
// the string area as given (strings carry their own NUL).
Bytes v1(std::uint32_t status, std::uint32_t call, const std::vector<std::uint32_t> &fields,
         const Bytes &strings = {})
{
    Bytes fixed(92, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        const Bytes b = be32(v);
        std::copy(b.begin(), b.end(), fixed.begin() + static_cast<std::ptrdiff_t>(at));
    };
    const auto total = static_cast<std::uint32_t>(92 + strings.size());
    put(0, total);
    put(4, total - 4);
    put(8, status);
    put(12, call);
    for (std::size_t i = 0; i < fields.size(); ++i)
        put(16 + 4 * i, fields[i]);
    return cat({fixed, strings});
}

// The text followed by its NUL, as strings in the string area carry it.
Bytes cstr(std::string_view s)
{
    Bytes b = bytes(s);
    b.push_back(0);
    return b;
}

// The properties as the server announces them; only driver and zip vary, and the fixed
// charset=hp-roman8 and bulk=0 are what the application's SET replaces.
std::string v1_props(std::string_view driver, std::string_view zip)
{
    return "driver=" + std::string(driver) + ";printer=0;charset=hp-roman8;bulk=0;zip=" + std::string(zip) +
           ";";
}

// The server's GET answer: status 0, call 7, result 0, T_STRING, reference 1.
Bytes get_answer(std::string_view value)
{
    // Fields at bytes 16, 20 and 24 hold 0, 2 and 1; reference 1 is byte 92, where the value
    // starts.
    return v1(0, 7, {0, 2, 1}, cstr(value));
}

// The application's GET request and SET request.
const Bytes get_request = v1(0, 7, {1}, cstr(".driver_properties"));

// Name reference 1, type 2, value reference 20: the value starts at 92 + 19 = 111, which is 91 +
// 20, so 20 holds only for a 19-byte name.
Bytes set_request(std::string_view value)
{
    return v1(0, 6, {1, 2, 20}, cat({cstr(".driver_properties"), cstr(value)}));
}

// The server's SET confirmation: 20 bytes, call 12.
const Bytes set_done = cat({be32(20), be32(16), be32(0), be32(12), be32(0)});

// ---------------------------------------------------------------- the scripted server

struct Step {
    Bytes expect; // what the application must send next
    Bytes reply;  // the server's answer
};

// whole sends a reply in one call; byte_by_byte sends it one byte at a time, each taken by the
// application before the next.
enum class Delivery { whole, byte_by_byte };

// The server's end of the socket, run on a thread beside the application: it reads what the
// application sends, compares it with a script and writes the scripted replies.
class Server {
  public:
    explicit Server(vxdlg::unique_fd fd) : fd_(std::move(fd)) {}

    // Reads n bytes; fewer when the peer closes or nothing comes for long.
    Bytes read_n(std::size_t n)
    {
        Bytes out;
        for (int rounds = 0; out.size() < n && rounds < 1000; ++rounds) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            std::uint8_t buf[4096];
            const ssize_t r = ::recv(fd_.get(), buf, std::min(n - out.size(), sizeof buf), 0);
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // True when the peer has sent nothing beyond what was read.
    bool nothing_pending()
    {
        // A peek that does not block: a waiting byte, a closed peer (recv returns 0) or any error
        // other than EAGAIN all give false.
        std::uint8_t b;
        return ::recv(fd_.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    void send(const Bytes &b, Delivery how, int client_fd)
    {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE;
        // an empty reply is a send of 0 bytes.
        if (how == Delivery::whole) {
            EXPECT_EQ(::send(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
            return;
        }
        // One byte at a time, so that every receive of the library sees
        // one byte.
        std::vector<std::size_t> cuts;
        // A cut at every offset from 1 to size - 1 gives size pieces of one byte; an empty reply
        // becomes one empty send.
        for (std::size_t i = 1; i < b.size(); ++i)
            cuts.push_back(i);
        send_split(b, cuts, client_fd);
    }

    // Sends the pieces between the cut offsets, each taken by the
    // application before the next goes out.
    void send_split(const Bytes &b, const std::vector<std::size_t> &cuts, int client_fd)
    {
        // Cuts must ascend and stay within b. After each piece it checks FIONREAD on the
        // application's descriptor every millisecond, for about 5 seconds at most, until nothing
        // is left queued there; with client_fd -1 the ioctl fails, so there is no wait.
        std::size_t from = 0;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t to = i < cuts.size() ? cuts[i] : b.size();
            EXPECT_EQ(::send(fd_.get(), b.data() + from, to - from, MSG_NOSIGNAL),
                      static_cast<ssize_t>(to - from));
            from = to;
            for (int n = 0; n < 5000; ++n) {
                int left = 0;
                if (::ioctl(client_fd, FIONREAD, &left) != 0 || left == 0)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Plays the steps; stops at the first step whose request differs.
    void play(const std::vector<Step> &steps, Delivery how, int client_fd)
    {
        // Each request is read at exactly its expected length and compared as hex so a mismatch
        // shows the differing bytes; stopping there means a wrong request is never answered.
        for (const auto &s : steps) {
            const Bytes got = read_n(s.expect.size());
            EXPECT_EQ(hex(got), hex(s.expect));
            if (got != s.expect)
                return;
            // The server takes one message per read: the application must
            // wait for each answer before it sends on.
            EXPECT_TRUE(nothing_pending());
            send(s.reply, how, client_fd);
        }
    }

    // Waits until the application closes its end (bounded).
    void until_peer_closed()
    {
        // All the work is in the condition: reads go on until one returns nothing, at the peer's
        // close or after 20 seconds of silence, for at most 100 reads of 4096 bytes.
        for (int i = 0; i < 100 && !read_n(4096).empty(); ++i) {
        }
    }

    // Dropping the descriptor is what the application sees as the server closing.
    void close() { fd_.reset(); }

  private:
    vxdlg::unique_fd fd_;
};

struct Pair {
    vxdlg::unique_fd app, server;
};

// sv[0] goes to the application and sv[1] to the server; type lets a test make a datagram pair
// that the library must refuse.
Pair socket_pair(int type = SOCK_STREAM)
{
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    return {vxdlg::unique_fd(sv[0]), vxdlg::unique_fd(sv[1])};
}

// Greeting echoed, GET of the driver properties answered with props, then the SET, whose value
// must match set_value byte for byte, confirmed by set_done.
std::vector<Step> good_handshake(std::string_view props, std::string_view set_value)
{
    return {{greeting, greeting}, {get_request, get_answer(props)}, {set_request(set_value), set_done}};
}

// The error code of what fn throws; std::nullopt when it returns.
template <class F> std::optional<std::error_code> thrown(F &&fn)
{
    try {
        fn();
    } catch (const vxdlg::error &e) {
        EXPECT_NE(std::string(e.what()), "");
        return e.code();
    }
    return std::nullopt;
}

// Category name and message together, so codes equal in number but from different categories
// compare unequal and a mismatch prints readably.
std::string describe(const std::optional<std::error_code> &ec)
{
    return ec ? ec->category().name() + std::string(":") + ec->message() : "no error";
}

// ---------------------------------------------------------------- handshake

TEST(Vxdlg, HandshakeRepeatsTheAnnouncedDriverAndThreshold)
{
    struct Case {
        std::string driver, zip;
        std::string set_value; // exactly what the server compares
        std::uint32_t threshold;
    };
    const Case cases[] = {
        {"KRV2", "0", "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=0;", 0},
        {"KRV2", "500", "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;", 500},
        {"Korvan-Term.7", "500", "driver=Korvan-Term.7;printer=0;charset=utf-8;bulk=1;zip=500;", 500},
        {"KRV2", "2147483647", "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=2147483647;", 2147483647u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver + " zip " + c.zip);
        auto [app, srv] = socket_pair();
        const int app_fd = app.get();
        auto conn = vxdlg::connection::adopt(std::move(app));
        Server server(std::move(srv));
        const std::string props = v1_props(c.driver, c.zip);
        // The server closes once its script is done, which is what lets wait_closed end with no
        // error.
        std::jthread t([&] {
            server.play(good_handshake(props, c.set_value), Delivery::whole, app_fd);
            server.close();
        });
        EXPECT_EQ(describe(thrown([&] { conn.handshake(); })), "no error");
        t.join();
        EXPECT_TRUE(conn.in_v2());
        EXPECT_EQ(conn.driver(), c.driver);
        EXPECT_EQ(conn.compression_threshold(), c.threshold);
        // The announced text is kept as it came, not the value sent back.
        EXPECT_EQ(conn.driver_properties(), props);
        EXPECT_EQ(describe(thrown([&] { conn.wait_closed(); })), "no error");
    }
}

TEST(Vxdlg, RequestsHaveTheirFixedLayout)
{
    // The GET as the server decodes it: sizes, call 7, the name referenced
    // as 1, zeros up to 92, the name at 92.
    ASSERT_EQ(get_request.size(), 111u);
    EXPECT_EQ(hex(first(get_request, 20)), hex(cat({be32(111), be32(107), be32(0), be32(7), be32(1)})));
    EXPECT_EQ(hex(Bytes(get_request.begin() + 20, get_request.begin() + 92)), hex(Bytes(72, 0)));
    // The SET: name referenced as 1, type 2, the value right behind the
    // name's NUL (92 + 19 = 111, referenced as 20).
    const Bytes set = set_request("v");
    // 113 = 92 + 19 + 2 for "v" and its NUL, and 111 is where the value starts.
    EXPECT_EQ(set.size(), 113u);
    EXPECT_EQ(set[111], 'v');
}

// The string area is padded to 4096 - 92 = 4004 bytes; with the refusal of size 4097 this shows
// 4096 is the largest answer taken.
TEST(Vxdlg, AnswerOfTheSizeLimitIsTaken)
{
    // A GET answer of exactly 4096 bytes (the value padded with NULs).
    const std::string props = v1_props("KRV2", "500");
    Bytes strings = cstr(props);
    strings.resize(4096 - 92, 0);
    const Bytes answer = v1(0, 7, {0, 2, 1}, strings);
    ASSERT_EQ(answer.size(), 4096u);
    auto [app, srv] = socket_pair();
    const int app_fd = app.get();
    auto conn = vxdlg::connection::adopt(std::move(app));
    Server server(std::move(srv));
    std::jthread t([&] {
        server.play({{greeting, greeting},
                     {get_request, answer},
                     {set_request("driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;"), set_done}},
                    Delivery::whole, app_fd);
        server.close();
    });
    EXPECT_EQ(describe(thrown([&] { conn.handshake(); })), "no error");
    t.join();
    EXPECT_EQ(conn.compression_threshold(), 500u);
}

TEST(Vxdlg, HandshakeRefusals)
{
    const std::string props = v1_props("KRV2", "500");
    const std::string v2_value = "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;";
    const Step greet{greeting, greeting};
    auto get = [&](Bytes reply) { return Step{get_request, std::move(reply)}; };
    auto set = [&](Bytes reply) { return Step{set_request(v2_value), std::move(reply)}; };
    const Bytes answer = get_answer(props);
    Bytes loose_size = answer;
    // Byte 7 is the low byte of the second size field, which becomes total - 3.
    loose_size[7] += 1; // second size field not total - 4
    // The string area without its NUL.
    Bytes no_nul = v1(0, 7, {0, 2, 1}, bytes(props));

    struct Case {
        const char *name;
        std::vector<Step> steps;
        bool close_after; // the server closes after its last reply
        errc expect;
    };
    // End of file before any byte of an answer is closed, inside one it is truncated. The
    // oversized answers send only 16 bytes, so their size must be refused from the header alone. A
    // reference of props.size() + 2 names byte 93 + props.size(), the first byte past the message.
    const Case cases[] = {
        {"greeting answered with other bytes",
         {{greeting, cat({be32(8), bytes(std::string_view("VX.DLG\x02\x00", 8))})}},
         false,
         errc::bad_greeting},
        {"greeting answered with a longer message",
         {{greeting, cat({be32(9), bytes(std::string_view("VX.DLG\x01\x00\x00", 9))})}},
         false,
         errc::bad_greeting},
        {"greeting answered with a start-service error",
         {{greeting, cat({be32(4), {0, 1, 0, 0}})}},
         false,
         errc::bad_greeting},
        {"no greeting answer", {{greeting, {}}}, true, errc::closed},
        {"greeting answer cut short", {{greeting, first(greeting, 7)}}, true, errc::truncated},
        {"status in the GET answer", {greet, get(v1(5, 7, {0, 2, 1}, cstr(props)))}, false, errc::peer_error},
        {"GET result not 0", {greet, get(v1(0, 7, {8, 2, 1}, cstr(props)))}, false, errc::peer_error},
        {"GET answered with another call",
         {greet, get(v1(0, 6, {0, 2, 1}, cstr(props)))},
         false,
         errc::unexpected_call},
        {"GET answer cut off", {greet, get(first(answer, 50))}, true, errc::truncated},
        {"GET answer cut inside its size", {greet, get(first(answer, 3))}, true, errc::truncated},
        {"no GET answer", {greet, get({})}, true, errc::closed},
        {"oversized GET answer",
         {greet, get(cat({be32(1u << 20), be32((1u << 20) - 4), be32(0), be32(7)}))},
         false,
         errc::message_too_large},
        {"GET answer one above the limit",
         {greet, get(cat({be32(4097), be32(4093), be32(0), be32(7)}))},
         false,
         errc::message_too_large},
        {"size below the header", {greet, get(cat({be32(12), be32(8), be32(0)}))}, false, errc::bad_message},
        {"size fields disagree", {greet, get(loose_size)}, false, errc::bad_message},
        {"GET answer without its value fields",
         {greet, get(cat({be32(20), be32(16), be32(0), be32(7), be32(0)}))},
         false,
         errc::bad_message},
        {"value not a string", {greet, get(v1(0, 7, {0, 1, 1}, cstr(props)))}, false, errc::bad_message},
        {"string reference 0", {greet, get(v1(0, 7, {0, 2, 0}, cstr(props)))}, false, errc::bad_string},
        {"string reference at the message end",
         {greet, get(v1(0, 7, {0, 2, static_cast<std::uint32_t>(props.size() + 2)}, cstr(props)))},
         false,
         errc::bad_string},
        {"string reference far outside",
         {greet, get(v1(0, 7, {0, 2, 0xFFFFFFFFu}, cstr(props)))},
         false,
         errc::bad_string},
        {"string without NUL", {greet, get(no_nul)}, false, errc::bad_string},
        {"properties without zip",
         {greet, get(get_answer("driver=KRV2;printer=0;charset=hp-roman8;bulk=0;"))},
         false,
         errc::bad_properties},
        {"properties without driver",
         {greet, get(get_answer("printer=0;charset=hp-roman8;bulk=0;zip=500;"))},
         false,
         errc::bad_properties},
        {"negative zip", {greet, get(get_answer(v1_props("KRV2", "-1")))}, false, errc::bad_properties},
        {"zip not a number", {greet, get(get_answer(v1_props("KRV2", "5x0")))}, false, errc::bad_properties},
        {"zip beyond 32 bits signed",
         {greet, get(get_answer(v1_props("KRV2", "2147483648")))},
         false,
         errc::bad_properties},
        {"confirmation with another call",
         {greet, get(answer), set(v1(0, 6, {0}))},
         false,
         errc::unexpected_call},
        {"confirmation with a status",
         {greet, get(answer), set(cat({be32(20), be32(16), be32(3), be32(12), be32(0)}))},
         false,
         errc::peer_error},
        {"no confirmation", {greet, get(answer), set({})}, true, errc::closed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto [app, srv] = socket_pair();
        const int app_fd = app.get();
        auto conn = vxdlg::connection::adopt(std::move(app));
        Server server(std::move(srv));
        std::jthread t([&] {
            server.play(c.steps, Delivery::whole, app_fd);
            // Without the close the server waits until the application gives up, so these refusals
            // must come from the bytes received, not from end of file.
            if (!c.close_after)
                server.until_peer_closed();
            server.close();
        });
        const auto ec = thrown([&] { conn.handshake(); });
        // Closing here lets until_peer_closed return, so the join does not wait out its limit.
        conn.close();
        t.join();
        EXPECT_EQ(describe(ec), describe(make_error_code(c.expect)));
        // No refusal leaves the connection in v2 mode.
        EXPECT_FALSE(conn.in_v2());
    }
}

// ---------------------------------------------------------------- DLG v2 framing

// Two DLG v2 messages: a plain one and a "compressed" one whose lengths
// need two varint bytes (L 202, U 1000).
const Bytes body_a = bytes("abc");
const Bytes body_b(200, 0x5A);
// L counts the U varint and the body but not itself: 1 + 3 = 4 here, with U = 0.
const Bytes frame_a = cat({{4, 0}, body_a});
// 0xCA 0x01 is 74 + 128 = 202 = 2 + 200, and 0xE8 0x07 is 104 + 7 * 128 = 1000.
const Bytes frame_b = cat({{0xCA, 0x01, 0xE8, 0x07}, body_b});

// The frame with U 0 reads as not compressed; the other keeps U 1000 and its body exactly as sent.
void expect_two_messages(vxdlg::connection &conn)
{
    const auto a = conn.read_v2_message();
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->compressed());
    EXPECT_EQ(hex(a->body), hex(body_a));
    const auto b = conn.read_v2_message();
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->compressed());
    EXPECT_EQ(b->uncompressed_size, 1000u);
    EXPECT_EQ(hex(b->body), hex(body_b));
    EXPECT_FALSE(conn.read_v2_message().has_value()); // closed between messages
}

// The frames go out in the same send as the confirmation, so bytes read past the confirmation
// during the handshake must be kept for the v2 reads.
TEST(Vxdlg, ConfirmationAndTwoMessagesInOneRead)
{
    auto [app, srv] = socket_pair();
    const int app_fd = app.get();
    auto conn = vxdlg::connection::adopt(std::move(app));
    Server server(std::move(srv));
    const std::string value = "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;";
    std::jthread t([&] {
        // The confirmation and both messages leave in one write.
        server.play({{greeting, greeting},
                     {get_request, get_answer(v1_props("KRV2", "500"))},
                     {set_request(value), cat({set_done, frame_a, frame_b})}},
                    Delivery::whole, app_fd);
        server.close();
    });
    conn.handshake();
    t.join();
    expect_two_messages(conn);
}

TEST(Vxdlg, EverythingArrivingByteByByte)
{
    auto [app, srv] = socket_pair();
    const int app_fd = app.get();
    auto conn = vxdlg::connection::adopt(std::move(app));
    Server server(std::move(srv));
    const std::string value = "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=0;";
    std::jthread t([&] {
        server.play(good_handshake(v1_props("KRV2", "0"), value), Delivery::byte_by_byte, app_fd);
        server.send(cat({frame_a, frame_b}), Delivery::byte_by_byte, app_fd);
        server.close();
    });
    EXPECT_EQ(describe(thrown([&] { conn.handshake(); })), "no error");
    // Reading before the join matters: send_split waits for every byte to be taken, so unread
    // frames would hold the server thread in that wait byte after byte.
    expect_two_messages(conn);
    t.join();
    EXPECT_EQ(conn.driver(), "KRV2");
    EXPECT_EQ(conn.compression_threshold(), 0u);
}

// A connection after a good handshake, with the server's end.
struct Ready {
    vxdlg::connection conn;
    Server server;
};

// Handshakes with zip 500 and leaves the server end open; the thread is joined before both are
// moved out.
Ready ready()
{
    auto [app, srv] = socket_pair();
    const int app_fd = app.get();
    auto conn = vxdlg::connection::adopt(std::move(app));
    Server server(std::move(srv));
    std::jthread t([&] {
        server.play(
            good_handshake(v1_props("KRV2", "500"), "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=500;"),
            Delivery::whole, app_fd);
    });
    conn.handshake();
    t.join();
    return {std::move(conn), std::move(server)};
}

// The same two frames are split at different offsets; each piece is taken before the next goes
// out, so read boundaries fall inside varints and bodies, and both frames must still come out
// whole and in order.
TEST(Vxdlg, MessagesCutAcrossReads)
{
    // frame_a is 6 bytes; frame_b begins with L (2 bytes) and U (2 bytes).
    const Bytes stream = cat({frame_a, frame_b});
    const std::vector<std::size_t> cases[] = {
        {3},       // inside the first body
        {7},       // inside the second length varint, after a whole message
        {8},       // between L and U
        {9},       // inside U
        {6, 110},  // at the boundary, then inside the second body
        {1, 2, 4}, // length and U of the first alone
    };
    for (const auto &cuts : cases) {
        SCOPED_TRACE(::testing::PrintToString(cuts));
        auto r = ready();
        const int app_fd = r.conn.native_handle();
        std::jthread t([&] {
            r.server.send_split(stream, cuts, app_fd);
            r.server.close();
        });
        expect_two_messages(r.conn);
        t.join();
    }
}

TEST(Vxdlg, FramingRefusals)
{
    struct Case {
        const char *name;
        Bytes sent; // then the server closes
        std::size_t limit;
        errc expect;
    };
    // Length 0 leaves no room for U; in 01 80 01 the one byte given to U starts a varint that
    // continues past it. Four 0xFF bytes and 0x7F read as 0xFFFFFFFF, since only the low 4 bits of
    // a fifth byte count, so that row fails on size, not form. L 17 against a limit of 16 is
    // refused with no body sent.
    const Case cases[] = {
        {"length 0", {0x00}, vxdlg::default_max_message, errc::bad_message},
        {"U running past the message", {0x01, 0x80, 0x01}, vxdlg::default_max_message, errc::bad_message},
        {"fifth length byte announcing a sixth",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x8F},
         vxdlg::default_max_message,
         errc::bad_message},
        {"fifth length byte with bits 4 to 6 set: 0xFFFFFFFF",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         vxdlg::default_max_message,
         errc::message_too_large},
        {"six length bytes",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         vxdlg::default_max_message,
         errc::bad_message},
        {"one byte above the limit", {0x11}, 16, errc::message_too_large},
        {"largest length, default limit",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
         vxdlg::default_max_message,
         errc::message_too_large},
        {"cut inside the length", {0x80}, vxdlg::default_max_message, errc::truncated},
        {"cut inside the body", {0x05, 0x00, 'a'}, vxdlg::default_max_message, errc::truncated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ready();
        r.conn.set_max_message_size(c.limit);
        // client_fd -1: no waiting for the application to take the bytes.
        r.server.send(c.sent, Delivery::whole, -1);
        r.server.close();
        EXPECT_EQ(describe(thrown([&] { (void)r.conn.read_v2_message(); })),
                  describe(make_error_code(c.expect)));
    }
}

// L: 0x87 gives 7 and the fifth byte 0x70 adds nothing, so L = 7 = 5 U bytes + 2 body bytes. U:
// 0x7F keeps 0xF at bit 28, giving 0xF0000000.
TEST(Vxdlg, FifthVarintByteKeepsItsLowBits)
{
    // L = 7 and U = 0xF0000000, each written in five bytes whose last has
    // bits 4 to 6 set: only its low 4 bits count.
    auto r = ready();
    r.server.send({0x87, 0x80, 0x80, 0x80, 0x70, 0x80, 0x80, 0x80, 0x80, 0x7F, 'a', 'b'}, Delivery::whole, -1);
    const auto m = r.conn.read_v2_message();
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->compressed());
    EXPECT_EQ(m->uncompressed_size, 0xF0000000u);
    EXPECT_EQ(hex(m->body), hex(bytes("ab")));
}

// L 16 = 1 byte of U + 15 body bytes, equal to the limit, so the limit applies to L with U's
// varint included.
TEST(Vxdlg, MessageAtTheLimitIsTaken)
{
    auto r = ready();
    r.conn.set_max_message_size(16);
    const Bytes body(15, 7);
    r.server.send(cat({{16, 0}, body}), Delivery::whole, -1);
    const auto m = r.conn.read_v2_message();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(hex(m->body), hex(body));
}

// L counts U's varint plus the body, so an empty body still gives L 1, 126 bytes give L 127 in one
// byte and 127 give L 128 in two. U 0xFFFFFFFF takes five bytes, so 3 body bytes give L 8.
TEST(Vxdlg, SentMessagesAreFramed)
{
    struct Case {
        Bytes body;
        std::uint32_t u;
        Bytes head;
    };
    const Case cases[] = {
        {{}, 0, {0x01, 0x00}},
        {bytes("abc"), 0, {0x04, 0x00}},
        {Bytes(126, 1), 0, {0x7F, 0x00}},
        {Bytes(127, 1), 0, {0x80, 0x01, 0x00}},
        {Bytes(200, 2), 1000, {0xCA, 0x01, 0xE8, 0x07}},
        {Bytes(3, 3), 0xFFFFFFFFu, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hex(c.head));
        auto r = ready();
        r.conn.send_v2_message(c.body, c.u);
        const Bytes want = cat({c.head, c.body});
        EXPECT_EQ(hex(r.server.read_n(want.size())), hex(want));
        // Nothing beyond the frame may be sent.
        EXPECT_TRUE(r.server.nothing_pending());
    }
}

// End of file at a message boundary is a clean close; a whole message before it is unexpected, and
// 10 bytes of the 204-byte frame_b end inside a message.
TEST(Vxdlg, WaitClosed)
{
    struct Case {
        const char *name;
        Bytes sent; // then the server closes
        std::optional<errc> expect;
    };
    const Case cases[] = {
        {"closed", {}, std::nullopt},
        {"a message first", frame_a, errc::unexpected_message},
        {"closed inside a message", first(frame_b, 10), errc::truncated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ready();
        r.server.send(c.sent, Delivery::whole, -1);
        r.server.close();
        const auto ec = thrown([&] { r.conn.wait_closed(); });
        EXPECT_EQ(describe(ec), c.expect ? describe(make_error_code(*c.expect)) : "no error");
    }
}

// Before a handshake every transfer call is refused with wrong_state, after a good one a second
// handshake is too, and adopting an empty descriptor is refused at once.
TEST(Vxdlg, CallsOutOfOrder)
{
    {
        auto [app, srv] = socket_pair();
        auto conn = vxdlg::connection::adopt(std::move(app));
        const std::uint8_t b = 1;
        const std::pair<const char *, std::function<void()>> calls[] = {
            {"read before the handshake", [&] { (void)conn.read_v2_message(); }},
            {"send before the handshake", [&] { conn.send_v2_message(std::span(&b, 1)); }},
            {"wait before the handshake", [&] { conn.wait_closed(); }},
        };
        for (const auto &[name, call] : calls) {
            SCOPED_TRACE(name);
            EXPECT_EQ(describe(thrown(call)), describe(make_error_code(errc::wrong_state)));
        }
    }
    auto r = ready();
    EXPECT_EQ(describe(thrown([&] { r.conn.handshake(); })), describe(make_error_code(errc::wrong_state)));
    EXPECT_EQ(describe(thrown([] { (void)vxdlg::connection::adopt(vxdlg::unique_fd()); })),
              describe(make_error_code(errc::bad_descriptor)));
}

TEST(Vxdlg, SilentServerEndsTheWait)
{
    // The server never answers the greeting: a readable interrupt
    // descriptor, or an expired time limit, ends the wait.
    {
        auto [app, srv] = socket_pair();
        auto conn = vxdlg::connection::adopt(std::move(app));
        // Created with a count of 1, the eventfd is readable from the start, so the wait for the
        // greeting answer ends at once.
        vxdlg::unique_fd ev(::eventfd(1, EFD_CLOEXEC));
        ASSERT_TRUE(ev);
        conn.set_interrupt_descriptor(ev.get());
        EXPECT_EQ(describe(thrown([&] { conn.handshake(); })), describe(make_error_code(errc::interrupted)));
    }
    {
        auto [app, srv] = socket_pair();
        auto conn = vxdlg::connection::adopt(std::move(app));
        // A zero time limit expires at once, since the server never answers.
        conn.set_timeout(std::chrono::milliseconds(0));
        EXPECT_EQ(describe(thrown([&] { conn.handshake(); })), describe(make_error_code(errc::timeout)));
    }
    {
        auto r = ready();
        // After a good handshake the server stays open and silent, so wait_closed runs into the
        // limit.
        r.conn.set_timeout(std::chrono::milliseconds(0));
        EXPECT_EQ(describe(thrown([&] { r.conn.wait_closed(); })), describe(make_error_code(errc::timeout)));
    }
}

TEST(Vxdlg, ServerGoneWhileSending)
{
    auto r = ready();
    r.server.close();
    const Bytes body(1 << 20, 1); // more than the socket takes at once
    EXPECT_EQ(describe(thrown([&] { r.conn.send_v2_message(body); })),
              describe(make_error_code(errc::closed)));
}

// ---------------------------------------------------------------- connecting

// Sets the three variables for one scope and restores them after.
class Env {
  public:
    // Saves each variable as it was, keeping unset apart from empty, before setting the new
    // values.
    Env(std::optional<std::string> fd, std::optional<std::string> host, std::optional<std::string> port)
    {
        for (const char *n : {vxdlg::env_fd, vxdlg::env_host, vxdlg::env_port}) {
            const char *v = std::getenv(n);
            saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
        set(vxdlg::env_fd, fd);
        set(vxdlg::env_host, host);
        set(vxdlg::env_port, port);
    }
    // Puts each saved value back, unsetting those that were unset.
    ~Env()
    {
        for (const auto &[n, v] : saved_)
            set(n, v);
    }

  private:
    // nullopt unsets the variable, so an unset variable and an empty one stay distinct; the
    // refusals test passes "" on purpose.
    static void set(const char *name, const std::optional<std::string> &v)
    {
        if (v)
            ::setenv(name, v->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

// A loopback listener on a free port.
struct Listener {
    vxdlg::unique_fd fd;
    std::string port;
};

// a is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back for the
// test to connect to.
Listener listen_loopback()
{
    vxdlg::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.get(), 4), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    return {std::move(s), std::to_string(ntohs(a.sin_port))};
}

// Accepts one connection and plays a whole handshake on it.
void serve_handshake(Listener &l, int app_fd_unknown = -1)
{
    pollfd p{l.fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1); // bounded: a failed connect leaves no one to accept
    vxdlg::unique_fd c(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(c);
    Server server(std::move(c));
    server.play(good_handshake(v1_props("TCP", "500"), "driver=TCP;printer=0;charset=utf-8;bulk=1;zip=500;"),
                Delivery::whole, app_fd_unknown);
    server.until_peer_closed();
}

// Arguments are scanned from the first element, with no program name, in both --name value and
// --name=value forms; host and port each come from an argument when given and from the environment
// otherwise. Options that only begin with --dlg-port or --dlg-host are not taken, and a --dlg-port
// with nothing after it is refused.
TEST(Vxdlg, EndpointFromArgumentsAndEnvironment)
{
    struct Case {
        const char *name;
        std::vector<const char *> args;
        std::optional<std::string> host, port; // environment
        std::string want_host, want_port;
    };
    const Case cases[] = {
        {"nothing", {}, std::nullopt, std::nullopt, "", ""},
        {"environment", {}, "dlg.example", "8001", "dlg.example", "8001"},
        {"separate values",
         {"-x", "--dlg-host", "h1", "--dlg-port", "8002", "rest"},
         std::nullopt,
         std::nullopt,
         "h1",
         "8002"},
        {"joined values", {"--dlg-port=8003", "--dlg-host=h2"}, std::nullopt, std::nullopt, "h2", "8003"},
        {"argument over environment", {"--dlg-port=8004"}, "envhost", "9000", "envhost", "8004"},
        {"other options left alone",
         {"--dlg-portx=1", "--dlg-hostname", "h"},
         std::nullopt,
         "8005",
         "",
         "8005"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptor variable is unset in every case.
        Env env(std::nullopt, c.host, c.port);
        const auto e = vxdlg::endpoint_from(c.args);
        EXPECT_EQ(e.host, c.want_host);
        EXPECT_EQ(e.port, c.want_port);
    }
    Env env(std::nullopt, std::nullopt, std::nullopt);
    const char *dangling[] = {"--dlg-port"};
    EXPECT_EQ(describe(thrown([&] { (void)vxdlg::endpoint_from(dangling); })),
              describe(make_error_code(errc::no_endpoint)));
}

TEST(Vxdlg, ConnectInheritedTakesTheDescriptor)
{
    auto [app, srv] = socket_pair();
    ASSERT_EQ(::fcntl(app.get(), F_SETFD, 0), 0);   // as inherited: no close-on-exec
    const int fd = app.release();                   // the connection owns it from here
    Env env(std::to_string(fd), std::nullopt, "1"); // the descriptor wins over the port
    const char *args[] = {"--dlg-port", "1"};
    auto conn = vxdlg::connection::connect_auto(args);
    EXPECT_EQ(conn.native_handle(), fd);
    // The library set close-on-exec on the descriptor it took over.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    Server server(std::move(srv));
    std::jthread t([&] {
        server.play(
            good_handshake(v1_props("KRV2", "0"), "driver=KRV2;printer=0;charset=utf-8;bulk=1;zip=0;"),
            Delivery::whole, fd);
        server.close();
    });
    EXPECT_EQ(describe(thrown([&] { conn.handshake(); })), "no error");
    t.join();
    EXPECT_EQ(conn.driver(), "KRV2");
}

// The values refused are empty, not a number, trailing text, negative, a leading space, beyond
// int, a number just closed, a pipe and a datagram socket; the port in the environment is never
// used instead.
TEST(Vxdlg, ConnectInheritedRefusals)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    vxdlg::unique_fd pr(pipe_fds[0]), pw(pipe_fds[1]);
    auto dgram = socket_pair(SOCK_DGRAM);
    // dup then close yields a descriptor number that is free at this point.
    int closed_fd = ::dup(pr.get());
    ASSERT_GE(closed_fd, 0);
    ::close(closed_fd);

    const std::string cases[] = {
        "",
        "abc",
        "12x",
        "-1",
        " 5",
        "99999999999",
        std::to_string(closed_fd),
        std::to_string(pr.get()),
        std::to_string(dgram.app.get()),
    };
    for (const auto &v : cases) {
        SCOPED_TRACE("VX_DLG_FD='" + v + "'");
        Env env(v, std::nullopt, "1");
        EXPECT_EQ(describe(thrown([] { (void)vxdlg::connection::connect_auto(); })),
                  describe(make_error_code(errc::bad_descriptor)));
    }
    // With no variable set, connect_inherited has nothing to take and refuses the same way.
    Env env(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(describe(thrown([] { (void)vxdlg::connection::connect_inherited(); })),
              describe(make_error_code(errc::bad_descriptor)));
}

TEST(Vxdlg, ConnectToThePort)
{
    struct Case {
        const char *name;
        std::vector<const char *> args;
        std::optional<std::string> host, port; // environment; "L" stands for the listener's port
    };
    const Case cases[] = {
        {"environment", {}, "127.0.0.1", "L"},
        {"arguments", {"--dlg-host", "127.0.0.1", "--dlg-port=L"}, std::nullopt, std::nullopt},
        {"argument port over the environment", {"--dlg-port", "L"}, "127.0.0.1", "1"},
        {"default host", {"--dlg-port", "L"}, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto l = listen_loopback();
        // Replaces a lone L or a trailing =L with the listener's port.
        auto fill_in = [&](std::string s) {
            if (s == "L")
                return l.port;
            if (s.ends_with("=L"))
                return s.substr(0, s.size() - 1) + l.port;
            return s;
        };
        // store is filled completely before args takes pointers into it: growing the vector could
        // move short strings and leave earlier c_str pointers dangling.
        std::vector<std::string> store;
        for (const char *a : c.args)
            store.push_back(fill_in(a));
        std::vector<const char *> args;
        for (const auto &s : store)
            args.push_back(s.c_str());
        Env env(std::nullopt, c.host, c.port ? std::optional(fill_in(*c.port)) : std::nullopt);
        std::jthread t([&] { serve_handshake(l); });
        std::optional<std::error_code> ec;
        {
            // Holding the connection in this block closes it before the join, which ends
            // serve_handshake's wait for the peer to close.
            std::optional<vxdlg::connection> conn;
            ec = thrown([&] {
                conn.emplace(vxdlg::connection::connect_auto(args));
                conn->handshake();
                EXPECT_EQ(conn->driver(), "TCP");
            });
        }
        t.join();
        EXPECT_EQ(describe(ec), "no error");
    }
}

// The port just released by the listener serves as one nobody listens on; the refused connect
// comes back as ECONNREFUSED in the system category, not as a vxdlg code.
TEST(Vxdlg, ConnectFailures)
{
    // A port that nobody listens on: the listener is gone again.
    std::string port;
    {
        auto l = listen_loopback();
        port = l.port;
    }
    const auto refused = thrown([&] { (void)vxdlg::connection::connect_port("127.0.0.1", port); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, std::error_code(ECONNREFUSED, std::system_category()));

    struct Case {
        const char *name;
        std::string host, port;
        errc expect;
    };
    // An empty port counts as no endpoint, while a service name the resolver doesn't know fails
    // resolution.
    const Case cases[] = {
        {"no port", "127.0.0.1", "", errc::no_endpoint},
        {"unknown service", "127.0.0.1", "no-such-dlg-service", errc::resolve_failed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(thrown([&] { (void)vxdlg::connection::connect_port(c.host, c.port); })),
                  describe(make_error_code(c.expect)));
    }
    // A host alone in the environment, with no port anywhere, is still no endpoint.
    Env env(std::nullopt, "127.0.0.1", std::nullopt);
    EXPECT_EQ(describe(thrown([] { (void)vxdlg::connection::connect_auto(); })),
              describe(make_error_code(errc::no_endpoint)));
}

} // namespace

// vxdlg: the connection of a dialog application to vestwebd.
//
// A dialog application reaches the server in one of two ways:
//
//  * Started by the start service, it inherits its DLG connection as an open
//    socket whose descriptor number is in the environment variable
//    "VX_DLG_FD" (connection::connect_inherited).
//  * Started by itself, it connects to the DLG port that the server opened
//    for one browser session (an application id "name:port", connection::
//    connect_port); the port is only open while that session waits for its
//    application, and only the first connection is accepted.
//
// connection::connect_auto picks the way from the environment and the
// program's arguments.
//
// The life of a connection:
//
//   1. connect (one of the connect_ functions, or adopt);
//   2. handshake(): the DLG greeting, then the DLG v1 driver-properties
//      exchange; afterwards driver() and compression_threshold() are known;
//   3. DLG v2: the application sends requests (send_v2_message) and reads
//      one response for each (read_v2_message); an application with nothing
//      to do waits for the end with wait_closed();
//   4. the server closes the connection when the session ends (the browser
//      went away, the user closed the page, the server stops); the
//      application should then end.
//
// Every step is a blocking call on one thread; a connection object is not
// meant to be used by two threads at once. Failures throw vxdlg::error
// (a std::system_error): protocol faults carry a vxdlg::errc code in the
// "vxdlg" category, failed system calls the errno value in
// std::system_category(). Once a call has thrown, the connection is in an
// undefined protocol state and should be closed.
//
// The library does not use signals. Blocking calls are restarted after
// EINTR; to end a wait from a signal handler or from another thread, hand
// the connection a descriptor with set_interrupt_descriptor (a signalfd, an
// eventfd or the read end of a pipe) and make it readable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace vxdlg {

// Environment variables read by the connect functions.
inline constexpr const char *env_fd = "VX_DLG_FD";     // inherited socket descriptor number
inline constexpr const char *env_host = "VX_DLG_HOST"; // server host for the DLG port
inline constexpr const char *env_port = "VX_DLG_PORT"; // DLG port number (or service name)

// Largest DLG v1 message (handshake) accepted from the server.
inline constexpr std::size_t max_v1_message = 4096;
// Default limit for one DLG v2 message (see connection::set_max_message_size).
inline constexpr std::size_t default_max_message = 64u * 1024 * 1024;

// Protocol faults. Failed system calls (connect, recv, send, poll) are
// reported with their errno value in std::system_category() instead.
enum class errc {
    closed = 1,         // the server closed the connection between messages
    truncated,          // the server closed the connection inside a message
    timeout,            // the wait set with set_timeout expired
    interrupted,        // the interrupt descriptor became readable
    no_endpoint,        // connect_auto: no descriptor, no port given
    bad_descriptor,     // VX_DLG_FD is not a number naming an open stream socket
    resolve_failed,     // the host name or port could not be resolved
    bad_greeting,       // the server did not answer the DLG greeting with the same greeting
    bad_message,        // malformed message: inconsistent sizes, missing fields, bad varint
    message_too_large,  // a message above the size limit
    peer_error,         // the server reported a non-zero status
    unexpected_call,    // a DLG v1 answer with another call code than expected
    bad_string,         // a DLG v1 string reference outside the message, or not terminated
    bad_properties,     // the driver properties could not be read
    wrong_state,        // the call does not fit the connection's state
    unexpected_message, // a DLG v2 message arrived while none was expected
};

// The "vxdlg" error category.
const std::error_category &category() noexcept;
std::error_code make_error_code(errc e) noexcept;

// The exception thrown by every failing call of this library. code() is a
// vxdlg::errc or a system error; what() holds a message for people.
class error : public std::system_error {
  public:
    using std::system_error::system_error;
};

// An owned descriptor, closed by the destructor.
class unique_fd {
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// One DLG v2 message as framed on the wire: [L varint][U varint][body].
// A varint carries 7 bits per byte, least significant group first, bit 7
// set when another byte follows, in at most 5 bytes. Of a fifth byte only
// the low 4 bits count: bits 4 to 6 are ignored, as the server ignores them,
// and a fifth byte with bit 7 set is a malformed message (errc::bad_message).
struct v2_message {
    // U: 0 when the body is plain; otherwise the body is a zlib stream that
    // inflates to exactly this many bytes. The server compresses responses
    // whose body is longer than the compression threshold.
    std::uint32_t uncompressed_size = 0;
    std::vector<std::uint8_t> body;

    bool compressed() const noexcept { return uncompressed_size != 0; }
};

// Where connect_auto connects when no descriptor is inherited.
struct endpoint {
    std::string host; // empty: "localhost"
    std::string port; // decimal port or service name; empty: none
};

// Reads the endpoint from the program's arguments and the environment:
// "--dlg-host H" or "--dlg-host=H", "--dlg-port P" or "--dlg-port=P" in
// args (the arguments without the program name; other arguments are left
// alone), otherwise VX_DLG_HOST and VX_DLG_PORT. An argument wins over the
// environment variable of the same item. An option without its value
// throws errc::no_endpoint.
endpoint endpoint_from(std::span<const char *const> args);

class connection {
  public:
    // Takes over the socket named by VX_DLG_FD (set by the start service
    // that launched the application). The descriptor is marked close-on-exec
    // so that programs started by the application do not inherit it; the
    // environment variable is left as it is, so call this once.
    // Throws errc::bad_descriptor when the variable is missing, not a
    // decimal number, or names no open stream socket.
    static connection connect_inherited();

    // Connects to a session's DLG port: host name or address (empty:
    // "localhost"), port number or service name. Every address of the host
    // is tried in turn. Throws errc::resolve_failed, errc::no_endpoint (empty
    // port) or the system error of the last connect attempt.
    static connection connect_port(std::string_view host, std::string_view port);

    // The usual way to connect:
    //  1. VX_DLG_FD set (even to an empty text): connect_inherited();
    //  2. otherwise connect_port() with endpoint_from(args): the host and
    //     port given by "--dlg-host"/"--dlg-port" in args, else by
    //     VX_DLG_HOST/VX_DLG_PORT; the host defaults to "localhost";
    //  3. no port anywhere: throws errc::no_endpoint.
    static connection connect_auto(std::span<const char *const> args = {});
    // The same with main's arguments; argv[0] is skipped.
    static connection connect_auto(int argc, const char *const *argv);

    // Takes ownership of a connected stream socket (for example one end of
    // a socketpair). Throws errc::bad_descriptor for a negative descriptor.
    static connection adopt(unique_fd fd);

    connection(connection &&) noexcept;
    connection &operator=(connection &&) noexcept;
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection();

    // The DLG greeting and the DLG v1 driver-properties exchange. Each step
    // waits for the server's answer before the next message is sent (the
    // server refuses a message that arrives together with the next one):
    //   -> greeting: u32 length 8, "VX.DLG", 0x01, 0x00
    //   <- the same 12 bytes
    //   -> DLG v1 GET of ".driver_properties"
    //   <- the value "driver=D;printer=0;charset=C;bulk=B;zip=Z;"
    //   -> DLG v1 SET of ".driver_properties" to
    //      "driver=D;printer=0;charset=utf-8;bulk=1;zip=Z;"
    //   <- the confirmation (call code 12)
    // Afterwards the connection speaks DLG v2. Throws errc::wrong_state when
    // called a second time.
    void handshake();

    // After handshake(): the driver name announced by the server, and its
    // DLG v2 compression threshold (0: no compression; otherwise the server
    // compresses response bodies longer than this many bytes, and the
    // application may compress its requests the same way).
    const std::string &driver() const noexcept { return driver_; }
    std::uint32_t compression_threshold() const noexcept { return zip_; }
    // The driver-properties value of the server's DLG v1 answer, as received.
    const std::string &driver_properties() const noexcept { return properties_; }
    bool in_v2() const noexcept { return v2_; }

    // DLG v2: the next message from the server, or std::nullopt when the
    // server closed the connection between messages. A message longer than
    // the size limit throws errc::message_too_large; a connection that ends
    // inside a message throws errc::truncated. Requires handshake().
    std::optional<v2_message> read_v2_message();

    // DLG v2: sends one message framed as [L][U][body]. uncompressed_size is
    // 0 for a plain body, else the inflated size of the zlib stream in body.
    // Requires handshake().
    void send_v2_message(std::span<const std::uint8_t> body, std::uint32_t uncompressed_size = 0);

    // Waits until the server closes the connection. A DLG v2 message that
    // arrives meanwhile throws errc::unexpected_message (the server only
    // answers requests). Requires handshake().
    void wait_closed();

    // Limit for each message: from the start of a wait until the message
    // has arrived completely, or has been handed to the system completely
    // (each step of handshake() and every read, send and wait_closed count
    // on their own). std::nullopt, the default, waits without limit; expiry
    // throws errc::timeout. Connecting is not covered: the system's connect
    // timeout applies there.
    void set_timeout(std::optional<std::chrono::milliseconds> t) noexcept { timeout_ = t; }
    // A descriptor owned by the caller; when it becomes readable every
    // blocking call of this connection throws errc::interrupted. -1: none.
    void set_interrupt_descriptor(int fd) noexcept { interrupt_fd_ = fd; }
    // Limit for one received DLG v2 message (L); default_max_message.
    void set_max_message_size(std::size_t n) noexcept { max_message_ = n; }

    // The socket, for an application's own event loop (wait for readability,
    // then call read_v2_message). Bytes already read ahead stay inside the
    // connection: check has_buffered_data() before waiting on the socket.
    int native_handle() const noexcept { return fd_.get(); }
    bool has_buffered_data() const noexcept { return rx_off_ < rx_.size(); }

    // Closes the socket; the server then ends the session.
    void close() noexcept;

  private:
    using clock = std::chrono::steady_clock;

    explicit connection(unique_fd fd) noexcept;

    using deadline_t = std::optional<clock::time_point>;

    deadline_t deadline() const;
    void wait_for(short events, deadline_t until) const;
    bool receive_more(deadline_t until);
    bool fill(std::size_t n, deadline_t until);
    void send_all(std::span<const std::uint8_t> bytes);
    [[noreturn]] void end_of_stream(std::string_view expected) const;
    void greet();
    std::vector<std::uint8_t> read_v1();
    std::span<const std::uint8_t> buffered() const noexcept;
    void consume(std::size_t n) noexcept;
    void require_v2() const;

    unique_fd fd_;
    std::vector<std::uint8_t> rx_;
    std::size_t rx_off_ = 0;
    std::string driver_;
    std::string properties_;
    std::uint32_t zip_ = 0;
    bool handshake_started_ = false;
    bool v2_ = false;
    std::optional<std::chrono::milliseconds> timeout_;
    int interrupt_fd_ = -1;
    std::size_t max_message_ = default_max_message;
};

} // namespace vxdlg

template <> struct std::is_error_code_enum<vxdlg::errc> : std::true_type {
};

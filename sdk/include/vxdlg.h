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
//   3. DLG v2: the application builds its dialogs with a session (below):
//      typed calls, batches of calls in one request, compression and the
//      sequence counter; the raw messages stay reachable through
//      send_v2_message and read_v2_message. An application with nothing to
//      do waits for the end with wait_closed();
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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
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
    request_failed,     // the server answered a DLG v2 request with the short error form
                        // (thrown as vxdlg::request_error, which carries the status)
    bad_sequence,       // a DLG v2 response with another sequence number than expected
    bad_argument,       // a call that cannot be written (empty path segment, a call after
                        // one that must be last, a text with a NUL byte, ...)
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

// The server answered a request with the short error form: the whole
// request failed (a decoding error, a call the server refused as a whole,
// memory), no call has a result, and the server ends the session after it.
// status() is the server's status (1 decoding or protocol error, 5 memory
// or write failure, or the status a call reported).
class request_error : public error {
  public:
    request_error(std::int32_t status, const std::string &what)
        : error(make_error_code(errc::request_failed), what), status_(status)
    {
    }
    std::int32_t status() const noexcept { return status_; }

  private:
    std::int32_t status_;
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
    // Also the limit for the inflated size U of a compressed response.
    std::size_t max_message_size() const noexcept { return max_message_; }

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


// ======================================================================
// DLG v2 calls
// ======================================================================
//
// A request carries a batch of calls; the server answers each request with
// exactly one response holding one result per processed call, in call order.
//
// Request body (inside the [L][U] frame):
//   [sequence][tag 1: object table][tag 2: attribute table][tag 3: calls]
// Each tag is [tag number][size in bytes][content], all unsigned varints;
// tags 1 and 2 are left out when their table is empty.
//   tag 1: [count] then per entry [name length][name bytes][parent entry]
//          (parent 0: a top-level object; a parent entry always comes
//          before the entries that name it)
//   tag 2: [count] then per entry [length][bytes] ("name" or "name[index]")
//   tag 3: [count] then per call [call code][fields]
// Object and attribute references in calls are 1-based entry numbers;
// object reference 0 names the session itself (session-level SET and GET).
// A DLG string is [n + 1][n bytes][NUL]; a byte string [n][n bytes].
//
// Response body:
//   [sequence][status][1][results size][result count][results][0]
// The results size counts the count varint and the result bytes. A request
// that failed as a whole is answered with the short error form
//   [sequence][status != 0][1][1][0][0]
// after which the server ends the session.
//
// Which integers are signed: result codes, the response's results size and
// count and the value type codes are unsigned varints; statuses, rules, the
// ASYNC mode, the VERSION number, POPUP integers and integer values are
// signed varints (zigzag: 0 -> 0, -1 -> 1, 1 -> 2, ...). So the status
// result [12][7] is the two bytes 0x0C 0x0E, and the VERSION result [8][2]
// is 0x08 0x04.
//
// Sequence numbers: the first request carries 1, its response 2, the next
// request 3, and so on; above 0x7FFFFFFF the counter restarts at 1. A
// response with another number than expected is refused
// (errc::bad_sequence).
//
// Compression: a body longer than the compression threshold travels as a
// zlib stream with U = the plain size. The server compresses its responses
// above its DlgCompressionThreshold (announced in the handshake); a session
// compresses requests above its own threshold (session::
// set_compression_threshold, by default the announced one; 0 never).

// DLG v2 call codes.
enum class call : std::uint32_t {
    close_all = 2,       // CLOSE ALL: every dialog is deleted (must be last)
    create = 4,          // CREATE: object by class name or as a copy of a template path
    remove = 5,          // DELETE
    set = 6,             // DLG_SET
    get = 7,             // DLG_GET (must be last)
    version = 8,         // VERSION (must be last)
    draw = 9,            // DLG_DRAW (must be last; answered after the browser drew)
    run = 10,            // DLG_DO (must be last; answered after the user ended the dialog)
    popup = 13,          // DLG_POPUP (must be last; answered after the user's choice)
    async = 16,          // ASYNC
    app_message = 17,    // APPLICATION MESSAGE
};

// True for calls after which a request may hold no further call.
bool must_be_last(call c) noexcept;

// Result codes (unsigned varints on the wire).
enum class result_code : std::uint32_t {
    get = 7,     // [7][status][type][value]
    version = 8, // [8][version]
    run = 10,    // [10][status][rule][path][0][0][0]
    status = 12, // [12][status]
    popup = 13,  // [13][status][button]
    async = 16,  // [16][mode]
};

// Statuses the server answers (signed varints on the wire).
namespace status {
inline constexpr std::int32_t ok = 0;
inline constexpr std::int32_t failed = 1;          // decoding or protocol error; a forwarded call failed
inline constexpr std::int32_t no_memory = 5;       // memory or write failure in the server
inline constexpr std::int32_t no_object = 7;       // the object reference names no object
inline constexpr std::int32_t no_attribute = 8;    // the object has no such attribute (or bad index)
inline constexpr std::int32_t bad_copy = 9;        // a template copy into itself, or a tree too deep
inline constexpr std::int32_t invalid = 11;        // unknown class, a value the attribute does not take,
                                                   // a call that needs a Dialog, a popup without buttons
inline constexpr std::int32_t no_focus = 12;       // nothing in the dialog can take the focus
} // namespace status

// Value types (unsigned varints on the wire).
enum class value_type : std::uint32_t { none = 0, integer = 1, text = 2, bytes = 3 };

// One attribute value: nothing, an integer, a text or a byte string.
struct value {
    value_type type = value_type::none;
    std::int32_t integer = 0; // for value_type::integer
    std::string data;         // the text or the bytes

    static value of(std::int32_t i) { return {value_type::integer, i, {}}; }
    static value of(std::string_view text) { return {value_type::text, 0, std::string(text)}; }
    static value of_bytes(std::span<const std::uint8_t> b) { return {value_type::bytes, 0, std::string(b.begin(), b.end())}; }

    bool is_int() const noexcept { return type == value_type::integer; }
    bool is_text() const noexcept { return type == value_type::text; }
    // The integer; errc::bad_message when the value is not one.
    std::int32_t as_int() const;
    // The text or bytes; errc::bad_message when the value is neither.
    const std::string &as_text() const;
    bool operator==(const value &) const = default;
};

// The arguments of DLG_POPUP: two integers, two texts, a third integer and
// the button labels (at least one, or the server answers status::invalid).
// The web client shows them as: first, the kind of box (0 plain,
// 1 information, 2 warning, 3 error, 4 question); second, the button that
// has the focus first (1-based; 0: the first); title and text; third, the
// button that the Escape key chooses (0: the only button of a box with one,
// and none when there are more).
struct popup_args {
    std::int32_t first = 0;
    std::int32_t second = 0;
    std::string title;
    std::string text;
    std::int32_t third = 0;
    std::vector<std::string> buttons;
};

// The result of one call.
struct result {
    call for_call = call::version;       // the call this result answers
    result_code code = result_code::status;
    // The status of status, GET, DO and POPUP results; 0 for ASYNC and
    // VERSION results.
    std::int32_t status = 0;
    value val;                           // GET: the value (type none when there is none)
    std::int32_t rule = 0;               // DO: the rule of the object that ended the dialog
    std::string path;                    // DO: that object's dotted path
    std::int32_t button = 0;             // POPUP: the chosen button (1-based; -1 on a quit)
    std::int32_t mode = 0;               // ASYNC: the mode now in force
    std::int32_t version = 0;            // VERSION: the protocol version (2)

    bool ok() const noexcept { return status == vxdlg::status::ok; }
};

// A decoded response.
struct response {
    std::uint32_t sequence = 0;
    // One result per processed call in call order. Fewer results than
    // calls: the batch stopped at the last result's call (see batch).
    std::vector<result> results;
    std::size_t calls = 0; // the number of calls in the request

    bool complete() const noexcept { return results.size() == calls; }
    std::size_t skipped() const noexcept { return calls - results.size(); }
    // The result of call i, or nullptr when the call was skipped.
    const result *at(std::size_t i) const noexcept { return i < results.size() ? &results[i] : nullptr; }
};

// A batch: the calls of one request with the object and attribute tables
// built for them. Object paths are the dotted names from the top-level
// object down ("dlg.group.ok"); each name becomes one object-table entry
// whose parent is the entry of the name before it, and equal paths share
// their entries. Each call function returns the call's index in the batch,
// which is also the index of its result in the response.
//
// Batch rule (the server's "continue" bit, bit 0 of the ASYNC mode): when
// CREATE or SET answers a status other than 0, or DELETE, DRAW or DO names
// no object (status 7), the server skips the remaining calls of the request
// (they get no result) unless the continue bit is set; with it set, every
// call runs and has its own result. The bit is session state: add
// async(1) in front of a batch whose calls should all run whatever the
// earlier ones answer. GET, VERSION, DO, POPUP and ASYNC never let the
// batch go on after a failure of their own.
//
// Must be last: CLOSE ALL, GET, VERSION, DRAW, DO and POPUP end a batch;
// adding a call after them throws errc::bad_argument (the server would
// refuse the whole request).
//
// Wildcards: in SET and GET paths '*' matches any run of characters, '?'
// one character and '\' makes the next one literal; a segment that is just
// "*" matches at any depth ("*.ok"). A SET through a wildcard applies to
// every match and answers 0.
class batch {
  public:
    std::size_t create(std::string_view path, std::string_view class_or_template);
    std::size_t remove(std::string_view path);
    // SET; path "" is the session itself (object reference 0).
    std::size_t set(std::string_view path, std::string_view attribute, std::int32_t v);
    std::size_t set(std::string_view path, std::string_view attribute, std::string_view text);
    std::size_t set(std::string_view path, std::string_view attribute, const char *text)
    {
        return set(path, attribute, std::string_view(text));
    }
    std::size_t set_bytes(std::string_view path, std::string_view attribute, std::span<const std::uint8_t> b);
    std::size_t set(std::string_view path, std::string_view attribute, const value &v);
    // GET; path "" is the session itself. Must be last.
    std::size_t get(std::string_view path, std::string_view attribute);
    std::size_t draw(std::string_view path);
    // DLG_DO: runs the dialog of the object at path, which gets the focus
    // (the dialog itself: its remembered focus object).
    std::size_t run(std::string_view path);
    std::size_t popup(const popup_args &p);
    std::size_t async(std::int32_t mode);
    std::size_t app_message(std::string_view text);
    std::size_t close_all();
    std::size_t version(std::string_view text = {});

    std::size_t size() const noexcept { return calls_.size(); }
    bool empty() const noexcept { return calls_.empty(); }
    const std::vector<call> &calls() const noexcept { return calls_; }
    // True when the last call must be the last of its request.
    bool closed() const noexcept { return !calls_.empty() && must_be_last(calls_.back()); }
    void clear() noexcept;

    // The request body with this sequence number (without [L][U]).
    std::vector<std::uint8_t> encode(std::uint32_t sequence) const;

  private:
    std::uint32_t object(std::string_view path);
    std::uint32_t attribute(std::string_view name);
    static std::string object_key(std::uint32_t parent, std::string_view name);
    void begin(call c);
    template <class F> std::size_t add(call c, F &&fields);

    struct entry {
        std::string name;
        std::uint32_t parent;
    };
    std::vector<entry> objects_;
    std::vector<std::string> attributes_;
    std::unordered_map<std::string, std::uint32_t> object_index_;    // "parent/name" -> entry
    std::unordered_map<std::string, std::uint32_t> attribute_index_; // name -> entry
    std::vector<call> calls_;
    std::vector<std::uint8_t> code_; // the encoded calls
};

// Decodes a (plain) response body to the calls of its request. The short
// error form throws request_error; a malformed body, or a result that does
// not fit its call, throws errc::bad_message.
response decode_response(std::span<const std::uint8_t> body, std::span<const call> calls);

// A DLG v2 session on a connection after its handshake: the sequence
// counter, compression both ways and the typed calls. The session refers
// to the connection, which must outlive it.
//
// The pending-call wait: DRAW, DO and POPUP (and a SET or GET that the
// server forwards to the browser) are answered only after the browser has
// replied: DRAW when the browser has drawn the dialog, DO when the user has
// ended the dialog (a push button, a key bound to a rule, ...), POPUP when
// the user has chosen a button. Until then send() / receive() block; the
// connection's set_timeout and set_interrupt_descriptor bound the wait. A
// timeout or an interruption leaves the request outstanding: call receive()
// again to go on waiting. The server takes no other request meanwhile.
//
// When the server closes the connection instead of answering (the session
// ended), send() and receive() throw errc::closed.
class session {
  public:
    explicit session(connection &conn);
    session(session &&) noexcept;
    session &operator=(session &&) = delete;
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session();

    // Requests with a body longer than this many bytes are compressed; 0:
    // never. Default: the connection's compression_threshold().
    void set_compression_threshold(std::uint32_t n) noexcept { threshold_ = n; }
    std::uint32_t compression_threshold() const noexcept { return threshold_; }

    // The DLG counter: the sequence number of the last message sent or
    // received (0 before the first request).
    std::uint32_t sequence() const noexcept { return counter_; }
    void set_sequence(std::uint32_t counter) noexcept { counter_ = counter; }

    // One request and its response: submit() then receive().
    response send(const batch &b);
    // Sends the request of b; throws errc::wrong_state while an earlier
    // request waits for its response, errc::bad_argument for an empty batch.
    void submit(const batch &b);
    // Waits for the response of the submitted request.
    response receive();
    bool waiting() const noexcept { return !outstanding_.empty(); }

    // Single calls, each in a request of its own. Status results come back
    // as the status; a request_error or a connection fault throws.
    std::int32_t create(std::string_view path, std::string_view class_or_template);
    std::int32_t remove(std::string_view path);
    std::int32_t set(std::string_view path, std::string_view attribute, std::int32_t v);
    std::int32_t set(std::string_view path, std::string_view attribute, std::string_view text);
    std::int32_t set(std::string_view path, std::string_view attribute, const char *text)
    {
        return set(path, attribute, std::string_view(text));
    }
    std::int32_t set_bytes(std::string_view path, std::string_view attribute, std::span<const std::uint8_t> b);
    // GET: status and value.
    result get(std::string_view path, std::string_view attribute);
    std::int32_t draw(std::string_view path);
    // DO: status, rule and path of the object that ended the dialog.
    result run(std::string_view path);
    // POPUP: status and button.
    result popup(const popup_args &p);
    // ASYNC: the mode now in force (the server clears both bits for
    // modes above 3).
    std::int32_t async(std::int32_t mode);
    std::int32_t app_message(std::string_view text);
    std::int32_t close_all();
    // VERSION: the server's protocol version (2).
    std::int32_t version(std::string_view text = {});

    // Session-level attributes (object reference 0).
    // "driver_properties": the DLG v2 form of the driver properties.
    std::string driver_properties();
    // SET "driver_properties": 0 when text is the v2 form, else 11.
    std::int32_t set_driver_properties(std::string_view text);
    // "first" / "next": the path of the first, then the next, top-level
    // dialog; empty when there is none.
    std::string first();
    std::string next();
    // "async": the current ASYNC mode.
    std::int32_t async_mode();

  private:
    result one(batch &b);
    std::string session_text(std::string_view attribute);

    struct zlib_streams;
    connection *conn_;
    std::uint32_t threshold_;
    std::uint32_t counter_ = 0;
    std::vector<call> outstanding_;
    std::unique_ptr<zlib_streams> z_;
};

} // namespace vxdlg

template <> struct std::is_error_code_enum<vxdlg::errc> : std::true_type {
};

// The start-service wire format: messages are a u32 payload length and the
// payload; integers travel in network byte order; a string is a u16 length
// n + 1, then n bytes and one zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The startup message's protocol magic (8 bytes, no terminator).
constexpr std::string_view VSD_MAGIC = "VX.VESTD";

// Largest payloads accepted: the startup message, and any later request.
constexpr uint32_t VSD_MAX_STARTUP = 512;
constexpr uint32_t VSD_MAX_MESSAGE = 65536;
// Longest string text (its length field counts the zero byte too).
constexpr size_t VSD_MAX_STRING = 65534;

// Request codes.
enum : uint16_t {
    VSD_REQ_TLS = 2,
    VSD_REQ_LOGIN = 10,
    VSD_REQ_LOGIN_GROUPS = 12,
    VSD_REQ_START = 23,
};

// Reply statuses: 0 success, otherwise a refusal whose error text follows.
enum : uint16_t {
    VSD_OK = 0,
    VSD_E_PROTOCOL = 1,      // bad magic, malformed or oversized message, request out of order
    VSD_E_TLS = 2,           // TLS requested but not available
    VSD_E_LOGIN = 3,         // login incorrect
    VSD_E_NOT_LOGGED_IN = 4, // START before a successful login
    VSD_E_NOT_ALLOWED = 5,   // the program is not listed in the configuration
    VSD_E_START = 6,         // the program could not be started
};

// Reads the fields of one payload in order; every getter returns false, and
// leaves the reader failed, when the field does not fit the rest.
class vsd_reader {
  public:
    explicit vsd_reader(std::string_view payload) : d_(payload) {}
    bool u16(uint16_t *v);
    bool u32(uint32_t *v);
    // A string: its text (without the zero byte) is a view into the payload.
    // A length of 0, a missing terminator or a zero byte inside the string
    // fails.
    bool str(std::string_view *v);
    // Raw bytes.
    bool bytes(size_t n, std::string_view *v);
    // True when every byte was read and no getter failed.
    bool at_end() const { return !failed_ && off_ == d_.size(); }
    size_t offset() const { return off_; }

  private:
    std::string_view d_;
    size_t off_ = 0;
    bool failed_ = false;
};

// Builds one message: the payload is appended field by field, message()
// gives it with the length in front.
class vsd_writer {
  public:
    void u16(uint16_t v);
    void u32(uint32_t v);
    // Texts longer than VSD_MAX_STRING are cut.
    void str(std::string_view v);
    std::vector<uint8_t> message() const;

  private:
    std::vector<uint8_t> p_;
};

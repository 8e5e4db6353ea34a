// vxdlg: DLG v2 calls: building requests (object and attribute tables,
// call encodings), decoding responses, compression both ways and the
// sequence counter of a session.
#include "vxdlg.h"

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <utility>

#include <zlib.h>

namespace vxdlg {

namespace {

// Throws error made from the errc code and the message; used for every refusal in this file.
[[noreturn]] void fail(errc e, const std::string &what)
{
    throw error(make_error_code(e), what);
}

// ---------------------------------------------------------------- writing

void put_u(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    // Seven bits go in each byte, lowest bits first, and a set high bit means another byte
    // follows; 300 is written as 0xAC 0x02, and a 32-bit value never takes more than 5 bytes.
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Signed varint: zigzag (0 -> 0, -1 -> 1, 1 -> 2, -2 -> 3), then unsigned.
void put_s(std::vector<std::uint8_t> &out, std::int32_t n)
{
    // The shift is done on the unsigned copy; XOR with all ones flips the bits for negatives, so
    // -2 becomes 0xFFFFFFFC ^ 0xFFFFFFFF = 3.
    const auto u = static_cast<std::uint32_t>(n);
    put_u(out, (u << 1) ^ (n < 0 ? 0xFFFFFFFFu : 0u));
}

std::uint32_t checked_size(std::size_t n, std::string_view what)
{
    // UINT32_MAX is refused too, because put_dlgstr writes n + 1, which would wrap to 0.
    if (n >= UINT32_MAX)
        fail(errc::bad_argument, std::string(what) + " of " + std::to_string(n) + " bytes is too long");
    return static_cast<std::uint32_t>(n);
}

// DLG string: [n + 1][n bytes][NUL]. The server reads texts as C strings,
// so a NUL inside one would cut it short: refused here.
void put_dlgstr(std::vector<std::uint8_t> &out, std::string_view s, std::string_view what)
{
    if (s.find('\0') != std::string_view::npos)
        fail(errc::bad_argument, std::string(what) + " holds a NUL byte");
    // The written length counts the trailing NUL, so "ab" is encoded as 3, 'a', 'b', 0.
    put_u(out, checked_size(s.size(), what) + 1);
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// Byte string: [n][n bytes].
void put_bytes(std::vector<std::uint8_t> &out, std::string_view s, std::string_view what)
{
    // Unlike put_dlgstr, no NUL check is made and no NUL is appended; a length of 0 is valid.
    put_u(out, checked_size(s.size(), what));
    out.insert(out.end(), s.begin(), s.end());
}

void put_value(std::vector<std::uint8_t> &out, const value &v)
{
    // The type code comes first; none carries no payload after it.
    put_u(out, static_cast<std::uint32_t>(v.type));
    switch (v.type) {
    case value_type::none:
        return;
    case value_type::integer:
        put_s(out, v.integer);
        return;
    case value_type::text:
        put_dlgstr(out, v.data, "a text value");
        return;
    case value_type::bytes:
        put_bytes(out, v.data, "a bytes value");
        return;
    }
    // Reached only for a value_type outside the listed enumerators, after its type code has
    // already been written; inside batch::add, that partial write is discarded on the throw.
    fail(errc::bad_argument, "value of unknown type " + std::to_string(static_cast<std::uint32_t>(v.type)));
}

void put_tag(std::vector<std::uint8_t> &out, std::uint32_t tag, const std::vector<std::uint8_t> &content)
{
    // Section layout: tag, content length, content.
    put_u(out, tag);
    put_u(out, checked_size(content.size(), "a request tag"));
    out.insert(out.end(), content.begin(), content.end());
}

// ---------------------------------------------------------------- reading

class reader {
  public:
    // Only a view is kept, so the bytes must outlive the reader.
    explicit reader(std::span<const std::uint8_t> in) noexcept : in_(in) {}

    std::size_t pos() const noexcept { return pos_; }
    // Never underflows: every read checks its length against the bytes left before pos_ moves.
    std::size_t left() const noexcept { return in_.size() - pos_; }

    std::uint32_t u(std::string_view what)
    {
        // The start offset is kept so that error messages point at the beginning of the field, not
        // at the byte where reading stopped.
        const std::size_t at = pos_;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            if (pos_ >= in_.size())
                bad(what, at, "the body ends inside it");
            const std::uint8_t b = in_[pos_++];
            // A fifth byte that still has its continuation bit set would need more than 32 bits,
            // so it is refused.
            if (i == 4 && (b & 0x80) != 0)
                bad(what, at, "varint longer than 5 bytes");
            v |= std::uint32_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * i);
            if ((b & 0x80) == 0)
                break;
        }
        return v;
    }

    std::int32_t s(std::string_view what)
    {
        const std::uint32_t v = u(what);
        // Undoes the zigzag: 3 gives (3 >> 1) ^ 0xFFFFFFFF = 0xFFFFFFFE, which is -2.
        return static_cast<std::int32_t>((v >> 1) ^ (0u - (v & 1u)));
    }

    std::string dlgstr(std::string_view what)
    {
        const std::size_t at = pos_;
        const std::uint32_t n = u(what);
        // The length includes the NUL, so 0 can never be valid; a length of 1 is the empty string.
        if (n == 0)
            bad(what, at, "DLG string of length 0");
        if (n > left())
            bad(what, at, "DLG string of " + std::to_string(n) + " bytes, " + std::to_string(left()) + " left");
        const auto s = in_.subspan(pos_, n);
        pos_ += n;
        // Only the final byte is checked to be the NUL, and it is dropped from the returned
        // string.
        if (s.back() != 0)
            bad(what, at, "DLG string without its NUL");
        return std::string(s.begin(), s.end() - 1);
    }

    std::string bytes(std::string_view what)
    {
        const std::size_t at = pos_;
        // Byte strings may be empty and carry no terminator.
        const std::uint32_t n = u(what);
        if (n > left())
            bad(what, at, "byte string of " + std::to_string(n) + " bytes, " + std::to_string(left()) + " left");
        const auto s = in_.subspan(pos_, n);
        pos_ += n;
        return std::string(s.begin(), s.end());
    }

    [[noreturn]] static void bad(std::string_view what, std::size_t at, const std::string &why)
    {
        fail(errc::bad_message,
             "DLG v2 response: " + std::string(what) + " at offset " + std::to_string(at) + ": " + why);
    }

  private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

// Used only in error messages; remove and run are shown by their wire names DELETE and DO, and a
// value outside the enumerators is shown by its number.
std::string call_name(call c)
{
    switch (c) {
    case call::close_all:
        return "CLOSE ALL";
    case call::create:
        return "CREATE";
    case call::remove:
        return "DELETE";
    case call::set:
        return "SET";
    case call::get:
        return "GET";
    case call::version:
        return "VERSION";
    case call::draw:
        return "DRAW";
    case call::run:
        return "DO";
    case call::popup:
        return "POPUP";
    case call::async:
        return "ASYNC";
    case call::app_message:
        return "APPLICATION MESSAGE";
    }
    return "call " + std::to_string(static_cast<std::uint32_t>(c));
}

// The result of one call. A status result answers any call (a DO answered
// at once by a quit status, a forwarded call completed after a resume);
// the other result codes only their own call.
result read_result(reader &r, call c)
{
    result res;
    res.for_call = c;
    // The offset of the result code is kept so that a mismatch is reported where the result
    // starts.
    const std::size_t at = r.pos();
    const std::uint32_t code = r.u("result code");
    res.code = static_cast<result_code>(code);
    // Throws when the result code belongs to a call other than the one at this position.
    auto expect = [&](call own) {
        if (c != own)
            reader::bad("result code", at,
                        "result " + std::to_string(code) + " for a " + call_name(c) + " call");
    };
    switch (res.code) {
    case result_code::status:
        res.status = r.s("status");
        break;
    case result_code::get: {
        expect(call::get);
        res.status = r.s("GET status");
        const std::size_t tat = r.pos();
        const std::uint32_t type = r.u("value type");
        res.val.type = static_cast<value_type>(type);
        switch (res.val.type) {
        case value_type::none:
            break;
        case value_type::integer:
            res.val.integer = r.s("integer value");
            break;
        case value_type::text:
            res.val.data = r.dlgstr("text value");
            break;
        case value_type::bytes:
            res.val.data = r.bytes("bytes value");
            break;
        default:
            reader::bad("value type", tat, "unknown type " + std::to_string(type));
        }
        break;
    }
    case result_code::version:
        expect(call::version);
        res.version = r.s("version");
        break;
    case result_code::run:
        expect(call::run);
        res.status = r.s("DO status");
        res.rule = r.s("DO rule");
        res.path = r.dlgstr("DO path");
        // Three varints follow the DO path; they are read and discarded only so that the reader
        // ends up at the next result.
        for (int i = 0; i < 3; ++i)
            (void)r.u("DO result trailer");
        break;
    case result_code::popup:
        expect(call::popup);
        res.status = r.s("POPUP status");
        res.button = r.s("POPUP button");
        break;
    case result_code::async:
        expect(call::async);
        res.mode = r.s("ASYNC mode");
        break;
    default:
        reader::bad("result code", at, "unknown result " + std::to_string(code));
    }
    return res;
}

// The DLG counter: 1, 2, ... 0x7FFFFFFF, then 1 again.
std::uint32_t next_sequence(std::uint32_t c) noexcept
{
    // 0 is never produced, so a counter starting at 0 yields 1 first, and 0x7FFFFFFF wraps to 1.
    return c >= 0x7FFFFFFFu ? 1u : c + 1u;
}

} // namespace

// ---------------------------------------------------------------- values and calls

std::int32_t value::as_int() const
{
    // Any other type, none included, is refused with bad_message.
    if (type != value_type::integer)
        fail(errc::bad_message,
             "an integer value was expected, the value has type " + std::to_string(static_cast<unsigned>(type)));
    return integer;
}

const std::string &value::as_text() const
{
    // Bytes values are accepted too, since both kinds are stored in data.
    if (type != value_type::text && type != value_type::bytes)
        fail(errc::bad_message,
             "a text value was expected, the value has type " + std::to_string(static_cast<unsigned>(type)));
    return data;
}

// After a call for which this returns true, begin refuses any further call in the same batch once
// closed() holds.
bool must_be_last(call c) noexcept
{
    switch (c) {
    case call::close_all:
    case call::get:
    case call::version:
    case call::draw:
    case call::run:
    case call::popup:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- batch

void batch::clear() noexcept
{
    // Clearing the tables restarts object and attribute numbering at 1.
    objects_.clear();
    attributes_.clear();
    object_index_.clear();
    attribute_index_.clear();
    calls_.clear();
    code_.clear();
}

// parent/name, e.g. "0/win"; since a number contains no '/', the first '/' always separates the
// two parts.
std::string batch::object_key(std::uint32_t parent, std::string_view name)
{
    std::string key = std::to_string(parent);
    key.push_back('/');
    key.append(name);
    return key;
}

std::uint32_t batch::object(std::string_view path)
{
    if (path.empty())
        fail(errc::bad_argument, "an empty object path");
    // Parent 0 means top level; real objects are numbered from 1.
    std::uint32_t parent = 0;
    std::string_view rest = path;
    for (;;) {
        const auto dot = rest.find('.');
        const std::string_view name = rest.substr(0, dot);
        // An empty segment, as in ".a", "a." or "a..b", is refused.
        if (name.empty())
            fail(errc::bad_argument, "object path '" + std::string(path) + "' with an empty name");
        // A placeholder 0 is inserted first; if the size check or push_back throws, the key is
        // erased again so the index and objects_ stay in step.
        auto [it, added] = object_index_.try_emplace(object_key(parent, name), 0);
        if (added) {
            try {
                checked_size(name.size(), "an object name");
                objects_.push_back({std::string(name), parent});
            } catch (...) {
                object_index_.erase(it);
                throw;
            }
            // The number is the position plus one. For "win.ok" in an empty batch: win gets 1 with
            // parent 0 and ok gets 2 with parent 1, and 2 is returned; a later "win.cancel" reuses
            // 1 and adds 3.
            it->second = static_cast<std::uint32_t>(objects_.size());
        }
        parent = it->second;
        if (dot == std::string_view::npos)
            return parent;
        rest = rest.substr(dot + 1);
    }
}

std::uint32_t batch::attribute(std::string_view name)
{
    if (name.empty())
        fail(errc::bad_argument, "an empty attribute name");
    // Same scheme as objects: numbered from 1 in order of first use, duplicates reuse their
    // number.
    auto [it, added] = attribute_index_.try_emplace(std::string(name), 0);
    if (added) {
        try {
            checked_size(name.size(), "an attribute name");
            attributes_.emplace_back(name);
        } catch (...) {
            attribute_index_.erase(it);
            throw;
        }
        it->second = static_cast<std::uint32_t>(attributes_.size());
    }
    return it->second;
}

void batch::begin(call c)
{
    if (closed())
        fail(errc::bad_argument, call_name(c) + " after " + call_name(calls_.back()) +
                                     ", which must be the last call of its request");
    calls_.push_back(c);
    // The call code goes into code_ ahead of the fields that the caller's lambda appends.
    put_u(code_, static_cast<std::uint32_t>(c));
}

// Adds one call; a refused argument leaves the batch as it was.
template <class F> std::size_t batch::add(call c, F &&fields)
{
    // Sizes are saved so that a throw anywhere in begin or fields can truncate back to them.
    const std::size_t n_objects = objects_.size(), n_attributes = attributes_.size(), n_calls = calls_.size(),
                      n_code = code_.size();
    try {
        begin(c);
        fields();
    } catch (...) {
        // Index entries are erased before the vectors shrink, because their keys are rebuilt from
        // the entries that are about to be removed.
        for (std::size_t i = n_objects; i < objects_.size(); ++i)
            object_index_.erase(object_key(objects_[i].parent, objects_[i].name));
        for (std::size_t i = n_attributes; i < attributes_.size(); ++i)
            attribute_index_.erase(attributes_[i]);
        objects_.resize(n_objects);
        attributes_.resize(n_attributes);
        calls_.resize(n_calls);
        code_.resize(n_code);
        throw;
    }
    // The call's position in the batch; decode_response pairs calls[i] with results[i], so this is
    // also where its result is found, if the response has one.
    return calls_.size() - 1;
}

std::size_t batch::create(std::string_view path, std::string_view class_or_template)
{
    return add(call::create, [&] {
        // Object number first, then the class or template text.
        put_u(code_, object(path));
        put_dlgstr(code_, class_or_template, "a class name or template path");
    });
}

std::size_t batch::remove(std::string_view path)
{
    return add(call::remove, [&] { put_u(code_, object(path)); });
}

std::size_t batch::set(std::string_view path, std::string_view attr, const value &v)
{
    return add(call::set, [&] {
        // An empty path writes object 0, which addresses no object; session_text and
        // set_driver_properties use this form.
        put_u(code_, path.empty() ? 0 : object(path));
        put_u(code_, attribute(attr));
        put_value(code_, v);
    });
}

std::size_t batch::set(std::string_view path, std::string_view attr, std::int32_t v)
{
    return set(path, attr, value::of(v));
}

std::size_t batch::set(std::string_view path, std::string_view attr, std::string_view text)
{
    return set(path, attr, value::of(text));
}

std::size_t batch::set_bytes(std::string_view path, std::string_view attr, std::span<const std::uint8_t> b)
{
    return set(path, attr, value::of_bytes(b));
}

std::size_t batch::get(std::string_view path, std::string_view attr)
{
    return add(call::get, [&] {
        put_u(code_, path.empty() ? 0 : object(path));
        put_u(code_, attribute(attr));
    });
}

std::size_t batch::draw(std::string_view path)
{
    return add(call::draw, [&] { put_u(code_, object(path)); });
}

std::size_t batch::run(std::string_view path)
{
    return add(call::run, [&] { put_u(code_, object(path)); });
}

std::size_t batch::popup(const popup_args &p)
{
    return add(call::popup, [&] {
        // Field order on the wire: first, second, title, text, third, button count, labels.
        put_s(code_, p.first);
        put_s(code_, p.second);
        put_dlgstr(code_, p.title, "a popup text");
        put_dlgstr(code_, p.text, "a popup text");
        put_s(code_, p.third);
        // The count is written as a signed varint, so anything above INT32_MAX is refused.
        if (p.buttons.size() > static_cast<std::size_t>(INT32_MAX))
            fail(errc::bad_argument, "too many popup buttons");
        put_s(code_, static_cast<std::int32_t>(p.buttons.size()));
        for (const auto &b : p.buttons)
            put_dlgstr(code_, b, "a popup button label");
    });
}

std::size_t batch::async(std::int32_t mode)
{
    return add(call::async, [&] { put_s(code_, mode); });
}

std::size_t batch::app_message(std::string_view text)
{
    return add(call::app_message, [&] { put_dlgstr(code_, text, "an application message"); });
}

std::size_t batch::close_all()
{
    // CLOSE ALL has no fields beyond its call code.
    return add(call::close_all, [] {});
}

std::size_t batch::version(std::string_view text)
{
    return add(call::version, [&] { put_dlgstr(code_, text, "the VERSION text"); });
}


std::vector<std::uint8_t> batch::encode(std::uint32_t sequence) const
{
    std::vector<std::uint8_t> out;
    // Layout: sequence, then section 1 (objects) and section 2 (attributes) only when non-empty,
    // then section 3 (calls) always.
    put_u(out, sequence);
    std::vector<std::uint8_t> content;
    if (!objects_.empty()) {
        put_u(content, static_cast<std::uint32_t>(objects_.size()));
        for (const auto &e : objects_) {
            put_bytes(content, e.name, "an object name");
            // Entries go out in number order, so entry k has number k + 1, and a parent always
            // comes before its children because it was added first.
            put_u(content, e.parent);
        }
        put_tag(out, 1, content);
    }
    if (!attributes_.empty()) {
        content.clear();
        put_u(content, static_cast<std::uint32_t>(attributes_.size()));
        for (const auto &a : attributes_)
            put_bytes(content, a, "an attribute name");
        put_tag(out, 2, content);
    }
    content.clear();
    put_u(content, static_cast<std::uint32_t>(calls_.size()));
    // Call count, then the calls' encodings as built by the batch methods, in order.
    content.insert(content.end(), code_.begin(), code_.end());
    put_tag(out, 3, content);
    return out;
}

// ---------------------------------------------------------------- responses

response decode_response(std::span<const std::uint8_t> body, std::span<const call> calls)
{
    reader r(body);
    response resp;
    resp.calls = calls.size();
    resp.sequence = r.u("sequence");
    const std::int32_t st = r.s("status");
    // A nonzero request status is thrown as request_error before any result is read.
    if (st != 0)
        throw request_error(st, "the server refused the request with status " + std::to_string(st));
    const std::size_t tag_at = r.pos();
    const std::uint32_t tag = r.u("results tag");
    if (tag != 1)
        reader::bad("results tag", tag_at, "tag " + std::to_string(tag) + ", expected 1");
    const std::size_t size_at = r.pos();
    const std::uint32_t size = r.u("results size");
    // Checking size against the bytes left keeps end inside the body.
    if (size > r.left())
        reader::bad("results size", size_at,
                    "results of " + std::to_string(size) + " bytes, " + std::to_string(r.left()) + " left");
    const std::size_t end = r.pos() + size;
    const std::size_t count_at = r.pos();
    const std::uint32_t count = r.u("result count");
    // Fewer results than calls are accepted; more are refused, because results[i] is decoded
    // against calls[i].
    if (count > calls.size())
        reader::bad("result count", count_at,
                    std::to_string(count) + " results for " + std::to_string(calls.size()) + " calls");
    resp.results.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each result must start inside the declared size.
        if (r.pos() >= end)
            reader::bad("result", r.pos(), "past the results size");
        resp.results.push_back(read_result(r, calls[i]));
    }
    // Results that stop short of, or run past, the declared size are refused.
    if (r.pos() != end)
        reader::bad("results", r.pos(),
                    "the results end at offset " + std::to_string(r.pos()) + ", their size says " +
                        std::to_string(end));
    const std::size_t fin_at = r.pos();
    // A 0 end mark must follow, with no bytes after it.
    if (r.u("end mark") != 0)
        reader::bad("end mark", fin_at, "not 0");
    if (r.left() != 0)
        reader::bad("end", r.pos(), std::to_string(r.left()) + " bytes after the end mark");
    return resp;
}

// ---------------------------------------------------------------- session

// One deflate and one inflate stream per session, reset for each message
// (a fresh stream per message would set up the whole state every time).
struct session::zlib_streams {
    // Zero-initialised, as zlib expects before an Init; the ready flags record which Init
    // succeeded, so the destructor ends only those streams.
    z_stream def{};
    z_stream inf{};
    bool def_ready = false;
    bool inf_ready = false;

    zlib_streams() = default;
    zlib_streams(const zlib_streams &) = delete;
    zlib_streams &operator=(const zlib_streams &) = delete;
    ~zlib_streams()
    {
        if (def_ready)
            deflateEnd(&def);
        if (inf_ready)
            inflateEnd(&inf);
    }

    std::vector<std::uint8_t> deflate_body(std::span<const std::uint8_t> in)
    {
        // The first use calls Init and later uses call Reset; after either succeeds, def_ready is
        // set.
        int rc = def_ready ? deflateReset(&def) : deflateInit(&def, Z_DEFAULT_COMPRESSION);
        if (rc == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (rc != Z_OK)
            fail(errc::bad_argument, "deflate could not be set up (" + std::to_string(rc) + ")");
        def_ready = true;
        // deflateBound gives room for the whole output, so a single Z_FINISH call must return
        // Z_STREAM_END.
        std::vector<std::uint8_t> out(deflateBound(&def, static_cast<uLong>(in.size())));
        def.next_in = const_cast<Bytef *>(in.data());
        def.avail_in = static_cast<uInt>(in.size());
        def.next_out = out.data();
        def.avail_out = static_cast<uInt>(out.size());
        rc = ::deflate(&def, Z_FINISH);
        if (rc != Z_STREAM_END)
            fail(errc::bad_argument, "deflate of " + std::to_string(in.size()) + " bytes failed (" +
                                         std::to_string(rc) + ")");
        // Cut back to the bytes actually produced.
        out.resize(out.size() - def.avail_out);
        return out;
    }

    // Inflates a whole zlib stream that must give exactly size bytes.
    std::vector<std::uint8_t> inflate_body(std::span<const std::uint8_t> in, std::uint32_t size)
    {
        int rc = inf_ready ? inflateReset(&inf) : inflateInit(&inf);
        if (rc == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (rc != Z_OK)
            fail(errc::bad_message, "inflate could not be set up (" + std::to_string(rc) + ")");
        inf_ready = true;
        // The output buffer is exactly the announced size and never grows, so the checks below
        // catch any mismatch.
        std::vector<std::uint8_t> out(size);
        inf.next_in = const_cast<Bytef *>(in.data());
        inf.avail_in = static_cast<uInt>(in.size());
        inf.next_out = out.data();
        inf.avail_out = static_cast<uInt>(out.size());
        do
            rc = ::inflate(&inf, Z_FINISH);
        while (rc == Z_OK);
        const std::string head = "compressed DLG v2 response of " + std::to_string(in.size()) +
                                 " bytes announcing " + std::to_string(size) + ": ";
        if (rc == Z_STREAM_END) {
            // The stream ended before it filled the announced size.
            if (inf.avail_out != 0)
                fail(errc::bad_message, head + "inflates to " + std::to_string(size - inf.avail_out) + " bytes");
            if (inf.avail_in != 0)
                fail(errc::bad_message, head + std::to_string(inf.avail_in) + " bytes after the stream's end");
            return out;
        }
        // Z_BUF_ERROR with a full buffer means more output than announced; with room left, it
        // means the input ran out before the stream's end.
        if (rc == Z_BUF_ERROR && inf.avail_out == 0)
            fail(errc::bad_message, head + "inflates to more bytes");
        if (rc == Z_BUF_ERROR)
            fail(errc::bad_message, head + "the stream ends early, after " + std::to_string(size - inf.avail_out) +
                                        " bytes");
        if (rc == Z_MEM_ERROR)
            throw std::bad_alloc();
        fail(errc::bad_message, head + "not a valid zlib stream (" + std::to_string(rc) + ")");
    }
};

// The compression threshold is read once here; the connection must already have finished the DLG
// handshake.
session::session(connection &conn) : conn_(&conn), threshold_(conn.compression_threshold())
{
    if (!conn.in_v2())
        fail(errc::wrong_state, "a DLG v2 session before the DLG handshake");
}

session::session(session &&) noexcept = default;
session::~session() = default;

void session::submit(const batch &b)
{
    // Only one request can be in flight per session.
    if (waiting())
        fail(errc::wrong_state, "a DLG v2 request while the previous one waits for its response");
    if (b.empty())
        fail(errc::bad_argument, "a DLG v2 request without calls");
    // counter_ is set only after the send returns, so a request that fails to send uses up no
    // number.
    const std::uint32_t seq = next_sequence(counter_);
    const auto body = b.encode(seq);
    // A threshold of 0 turns compression off. Otherwise only bodies strictly larger are
    // compressed: with a threshold of 1024, 1024 bytes go plain and 1025 compressed. The
    // uncompressed size travels with a compressed body, and 0 with a plain one.
    if (threshold_ > 0 && body.size() > threshold_) {
        // The zlib streams are created on the first compressed message and reused after that.
        if (!z_)
            z_ = std::make_unique<zlib_streams>();
        const auto packed = z_->deflate_body(body);
        conn_->send_v2_message(packed, checked_size(body.size(), "a request"));
    } else {
        conn_->send_v2_message(body, 0);
    }
    counter_ = seq;
    // The call kinds are kept so that receive can decode each result against its call.
    outstanding_ = b.calls();
}

response session::receive()
{
    if (!waiting())
        fail(errc::wrong_state, "no DLG v2 request waits for a response");
    auto m = conn_->read_v2_message();
    // No message means the server closed the connection.
    if (!m)
        fail(errc::closed, "the server closed the connection before it answered the request");
    std::vector<std::uint8_t> body;
    if (m->compressed()) {
        // The announced size is checked against the limit before inflate_body allocates that many
        // bytes.
        if (m->uncompressed_size > conn_->max_message_size())
            fail(errc::message_too_large, "compressed DLG v2 response announcing " +
                                              std::to_string(m->uncompressed_size) + " bytes, limit " +
                                              std::to_string(conn_->max_message_size()));
        if (!z_)
            z_ = std::make_unique<zlib_streams>();
        body = z_->inflate_body(m->body, m->uncompressed_size);
    } else {
        body = std::move(m->body);
    }
    // The response carries the number after the request's: request 1 expects response 2, counter_
    // becomes 2, and the next request uses 3.
    const std::uint32_t expected = next_sequence(counter_);
    reader r(body);
    const std::uint32_t seq = r.u("sequence");
    if (seq != expected)
        fail(errc::bad_sequence, "DLG v2 response with sequence " + std::to_string(seq) + ", expected " +
                                     std::to_string(expected));
    // The counter moves on and the outstanding calls are taken before decoding, so the session
    // stops waiting even if decode_response throws; clear() makes the moved-from vector certainly
    // empty.
    counter_ = expected;
    const std::vector<call> calls = std::move(outstanding_);
    outstanding_.clear();
    // decode_response reads the sequence again from the start of the body.
    return decode_response(body, calls);
}

response session::send(const batch &b)
{
    submit(b);
    return receive();
}

result session::one(batch &b)
{
    auto resp = send(b);
    // decode_response accepts fewer results than calls, so a response with no result is caught
    // here.
    if (resp.results.size() != 1)
        fail(errc::bad_message, "a response without the result of its one call");
    return std::move(resp.results.front());
}

std::int32_t session::create(std::string_view path, std::string_view class_or_template)
{
    batch b;
    b.create(path, class_or_template);
    return one(b).status;
}

std::int32_t session::remove(std::string_view path)
{
    batch b;
    b.remove(path);
    return one(b).status;
}

std::int32_t session::set(std::string_view path, std::string_view attribute, std::int32_t v)
{
    batch b;
    b.set(path, attribute, v);
    return one(b).status;
}

std::int32_t session::set(std::string_view path, std::string_view attribute, std::string_view text)
{
    batch b;
    b.set(path, attribute, text);
    return one(b).status;
}

std::int32_t session::set_bytes(std::string_view path, std::string_view attribute,
                                std::span<const std::uint8_t> bytes)
{
    batch b;
    b.set_bytes(path, attribute, bytes);
    return one(b).status;
}

result session::get(std::string_view path, std::string_view attribute)
{
    batch b;
    b.get(path, attribute);
    return one(b);
}

std::int32_t session::draw(std::string_view path)
{
    batch b;
    b.draw(path);
    return one(b).status;
}

result session::run(std::string_view path)
{
    batch b;
    b.run(path);
    return one(b);
}

result session::popup(const popup_args &p)
{
    batch b;
    b.popup(p);
    return one(b);
}

std::int32_t session::async(std::int32_t mode)
{
    batch b;
    b.async(mode);
    const result r = one(b);
    // read_result accepts a plain status result for any call, so a status answer to ASYNC is
    // turned into an error here.
    if (r.code != result_code::async)
        fail(errc::bad_message, "ASYNC answered with status " + std::to_string(r.status));
    return r.mode;
}

std::int32_t session::app_message(std::string_view text)
{
    batch b;
    b.app_message(text);
    return one(b).status;
}

std::int32_t session::close_all()
{
    batch b;
    b.close_all();
    return one(b).status;
}

std::int32_t session::version(std::string_view text)
{
    batch b;
    b.version(text);
    const result r = one(b);
    if (r.code != result_code::version)
        fail(errc::bad_message, "VERSION answered with status " + std::to_string(r.status));
    return r.version;
}

std::string session::session_text(std::string_view attribute)
{
    // The empty path sends object 0, i.e. a session attribute; a none value becomes an empty
    // string, and a bytes value is returned like text.
    const result r = get({}, attribute);
    if (!r.ok())
        fail(errc::peer_error, "GET of the session attribute " + std::string(attribute) + " answered status " +
                                   std::to_string(r.status));
    if (r.val.type == value_type::none)
        return {};
    return r.val.as_text();
}

std::string session::driver_properties()
{
    return session_text("driver_properties");
}

std::int32_t session::set_driver_properties(std::string_view text)
{
    batch b;
    b.set({}, "driver_properties", text);
    return one(b).status;
}

std::string session::first()
{
    return session_text("first");
}

std::string session::next()
{
    return session_text("next");
}

std::int32_t session::async_mode()
{
    const result r = get({}, "async");
    if (!r.ok())
        fail(errc::peer_error, "GET of the session attribute async answered status " + std::to_string(r.status));
    // as_int throws for any type other than integer, including none.
    return r.val.as_int();
}

} // namespace vxdlg

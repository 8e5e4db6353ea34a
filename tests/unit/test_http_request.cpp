// HTTP request heads: http_parse_request and the accessors.
#include "web/webd2/srv_http_request.h"
#include "web/webd2/srv_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// Indexed directly by the http_parse_result value, so this order must follow the enum's numbering
// for failure messages to name the right outcome.
const char *const RESULT_NAMES[] = {"COMPLETE", "INCOMPLETE", "MALFORMED"};

std::string name_of(http_parse_result rc)
{
    return RESULT_NAMES[rc];
}

// Parses s (a copy of exactly its bytes, so AddressSanitizer sees any read
// beyond them).
http_parse_result parse(const std::string &s, http_request_ptr *out)
{
    // For an empty s the vector may give a null data pointer; the parser treats (nullptr, 0) as
    // incomplete, as EveryPrefixIsIncomplete checks.
    std::vector<char> copy(s.begin(), s.end());
    return http_parse_request(copy.data(), copy.size(), out);
}

std::string result(const std::string &s)
{
    // Besides naming the outcome, this checks that a record is handed out exactly when the parse
    // is complete.
    http_request_ptr r;
    http_parse_result rc = parse(s, &r);
    EXPECT_EQ(rc == HTTP_PARSE_COMPLETE, r != nullptr);
    return name_of(rc);
}

// A complete request, or a test failure.
http_request_ptr must_parse(const std::string &s)
{
    // Returns the record even when null, so callers still ASSERT_TRUE before using it.
    http_request_ptr r;
    http_parse_result rc = parse(s, &r);
    EXPECT_EQ(name_of(rc), "COMPLETE") << testing::PrintToString(s);
    return r;
}

std::string req(const std::string &target, const std::string &headers = "Host: example.com\r\n")
{
    // Builds a GET request line for target, then the given header lines (each must end in CRLF),
    // then the empty line. The default Host header keeps HTTP/1.1 requests acceptable to
    // http_host_ok; passing "" sends no headers.
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

std::string path_of(const http_request *r)
{
    // Uses path_len rather than the terminating NUL, because a decoded %00 puts a NUL inside the
    // path.
    return std::string(http_request_path(r), r->path_len);
}

std::string fragment_of(const http_request *r)
{
    return std::string(http_request_fragment(r), r->fragment_len);
}

std::string str(const char *p)
{
    // Maps null to "<null>" so that an absent value and an empty one ("") compare differently.
    return p ? std::string(p) : std::string("<null>");
}

std::string str(const char *p, uint32_t n)
{
    return p ? std::string(p, n) : std::string("<null>");
}

// Structural invariants of every complete record.
void check_invariants(const http_request *r, const char *buf, size_t len)
{
    // The head lies within the given bytes, is at least one byte long, and ends with the line feed
    // of its empty line.
    ASSERT_LE(r->head_len, len);
    ASSERT_GE(r->head_len, 1u);
    EXPECT_EQ(buf[r->head_len - 1], '\n');
    EXPECT_LE(r->method, 3u);
    EXPECT_GE(r->keep_alive, 0);
    // The text copy is NUL-terminated at head_len and after the path, the fragment and each name
    // and value, so each can be read as a C string. All offsets index this copy.
    const char *t = http_request_text(r);
    EXPECT_EQ(t[r->head_len], '\0');
    ASSERT_LE(r->path_off + (size_t)r->path_len, r->head_len);
    EXPECT_GE(r->path_len, 1u);
    EXPECT_EQ(t[r->path_off + r->path_len], '\0');
    ASSERT_LE(r->fragment_off + (size_t)r->fragment_len, r->head_len);
    EXPECT_EQ(t[r->fragment_off + r->fragment_len], '\0');
    const http_entry *e = http_request_entries(r);
    // Entries hold the parameters first, then the headers, in one array.
    for (uint32_t k = 0; k < r->param_count + r->header_count; k++) {
        bool header = k >= r->param_count;
        ASSERT_LE(e[k].name_off + (size_t)e[k].name_len, r->head_len);
        ASSERT_LE(e[k].value_off + (size_t)e[k].value_len, r->head_len);
        EXPECT_GT(e[k].name_len, 0u);
        EXPECT_EQ(t[e[k].name_off + e[k].name_len], '\0');
        EXPECT_EQ(t[e[k].value_off + e[k].value_len], '\0');
        // Only header entries are compared with the input. Parameter values are decoded and may
        // differ from the received bytes, and a parameter value may be empty, as with "e=".
        if (header) {
            EXPECT_GT(e[k].value_len, 0u);
            // Names and values are the received bytes, without control bytes
            // and without blanks at their ends.
            EXPECT_EQ(memcmp(t + e[k].name_off, buf + e[k].name_off, e[k].name_len), 0);
            EXPECT_EQ(memcmp(t + e[k].value_off, buf + e[k].value_off, e[k].value_len), 0);
            for (uint32_t i = 0; i < e[k].value_len; i++)
                EXPECT_GE((unsigned char)t[e[k].value_off + i], 0x20u);
            for (uint32_t i = 0; i < e[k].name_len; i++)
                EXPECT_GE((unsigned char)t[e[k].name_off + i], 0x20u);
            EXPECT_NE(t[e[k].value_off], ' ');
            EXPECT_NE(t[e[k].value_off + e[k].value_len - 1], ' ');
            EXPECT_NE(t[e[k].name_off + e[k].name_len - 1], ' ');
        }
    }
    // The record, its entries and the text copy are one block.
    EXPECT_EQ(reinterpret_cast<const char *>(r + 1), reinterpret_cast<const char *>(e));
    // The text copy begins right after the last entry; together with the check above, this pins
    // the single-block layout.
    EXPECT_EQ(reinterpret_cast<const char *>(e + r->param_count + r->header_count), t);
}

// ---------------------------------------------------------------- complete

TEST(HttpRequestParse, Complete)
{
    std::string s = "GET /index.html HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n";
    http_request_ptr r = must_parse(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, HTTP_METHOD_GET);
    EXPECT_EQ(path_of(r.get()), "/index.html");
    EXPECT_STREQ(http_request_path(r.get()), "/index.html");
    EXPECT_EQ(r->fragment_len, 0u);
    EXPECT_STREQ(http_request_fragment(r.get()), "");
    // With no body, head_len is the whole input.
    EXPECT_EQ(r->head_len, s.size());
    EXPECT_EQ(r->param_count, 0u);
    EXPECT_EQ(r->header_count, 2u);
    EXPECT_EQ(r->keep_alive, 0);
    // Header lookup ignores case in the name and matches whole names only, so "Hos" and "Host2"
    // find nothing.
    EXPECT_EQ(str(http_header(r.get(), "Host")), "example.com");
    EXPECT_EQ(str(http_header(r.get(), "ACCEPT")), "*/*");
    EXPECT_EQ(http_header(r.get(), "Hos"), nullptr);
    EXPECT_EQ(http_header(r.get(), "Host2"), nullptr);
    EXPECT_FALSE(http_request_has_body(r.get()));
    EXPECT_FALSE(http_path_refused(r.get()));
    check_invariants(r.get(), s.data(), s.size());
    // The text copy is the head itself, with NUL bytes written into it.
    EXPECT_EQ(memcmp(http_request_text(r.get()), "GET ", 4), 0);
}

TEST(HttpRequestParse, LineEndsLfAndMixed)
{
    http_request_ptr r = must_parse("GET / HTTP/1.1\nHost: a\n\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(str(http_header(r.get(), "host")), "a");
    // 15 bytes for the request line, 8 for the header line, and 1 for the bare line feed that ends
    // the head.
    EXPECT_EQ(r->head_len, 24u);
    // CRLF and bare LF may be mixed, including a bare LF as the empty line.
    r = must_parse("GET / HTTP/1.1\r\nHost: a\nX: b\r\n\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header_count, 2u);
    EXPECT_EQ(str(http_header(r.get(), "x")), "b");
}

TEST(HttpRequestParse, HeadLenStopsAtEmptyLine)
{
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // Whatever follows the empty line does not change the result.
    http_request_ptr r = must_parse(head + "BODY or the next request");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head_len, head.size());
    // The bytes after the empty line are the next request: a pipelined
    // head is not part of this one.
    std::string second = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
    r = must_parse(head + second + second);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head_len, head.size());
    EXPECT_EQ(r->header_count, 1u);
    // Parsing again from head_len reads the next pipelined request, which is how a caller steps
    // through several.
    r = must_parse((head + second).substr(head.size()));
    ASSERT_TRUE(r);
    EXPECT_EQ(path_of(r.get()), "/b");
    // No headers at all.
    r = must_parse("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header_count, 0u);
}

TEST(HttpRequestParse, Methods)
{
    struct {
        const char *method;
        uint32_t expect;
    } cases[] = {
        {"GET", HTTP_METHOD_GET},      {"HEAD", HTTP_METHOD_HEAD},    {"POST", HTTP_METHOD_POST},
        {"get", HTTP_METHOD_OTHER},    {"Get", HTTP_METHOD_OTHER},    {"GETX", HTTP_METHOD_OTHER},
        {"GETTER", HTTP_METHOD_OTHER}, {"HEADER", HTTP_METHOD_OTHER}, {"POSTS", HTTP_METHOD_OTHER},
        {"GE", HTTP_METHOD_OTHER},     {"PUT", HTTP_METHOD_OTHER},    {"OPTIONS", HTTP_METHOD_OTHER},
        {"DELETE", HTTP_METHOD_OTHER}, {"X", HTTP_METHOD_OTHER},      {"G\x80T", HTTP_METHOD_OTHER},
    };
    // Only exact upper-case GET, HEAD and POST get their own value. Every other token still parses
    // as OTHER, including words that start with one of them and bytes above 0x7f.
    for (auto &c : cases) {
        http_request_ptr r = must_parse(std::string(c.method) + " / HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(r) << c.method;
        EXPECT_EQ(r->method, c.expect) << c.method;
    }
    // Several blanks between the parts.
    http_request_ptr r = must_parse("HEAD   /x   HTTP/1.1  \r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, HTTP_METHOD_HEAD);
    EXPECT_EQ(path_of(r.get()), "/x");
}

TEST(HttpRequestParse, Versions)
{
    struct {
        const char *version;
        const char *expect;
    } cases[] = {
        // "HTTP/" DIGIT "." DIGIT parses; only 1.0 and 1.1 are served.
        {"HTTP/1.1", "COMPLETE"},
        {"HTTP/1.0", "COMPLETE"},
        {"HTTP/1.2", "COMPLETE"},
        {"HTTP/2.0", "COMPLETE"},
        {"HTTP/0.9", "COMPLETE"},
        {"HTTP/9.9", "COMPLETE"},
        {"HTTP/1.1   ", "COMPLETE"}, // trailing blanks removed
        {"HTTP/1.10", "MALFORMED"},
        {"HTTP/01.1", "MALFORMED"},
        {"HTTP/2", "MALFORMED"},
        {"HTTP/3", "MALFORMED"},
        {"HTTP/99999999999999999999.0", "MALFORMED"},
        {"HTTP/1", "MALFORMED"},
        {"HTTP/1.00", "MALFORMED"},
        {"HTTP/0", "MALFORMED"},
        {"HTTP/1.", "MALFORMED"},
        {"HTTP/.1", "MALFORMED"},
        {"HTTP/", "MALFORMED"},
        {"HTTP", "MALFORMED"},
        {"http/1.1", "MALFORMED"},
        {"HTTP/1.1a", "MALFORMED"},
        {"HTTP/1.1.1", "MALFORMED"},
        {"HTTP/1 .1", "MALFORMED"},
        {"HTTP/x", "MALFORMED"},
        {"HTTP/-1", "MALFORMED"},
        {"HTTP/1.1\t", "MALFORMED"}, // a TAB is a control byte, not white space
        {"HTTP/1.1\r", "MALFORMED"}, // CR CR LF
        {"HTTP/1.1\x01", "MALFORMED"},
        {"XHTTP/1.1", "MALFORMED"},
    };
    // Each version is followed by a valid Host line, so the version alone decides the outcome.
    for (auto &c : cases)
        EXPECT_EQ(result(std::string("GET / ") + c.version + "\r\nHost: a\r\n\r\n"), c.expect)
            << testing::PrintToString(std::string(c.version));
}

TEST(HttpRequestParse, VersionSupportAndHost)
{
    struct {
        const char *version;
        const char *headers;
        uint32_t number;
        bool supported;
        bool host_ok;
    } cases[] = {
        {"HTTP/1.1", "Host: a\r\n", 11, true, true},
        {"HTTP/1.1", "host: a:8080\r\nX: y\r\n", 11, true, true},
        {"HTTP/1.1", "", 11, true, false},                      // no Host
        {"HTTP/1.1", "X: y\r\n", 11, true, false},              //
        {"HTTP/1.1", "Host: a\r\nHost: a\r\n", 11, true, false}, // two
        {"HTTP/1.1", "Host: a\r\nX: y\r\nHOST: b\r\n", 11, true, false},
        {"HTTP/1.1", "Hosts: a\r\n", 11, true, false},
        {"HTTP/1.0", "", 10, true, true}, // HTTP/1.0 needs none
        {"HTTP/1.0", "Host: a\r\n", 10, true, true},
        {"HTTP/1.0", "Host: a\r\nHost: b\r\n", 10, true, false},
        {"HTTP/1.2", "Host: a\r\n", 12, false, true},
        {"HTTP/2.0", "Host: a\r\n", 20, false, true},
        {"HTTP/0.9", "", 9, false, true},
    };
    for (auto &c : cases) {
        std::string s = std::string("GET / ") + c.version + "\r\n" + c.headers + "\r\n";
        http_request_ptr r = must_parse(s);
        ASSERT_TRUE(r) << s;
        // The version is major times ten plus minor: 1.1 is 11, 0.9 is 9, 2.0 is 20. Only 10 and
        // 11 count as supported.
        EXPECT_EQ(r->version, c.number) << s;
        EXPECT_EQ(http_version_supported(r.get()), c.supported) << s;
        // The cases show the Host rule. More than one Host header fails, HTTP/1.1 also needs
        // exactly one, and other versions accept none. Names match case-insensitively, so "HOST"
        // counts and "Hosts" does not.
        EXPECT_EQ(http_host_ok(r.get()), c.host_ok) << s;
    }
    // A null record is neither supported nor host-valid.
    EXPECT_FALSE(http_version_supported(nullptr));
    EXPECT_FALSE(http_host_ok(nullptr));
}

// ---------------------------------------------------------------- malformed

TEST(HttpRequestParse, MalformedByRule)
{
    // Each case must end as MALFORMED, never INCOMPLETE: the offending byte is judged when it is
    // reached, so "GET \n" fails even though nothing follows it.
    const char *cases[] = {
        // 1. method
        " GET / HTTP/1.1\r\n\r\n",    // empty method
        "G\x01T / HTTP/1.1\r\n\r\n",  // control byte
        "GET\t/ HTTP/1.1\r\n\r\n",    // a TAB is a control byte
        "\r\nGET / HTTP/1.1\r\n\r\n", // an empty line before the request line
        "GET\r\n\r\n",                // no target
        // 2. target
        "GET \n",                       // line feed before the target
        "GET  \r\n\r\n",                // control byte where the target should be
        "GET /a\x01z HTTP/1.1\r\n\r\n", // control byte
        "GET /a\tb HTTP/1.1\r\n\r\n",   //
        "GET /a\x1f HTTP/1.1\r\n\r\n",  //
        "GET #frag HTTP/1.1\r\n\r\n",   // empty before the fragment
        "GET ?x=1 HTTP/1.1\r\n\r\n",    // begins with "?"
        "GET ?#x HTTP/1.1\r\n\r\n",     //
        "GET /\r\n\r\n",                // no version (CR in the target)
        "GET /\n\n",                    // no version (LF in the target)
        // 3. version
        "GET / \n\n",       // line feed after the target's blanks
        "GET / \r\n\r\n",   // empty version
        "GET /   \r\n\r\n", //
        // 5. headers
        "GET / HTTP/1.1\r\nHost\r\n\r\n",               // no colon
        "GET / HTTP/1.1\r\n: x\r\n\r\n",                // empty name
        "GET / HTTP/1.1\r\n   : x\r\n\r\n",             //
        "GET / HTTP/1.1\r\nHo\x01st: x\r\n\r\n",        // control byte in the name
        "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n",          // a TAB in the name
        "GET / HTTP/1.1\r\n\tHost: x\r\n\r\n",          // a TAB before the name
        "GET / HTTP/1.1\r\nHost:\r\n\r\n",              // nothing after the colon
        "GET / HTTP/1.1\r\nHost:   \r\n\r\n",           // only blanks after the colon
        "GET / HTTP/1.1\r\nHost:\n\n",                  //
        "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n",            // a TAB in the value
        "GET / HTTP/1.1\r\nX:\tb\r\n\r\n",              //
        "GET / HTTP/1.1\r\nX: b\t\r\n\r\n",             //
        "GET / HTTP/1.1\r\nX: a\x1b[31m\r\n\r\n",       // an escape sequence
        "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",            // a bare CR
        "GET / HTTP/1.1\r\nX: a\r\r\n\r\n",             //
        "GET / HTTP/1.1\r\n\rX\r\n",                    // a bare CR instead of the empty line
        "GET / HTTP/1.1\r\nHost: a\r\n \tB: c\r\n\r\n", // blanks then a TAB
        // Folded lines (obs-fold) and white space before a header line
        "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n\tc\r\n\r\n",
        "GET / HTTP/1.1\r\n Host: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n   \r\n",   // a line of blanks is no empty line
        "GET / HTTP/1.1\r\n \r\n",
        // A bare CR anywhere in the head
        "GET / HTTP/1.1\rHost: a\r\n\r\n",
        "GET /\r HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHo\rst: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n",
        // A header line without a colon
        "GET / HTTP/1.1\r\nHost: a\r\nJust some text\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX\n\n",
    };
    for (const char *c : cases)
        EXPECT_EQ(result(c), "MALFORMED") << testing::PrintToString(std::string(c));
    // NUL bytes, which a C string cannot carry.
    const std::string nul(1, '\0');
    // These strings are built with explicit lengths so the NUL is among the bytes passed. A NUL is
    // refused in a value, a name, the target and the method.
    EXPECT_EQ(result("GET / HTTP/1.1\r\nX: a" + nul + "b\r\n\r\n"), "MALFORMED");
    EXPECT_EQ(result("GET / HTTP/1.1\r\nX" + nul + ": b\r\n\r\n"), "MALFORMED");
    EXPECT_EQ(result("GET /" + nul + " HTTP/1.1\r\n\r\n"), "MALFORMED");
    EXPECT_EQ(result("G" + nul + "T / HTTP/1.1\r\n\r\n"), "MALFORMED");
}

TEST(HttpRequestParse, FreeAndOwnership)
{
    http_request_free(nullptr); // nothing happens
    http_request_ptr r = must_parse(req("/"));
    ASSERT_TRUE(r);
    // release hands the record over, after which http_request_free alone disposes of it.
    http_request *raw = r.release();
    http_request_free(raw);
    // A failed parse leaves no record behind, and clears an old one.
    r = must_parse(req("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(parse("GET / HTTP/1.00\r\n\r\n", &r), HTTP_PARSE_MALFORMED);
    EXPECT_EQ(r, nullptr);
}

TEST(HttpRequestParse, AcceptedOddities)
{
    // Blanks before the colon and around the value are removed.
    http_request_ptr r;
    r = must_parse("GET / HTTP/1.1\r\nHost  :   x y  \r\n\r\n");
    ASSERT_TRUE(r);
    // The inner blank of "x y" stays, and the name read back by index has no trailing blanks.
    EXPECT_EQ(str(http_header(r.get(), "host")), "x y");
    EXPECT_EQ(str(http_header_at(r.get(), 0, nullptr)), "Host");
    // A colon in the value, a blank inside the name, bytes above 0x7f.
    r = must_parse("GET / HTTP/1.1\r\nHost: a:80\r\nX Y: z\r\nU: \xc3\xa4\x7f\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(str(http_header(r.get(), "host")), "a:80");
    EXPECT_EQ(str(http_header(r.get(), "x y")), "z");
    EXPECT_EQ(str(http_header(r.get(), "u")), "\xc3\xa4\x7f");
    // Bytes above 0x7f in the target.
    r = must_parse("GET /\xc3\xa4 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(path_of(r.get()), "/\xc3\xa4");
}

// ---------------------------------------------------------------- incomplete

std::vector<std::string> valid_requests()
{
    // Seeds for the prefix and fuzz tests. Each is complete, and together they cover bare LF line
    // ends, blank runs, HTTP/2.0, a body after the head, the "*" target, mixed line ends,
    // pipelining and a long header list.
    return {
        "GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\n\n",
        "GET /index.html HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
        "HEAD   /a%20b+c?x=1%262&y&=z#frag%21   HTTP/2.0  \r\nHost  :  a  \r\nCookie: a=1; b=2\r\n\r\n",
        "POST /form HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "OPTIONS * HTTP/1.1\nHost: a\r\nX: y\n\r\n",
        "GET / HTTP/1.0\r\n\r\n",
        "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n", // pipelined
        "GET /ws HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    };
}

TEST(HttpRequestParse, EveryPrefixIsIncomplete)
{
    for (const std::string &s : valid_requests()) {
        http_request_ptr full = must_parse(s);
        ASSERT_TRUE(full);
        // Every strict prefix of the head, from zero bytes on, must wait for more and hand out no
        // record; for "GET / HTTP/1.1\r\n\r\n" that is lengths 0 to 17.
        for (size_t n = 0; n < full->head_len; n++) {
            http_request_ptr r;
            // A fresh exact-size copy each time, so a read past n is caught by AddressSanitizer.
            std::vector<char> copy(s.begin(), s.begin() + (ptrdiff_t)n);
            http_parse_result rc = http_parse_request(copy.data(), n, &r);
            EXPECT_EQ(name_of(rc), "INCOMPLETE") << testing::PrintToString(s.substr(0, n));
            EXPECT_EQ(r, nullptr);
        }
        // From the end of the head on, every length is complete with the same head.
        for (size_t n = full->head_len; n <= s.size(); n++) {
            http_request_ptr r;
            std::vector<char> copy(s.begin(), s.begin() + (ptrdiff_t)n);
            ASSERT_EQ(http_parse_request(copy.data(), n, &r), HTTP_PARSE_COMPLETE);
            EXPECT_EQ(r->head_len, full->head_len);
        }
    }
    http_request_ptr r;
    // No bytes at all, with or without a pointer, is incomplete rather than malformed.
    EXPECT_EQ(http_parse_request(nullptr, 0, &r), HTTP_PARSE_INCOMPLETE);
    EXPECT_EQ(http_parse_request("", 0, &r), HTTP_PARSE_INCOMPLETE);
}

TEST(HttpRequestParse, IncompleteExamples)
{
    // Each case stops before any rule can fail: a trailing CR may still become CRLF, and blanks
    // after "Host:" may still be followed by a value.
    const char *cases[] = {
        "G",
        "GET",
        "GET ",
        "GET   ",
        "GET /",
        "GET /a?b=c#d",
        "GET / ",
        "GET / HTTP/1.1",
        "GET / HTTP/1.1\r",
        "GET / HTTP/1.0", // the version is judged at the end of its line
        "GET / HTTP/1.1\r\n",
        "GET / HTTP/1.1\r\nHost",
        "GET / HTTP/1.1\r\nHost:",
        "GET / HTTP/1.1\r\nHost:  ",
        "GET / HTTP/1.1\r\nHost: a",
        "GET / HTTP/1.1\r\nHost: a\r",
        "GET / HTTP/1.1\r\nHost: a\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n\r",
    };
    for (const char *c : cases)
        EXPECT_EQ(result(c), "INCOMPLETE") << testing::PrintToString(std::string(c));
}

TEST(HttpRequestParse, BigHeads)
{
    // Heads of exactly 8191 and 8192 bytes (the handler's limit) and far
    // beyond it parse; the parser itself has no limit.
    for (size_t size : {8191u, 8192u, 8193u, 100000u}) {
        std::string start = "GET / HTTP/1.1\r\nX: ";
        std::string end = "\r\n\r\n";
        // The value fills the gap: start is 19 bytes and end is 4, so an 8191-byte head carries a
        // value of 8168 'v' characters.
        std::string s = start + std::string(size - start.size() - end.size(), 'v') + end;
        ASSERT_EQ(s.size(), size);
        http_request_ptr r = must_parse(s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->head_len, size);
        EXPECT_EQ(strlen(http_header(r.get(), "x")), size - start.size() - end.size());
    }
    // Many headers and parameters.
    std::string target = "/p?";
    for (int i = 0; i < 5000; i++)
        target += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
    std::string headers;
    for (int i = 0; i < 20000; i++)
        headers += "H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    std::string s = req(target, headers);
    http_request_ptr r = must_parse(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->param_count, 5000u);
    EXPECT_EQ(r->header_count, 20000u);
    EXPECT_EQ(str(http_param(r.get(), "p4999")), "4999");
    EXPECT_EQ(str(http_header(r.get(), "h19999")), "19999");
    const char *value;
    // Parameters keep their order in the target, so index 17 is p17.
    EXPECT_EQ(str(http_param_at(r.get(), 17, &value)), "p17");
    EXPECT_EQ(str(value), "17");
    check_invariants(r.get(), s.data(), s.size());
}

// ---------------------------------------------------------------- target

TEST(HttpRequestTarget, DecodingAndParameters)
{
    // '+' and %20 both decode to a blank in the path, giving 6 bytes. In the query, "1%262" is
    // split before it is decoded, so the encoded '&' lands in the value "1&2". "y" without '=' and
    // "=z" with an empty name are dropped.
    http_request_ptr r = must_parse(req("/a%20b+c?x=1%262&y&=z"));
    ASSERT_TRUE(r);
    EXPECT_EQ(path_of(r.get()), "/a b c");
    EXPECT_EQ(r->path_len, 6u);
    EXPECT_EQ(r->param_count, 1u);
    EXPECT_EQ(str(http_param(r.get(), "x")), "1&2");
    EXPECT_EQ(http_param(r.get(), "y"), nullptr);
    EXPECT_EQ(http_param(r.get(), ""), nullptr);
    // Preset so the test shows that an index past the end also writes null into value.
    const char *value = "unchanged";
    EXPECT_EQ(str(http_param_at(r.get(), 0, &value)), "x");
    EXPECT_EQ(str(value), "1&2");
    EXPECT_EQ(http_param_at(r.get(), 1, &value), nullptr);
    EXPECT_EQ(value, nullptr);
}

TEST(HttpRequestTarget, ParameterRules)
{
    // Seven parameters survive: a, b, d, e, A, %78 and f. "c" has no '=' and the empty item
    // between "&&" is dropped, so index 4 is "A".
    std::string s = req("/p?a=1?b=2&c&d==3&&e=&A=dup&%78=4&f=a+b%2Bc%zz%4");
    http_request_ptr r = must_parse(s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->param_count, 7u);
    EXPECT_EQ(str(http_param(r.get(), "a")), "1"); // the first of a name, any case
    EXPECT_EQ(str(http_param(r.get(), "A")), "1");
    EXPECT_EQ(str(http_param(r.get(), "b")), "2"); // "?" separates too
    EXPECT_EQ(http_param(r.get(), "c"), nullptr);  // no "="
    // Only the first '=' separates, so d's value is "=3".
    EXPECT_EQ(str(http_param(r.get(), "d")), "=3");
    EXPECT_EQ(str(http_param(r.get(), "e")), "");    // empty value, present
    EXPECT_EQ(str(http_param(r.get(), "%78")), "4"); // names are not decoded
    EXPECT_EQ(http_param(r.get(), "x"), nullptr);
    // '+' becomes a blank and %2B a '+', while the invalid %zz and the truncated %4 stay as
    // written.
    EXPECT_EQ(str(http_param(r.get(), "f")), "a b+c%zz%4");
    EXPECT_EQ(str(http_param_at(r.get(), 4, nullptr)), "A");
    EXPECT_EQ(path_of(r.get()), "/p");
    check_invariants(r.get(), s.data(), s.size());
}

TEST(HttpRequestTarget, PercentDecoding)
{
    struct {
        const char *target;
        std::string path;
    } cases[] = {
        {"/%41%6a%4A", "/AjJ"},
        {"/%", "/%"},
        {"/%4", "/%4"},
        {"/a%4?x=1", "/a%4"},
        {"/%4g", "/%4g"},
        {"/%%41", "/%A"},
        {"/%2541", "/%41"},
        {"/a+b", "/a b"},
        {"/%2B", "/+"},
        {"/%ff", "/\xff"},
        {"/a%00b", std::string("/a\0b", 4)},
        {"/x/%2e%2e/y", "/x/../y"},
    };
    for (auto &c : cases) {
        http_request_ptr r = must_parse(req(c.target));
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(path_of(r.get()), c.path) << c.target;
    }
}

TEST(HttpRequestTarget, Fragments)
{
    // The fragment starts at the first '#' and is decoded like the path ('+' and %20 become
    // blanks). It keeps any later '?', '&', '=' or '#'.
    http_request_ptr r = must_parse(req("/a?x=1#f%20g+h?y=2&z=3"));
    ASSERT_TRUE(r);
    EXPECT_EQ(path_of(r.get()), "/a");
    EXPECT_EQ(fragment_of(r.get()), "f g h?y=2&z=3");
    EXPECT_STREQ(http_request_fragment(r.get()), "f g h?y=2&z=3");
    EXPECT_EQ(r->param_count, 1u); // the fragment is not split
    EXPECT_EQ(str(http_param(r.get(), "x")), "1");

    r = must_parse(req("/a#"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->fragment_len, 0u);
    EXPECT_STREQ(http_request_fragment(r.get()), "");
    EXPECT_EQ(path_of(r.get()), "/a");

    r = must_parse(req("/a#b#c"));
    ASSERT_TRUE(r);
    EXPECT_EQ(fragment_of(r.get()), "b#c");

    // An empty query before '#' yields no parameters.
    r = must_parse(req("/a?#b"));
    ASSERT_TRUE(r);
    EXPECT_EQ(path_of(r.get()), "/a");
    EXPECT_EQ(r->param_count, 0u);
    EXPECT_EQ(fragment_of(r.get()), "b");
}

TEST(HttpRequestTarget, PathRefused)
{
    struct {
        const char *path;
        bool refused;
    } cases[] = {
        {"/", false},       {"/a", false},       {"/.well-known/x", false},
        {"/.well", false},  {"/a.", false},      {"/a.b", false},
        {"/a..b", false},   {"/a/b.c/d", false}, {"//", false},
        {"/a/.b/c", false}, {"/a/ ./b", false},  {"/.x./", false},
        {"/.", true},       {"/..", true},       {"/...", true},
        {"/./", true},      {"/../", true},      {"/x/../y", true},
        {"/x/./y", true},   {"/x/.", true},      {"/x/..", true},
        {"/..foo", true},   {"/x//./", true},    {"a/b", true},
        {"", true},         {".", true},         {"*", true},
        {"x/../", true},
    };
    for (auto &c : cases)
        EXPECT_EQ(http_path_refused(c.path, strlen(c.path)), c.refused) << c.path;
    // A NUL anywhere is refused, and so is a null pointer on the next line.
    EXPECT_TRUE(http_path_refused(std::string("/a\0b", 4).data(), 4)); // a NUL (from %00)
    EXPECT_TRUE(http_path_refused(nullptr, 0));
    // Only len bytes count.
    EXPECT_FALSE(http_path_refused("/a/..", 3));

    // After decoding, through the parser.
    struct {
        const char *target;
        bool refused;
    } targets[] = {
        {"/x/../y", true},       {"/x/%2e%2e/y", true}, {"/x/%2E%2E/y", true},  {"/x/.%2e/y", true},
        {"/x%2f..%2fy", true},   {"/x/%2e", true},      {"/x/%2E/", true},      {"/.well", false},
        {"/.well-known", false}, {"/x/+./y", false},    {"/x/..?a=/../", true}, {"/x?a=/../", false},
        {"/x#/../", false},      {"*", true},           {"/a%00b", true},       {"/a%2e%2e", false},
    };
    for (auto &t : targets) {
        http_request_ptr r = must_parse(req(t.target));
        ASSERT_TRUE(r) << t.target;
        EXPECT_EQ(http_path_refused(r.get()), t.refused) << t.target;
    }
}

// ---------------------------------------------------------------- headers

TEST(HttpRequestHeaders, HeaderAt)
{
    // Headers are numbered in arrival order, apart from the parameters; an index past the last
    // header returns null and sets the value to null.
    http_request_ptr r = must_parse(req("/?a=1", "Host: h\r\nX-One: 1\r\n"));
    ASSERT_TRUE(r);
    const char *v;
    EXPECT_EQ(str(http_header_at(r.get(), 0, &v)), "Host");
    EXPECT_EQ(str(v), "h");
    EXPECT_EQ(str(http_header_at(r.get(), 1, &v)), "X-One");
    EXPECT_EQ(str(v), "1");
    EXPECT_EQ(http_header_at(r.get(), 2, &v), nullptr);
    EXPECT_EQ(v, nullptr);
    // Parameters are not headers and headers not parameters.
    EXPECT_EQ(http_header(r.get(), "a"), nullptr);
    EXPECT_EQ(http_param(r.get(), "host"), nullptr);
    // The first header of a name counts.
    r = must_parse(req("/", "X: 1\r\nx: 2\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(str(http_header(r.get(), "X")), "1");
    EXPECT_EQ(http_header(nullptr, "X"), nullptr);
    // A null record or a null name finds nothing.
    EXPECT_EQ(http_header(r.get(), nullptr), nullptr);
}

std::string token(const http_request *r, const char *header, const char *tok)
{
    // Three-argument form: the returned pointer runs to the end of the header value.
    return str(http_header_token(r, header, tok));
}

std::string token_len(const http_request *r, const char *header, const char *tok)
{
    // Preset to a non-zero value, so a miss must write 0 to len.
    uint32_t len = 99;
    const char *p = http_header_token(r, header, tok, &len);
    if (!p) {
        EXPECT_EQ(len, 0u);
    }
    return str(p, len);
}

TEST(HttpRequestHeaders, HeaderToken)
{
    http_request_ptr r =
        must_parse(req("/", "Connection: keep-alive, Upgrade\r\n"
                            "Upgrade: websocket\r\n"
                            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                            "X-Trail: Upgrade ,keep-alive;  close ;x\r\n"
                            "X-Empty: a,,b\r\n"
                            "x-trail: other\r\n"));
    ASSERT_TRUE(r);
    const http_request *q = r.get();
    // The exact form matches an element case-insensitively and returns the rest of the header from
    // that element on, as "keep-alive, Upgrade" shows. Elements are split at ',' and ';', blanks
    // after a separator are skipped, and only the first header of a name is searched.
    EXPECT_EQ(token(q, "connection", "upgrade"), "Upgrade");
    EXPECT_EQ(token(q, "Connection", "KEEP-ALIVE"), "keep-alive, Upgrade");
    EXPECT_EQ(token(q, "Upgrade", "WebSocket"), "websocket");
    EXPECT_EQ(token(q, "Upgrade", "web"), "<null>");
    // Trailing blanks stay with the element.
    EXPECT_EQ(token(q, "X-Trail", "upgrade"), "<null>");
    EXPECT_EQ(token(q, "X-Trail", "keep-alive"), "keep-alive;  close ;x");
    // The blank before its separator makes "close " unequal to "close".
    EXPECT_EQ(token(q, "X-Trail", "close"), "<null>");
    EXPECT_EQ(token(q, "X-Trail", "x"), "x");
    EXPECT_EQ(token(q, "X-Trail", "other"), "<null>"); // only the first header of the name
    // The prefix form returns the whole element.
    EXPECT_EQ(token_len(q, "Sec-WebSocket-Extensions", "client_max"), "client_max_window_bits");
    EXPECT_EQ(token(q, "Sec-WebSocket-Extensions", "client_max"), "<null>");
    EXPECT_EQ(token_len(q, "Sec-WebSocket-Extensions", "PERMESSAGE-DEFLATE"), "permessage-deflate");
    // The length covers the element up to its separator, trailing blanks included, so "Upgrade "
    // is 8 bytes.
    EXPECT_EQ(token_len(q, "X-Trail", "upgrade"), "Upgrade ");
    EXPECT_EQ(token_len(q, "X-Trail", "close"), "close ");
    // A token longer than the element cannot match.
    EXPECT_EQ(token_len(q, "Connection", "keep-alive-x"), "<null>");
    // Absent headers, empty token.
    EXPECT_EQ(token(q, "Nope", "x"), "<null>");
    EXPECT_EQ(token_len(q, "Nope", "x"), "<null>");
    EXPECT_EQ(token(q, "Connection", ""), "<null>");
    EXPECT_EQ(token_len(q, "Connection", ""), "<null>");
    // The empty element between the two commas is passed over.
    EXPECT_EQ(token(q, "X-Empty", "b"), "b");
    // "upgraded" is not "upgrade", but begins with it.
    r = must_parse(req("/", "Connection: upgraded\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(token(r.get(), "Connection", "upgrade"), "<null>");
    EXPECT_EQ(token_len(r.get(), "Connection", "upgrade"), "upgraded");
}

std::string cookie(const http_request *r, const char *name)
{
    // Preset, so a miss must reset len to 0.
    uint32_t len = 99;
    const char *p = http_cookie(r, name, &len);
    if (!p) {
        EXPECT_EQ(len, 0u);
        return "<null>";
    }
    return std::string(p, len);
}

TEST(HttpRequestHeaders, Cookies)
{
    http_request_ptr r =
        must_parse(req("/", "Cookie: a=1; b=2;c=3\r\n"
                            "X: y\r\n"
                            "cookie:   vestiline.korvan.session=QUJD+/==; flag; e=; x=1 ; sp=a b\r\n"
                            "Cookie: a=second; ab=4; B=5; d=1=2\r\n"));
    ASSERT_TRUE(r);
    const http_request *q = r.get();
    // Every Cookie header is searched in order, whatever the case of its name. Within a header,
    // pairs are split at ';' and the blanks after it are skipped.
    EXPECT_EQ(cookie(q, "a"), "1"); // the first in header order
    EXPECT_EQ(cookie(q, "b"), "2");
    EXPECT_EQ(cookie(q, "c"), "3");
    EXPECT_EQ(cookie(q, "vestiline.korvan.session"), "QUJD+/=="); // the value keeps its "="
    EXPECT_EQ(cookie(q, "e"), "");
    EXPECT_EQ(cookie(q, "x"), "1 "); // not trimmed
    EXPECT_EQ(cookie(q, "sp"), "a b");
    // Names match whole: "a" does not find "ab", and a prefix of a longer name finds nothing.
    EXPECT_EQ(cookie(q, "ab"), "4");
    EXPECT_EQ(cookie(q, "B"), "5"); // exact case
    EXPECT_EQ(cookie(q, "d"), "1=2");
    EXPECT_EQ(cookie(q, "flag"), "<null>"); // no "="
    EXPECT_EQ(cookie(q, "A"), "<null>");
    EXPECT_EQ(cookie(q, "x "), "<null>");
    EXPECT_EQ(cookie(q, " a"), "<null>");
    EXPECT_EQ(cookie(q, "vestiline"), "<null>");
    EXPECT_EQ(cookie(q, ""), "<null>");
    EXPECT_EQ(cookie(q, "y"), "<null>"); // not a Cookie header
    // The value points into the header text: in "a=1; b=2;c=3" the value of a starts two bytes in.
    EXPECT_EQ(http_cookie(q, "a", nullptr), http_header(q, "Cookie") + 2);

    r = must_parse(req("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(cookie(r.get(), "a"), "<null>");
}

// ---------------------------------------------------------------- proxy address

std::string client_addr(const std::string &header, const std::string &value)
{
    http_request_ptr r = must_parse(req("/", header + ": " + value + "\r\n"));
    if (!r)
        return "<parse failed>";
    std::string a = http_client_addr(r.get(), header.c_str());
    return a.empty() ? "<none>" : a;
}

TEST(HttpRequestProxy, TextExamples)
{
    // A quoted Forwarded value is unquoted and other parameters such as proto are ignored. A bare
    // IPv6 address comes back bracketed, and only the first list element is used.
    EXPECT_EQ(client_addr("Forwarded", "for=\"[2001:db8::1]:4711\";proto=https"), "[2001:db8::1]:4711");
    EXPECT_EQ(client_addr("X-Forwarded-For", "2001:db8::2, 10.0.0.1"), "[2001:db8::2]");
}

TEST(HttpRequestProxy, Accepted)
{
    struct {
        const char *header, *value, *expect;
    } cases[] = {
        {"X-Forwarded-For", "10.0.0.1", "10.0.0.1"},
        {"X-Forwarded-For", "10.0.0.1, 2001:db8::2", "10.0.0.1"},
        {"X-Forwarded-For", "10.0.0.1:8080", "10.0.0.1:8080"},
        {"X-Forwarded-For", "::1", "[::1]"},
        {"X-Forwarded-For", "::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
        {"X-Forwarded-For", "[2001:db8::1]", "[2001:db8::1]"},
        {"X-Forwarded-For", "[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"X-Forwarded-For", "10.0.0.1 , 10.0.0.2", "10.0.0.1"},
        {"X-Real-IP", "192.0.2.1", "192.0.2.1"},
        {"Forwarded", "for=192.0.2.60;proto=http;by=203.0.113.43", "192.0.2.60"},
        {"Forwarded", "proto=https;for=192.0.2.60", "192.0.2.60"},
        {"Forwarded", "proto=https; FOR=192.0.2.60", "192.0.2.60"},
        {"Forwarded", "for=\"192.0.2.60:47011\"", "192.0.2.60:47011"},
        {"Forwarded", "for=\"[2001:db8:cafe::17]\"", "[2001:db8:cafe::17]"},
        {"Forwarded", "for=2001:db8::3", "[2001:db8::3]"},
        {"Forwarded", "for=192.0.2.43, for=198.51.100.17", "192.0.2.43"},
        {"forwarded", "by=x; for=10.1.2.3", "10.1.2.3"},
    };
    // Addresses come back in one text form: IPv4 with an optional port, or IPv6 in brackets with
    // an optional port after them. In Forwarded, the for parameter is found in any position and
    // letter case, and the header name itself matches case-insensitively.
    for (auto &c : cases)
        EXPECT_EQ(client_addr(c.header, c.value), c.expect) << c.header << ": " << c.value;
}

TEST(HttpRequestProxy, JunkRefused)
{
    const char *junk[] = {
        "unknown",
        "for=unknown",
        "for=_hidden",
        "for=\"_gazonk\"",
        "example.com",
        "1.2.3",
        "1.2.3.4.5",
        "256.1.1.1",
        "01.2.3.4",
        "1.2.3.4:",
        "1.2.3.4:99999",
        "1.2.3.4:65536",
        "1.2.3.4:8a",
        "1.2.3.4:-1",
        "1.2.3.4:123456",
        "[2001:db8::1",
        "[2001:db8::1]x",
        "[2001:db8::1]:",
        "[2001:db8::1]:x",
        "[1.2.3.4]",
        "[]",
        "[",
        "2001:db8::1::2",
        "fe80::1%eth0",
        "<script>alert(1)</script>",
        "'10.0.0.1'",
        ", 10.0.0.1",
        "proto=https",
        "a=b;c=d",
        "for=",
        "for=\"\"",
        "\"\"",
        "10.0.0.1x",
        "x10.0.0.1",
        "10.0.0.1/24",
        "1.2.3.4 5.6.7.8",
        "::1]",
        "%31.2.3.4",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "1111:2222:3333:4444:5555:6666:7777:8888:9999",
        "for=\"[2001:db8::1]:4711\"x",
    };
    // Each value is tried under both header forms. Anything but a literal address is refused,
    // including leading zeros, empty ports, ports above 65535, zone suffixes, bracketed IPv4, text
    // after a closing quote, and a list whose first element is empty even when a good one follows.
    for (const char *j : junk) {
        EXPECT_EQ(client_addr("X-Forwarded-For", j), "<none>") << j;
        EXPECT_EQ(client_addr("Forwarded", j), "<none>") << j;
    }
}

// The access rules see the client a trusted proxy names as a socket
// address: every text form http_client_addr gives back converts, others not.
TEST(HttpRequestProxy, ClientSockaddr)
{
    struct {
        const char *text;
        int family;
        const char *host;
        int port;
    } cases[] = {
        {"10.0.0.1", AF_INET, "10.0.0.1", 0},
        {"10.0.0.1:80", AF_INET, "10.0.0.1", 80},
        {"[2001:db8::2]", AF_INET6, "2001:db8::2", 0},
        {"[2001:db8::1]:4711", AF_INET6, "2001:db8::1", 4711},
        {"[::ffff:127.0.0.2]:65535", AF_INET6, "::ffff:127.0.0.2", 65535},
        {"", 0, nullptr, 0},
        {"10.0.0.1:", 0, nullptr, 0},
        {"10.0.0.1:65536", 0, nullptr, 0},
        {"10.0.0", 0, nullptr, 0},
        {"2001:db8::1", 0, nullptr, 0}, // bare IPv6 comes bracketed
        {"[2001:db8::1", 0, nullptr, 0},
        {"[2001:db8::1]x", 0, nullptr, 0},
        {"[10.0.0.1]", 0, nullptr, 0},
        {"host.example:80", 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage ss;
        // Starts at 0, so the call must set the length for the family it fills in.
        socklen_t len = 0;
        bool ok = http_client_sockaddr(c.text, &ss, &len);
        // A conversion is expected only for the cases that name a family.
        ASSERT_EQ(ok, c.family != 0);
        if (!ok)
            continue;
        ASSERT_EQ(ss.ss_family, c.family);
        char host[INET6_ADDRSTRLEN];
        // The port is 0 when the text has none, and the length matches the address family's
        // structure.
        if (c.family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
            EXPECT_EQ(len, sizeof(sockaddr_in));
            EXPECT_STREQ(inet_ntop(AF_INET, &a->sin_addr, host, sizeof host), c.host);
            EXPECT_EQ(ntohs(a->sin_port), c.port);
        } else {
            const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
            EXPECT_EQ(len, sizeof(sockaddr_in6));
            EXPECT_STREQ(inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host), c.host);
            EXPECT_EQ(ntohs(a->sin6_port), c.port);
        }
    }
}

TEST(HttpRequestProxy, AbsentHeader)
{
    http_request_ptr r = must_parse(req("/", "X-Forwarded-For: 10.0.0.1\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(http_client_addr(r.get(), "Forwarded"), "");
    // An empty or null header name yields an empty string.
    EXPECT_EQ(http_client_addr(r.get(), ""), "");
    EXPECT_EQ(http_client_addr(r.get(), nullptr), "");
    EXPECT_EQ(http_client_addr(r.get(), "x-forwarded-for"), "10.0.0.1");
    // Only the first header of the name is looked at.
    r = must_parse(req("/", "X-Forwarded-For: junk\r\nX-Forwarded-For: 10.0.0.1\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(http_client_addr(r.get(), "X-Forwarded-For"), "");
}

// ---------------------------------------------------------------- body

TEST(HttpRequestBody, Detection)
{
    struct {
        const char *headers;
        bool body;
    } cases[] = {
        {"Host: a\r\n", false},
        {"Content-Length: 0\r\n", false},
        {"Content-Length: 000\r\n", false},
        {"Content-Length:   0   \r\n", false},
        {"Content-Length: 0\r\ncontent-length: 0\r\n", false},
        {"Content-Length: 1\r\n", true},
        {"Content-Length: 5\r\n", true},
        {"content-length: 0010\r\n", true},
        {"Content-Length: 0\r\nContent-Length: 1\r\n", true},
        {"Content-Length: -1\r\n", true},
        {"Content-Length: +0\r\n", true},
        {"Content-Length: 0x10\r\n", true},
        {"Content-Length: 1.0\r\n", true},
        {"Content-Length: 0, 0\r\n", true},
        {"Content-Length: 0 0\r\n", true},
        {"Content-Length: abc\r\n", true},
        {"Content-Length: 99999999999999999999999999\r\n", true},
        {"Content-Length : 7\r\n", true},
        {"Transfer-Encoding: chunked\r\n", true},
        {"transfer-encoding: identity\r\n", true},
        {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", true},
        {"Content-Length2: 5\r\nX-Transfer-Encoding: chunked\r\n", false},
    };
    for (auto &c : cases) {
        http_request_ptr r = must_parse(req("/", c.headers));
        ASSERT_TRUE(r) << c.headers;
        // The cases show the rule. A body is assumed unless every Content-Length is plain digits
        // with value zero and no Transfer-Encoding header is present, whatever its value. Leading
        // zeros and surrounding blanks are allowed, but signs, hex, lists and huge numbers count
        // as a body, and names must match fully.
        EXPECT_EQ(http_request_has_body(r.get()), c.body) << c.headers;
    }
    // A null record has no body.
    EXPECT_FALSE(http_request_has_body(nullptr));
}

// ---------------------------------------------------------------- robustness

// Bounded random mutation of valid requests: no crash, no read beyond the
// bytes given, and every complete result satisfies the invariants; parsing is
// monotonic (a prefix of a complete head is incomplete; a malformed head stays
// malformed however it goes on).
TEST(HttpRequestFuzz, MutatedRequests)
{
    // A fixed seed makes every run replay the same 50000 mutations.
    std::mt19937 rng(7239);
    std::vector<std::string> seeds = valid_requests();
    seeds.push_back(req("/a%20b+c?x=1%262&y&=z#f",
                        "Forwarded: for=\"[2001:db8::1]:4711\";proto=https\r\n"
                        "Cookie: a=1; b=2\r\nConnection: keep-alive, Upgrade\r\n"));
    // Bytes the parser treats specially, plus hex digits and letters that may form escapes. sizeof
    // minus one leaves out the literal's terminating NUL, while the embedded NUL stays selectable.
    const char interesting[] = " \r\n\t:;,=?&#%+/.\"[]\x00\x01\x7f\x80\xff"
                               "0123456789aAfFxX";
    int complete = 0, incomplete = 0, malformed = 0;
    for (int round = 0; round < 50000; round++) {
        std::string s = seeds[rng() % seeds.size()];
        // One to six edits per round.
        int edits = 1 + (int)(rng() % 6);
        for (int k = 0; k < edits; k++) {
            // pos may equal the size, where only insert and cut act; the other edits need a byte
            // at pos.
            size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
            char c = interesting[rng() % (sizeof interesting - 1)];
            switch (rng() % 5) {
            case 0: // replace
                if (pos < s.size())
                    s[pos] = c;
                break;
            case 1: // insert
                s.insert(s.begin() + (ptrdiff_t)pos, c);
                break;
            case 2: // delete
                if (pos < s.size())
                    s.erase(pos, 1);
                break;
            case 3: // duplicate a piece
                if (pos < s.size())
                    s.insert(pos, s.substr(pos, rng() % 16));
                break;
            case 4: // cut
                s.resize(pos);
                break;
            }
        }
        // An exact-size copy, so AddressSanitizer reports any read past the last byte.
        std::vector<char> buf(s.begin(), s.end());
        http_request_ptr r;
        http_parse_result rc = http_parse_request(buf.data(), buf.size(), &r);
        ASSERT_EQ(rc == HTTP_PARSE_COMPLETE, r != nullptr);
        if (rc == HTTP_PARSE_COMPLETE) {
            complete++;
            check_invariants(r.get(), buf.data(), buf.size());
            // check_invariants uses EXPECT checks, so a failure there is followed here by the
            // input that caused it.
            if (HasFailure())
                FAIL() << testing::PrintToString(s);
            // The head alone parses the same; a cut inside it is incomplete.
            http_request_ptr again;
            // The head alone must parse with the same counts, so nothing after head_len influences
            // them.
            ASSERT_EQ(http_parse_request(buf.data(), r->head_len, &again), HTTP_PARSE_COMPLETE);
            EXPECT_EQ(again->param_count, r->param_count);
            EXPECT_EQ(again->header_count, r->header_count);
            EXPECT_EQ(again->path_len, r->path_len);
            // cut is below head_len, so it always lies inside the head.
            size_t cut = rng() % r->head_len;
            std::vector<char> part(buf.begin(), buf.begin() + (ptrdiff_t)cut);
            ASSERT_EQ(http_parse_request(part.data(), cut, &again), HTTP_PARSE_INCOMPLETE)
                << testing::PrintToString(s.substr(0, cut));
            // The accessors cope with whatever came in.
            http_request_has_body(r.get());
            http_path_refused(r.get());
            (void)http_client_addr(r.get(), "Forwarded");
            (void)http_client_addr(r.get(), "Cookie");
            uint32_t len;
            http_cookie(r.get(), "a", &len);
            http_header_token(r.get(), "Connection", "upgrade", &len);
            http_header_token(r.get(), "Cookie", "a");
            // Every parameter name read by index must also be found by name: lookup returns the
            // first entry of that name, so duplicates still succeed.
            for (uint32_t k = 0; k < r->param_count; k++)
                EXPECT_NE(http_param(r.get(), http_param_at(r.get(), k, nullptr)), nullptr);
        } else if (rc == HTTP_PARSE_MALFORMED) {
            malformed++;
            // Appending a line end, an empty line and a valid request must not turn a malformed
            // input into a complete or incomplete one.
            std::string more = s + "\r\n\r\nGET / HTTP/1.1\r\n\r\n";
            std::vector<char> mbuf(more.begin(), more.end());
            ASSERT_EQ(http_parse_request(mbuf.data(), mbuf.size(), &r), HTTP_PARSE_MALFORMED)
                << testing::PrintToString(s);
        } else {
            incomplete++;
            // Any shorter prefix of an incomplete input must also be incomplete; for an empty s
            // the cut is 0.
            size_t cut = s.empty() ? 0 : rng() % s.size();
            ASSERT_EQ(http_parse_request(buf.data(), cut, &r), HTTP_PARSE_INCOMPLETE)
                << testing::PrintToString(s.substr(0, cut));
        }
    }
    // The mutations reach every outcome.
    EXPECT_GT(complete, 1000);
    EXPECT_GT(incomplete, 1000);
    EXPECT_GT(malformed, 1000);
}

} // namespace

// The Date and Last-Modified form, also for times past January 2038 (a
// 32-bit time would wrap to 1901 there).
TEST(HttpDate, FixedFormat)
{
    // Each time is written as weekday, two-digit day, month, four-digit year and hh:mm:ss in GMT.
    // 2147483647 is the last second a signed 32-bit count holds, and 2147483648 is the first past
    // it.
    struct {
        int64_t t;
        const char *expect;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
    };
    static_assert(sizeof(time_t) == 8, "times past 2038 need a 64-bit time_t");
    for (auto &c : cases)
        EXPECT_EQ(http_date((time_t)c.t), c.expect) << c.t;
}

// User-Agent classification and UTF-8 helpers. Neither keeps any
// state; both may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The result of http_ua_classify. Names point to constant strings of this module
// ("Chrome", "Edge", "Firefox", "Opera", "Safari", "IE", "Windows", "Linux",
// "macOS", "iOS", "iPadOS", "Android", "OpenBSD", "FreeBSD", "Chrome OS") or,
// for a browser named by the first product token (curl/8.4.0), into the
// User-Agent text; versions always point into the User-Agent text. None of
// the pointers is NUL-terminated at the length. An absent item has a null
// pointer and length 0.
struct http_ua_info {
    const char *browser = nullptr;
    uint32_t browser_len = 0;
    const char *browser_version = nullptr;
    uint32_t browser_version_len = 0;
    const char *os = nullptr;
    uint32_t os_len = 0;
    const char *os_version = nullptr;
    uint32_t os_version_len = 0;
};

// Classifies the User-Agent text of len bytes (it need not be NUL-terminated)
// into *info, which is overwritten. A null text classifies nothing.
void http_ua_classify(const char *ua, size_t len, http_ua_info *info);

// UTF-8 (RFC 3629): single bytes 0x01..0x7F; two-byte sequences C2..DF;
// three-byte sequences E0 A0..BF, E1..EC, ED 80..9F (no surrogates), EE..EF;
// four-byte sequences F0 90..BF, F1..F3, F4 80..8F; every other continuation
// byte 80..BF. Overlong forms, surrogates, code points above U+10FFFF and the
// bytes C0, C1, F5..FF are refused. Characters are counted as the web client
// counts positions, in UTF-16 code units: a four-byte sequence counts 2.

// Number of characters in the first nbytes bytes of text, or -1 when they
// are not acceptable: a NUL byte, a stray continuation byte, a bad lead or
// continuation byte, or a sequence cut off by the end of the range. More
// than INT_MAX bytes give -1 as well.
int utf8_count(const char *text, size_t nbytes);

// Length of the acceptable sequence that starts at p (1 for any byte below
// 0x80, NUL included; 2 to 4 for a multi-byte sequence), or 0 when it is not
// acceptable. At most avail bytes are looked at, one after the other: a
// NUL-terminated text may pass SIZE_MAX, since a NUL is never a
// continuation byte and so ends the look.
size_t utf8_sequence(const unsigned char *p, size_t avail);

// Number of bytes that the first nchars characters of the NUL-terminated
// text occupy; -1 when the text ends (NUL) or becomes unacceptable before
// that many characters, or when nchars is negative. A four-byte sequence
// that would exceed nchars (one character left) is not split: the result
// then stops before it and covers nchars - 1 characters.
int utf8_bytes(const char *text, int nchars);

// User-Agent classification and UTF-8 helpers.
#include "web/webd2/srv_ua.h"

#include "web/webd2/srv_text.h"

#include <climits>
#include <cstring>

namespace {

// ---------------------------------------------------------------- text

inline bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A span of the User-Agent text; empty spans are kept as null.
struct span {
    const char *p = nullptr;
    size_t n = 0;
    void set(const char *q, size_t m)
    {
        p = m ? q : nullptr;
        n = m;
    }
    // A constant name of this module.
    void name(const char *q) { set(q, strlen(q)); }
};

// Index of the last "/" of the token, or n when there is none.
size_t last_slash(const char *p, size_t n)
{
    for (size_t i = n; i > 0; i--)
        if (p[i - 1] == '/')
            return i - 1;
    return n;
}

// ---------------------------------------------------------------- products

enum product_kind { PROD_NONE, PROD_CHROME, PROD_EDGE, PROD_FIREFOX, PROD_OPERA, PROD_SAFARI, PROD_VERSION };

product_kind classify_product(const char *p, size_t n)
{
    std::string_view w(p, n);
    // The text's rule "three or more bytes beginning with cr" names Chrome
    // and CriOS but misses "Chrome" itself (c, h): "chrom" is taken as well
    // (Chrome, Chromium).
    if ((n >= 3 && srv_ieq_prefix(w, "cr")) || srv_ieq_prefix(w, "chrom"))
        return PROD_CHROME;
    if (srv_ieq_prefix(w, "edg"))
        return PROD_EDGE;
    if (srv_ieq(w, "firefox") || (n >= 3 && srv_ieq_prefix(w, "fx")))
        return PROD_FIREFOX;
    if (srv_ieq(w, "opera") || srv_ieq(w, "opr"))
        return PROD_OPERA;
    if (srv_ieq(w, "safari"))
        return PROD_SAFARI;
    if (srv_ieq(w, "version"))
        return PROD_VERSION;
    return PROD_NONE;
}

const char *product_name(product_kind k)
{
    switch (k) {
    case PROD_CHROME:
        return "Chrome";
    case PROD_EDGE:
        return "Edge";
    case PROD_FIREFOX:
        return "Firefox";
    case PROD_OPERA:
        return "Opera";
    default:
        return "Safari";
    }
}

enum ask_state { ASK_NOTHING, ASK_OS_VERSION, ASK_BROWSER_VERSION };

inline uint32_t clamp32(size_t n)
{
    return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}

} // namespace

// ---------------------------------------------------------------- classification

void http_ua_classify(const char *ua, size_t len, http_ua_info *info)
{
    *info = http_ua_info{};
    if (!ua)
        return;
    if (len > UINT32_MAX)
        len = UINT32_MAX;
    span browser, bver, os, osver;

    // 1. The first token and its product.
    size_t tok = 0;
    while (tok < len && !is_ws(ua[tok]))
        tok++;
    size_t slash = last_slash(ua, tok);
    if (slash == tok || slash == 0)
        return;
    if (!srv_ieq(std::string_view(ua, slash), "mozilla")) {
        browser.set(ua, slash);
        bver.set(ua + slash + 1, tok - slash - 1);
    }

    // 2. The comment, when the token is followed by exactly one byte and "(".
    size_t i = tok;
    if (tok + 1 < len && ua[tok + 1] == '(') {
        i = tok + 2;
        ask_state ask = ASK_NOTHING;
        while (i < len && ua[i] != ')') {
            if (is_ws(ua[i]) || ua[i] == ';') {
                i++;
                continue;
            }
            const char *t = ua + i;
            size_t n = 0;
            while (i + n < len && !is_ws(t[n]) && t[n] != ';' && t[n] != ')')
                n++;
            i += n;
            std::string_view tv(t, n);
            if (t[0] >= '0' && t[0] <= '9') {
                if (ask == ASK_OS_VERSION) {
                    osver.set(t, n);
                    ask = ASK_NOTHING;
                } else if (ask == ASK_BROWSER_VERSION) {
                    bver.set(t, n);
                }
            } else if (ask == ASK_BROWSER_VERSION && n > 3 && srv_ieq_prefix(tv, "rv:")) {
                bver.set(t + 3, n - 3);
                ask = ASK_NOTHING;
            } else if (srv_ieq(tv, "windows")) {
                os.name("Windows");
                ask = ASK_OS_VERSION;
            } else if (srv_ieq(tv, "linux")) {
                if (!os.p) {
                    os.name("Linux");
                    ask = ASK_NOTHING;
                }
            } else if (n >= 4 && srv_ieq_prefix(tv, "mac")) {
                if (!os.p) {
                    os.name("macOS");
                    ask = ASK_OS_VERSION;
                }
            } else if (n >= 3 && srv_ieq_prefix(tv, "ip")) {
                if (!os.p) {
                    if (srv_ieq_prefix(tv, "ipad"))
                        os.name("iPadOS");
                    else
                        os.name("iOS");
                    ask = ASK_OS_VERSION;
                }
            } else if (srv_ieq(tv, "android")) {
                os.name("Android");
                ask = ASK_OS_VERSION;
            } else if (srv_ieq(tv, "openbsd")) {
                os.name("OpenBSD");
                ask = ASK_OS_VERSION;
            } else if (srv_ieq(tv, "freebsd")) {
                os.name("FreeBSD");
                ask = ASK_OS_VERSION;
            } else if (srv_ieq(tv, "cros")) {
                os.name("Chrome OS");
                ask = ASK_OS_VERSION;
            } else if (srv_ieq(tv, "msie") || (n > 8 && srv_ieq_prefix(tv, "trident/"))) {
                browser.name("IE");
                ask = ASK_BROWSER_VERSION;
            }
        }
        if (i < len)
            i++; // the ")"
    }

    // 3. The product tokens after the comment, when no browser is known yet.
    // The text reads them from the last one backwards, taking a token only
    // while no browser or "Safari" is known: so the last Chrome, Edge,
    // Firefox or Opera token wins outright; without one, a Safari token makes
    // the browser Safari, and its version is that of the first Safari or
    // Version token (the last one reached going backwards). One pass forwards
    // computes the same without remembering the tokens.
    if (!browser.p) {
        span best, first_sv;
        product_kind best_kind = PROD_NONE;
        bool safari = false, sv_seen = false;
        while (i < len) {
            if (is_ws(ua[i])) {
                i++;
                continue;
            }
            if (ua[i] == '(') { // a comment: skipped up to its ")"
                while (i < len && ua[i] != ')')
                    i++;
                if (i < len)
                    i++;
                continue;
            }
            const char *t = ua + i;
            size_t n = 0;
            while (i + n < len && !is_ws(t[n]))
                n++;
            i += n;
            size_t s = last_slash(t, n);
            if (s == n || s == 0)
                continue; // not a product token
            product_kind k = classify_product(t, s);
            if (k == PROD_NONE)
                continue;
            if (k == PROD_SAFARI || k == PROD_VERSION) {
                if (k == PROD_SAFARI)
                    safari = true;
                if (!sv_seen) {
                    sv_seen = true;
                    first_sv.set(t + s + 1, n - s - 1);
                }
            } else {
                best_kind = k;
                best.set(t + s + 1, n - s - 1);
            }
        }
        if (best_kind != PROD_NONE) {
            browser.name(product_name(best_kind));
            bver = best;
        } else if (safari) {
            browser.name("Safari");
            bver = first_sv;
        }
    }

    info->browser = browser.p;
    info->browser_len = clamp32(browser.n);
    info->browser_version = bver.p;
    info->browser_version_len = clamp32(bver.n);
    info->os = os.p;
    info->os_len = clamp32(os.n);
    info->os_version = osver.p;
    info->os_version_len = clamp32(osver.n);
}

// ---------------------------------------------------------------- UTF-8

namespace {

// Length of the acceptable sequence at p and its width in UTF-16 code
// units in *units, or 0 when it is not acceptable (a NUL included).
size_t utf8_seq(const unsigned char *p, size_t avail, int *units)
{
    size_t n = p[0] == 0 ? 0 : utf8_sequence(p, avail);
    *units = n == 4 ? 2 : 1;
    return n;
}

} // namespace

size_t utf8_sequence(const unsigned char *p, size_t avail)
{
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0; // 80..BF, C0, C1, F5..FF
    }
    for (size_t k = 1; k < n; k++) {
        if (k >= avail)
            return 0;
        unsigned char b = p[k];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h)
            return 0;
    }
    return n;
}

int utf8_count(const char *text, size_t nbytes)
{
    if (nbytes > (size_t)INT_MAX)
        return -1;
    if (nbytes && !text)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    int count = 0;
    while (i < nbytes) {
        int units;
        size_t n = utf8_seq(p + i, nbytes - i, &units);
        if (n == 0)
            return -1;
        i += n;
        count += units; // at most nbytes <= INT_MAX
    }
    return count;
}

int utf8_bytes(const char *text, int nchars)
{
    if (nchars < 0)
        return -1;
    if (nchars == 0)
        return 0;
    if (!text)
        return -1;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    int count = 0;
    while (count < nchars) {
        int units;
        size_t n = utf8_seq(p + i, SIZE_MAX, &units);
        if (n == 0)
            return -1;
        if (count + units > nchars)
            break; // a four-byte sequence with one character left is not split
        if (i + n > (size_t)INT_MAX)
            return -1;
        i += n;
        count += units;
    }
    return (int)i;
}

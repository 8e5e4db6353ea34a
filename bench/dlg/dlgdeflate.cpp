// Compression throughput of DLG v2 bodies: the server's compression path
// against a bare zlib loop on the same bodies.
//
//   dlgdeflate [--seconds 1] [--rounds 3] [--sizes 1024,16384]
//
// Bodies: DRAW-like messages of the given sizes (object records with ids,
// cssids, class numbers and texts of a form, compressible like the real
// ones). For each size three loops run in turn, each for --seconds and at
// most 10,000,000 messages, --rounds times; the medians are compared:
//   bare     one z_stream (default level), deflateReset before each message,
//            deflate(Z_FINISH) into a buffer of deflateBound bytes;
//   server   the server's own compression of a response body
//            (dlgv2_deflate_frame, linked from its library): the worker's
//            reused stream, its growable buffer, the [L][U] varints in front;
//   fresh    deflateInit, deflate, deflateEnd for each message (what reuse
//            saves).
// The last line is JSON.
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/webd2/protocol/dlgv2.h"
#include "web/webd2/worker.h"
#include "wire.h"

namespace {

using bench::bytes;

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A DRAW-like body of exactly n bytes: NEW OBJECT records of StaticTexts and
// EditTexts inside one dialog, with texts of a form.
bytes draw_body(size_t n)
{
    static const char *const words[] = {"Customer", "number", "Address", "Invoice", "total", "Delivery", "date",
                                         "Amount",   "due",    "Order",   "status", "open",  "closed",   "Name"};
    bytes b;
    uint32_t id = 40;
    uint32_t rnd = 12345;
    while (b.size() < n) {
        bench::put_u(b, 7);
        bench::put_u(b, 3);
        bench::put_bytes(b, "vx-i3");
        bench::put_u(b, (id & 1) ? 20 : 4);
        bench::put_bytes(b, "vx-i" + std::to_string(id++));
        std::string text;
        for (int w = 0; w < 3; w++) {
            rnd = rnd * 1103515245 + 12345;
            text += words[(rnd >> 16) % 14];
            text += ' ';
        }
        text += std::to_string(rnd % 100000);
        bench::put_u(b, 45);
        bench::put_bytes(b, text);
        bench::put_u(b, 47);
        bench::put_u(b, (rnd >> 8) % 3);
        bench::put_u(b, 0);
    }
    b.resize(n);
    return b;
}

struct loop_result {
    double per_s = 0;
    size_t out_bytes = 0;
};

// Runs one message through f until the time or the count is used up.
loop_result timed(double secs, const std::function<size_t()> &f)
{
    loop_result r;
    int64_t until = now_ns() + int64_t(secs * 1e9);
    int64_t t0 = now_ns();
    long n = 0;
    while (n < 10000000) {
        r.out_bytes = f();
        n++;
        if ((n & 63) == 0 && now_ns() >= until)
            break;
    }
    r.per_s = double(n) / (double(now_ns() - t0) / 1e9);
    return r;
}

size_t bare_once(z_stream &z, const bytes &in, bytes &out)
{
    deflateReset(&z);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        fprintf(stderr, "dlgdeflate: deflate did not finish\n");
        exit(1);
    }
    return out.size() - z.avail_out;
}

// The server's own compression of a DLG v2 response body: the worker's
// reused stream, the framing with L and U in front.

size_t server_once(wctx &w, const bytes &in)
{
    std::span<const char> framed;
    dlgv2_zerr err;
    if (dlgv2_deflate_frame(&w, std::span<const char>(reinterpret_cast<const char *>(in.data()), in.size()), &framed,
                            &err) != 0) {
        fprintf(stderr, "dlgdeflate: %s failed: %d\n", err.what ? err.what : "memory", err.rc);
        exit(1);
    }
    return framed.size();
}

size_t fresh_once(const bytes &in, bytes &out)
{
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        exit(1);
    size_t n = bare_once(z, in, out);
    deflateEnd(&z);
    return n;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    double secs = 1;
    int rounds = 3;
    std::vector<size_t> sizes = {1024, 16384};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--seconds")
            secs = std::clamp(atof(argv[i + 1]), 0.05, 60.0);
        else if (a == "--rounds")
            rounds = std::clamp(atoi(argv[i + 1]), 1, 15);
        else if (a == "--sizes") {
            sizes.clear();
            for (const char *p = argv[i + 1]; *p;) {
                char *end;
                long n = strtol(p, &end, 10);
                if (end == p || n < 1 || n > (64 << 20)) {
                    fprintf(stderr, "dlgdeflate: bad --sizes\n");
                    return 2;
                }
                sizes.push_back(size_t(n));
                p = *end == ',' ? end + 1 : end;
            }
        } else {
            fprintf(stderr, "usage: dlgdeflate [--seconds S] [--rounds N] [--sizes 1024,16384]\n");
            return 2;
        }
    }

    std::string json = "{";
    printf("%-8s %14s %14s %14s %10s %10s\n", "body", "bare msg/s", "server msg/s", "fresh msg/s", "server/bare",
           "ratio out");
    for (size_t size : sizes) {
        bytes in = draw_body(size);
        bytes out(deflateBound(nullptr, uLong(size)) + 64);
        z_stream z{};
        wctx w;
        if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
            return 1;
        std::vector<double> bare, server, fresh;
        size_t bare_out = 0;
        // Warm-up, not counted: the streams' state and the buffers in the cache.
        timed(0.1, [&] { return bare_once(z, in, out); });
        timed(0.1, [&] { return server_once(w, in); });
        for (int r = 0; r < rounds; r++) {
            auto b = timed(secs, [&] { return bare_once(z, in, out); });
            bare.push_back(b.per_s);
            bare_out = b.out_bytes;
            server.push_back(timed(secs, [&] { return server_once(w, in); }).per_s);
            fresh.push_back(timed(secs, [&] { return fresh_once(in, out); }).per_s);
        }
        deflateEnd(&z);
        double mb = median(bare), mf = median(fresh);
        double ms = server.empty() ? -1 : median(server);
        char sv[32] = "-", ratio[32] = "-";
        if (ms > 0) {
            snprintf(sv, sizeof sv, "%.0f", ms);
            snprintf(ratio, sizeof ratio, "%.3f", ms / mb);
        }
        printf("%-8zu %14.0f %14s %14.0f %10s %10.3f\n", size, mb, sv, mf, ratio, double(bare_out) / double(size));
        if (json.size() > 1)
            json += ",";
        json += '"';
        json += std::to_string(size);
        json += "\":{\"bare_per_s\":" + std::to_string(long(mb)) +
                ",\"server_per_s\":" + (ms > 0 ? std::to_string(long(ms)) : "null") +
                ",\"fresh_per_s\":" + std::to_string(long(mf)) + ",\"compressed\":" + std::to_string(bare_out) + "}";
    }
    json += "}";
    printf("%s\n", json.c_str());
    return 0;
}

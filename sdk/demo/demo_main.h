// What the demo programs share: the command line's help, the stop signals,
// connecting and the handshake, and the exit codes. A demo supplies its
// usage text and its body, which runs on the connected session.
//
// Exit codes: 0 when the body ends, the server closes the connection or
// SIGTERM/SIGINT stops the program; 1 when connecting, the handshake or a
// request fails; 2 for a usage error.
#pragma once

#include <vxdlg.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/signalfd.h>

namespace demo {

template <class Body>
int run_main(int argc, char **argv, void (*usage)(), Body body)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help" || a == "-help") {
            usage();
            return 0;
        }
    }

    // SIGTERM and SIGINT become readable on a signalfd that ends the
    // library's waits; blocked before connecting so none is lost.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        std::fprintf(stderr, "sigprocmask: %s\n", std::strerror(errno));
        return 1;
    }
    vxdlg::unique_fd signals(signalfd(-1, &stop, SFD_CLOEXEC));
    if (!signals) {
        std::fprintf(stderr, "signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    try {
        auto conn = vxdlg::connection::connect_auto(argc, argv);
        conn.set_interrupt_descriptor(signals.get());
        conn.handshake();
        std::fprintf(stderr, "connected, driver %s, zip %u\n", conn.driver().c_str(),
                     static_cast<unsigned>(conn.compression_threshold()));
        vxdlg::session dlg(conn);
        return body(conn, dlg);
    } catch (const vxdlg::request_error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const vxdlg::error &e) {
        if (e.code() == vxdlg::errc::closed) {
            std::fprintf(stderr, "the server closed the connection\n");
            return 0;
        }
        if (e.code() == vxdlg::errc::interrupted) {
            std::fprintf(stderr, "stopped by a signal\n");
            return 0;
        }
        if (e.code() == vxdlg::errc::no_endpoint) {
            std::fprintf(stderr, "%s\n", e.what());
            usage();
            return 2;
        }
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// Reports the calls of a response that did not answer 0, and skipped calls.
template <class Name>
void report_failures(const vxdlg::response &r, Name call_name)
{
    for (std::size_t i = 0; i < r.results.size(); ++i)
        if (!r.results[i].ok())
            std::fprintf(stderr, "%s (call %zu): status %d\n", call_name(r.results[i].for_call), i + 1,
                         static_cast<int>(r.results[i].status));
    if (r.skipped() != 0)
        std::fprintf(stderr, "%zu calls skipped\n", r.skipped());
}

}  // namespace demo

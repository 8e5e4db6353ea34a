// vxdemo: the smallest dialog application. It connects to the server (an
// inherited VX_DLG_FD, else --dlg-host/--dlg-port or VX_DLG_HOST/
// VX_DLG_PORT), performs the DLG handshake, reports the driver and the
// compression threshold on stderr and then waits until the server closes the
// connection or SIGTERM/SIGINT arrives. Exit code 0 for both ends, 1 when
// connecting or the handshake fails, 2 for a usage error.
#include <vxdlg.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/signalfd.h>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: vxdemo [--dlg-host HOST] [--dlg-port PORT]\n"
                         "  without VX_DLG_FD, connects to HOST (default: $VX_DLG_HOST, else localhost)\n"
                         "  on PORT (default: $VX_DLG_PORT)\n");
}

} // namespace

int main(int argc, char **argv)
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
        conn.wait_closed();
        std::fprintf(stderr, "the server closed the connection\n");
        return 0;
    } catch (const vxdlg::error &e) {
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

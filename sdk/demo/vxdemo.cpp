// vxdemo: the smallest dialog application. It connects to the server (an
// inherited VX_DLG_FD, else --dlg-host/--dlg-port or VX_DLG_HOST/
// VX_DLG_PORT), performs the DLG handshake and reports the driver and the
// compression threshold on stderr. Then it builds a Dialog with a title, a
// StaticText and a PushButton in one batch (Enter is bound to the push
// button's rule, F2 to a rule that renames the dialog), draws it and runs it
// (DO). When the push button's rule comes back it asks in a popup whether to
// close: "Close" closes the dialog and ends the demo, "Keep working" runs
// the dialog again. The server closing the connection or SIGTERM/SIGINT end
// it as well. A call answered with a status other than 0 is reported and
// the demo goes on; when the dialog cannot be drawn or run it waits for the
// end of the session instead. With --idle it sends no request and only
// waits for the end. Exit code 0 for these ends, 1 when connecting, the
// handshake or a request fails, 2 for a usage error.
#include "demo_main.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: vxdemo [--dlg-host HOST] [--dlg-port PORT] [--idle]\n"
                         "  without VX_DLG_FD, connects to HOST (default: $VX_DLG_HOST, else localhost)\n"
                         "  on PORT (default: $VX_DLG_PORT)\n"
                         "  --idle: show no dialog, wait until the server closes the connection\n");
}

// The rule of the push button and of the Enter key: asks whether to close.
constexpr std::int32_t ok_rule = 1;
// The rule of F2: the dialog gets a new title and runs again.
constexpr std::int32_t rename_rule = 2;

// The buttons of the closing question (1-based, as the popup answers).
constexpr std::int32_t close_button = 1;
constexpr std::int32_t keep_button = 2;

// The dialog's background: a small card drawn as an inline SVG image.
constexpr const char *card_image =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='220' height='120' viewBox='0 0 220 120'%3E"
    "%3Crect x='10' y='14' width='200' height='92' rx='10' fill='%23e8eef5'/%3E"
    "%3Ccircle cx='52' cy='60' r='22' fill='%231f5f99' opacity='.85'/%3E"
    "%3Crect x='88' y='42' width='100' height='10' rx='5' fill='%239bb5cf'/%3E"
    "%3Crect x='88' y='60' width='78' height='10' rx='5' fill='%23c9d6e4'/%3E"
    "%3Crect x='88' y='78' width='56' height='10' rx='5' fill='%23c9d6e4'/%3E%3C/svg%3E";

const char *call_name(vxdlg::call c)
{
    switch (c) {
    case vxdlg::call::create:
        return "CREATE";
    case vxdlg::call::set:
        return "SET";
    case vxdlg::call::draw:
        return "DRAW";
    case vxdlg::call::async:
        return "ASYNC";
    default:
        return "call";
    }
}

// Builds the dialog and draws it; false when it could not be drawn.
bool build_and_draw(vxdlg::session &dlg)
{
    vxdlg::batch b;
    // The continue bit: every call runs, whatever the ones before answer.
    b.async(1);
    b.create("demo", "Dialog");
    b.create("demo.text", "StaticText");
    b.create("demo.ok", "PushButton");
    b.set("demo", "title", "vxdemo");
    b.set("demo.text", "text", "Hello from vxdemo.");
    b.set("demo.ok", "text", "OK");
    b.set("demo.ok", "rule", ok_rule);
    b.set("demo", "cr", ok_rule);
    b.set("demo", "f2", rename_rule);
    b.set("demo", "w", 48);
    b.set("demo", "h", 7);
    b.set("demo", "margin", 1);
    b.set("demo", "bgimage", card_image);
    b.set("demo", "bgfill", "center");
    b.set("demo", "help", "Enter or OK asks whether to close the demo; F2 renames the dialog.");
    const std::size_t draw = b.draw("demo");

    // Blocks until the browser has drawn the dialog.
    const vxdlg::response r = dlg.send(b);
    demo::report_failures(r, call_name);
    const vxdlg::result *d = r.at(draw);
    return d != nullptr && d->ok();
}

// Asks whether to close: true for "Close" (and for a popup that the
// server answered without the user, as when the session closes).
bool confirm_close(vxdlg::session &dlg)
{
    vxdlg::popup_args p;
    p.first = 4;  // a question
    p.second = close_button; // the button with the focus
    p.title = "Close vxdemo?";
    p.text = "The demo has done what it came for. Close it now, or keep working with the dialog?";
    p.third = keep_button; // the Escape key
    p.buttons = {"Close", "Keep working"};
    const vxdlg::result r = dlg.popup(p);
    if (!r.ok()) {
        std::fprintf(stderr, "POPUP: status %d\n", static_cast<int>(r.status));
        return true;
    }
    std::fprintf(stderr, "popup button %d\n", static_cast<int>(r.button));
    return r.button != keep_button;
}

// DO until the push button's rule comes back and the user confirms; false
// when the dialog cannot be run.
bool run_until_ok(vxdlg::session &dlg)
{
    int round = 1;
    for (;;) {
        // Blocks until the user has ended the dialog.
        const vxdlg::result r = dlg.run("demo.ok");
        if (!r.ok() || r.code != vxdlg::result_code::run) {
            std::fprintf(stderr, "DO: status %d\n", static_cast<int>(r.status));
            return false;
        }
        std::fprintf(stderr, "rule %d from '%s'\n", static_cast<int>(r.rule), r.path.c_str());
        if (r.rule == ok_rule && confirm_close(dlg))
            return true;
        if (r.rule == rename_rule) {
            const std::string title = "vxdemo, round " + std::to_string(++round);
            const std::int32_t st = dlg.set("demo", "title", title);
            if (st != 0)
                std::fprintf(stderr, "SET title: status %d\n", static_cast<int>(st));
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool idle = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--idle")
            idle = true;
    return demo::run_main(argc, argv, usage, [idle](vxdlg::connection &conn, vxdlg::session &dlg) {
        if (!idle && build_and_draw(dlg) && run_until_ok(dlg)) {
            std::fprintf(stderr, "OK pressed, closing the dialog\n");
            const std::int32_t st = dlg.close_all();
            if (st != 0)
                std::fprintf(stderr, "CLOSE ALL: status %d\n", static_cast<int>(st));
            return 0;
        }
        if (!idle)
            std::fprintf(stderr, "waiting for the end of the session\n");
        conn.wait_closed();
        std::fprintf(stderr, "the server closed the connection\n");
        return 0;
    });
}

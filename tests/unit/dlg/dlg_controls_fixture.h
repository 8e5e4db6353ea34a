// A DLG v2 session with the real dialog model registered and a browser
// attached, for the tests of the built-in classes and of the calls that
// wait for the browser. On top of DlgV2Session: the application's calls
// by dotted object paths (SET, GET, CREATE and their answers), the calls
// left pending for the browser, the browser's commands, the drain's
// deferred answer, and the browser messages read back with the decoder of
// browser_records.h.
//
// What differs between the test files is set in their constructors:
// whether the Dialog's own operations stay on, which object the paths are
// taken relative to, how browser messages are read, and how strictly GET
// answers and browser commands are checked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/dlg/browser_records.h"
#include "tests/unit/dlg/dlgv2_fixture.h"
#include "web/webd2/dlg/dlg_hooks.h"
#include "web/webd2/dlg/dlg_model.h"

namespace dlgtest {

// A GET's answer.
struct got {
    int32_t status = -1;
    uint32_t type = 0;
    int32_t i = 0;
    std::string text;
};

class ControlsSession : public DlgV2Session {
  public:
    // A DO answer of the browser naming event objects, then objects with
    // their items.
    static std::string do_answer(uint32_t seq, const std::string &e1, const std::string &e2,
                                 const std::vector<std::pair<std::string, std::string>> &objs = {});
    // The DO result the application gets: the rule and the event path.
    static std::string do_result(int32_t rule, const std::string &path);

  protected:
    // ---- set by the test file (in its constructor)
    // false: the Dialog's own operations (header, application state,
    // focus) are off while the test runs.
    bool dialog_ops = true;
    // The dotted path the object names of create, find, seti, sets and
    // get are taken relative to ("main.": the children of main).
    std::string scope;
    // How the browser's messages are read (decode, records).
    br::hooks reader = br::common_hooks();
    // A GET may be answered by a bare STATUS result (else it must be a GET
    // result).
    bool get_may_answer_status = false;
    // A browser command that succeeds is read to its end.
    bool commands_read_whole = false;

    conn ws_conn;  // names the browser in log lines; never locked here
    dlg_hooks saved_hooks{};
    dlg_class_ops saved_ops{};
    obj *main_ = nullptr;
    size_t draw_messages = 0;  // the messages the last draw_main sent to the browser

    void SetUp() override;
    void TearDown() override;

    // ---- the application's calls
    // The entry of a dotted path in r's object table.
    static uint32_t path(Req &r, const std::string &p);
    // The status of a response carrying one STATUS result.
    int32_t status_of(const Resp &x);
    // The object at a dotted path (in scope), or null.
    obj *find(const std::string &p);
    // Creates an object of a class at a dotted path (in scope): its status.
    int32_t create(const std::string &p, const std::string &cls);
    int32_t seti(const std::string &o, const std::string &a, int32_t v);
    int32_t sets(const std::string &o, const std::string &a, const std::string &v);
    got get(const std::string &o, const std::string &a);
    // A GET that succeeds with an integer, or a text.
    int32_t geti(const std::string &o, const std::string &a);
    std::string gets(const std::string &o, const std::string &a);
    // Creates the dialog main with the PushButtons ok and cancel.
    void make_dialog();

    // ---- calls that wait for the browser
    // Sends a request that is to become pending: no response yet.
    void send_pending(const Req &r);
    // One browser command as the WebSocket pass runs it.
    int command(uint32_t code, const std::string &fields);
    // The drain's DLG pass, as SSN_DLGV2 brings it: the deferred answer.
    Resp drain();
    // DRAW main, answered by SYNCED: the message the browser got.
    std::string draw_main();
    // The application waits in DO on main; the sequence of the DO record.
    uint32_t do_main();
    // A browser update request (CHANGED) naming o with its items (without
    // the 0 that ends them): the command's result (0, or -1 when the
    // message failed).
    int changed(obj *o, const std::string &items);

    // ---- the browser's view
    std::string css(obj *o) { return dlg_obj_cssid(s, o); }
    // A browser message read with the file's reader.
    std::vector<br::record> decode(const std::string &m);
    // Its records as text.
    std::vector<std::string> records(const std::string &m) { return br::texts(decode(m)); }
};

} // namespace dlgtest

// The hooks through which the session core reaches the dialog model: the
// dialog state made by START before the next command of the same message,
// the browser commands after START, the end of a session, the application
// copy after the start, and the user agent's shared data.
#include "web/webd2/dlg/dlg.h"
#include "web/webd2/dlg/dlg_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../log_capture.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/protocol/ws_recv.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"
#include "web/webd2/worker.h"

namespace {

std::vector<std::string> calls;
int seen_commands = 0;  // browser commands the current dialog state has seen

int fake_start(wctx *, ssn *s)
{
    calls.push_back("start");
    s->dlg = new dlg_state;
    seen_commands = 0;
    return 0;
}
int failing_start(wctx *, ssn *)
{
    calls.push_back("start failed");
    return -1;
}
void fake_free(ssn *s)
{
    calls.push_back("free " + std::to_string(seen_commands));
    delete s->dlg;
    s->dlg = nullptr;
}
int fake_command(wctx *, ssn *s, uint32_t code, std::span<char> msg, uint32_t *off)
{
    uint32_t arg;
    if (!s->dlg || ws_get_varint(msg, &arg, off) != 0)
        return -1;
    seen_commands++;
    calls.push_back("command " + std::to_string(code) + " " + std::to_string(arg));
    return 0;
}

// A message: START with empty credentials, no classes and no arguments,
// then the given commands (code and one argument each), then END.
std::string message(std::initializer_list<std::pair<uint32_t, uint32_t>> commands, bool start = true)
{
    srv_buf_ptr b;
    if (start) {
        varint_put(b, WS_CMD_START);
        bytes_put(b, "", 0);  // login
        bytes_put(b, "", 0);  // password
        varint_put(b, 0);     // save
        varint_put(b, 0);     // plug-in classes
        bytes_put(b, "", 0);  // end of the browser's class list
        bytes_put(b, "", 0);  // end of the start arguments
    }
    for (auto [code, arg] : commands) {
        varint_put(b, code);
        varint_put(b, arg);
    }
    varint_put(b, WS_CMD_END);
    return std::string(srv_buf_view(b.get()));
}

class DlgHooksTest : public ::testing::Test {
  protected:
    conf cfg;
    wctx w;
    conn ws_conn;  // its messages only: never locked here
    dlg_hooks saved{};

    void SetUp() override
    {
        gdebug_set_target("*0", stderr);
        g_conf = &cfg;
        ASSERT_EQ(ssn_init(), 0);
        calls.clear();
        ws_conn.kind = "WS";
        ws_conn.peer = "127.0.0.1:4000";
        saved = dlg_hooks_set(dlg_hooks{});
    }
    void TearDown() override
    {
        ssn_cleanup();
        dlg_hooks_set(saved);
        g_conf = nullptr;
    }
    ssn *session(ua **u = nullptr)
    {
        EXPECT_EQ(ssn_session_enter(), 0);
        EXPECT_EQ(ssn_client_enter(), 0);
        app_ptr a = std::make_unique<app>();
        a->app_id.assign("calc");
        ssn *s = ssn_create(std::move(a), nullptr, 1);
        ua *x = ua_create(s, nullptr);
        if (u)
            *u = x;
        s->conn_ws = &ws_conn;
        return s;
    }
    int dispatch(ssn *s, std::string m, bool *start_failed)
    {
        bool logged = false;
        return ws_dispatch(&w, s, std::span<char>(m.data(), m.size()), start_failed, &logged);
    }
    static void end(ssn *s)
    {
        s->conn_ws = nullptr;
        ssn_close(s);
    }
};

TEST_F(DlgHooksTest, StartStateIsThereForTheNextCommandOfTheMessage)
{
    dlg_hooks h{};
    h.start = fake_start;
    h.free = fake_free;
    h.command = fake_command;
    dlg_hooks_set(h);
    ssn *s = session();
    bool start_failed = true;
    ASSERT_EQ(dispatch(s, message({{WS_CMD_REDRAW, 7}, {WS_CMD_DIALOG_POLL, 3}}), &start_failed), 0);
    EXPECT_FALSE(start_failed);
    EXPECT_TRUE(s->start_pending);
    ASSERT_NE(s->dlg, nullptr);
    // A later message goes on with the same state.
    ASSERT_EQ(dispatch(s, message({{WS_CMD_RESYNC, 1}}, false), &start_failed), 0);
    end(s);
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "command 6 7", "command 9 3", "command 2 1", "free 3"}));
}

TEST_F(DlgHooksTest, FailingStartHookFailsTheStart)
{
    dlg_hooks h{};
    h.start = failing_start;
    dlg_hooks_set(h);
    ssn *s = session();
    bool start_failed = false;
    EXPECT_EQ(dispatch(s, message({}), &start_failed), -1);
    EXPECT_TRUE(start_failed);
    EXPECT_FALSE(s->start_pending);
    end(s);
    EXPECT_EQ(calls, (std::vector<std::string>{"start failed"}));
}

// Without a dialog model a command after START is a sequence error, as
// before START.
TEST_F(DlgHooksTest, WithoutHooksCommandsAfterStartAreASequenceError)
{
    for (bool start : {true, false}) {
        SCOPED_TRACE(start);
        ssn *s = session();
        LogCapture log("*1");
        bool start_failed = false;
        EXPECT_EQ(dispatch(s, message({{WS_CMD_REDRAW, 7}}, start), &start_failed), -1);
        EXPECT_FALSE(start_failed);
        EXPECT_TRUE(log.contains("protocol sequence error: 6")) << log.text();
        EXPECT_EQ(s->dlg, nullptr);
        end(s);
    }
}

// ---------------------------------------------------------------- start data

std::string seen_password;
void read_start_data(wctx *, ssn *s)
{
    seen_password.assign(s->app->password.view());
}

TEST_F(DlgHooksTest, StartDataIsReadThenWipedOnceTheApplicationStarted)
{
    dlg_hooks h{};
    h.app_started = read_start_data;
    dlg_hooks_set(h);
    ssn *s = session();
    app &a = *s->app;
    a.login.assign("alice");
    a.password.assign("secret");
    a.server.assign("localhost:vestsd");
    a.login_domain.assign("dom");
    a.start_dir.assign("/home/alice");
    a.command.emplace_back("/bin/calc");
    a.environment.emplace_back("HOME=/home/alice");
    a.atoms.emplace_back("site=main");
    seen_password.clear();
    ssn_app_started(&w, s);
    EXPECT_EQ(seen_password, "secret");
    EXPECT_TRUE(a.password.empty());
    EXPECT_TRUE(a.server.empty());
    EXPECT_TRUE(a.login_domain.empty());
    EXPECT_TRUE(a.start_dir.empty());
    EXPECT_TRUE(a.command.empty());
    EXPECT_TRUE(a.environment.empty());
    EXPECT_TRUE(a.atoms.empty());
    EXPECT_EQ(a.login.view(), "alice");  // kept for the log and the status
    EXPECT_EQ(a.app_id.view(), "calc");
    end(s);
}

// ---------------------------------------------------------------- user agent

std::vector<std::pair<ua *, bool>> ua_releases;
void record_ua_release(ua *u)
{
    ua_releases.emplace_back(u, thread_mutex_held_by_me(&u->dlg_lock));
}

// The user agent's dialog data goes when its last session goes (under its
// dialog lock) and again when it is freed (no lock).
TEST_F(DlgHooksTest, UserAgentDataIsReleasedWithTheLastSession)
{
    dlg_hooks h{};
    h.ua_release = record_ua_release;
    dlg_hooks_set(h);
    ua_releases.clear();
    ua *u = nullptr;
    ssn *a = session(&u);
    EXPECT_EQ(ssn_session_enter(), 0);
    ssn *b = ssn_create(std::make_unique<app>(), nullptr, 1);
    THREAD_MUTEX_LOCK(&u->lock);
    ASSERT_EQ(ssn_add_to_ua(u, b), 0);
    THREAD_MUTEX_UNLOCK(&u->lock);
    end(a);
    EXPECT_TRUE(ua_releases.empty());
    end(b);
    ASSERT_EQ(ua_releases.size(), 2u);
    EXPECT_EQ(ua_releases[0], std::make_pair(u, true));
    EXPECT_EQ(ua_releases[1].second, false);
}

TEST_F(DlgHooksTest, SenderWithoutBrowserSendsNothing)
{
    ssn *s = session();
    s->conn_ws = nullptr;
    char buf[WS_RESERVE + 3] = {};
    EXPECT_EQ(dlg_send(s, buf, 3, false), 0);
    EXPECT_EQ(dlg_send(s, buf, 3, true), 0);
    end(s);
}

} // namespace

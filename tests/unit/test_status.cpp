// The status database and the status API: commands and the rows they leave,
// the queue, cutting long fields, the session-list query, JSON text, the
// durations and sort order of the list, and who may see the status.
#include "web/webd2/protocol/status.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/log_capture.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/srv_http_request.h"
#include "web/webd2/webd.h"

namespace {

std::string make_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx-status-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    EXPECT_NE(mkdtemp(buf.data()), nullptr);
    return buf.data();
}

void remove_dir(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, std::string_view text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Runs sql on db; the error text, or "" on success.
std::string exec(sqlite3 *db, const std::string &sql)
{
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string out = rc == SQLITE_OK ? "" : (err ? err : "failed");
    sqlite3_free(err);
    return out;
}

// One text per row of the query, columns joined by "|", null as "-".
std::vector<std::string> select(sqlite3 *db, const std::string &sql)
{
    std::vector<std::string> out;
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            if (i)
                row += "|";
            const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
            row += t ? std::string(t, (size_t)sqlite3_column_bytes(st, i)) : "-";
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
}

// A command as its senders build it: number, serial, fields.
struct fld {
    uint32_t number;
    std::optional<std::string> text;  // none for STAT_SSN_LAST_ACTIVE
};
srv_buf_ptr command(uint32_t cmd, uint32_t serial, const std::vector<fld> &fields = {})
{
    srv_buf_ptr b;
    EXPECT_EQ(varint_put(b, cmd), 0);
    EXPECT_EQ(varint_put(b, serial), 0);
    for (const fld &f : fields) {
        if (f.text)
            EXPECT_EQ(status_put_field(b, 0, f.number, *f.text), 0);
        else
            EXPECT_EQ(varint_put(b, f.number), 0);
    }
    return b;
}

std::span<const char> bytes(const srv_buf_ptr &b) { return {srv_buf_data(b.get()), srv_buf_used(b.get())}; }

http_request_ptr request(const std::string &target, const std::string &headers = "")
{
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
    http_request_ptr r;
    EXPECT_EQ(http_parse_request(head.data(), head.size(), &r), HTTP_PARSE_COMPLETE) << target;
    return r;
}

class StatusDbTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        gdebug_set_target("*0", stderr);
        dir = make_dir();
        srv_tmpdir = dir + "/";
        srv_tmpdir_prefix = "4242-";
    }
    void TearDown() override
    {
        status_cleanup();
        srv_tmpdir.clear();
        srv_tmpdir_prefix.clear();
        remove_dir(dir);
    }
    std::string path() const { return dir + "/4242-status.db"; }

    // The commands queued so far, applied in order as the Status thread does.
    void drain(sqlite3 *db, std::vector<int> *results = nullptr)
    {
        std::string sql;
        while (status_cmd *c = status_queue.req_head) {
            status_queue.req_head = c->next;
            int rc = status_apply(db, std::span<const char>(c->data(), c->len), sql);
            if (results)
                results->push_back(rc);
            c->~status_cmd();
            free(c);
        }
        status_queue.req_tail = nullptr;
        status_queue.q_curr = 0;
    }
};

// ---------------------------------------------------------------- the database

TEST_F(StatusDbTest, StartsEmptyInWriteAheadModeWhateverAnEarlierProcessLeft)
{
    // An earlier process with the same id left a database with a row and a
    // journal that does not belong to the new one.
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(exec(raw, "CREATE TABLE session(id INTEGER);INSERT INTO session VALUES(99)"), "");
        sqlite3_close(raw);
    }
    write_file(path() + "-wal", "not a journal of this database");
    write_file(path() + "-shm", "stale");
    ASSERT_EQ(status_init(), 0);
    EXPECT_FALSE(exists(path() + "-wal"));

    status_db_ptr db = status_open_db(STATUS_DB_RW);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(select(db.get(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_TRUE(select(db.get(), "SELECT * FROM session").empty());
    EXPECT_EQ(select(db.get(), "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name"),
              (std::vector<std::string>{"session_app", "session_connected", "session_id", "session_last_active",
                                        "session_login", "session_peer_dlg", "session_peer_ws"}));
    EXPECT_EQ(select(db.get(), "SELECT group_concat(name||' '||type,',') FROM pragma_table_info('session')"),
              std::vector<std::string>{"id INTEGER,connected INTEGER,last_active INTEGER,app TEXT,user_agent "
                                       "TEXT,peer_ws TEXT,peer_dlg TEXT,login TEXT,dialog TEXT"});
    // A reader next to the writer, as the status API opens it.
    status_db_ptr ro = status_open_db(STATUS_DB_RO);
    ASSERT_NE(ro, nullptr);
    EXPECT_NE(exec(ro.get(), "DELETE FROM session"), "");
}

// The id of a process that has ended (and been reaped).
pid_t ended_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    EXPECT_GT(pid, 0);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    return pid;
}

TEST_F(StatusDbTest, DatabasesOfEndedInstancesAreRemovedAtStart)
{
    const pid_t dead = ended_pid(), dead2 = ended_pid();
    ASSERT_NE(kill(dead, 0), 0); // still free (the ids are not reused this soon)
    ASSERT_EQ(errno, ESRCH);
    const std::string d = std::to_string(dead), d2 = std::to_string(dead2);
    const std::string live = std::to_string(getppid()); // another running process
    const struct {
        std::string name;
        bool removed;
    } files[] = {
        {d + "-status.db", true},
        {d + "-status.db-wal", true},
        {d + "-status.db-shm", true},
        {d2 + "-status.db-journal", true},
        {live + "-status.db", false},
        {live + "-status.db-wal", false},
        {"1-status.db", false}, // init: it runs
        {d + "-other.tmp", false}, // not the database
        {d + "-status.db-x", false},
        {d + "-status.dbx", false},
        {d + "status.db", false},
        {"0" + d + "-status.db", false},
        {"x" + d + "-status.db", false},
        {"-status.db", false},
        {"99999999999-status.db", false}, // no process id
        {"status.db", false},
    };
    for (const auto &f : files)
        write_file(dir + "/" + f.name, "x");
    ASSERT_EQ(mkdir((dir + "/" + d2 + "-status.db-wal").c_str(), 0700), 0); // a directory stays

    LogCapture log("M1");
    ASSERT_EQ(status_init(), 0);
    for (const auto &f : files)
        EXPECT_EQ(exists(dir + "/" + f.name), !f.removed) << f.name;
    EXPECT_TRUE(exists(dir + "/" + d2 + "-status.db-wal"));
    EXPECT_TRUE(exists(path())); // this process's own database
    EXPECT_TRUE(log.contains("M1: Removed '" + dir + "/" + d + "-status.db' of process " + d + ", which has ended"));
    // Nothing is left to remove the second time, and the running process's
    // own files are never taken for an ended one's.
    EXPECT_EQ(status_remove_dead(dir, 4242), 0); // as the process of srv_tmpdir_prefix
    EXPECT_TRUE(exists(path()));
    EXPECT_EQ(status_remove_dead(dir + "/missing", getpid()), -1);
}

TEST_F(StatusDbTest, OpenFailureIsLoggedWithPathAndCode)
{
    LogCapture log("M0");
    EXPECT_EQ(status_open_db(STATUS_DB_RW), nullptr);  // not created yet
    EXPECT_TRUE(log.contains("M0: Failed to open status database '" + path() + "' [14] "));
    srv_tmpdir = dir + "/missing/";
    EXPECT_EQ(status_init(), -1);
    EXPECT_TRUE(log.contains("M0: Failed to open status database '" + dir + "/missing/4242-status.db' [14]"));
}

TEST_F(StatusDbTest, InvalidOpenModeIsAnInternalFailure)
{
    EXPECT_DEATH(status_open_db(3), "status_open_db invalid mode");
}

// A session's life as its commands arrive, with the rows after each one.
TEST_F(StatusDbTest, CommandsLeaveTheirRows)
{
    ASSERT_EQ(status_init(), 0);
    status_db_ptr db = status_open_db(STATUS_DB_RW);
    ASSERT_NE(db, nullptr);
    LogCapture log("M0");
    const std::string cols = "SELECT id,connected IS NOT NULL,last_active IS NOT NULL,app,user_agent,peer_ws,"
                             "peer_dlg,login,dialog FROM session ORDER BY id";
    struct step {
        const char *what;
        std::function<srv_buf_ptr()> cmd;
        std::string before;  // SQL run before the command, if any
        int result;
        std::vector<std::string> rows;
    };
    const std::vector<step> steps = {
        {"create with the browser's fields",
         [] {
             return command(STATUS_CREATE, 7, {{STAT_SSN_APP, "calc"}, {STAT_SSN_USER_AGENT, "Mozilla/5.0 \"x\""},
                                            {STAT_SSN_PEER_WS, "127.0.0.1:5000"}});
         },
         "", 0, {"7|0|0|calc|Mozilla/5.0 \"x\"|127.0.0.1:5000|-|-|-"}},
        {"a second session",
         [] { return command(STATUS_CREATE, 8, {{STAT_SSN_APP, "sales"}}); }, "", 0,
         {"7|0|0|calc|Mozilla/5.0 \"x\"|127.0.0.1:5000|-|-|-", "8|0|0|sales|-|-|-|-|-"}},
        {"a resumed browser",
         [] { return command(STATUS_UPDATE, 7, {{STAT_SSN_USER_AGENT, "curl/8"}, {STAT_SSN_PEER_WS, "[::1]:6000"}}); },
         "", 0, {"7|0|0|calc|curl/8|[::1]:6000|-|-|-", "8|0|0|sales|-|-|-|-|-"}},
        {"the application link with its login",
         [] {
             return command(STATUS_UPDATE, 7,
                            {{STAT_SSN_PEER_DLG, "10.1.1.1:8001"}, {STAT_SSN_LAST_ACTIVE, {}}, {STAT_SSN_LOGIN, "ann"}});
         },
         "", 0, {"7|1|1|calc|curl/8|[::1]:6000|10.1.1.1:8001|ann|-", "8|0|0|sales|-|-|-|-|-"}},
        {"the dialog text, in UTF-8 with quotes",
         [] { return command(STATUS_UPDATE, 7, {{STAT_SSN_DIALOG, "Übersicht \"Q1\" – €"}}); }, "", 0,
         {"7|1|1|calc|curl/8|[::1]:6000|10.1.1.1:8001|ann|Übersicht \"Q1\" – €", "8|0|0|sales|-|-|-|-|-"}},
        {"an update of a session without a row changes nothing",
         [] { return command(STATUS_UPDATE, 99, {{STAT_SSN_LOGIN, "x"}}); }, "", 0,
         {"7|1|1|calc|curl/8|[::1]:6000|10.1.1.1:8001|ann|Übersicht \"Q1\" – €", "8|0|0|sales|-|-|-|-|-"}},
        {"a second create of the same serial fails alone",
         [] { return command(STATUS_CREATE, 8, {{STAT_SSN_APP, "other"}}); }, "", -1,
         {"7|1|1|calc|curl/8|[::1]:6000|10.1.1.1:8001|ann|Übersicht \"Q1\" – €", "8|0|0|sales|-|-|-|-|-"}},
        {"the end of a session",
         [] { return command(STATUS_CLOSE, 7); }, "", 0, {"8|0|0|sales|-|-|-|-|-"}},
        {"closing an unknown session", [] { return command(STATUS_CLOSE, 1234); }, "", 0, {"8|0|0|sales|-|-|-|-|-"}},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        srv_buf_ptr b = s.cmd();
        std::string sql;
        EXPECT_EQ(status_apply(db.get(), bytes(b), sql), s.result);
        EXPECT_EQ(select(db.get(), cols), s.rows);
    }
    EXPECT_TRUE(log.has("M0: SSN_CREATE sqlite3_step() failed [19] UNIQUE constraint failed: session.id")) << log.text();
}

TEST_F(StatusDbTest, ConnectedIsSetOnceAndLastActiveEveryTime)
{
    ASSERT_EQ(status_init(), 0);
    status_db_ptr db = status_open_db(STATUS_DB_RW);
    ASSERT_NE(db, nullptr);
    std::string sql;
    EXPECT_EQ(status_apply(db.get(), bytes(command(STATUS_CREATE, 3, {{STAT_SSN_APP, "a"}})), sql), 0);
    EXPECT_EQ(status_apply(db.get(), bytes(command(STATUS_UPDATE, 3, {{STAT_SSN_LAST_ACTIVE, {}}})), sql), 0);
    // Within one second of now, and equal after the first mark.
    EXPECT_EQ(select(db.get(), "SELECT abs(connected-strftime('%s'))<=1,connected=last_active FROM session"),
              std::vector<std::string>{"1|1"});
    EXPECT_EQ(exec(db.get(), "UPDATE session SET connected=1000,last_active=1000"), "");
    EXPECT_EQ(status_apply(db.get(), bytes(command(STATUS_UPDATE, 3, {{STAT_SSN_LAST_ACTIVE, {}}})), sql), 0);
    EXPECT_EQ(select(db.get(), "SELECT connected,abs(last_active-strftime('%s'))<=1 FROM session"),
              std::vector<std::string>{"1000|1"});
}

TEST_F(StatusDbTest, FailingStatementsAreLoggedAndLeaveTheDatabaseUsable)
{
    ASSERT_EQ(status_init(), 0);
    status_db_ptr db = status_open_db(STATUS_DB_RW);
    ASSERT_NE(db, nullptr);
    LogCapture log("M0");
    std::string sql;
    EXPECT_EQ(exec(db.get(), "DROP TABLE session"), "");
    EXPECT_EQ(status_apply(db.get(), bytes(command(STATUS_CLOSE, 3)), sql), -1);
    EXPECT_TRUE(log.has("M0: SSN_CLOSE sqlite3_prepare() failed [1] no such table: session")) << log.text();
    // An update without fields is no statement either.
    EXPECT_EQ(status_apply(db.get(), bytes(command(STATUS_UPDATE, 3)), sql), -1);
}

TEST_F(StatusDbTest, UndecodableCommandsAreInternalFailures)
{
    ASSERT_EQ(status_init(), 0);
    status_db_ptr db = status_open_db(STATUS_DB_RW);
    ASSERT_NE(db, nullptr);
    auto raw = [](std::initializer_list<int> v) {
        srv_buf_ptr b;
        for (int x : v)
            *srv_buf_append(b, 1) = (char)x;
        return b;
    };
    const struct {
        srv_buf_ptr msg;
        const char *text;
    } cases[] = {
        {raw({9, 1}), "status_update_thread invalid command"},
        {raw({1}), "status_update_thread invalid message"},
        {raw({1, 1, 10}), "fld != STAT_SSN_LAST_ACTIVE"},
        {raw({1, 1, 17, 1, 0}), "status_update_thread SSN_CREATE invalid field"},
        {raw({2, 1, 9, 1, 0}), "status_update_thread SSN_UPDATEinvalid field"},
        {raw({2, 1, 12, 3, 'a', 'b'}), "status_update_thread invalid message"},
        {raw({2, 1, 12, 2, 'a', 'b'}), "status_update_thread invalid message"},  // no NUL
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string sql;
        EXPECT_DEATH(status_apply(db.get(), bytes(c.msg), sql), c.text);
    }
}

// ---------------------------------------------------------------- the queue

TEST_F(StatusDbTest, QueueTakesTheTailOfTheBufferInOrder)
{
    ASSERT_EQ(status_init(), 0);
    srv_buf_ptr b;
    ASSERT_EQ(srv_buf_append_str(b, "own"), 0);
    for (uint32_t serial : {5u, 6u, 7u}) {
        ASSERT_EQ(varint_put(b, STATUS_CREATE), 0);
        ASSERT_EQ(varint_put(b, serial), 0);
        ASSERT_EQ(status_put_field(b, 3, STAT_SSN_APP, "calc"), 0);
        ASSERT_EQ(status_queue_send(b, 3), 0);
        EXPECT_EQ(srv_buf_view(b.get()), "own");
    }
    EXPECT_EQ(status_queue.q_curr, 3u);
    EXPECT_EQ(status_queue.q_max, 3u);
    ASSERT_NE(status_queue.req_head, nullptr);
    EXPECT_EQ(std::string(status_queue.req_head->data(), status_queue.req_head->len),
              std::string("\x01\x05\x0b\x05" "calc", 8) + '\0');
    status_db_ptr db = status_open_db(STATUS_DB_RW);
    ASSERT_NE(db, nullptr);
    std::vector<int> results;
    drain(db.get(), &results);
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(select(db.get(), "SELECT id,app FROM session ORDER BY rowid"),
              (std::vector<std::string>{"5|calc", "6|calc", "7|calc"}));
}

TEST_F(StatusDbTest, EmptyOrOversizedCommandIsABrokenInvariant)
{
    ASSERT_EQ(status_init(), 0);
    srv_buf_ptr b;
    ASSERT_EQ(srv_buf_append_str(b, "x"), 0);
    EXPECT_DEATH(status_queue_send(b, 1), "size != 0");
    ASSERT_NE(srv_buf_append(b, 65536), nullptr);
    EXPECT_DEATH(status_queue_send(b, 1), "size <= 65535");
    srv_buf_set_used(b.get(), 1 + 65535);
    EXPECT_EQ(status_queue_send(b, 1), 0);
    EXPECT_EQ(status_queue.q_curr, 1u);
}

// The "Status" task of the task library, started and stopped as the server
// does it.
class StatusThread {
  public:
    StatusThread()
    {
        EXPECT_EQ(thread_init(1, 0), 0);
        EXPECT_NE(webd_task_create(status_update_thread, 3, "Status"), nullptr);
        runner_ = std::thread([] { thread_start(); });
    }
    ~StatusThread() { stop(); }
    void stop()
    {
        if (!runner_.joinable())
            return;
        for (int i = 0; i < 1000 && thread_state() != 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        vx_atomic_set(&shutting_down, 1);
        for (int i = 0; i < 1000 && vx_atomic_read(&active_threads) != 0; ++i) {
            status_wakeup();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(vx_atomic_read(&active_threads), 0u);
        thread_stop();
        runner_.join();
        thread_reset();
        vx_atomic_set(&shutting_down, 0);
    }

  private:
    std::thread runner_;
};

uint32_t queued()
{
    THREAD_MUTEX_LOCK(&status_queue.lk);
    uint32_t n = status_queue.q_curr;
    THREAD_MUTEX_UNLOCK(&status_queue.lk);
    return n;
}

TEST_F(StatusDbTest, ThreadAppliesCommandsInOrderAndEndsOnShutdown)
{
    ASSERT_EQ(status_init(), 0);
    StatusThread thread;
    for (uint32_t serial = 1; serial <= 50; ++serial) {
        srv_buf_ptr b = command(STATUS_CREATE, serial, {{STAT_SSN_APP, "calc"}});
        ASSERT_EQ(status_queue_send(b, 0), 0);
        b = command(STATUS_UPDATE, serial, {{STAT_SSN_LOGIN, "u" + std::to_string(serial)}});
        ASSERT_EQ(status_queue_send(b, 0), 0);
        if (serial % 2) {
            b = command(STATUS_CLOSE, serial);
            ASSERT_EQ(status_queue_send(b, 0), 0);
        }
    }
    // The even sessions are left, each with its own login.
    std::string even;
    for (int serial = 2; serial <= 50; serial += 2)
        even += (even.empty() ? "" : ",") + std::to_string(serial);
    const std::string sql =
        "SELECT group_concat(id) FROM (SELECT id FROM session WHERE login='u'||id AND app='calc' ORDER BY id)";
    status_db_ptr ro = status_open_db(STATUS_DB_RO);
    ASSERT_NE(ro, nullptr);
    std::vector<std::string> rows;
    for (int i = 0; i < 1000 && rows != std::vector<std::string>{even}; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rows = select(ro.get(), sql);
    }
    EXPECT_EQ(rows, std::vector<std::string>{even});
    EXPECT_EQ(select(ro.get(), "SELECT count(*) FROM session"), std::vector<std::string>{"25"});
    thread.stop();
    EXPECT_EQ(vx_atomic_read(&active_threads), 0u);
}

TEST_F(StatusDbTest, ThreadWithoutItsDatabaseDrainsTheQueueAndEnds)
{
    ASSERT_EQ(status_init(), 0);
    ASSERT_EQ(unlink(path().c_str()), 0);
    LogCapture log("M0");
    StatusThread thread;
    for (uint32_t serial = 1; serial <= 200; ++serial) {
        srv_buf_ptr b = command(STATUS_CREATE, serial, {{STAT_SSN_APP, "calc"}});
        ASSERT_EQ(status_queue_send(b, 0), 0);
    }
    for (int i = 0; i < 1000 && queued() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(queued(), 0u);
    thread.stop();
    EXPECT_EQ(vx_atomic_read(&active_threads), 0u);
    EXPECT_FALSE(exists(path()));  // never created again
    EXPECT_TRUE(log.contains("M0: Failed to open status database '" + path() + "' [14]")) << log.text();
    EXPECT_TRUE(log.has("M0: status database not available, session changes are discarded")) << log.text();
}

TEST(StatusQueue, CommandsAreDroppedWithoutTheStatusModule)
{
    srv_buf_ptr b;
    ASSERT_EQ(varint_put(b, STATUS_CLOSE), 0);
    ASSERT_EQ(varint_put(b, 9), 0);
    EXPECT_EQ(status_queue_send(b, 0), 0);
    EXPECT_EQ(srv_buf_used(b.get()), 0u);
}

// ---------------------------------------------------------------- long fields

TEST(StatusFields, CutsAreAtCharacterBoundaries)
{
    const struct {
        std::string text;
        size_t room;
        size_t expect;
    } cases[] = {
        {"abc", 10, 3},
        {"abc", 3, 3},
        {"abc", 2, 2},
        {"a\xC3\xA9", 2, 1},                // é would be split
        {"a\xC3\xA9", 3, 3},
        {"\xE2\x82\xAC", 1, 0},             // €
        {"\xE2\x82\xAC", 2, 0},
        {"a\xF0\x9D\x84\x9E" "b", 4, 1},    // four-byte character
        {"a\xF0\x9D\x84\x9E" "b", 5, 5},
        {"\x80\x80\x80\x80\x80\x80", 4, 4},  // no UTF-8 at all: cut where asked
        {"", 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status_utf8_cut(c.text, c.room), c.expect) << c.text << " " << c.room;
}

TEST_F(StatusDbTest, LongFieldsAreCutSoThatTheCommandFits)
{
    ASSERT_EQ(status_init(), 0);
    status_db_ptr db = status_open_db(STATUS_DB_RW);
    ASSERT_NE(db, nullptr);
    std::string euro;
    for (int i = 0; i < 30000; i++)
        euro += "\xE2\x82\xAC";
    std::string clef;
    for (int i = 0; i < 20000; i++)
        clef += "\xF0\x9D\x84\x9E";
    const std::string ascii(70000, 'a');
    // Five long fields: each is cut, what is kept of each is a whole-character
    // start of it, and the fourth fills the command up to its limit, so the
    // fifth no longer fits at all.
    srv_buf_ptr b = command(STATUS_UPDATE, 1, {{STAT_SSN_USER_AGENT, ascii}, {STAT_SSN_PEER_WS, euro},
                                            {STAT_SSN_PEER_DLG, clef}, {STAT_SSN_LOGIN, euro},
                                            {STAT_SSN_DIALOG, clef}});
    EXPECT_LE(srv_buf_used(b.get()), 65535u);
    EXPECT_GE(srv_buf_used(b.get()), 65530u);
    std::string sql;
    ASSERT_EQ(status_apply(db.get(), bytes(command(STATUS_CREATE, 1, {{STAT_SSN_APP, "a"}})), sql), 0);
    ASSERT_EQ(status_queue_send(b, 0), 0);
    drain(db.get());
    std::vector<std::string> row = select(db.get(), "SELECT user_agent,peer_ws,peer_dlg,login,dialog FROM session");
    ASSERT_EQ(row.size(), 1u);
    const std::string *full[] = {&ascii, &euro, &clef, &euro};
    size_t pos = 0;
    for (int i = 0; i < 4; i++) {
        size_t bar = row[0].find('|', pos);
        std::string kept = row[0].substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        pos = bar + 1;
        SCOPED_TRACE(i);
        EXPECT_EQ(full[i]->compare(0, kept.size(), kept), 0);
        EXPECT_EQ(status_utf8_cut(*full[i], kept.size()), kept.size());  // ends at a boundary
        EXPECT_LT(kept.size(), full[i]->size());
    }
    EXPECT_EQ(row[0].substr(pos), "-");
}

// ---------------------------------------------------------------- the query

std::string tail(const status_query &q)
{
    size_t p = q.sql.find(" FROM session");
    return p == std::string::npos ? q.sql : q.sql.substr(p + 13);
}

TEST(StatusQuery, ParametersBecomeClausesWithBoundValues)
{
    const std::string l256(256, 'x');
    const struct {
        std::string query;
        const char *sql;
        std::vector<std::string> values;
        std::vector<uint32_t> kill;
    } cases[] = {
        {"", " ORDER BY session.id", {}, {}},
        {"app=sal%25&order=idle:d,id",
         " WHERE session.app LIKE ?2 ORDER BY session.last_active IS NOT NULL DESC,session.last_active,session.id,"
         "session.id",
         {"sal%"},
         {}},
        {"id=5&login=a_b&peer_ws=127.%25&peer_dlg=x&app=y",
         " WHERE session.id=?2 AND session.login LIKE ?3 AND session.peer_ws LIKE ?4 AND session.peer_dlg LIKE ?5 "
         "AND session.app LIKE ?6 ORDER BY session.id",
         {"5", "a_b", "127.%", "x", "y"},
         {}},
        {"order=online", " ORDER BY session.connected IS NOT NULL,session.connected DESC,session.id", {}, {}},
        {"order=online:D", " ORDER BY session.connected IS NOT NULL DESC,session.connected,session.id", {}, {}},
        {"order=idle:A", " ORDER BY session.last_active IS NOT NULL,session.last_active DESC,session.id", {}, {}},
        {"order=connected:d%20user_agent,,peer_dlg:a",
         " ORDER BY session.connected DESC,session.user_agent,session.peer_dlg,session.id", {}, {}},
        {"order=app&order=login:d", " ORDER BY session.login DESC,session.id", {}, {}},
        {"order=peer_ws", " ORDER BY session.peer_ws,session.id", {}, {}},
        {"order=", " ORDER BY session.id", {}, {}},
        {"kill=17,18", " ORDER BY session.id", {}, {17, 18}},
        {"kill=17,%2018&app=c", " WHERE session.app LIKE ?2 ORDER BY session.id", {"c"}, {17, 18}},
        {"kill=4294967295,", " ORDER BY session.id", {}, {4294967295u}},
        // Quotes and SQL in values are only ever bound.
        {"app=x'%20OR%20'1'='1", " WHERE session.app LIKE ?2 ORDER BY session.id", {"x' OR '1'='1"}, {}},
        {"login=a;DROP%20TABLE%20session", " WHERE session.login LIKE ?2 ORDER BY session.id",
         {"a;DROP TABLE session"}, {}},
        {"app=" + l256, " WHERE session.app LIKE ?2 ORDER BY session.id", {l256}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        http_request_ptr r = request("/status/api/sessions?" + c.query);
        status_query q;
        ASSERT_EQ(status_query_build(r.get(), &q), 0);
        EXPECT_EQ(tail(q), c.sql);
        EXPECT_EQ(q.values, c.values);
        EXPECT_EQ(q.kill, c.kill);
    }
}

TEST(StatusQuery, UnacceptableParametersAre422)
{
    const std::string l257(257, 'x');
    const std::string cases[] = {
        "kill=0",
        "kill=17%2018",
        "kill=17%20,18",
        "kill=",
        "kill=-1",
        "kill=%2B1",
        "kill=1a",
        "kill=4294967296",
        "kill=99999999999999999999",
        "app=x&kill=1",
        "kill=1&kill=2",
        "order=id:ad",
        "order=id:",
        "order=:d",
        "order=id:x",
        "order=peer_ws:X",
        "order=dialog",
        "order=ID",
        "order=id;DROP%20TABLE%20session",
        "order=id%20DESC",
        "order=id&order=nope",
        "foo=1",
        "App=x",
        "dialog=x",
        "user_agent=x",
        "connected=1",
        "app%3D=x",
        "app=" + l257,
        "app=a%00b",
        "order=id%00x",
    };
    for (const std::string &c : cases) {
        http_request_ptr r = request("/status/api/sessions?" + c);
        status_query q;
        EXPECT_EQ(status_query_build(r.get(), &q), 422) << c;
    }
}

// ---------------------------------------------------------------- the list

TEST(StatusJson, EscapesQuotesBackslashesControlsAndStrayBytes)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\"b", "a\\u0022b"},
        {"a\\b", "a\\u005Cb"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001F"},
        {"\t\r\n", "\\u0009\\u000D\\u000A"},
        {"\x7f/<>", "\x7f/<>"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
        {"\xC3", "\\u00C3"},                              // cut sequence
        {"\xC3(", "\\u00C3("},
        {"\xC0\xAF", "\\u00C0\\u00AF"},                   // overlong
        {"\xED\xA0\x80", "\\u00ED\\u00A0\\u0080"},        // surrogate
        {"\xF4\x90\x80\x80", "\\u00F4\\u0090\\u0080\\u0080"},  // beyond U+10FFFF
        {"\xE2\x82", "\\u00E2\\u0082"},
        {"\xFF\xFE", "\\u00FF\\u00FE"},
    };
    for (const auto &c : cases) {
        srv_buf_ptr out;
        ASSERT_EQ(status_json_escape(out, c.in), 0);
        EXPECT_EQ(std::string(srv_buf_view(out.get())), c.out) << c.in;
    }
}

class StatusListTest : public StatusDbTest {
  protected:
    status_db_ptr db;
    const int64_t now = 1700000000;

    void SetUp() override
    {
        StatusDbTest::SetUp();
        ASSERT_EQ(status_init(), 0);
        db = status_open_db(STATUS_DB_RW);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override
    {
        db.reset();
        StatusDbTest::TearDown();
    }
    std::string list(const std::string &query, int *rc = nullptr)
    {
        http_request_ptr r = request("/status/api/sessions?" + query);
        status_query q;
        EXPECT_EQ(status_query_build(r.get(), &q), 0) << query;
        status_db_ptr ro = status_open_db(STATUS_DB_RO);
        EXPECT_NE(ro, nullptr);
        srv_buf_ptr out;
        int res = status_sessions_json(ro.get(), q, now, out);
        if (rc)
            *rc = res;
        else
            EXPECT_EQ(res, 0);
        return std::string(srv_buf_view(out.get()));
    }
    std::vector<std::string> field(const std::string &query, const std::string &name)
    {
        std::string text = list(query);
        std::regex re("\"" + name + "\" : \"([^\"]*)\"");
        std::vector<std::string> out;
        for (std::sregex_iterator i(text.begin(), text.end(), re), e; i != e; ++i)
            out.push_back((*i)[1]);
        return out;
    }
    void insert(int id, std::optional<int64_t> connected, std::optional<int64_t> last, const char *app = "a")
    {
        auto n = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("NULL"); };
        EXPECT_EQ(exec(db.get(), "INSERT INTO session(id,connected,last_active,app) VALUES(" + std::to_string(id) +
                                     "," + n(connected) + "," + n(last) + ",'" + app + "')"),
                  "");
    }
};

TEST_F(StatusListTest, EmptyListAndOneRowInTheExactLayout)
{
    EXPECT_EQ(list(""), "[\n]\n");
    EXPECT_EQ(exec(db.get(), "INSERT INTO session(id,app,user_agent,peer_ws) VALUES(3,'calc',"
                             "'UA \"q\" \\ '||char(1)||' é','127.0.0.1:4711')"),
              "");
    EXPECT_EQ(list(""), "[\n\t{\n\t\t\"id\" : \"3\",\n\t\t\"connected\" : \"\",\n\t\t\"online\" : \"\",\n\t\t"
                        "\"idle\" : \"\",\n\t\t\"app\" : \"calc\",\n\t\t\"user_agent\" : \"UA \\u0022q\\u0022 "
                        "\\u005C \\u0001 é\",\n\t\t\"peer_ws\" : \"127.0.0.1:4711\",\n\t\t\"peer_dlg\" : \"\",\n\t\t"
                        "\"login\" : \"\",\n\t\t\"dialog\" : \"\"\n\t}\n]\n");
    insert(4, now - 5, now - 5);
    std::string two = list("");
    EXPECT_NE(two.find("\"dialog\" : \"\"\n\t},\n\t{\n\t\t\"id\" : \"4\""), std::string::npos) << two;
}

TEST_F(StatusListTest, DurationsGoBeyondOneDay)
{
    const struct {
        int64_t ago;
        const char *text;
    } cases[] = {
        {0, "00:00:00"},         {59, "00:00:59"},          {3600, "01:00:00"},
        {86399, "23:59:59"},     {86400, "24:00:00"},       {100000, "27:46:40"},
        {3600000, "1000:00:00"}, {-30, "00:00:00"},  // a clock that went back
    };
    int id = 1;
    for (const auto &c : cases) {
        insert(id, now - c.ago, now - c.ago);
        std::vector<std::string> online = field("id=" + std::to_string(id), "online");
        std::vector<std::string> idle = field("id=" + std::to_string(id), "idle");
        EXPECT_EQ(online, std::vector<std::string>{c.text}) << c.ago;
        EXPECT_EQ(idle, std::vector<std::string>{c.text}) << c.ago;
        ++id;
    }
    EXPECT_EQ(field("id=1", "connected").at(0).size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
}

TEST_F(StatusListTest, SortingByTimesUsesTheStoredNumbers)
{
    // connected: 1 a day and more ago, 2 an hour ago, 3 never; 4 two days ago.
    // last_active: 1 a minute ago, 2 ten hours ago, 3 never, 4 two seconds ago.
    insert(1, now - 90000, now - 60);
    insert(2, now - 3600, now - 36000);
    insert(3, std::nullopt, std::nullopt);
    insert(4, now - 172800, now - 2);
    const struct {
        const char *order;
        std::vector<std::string> ids;
    } cases[] = {
        {"", {"1", "2", "3", "4"}},
        {"online", {"3", "2", "1", "4"}},       // shortest first, none the shortest
        {"online:a", {"3", "2", "1", "4"}},
        {"online:d", {"4", "1", "2", "3"}},     // 48:00:00 before 25:00:00 before 01:00:00
        {"idle", {"3", "4", "1", "2"}},
        {"idle:d", {"2", "1", "4", "3"}},       // 10:00:00 before 00:01:00
        {"connected", {"3", "4", "1", "2"}},
        {"connected:d", {"2", "1", "4", "3"}},
        {"id:d", {"4", "3", "2", "1"}},
        {"app,idle:d", {"2", "1", "4", "3"}},   // all in one application
    };
    for (const auto &c : cases)
        EXPECT_EQ(field(std::string("order=") + c.order, "id"), c.ids) << c.order;
}

// The most filters and sort keys a query takes run on the database; one
// more is refused before the database could refuse it.
TEST_F(StatusListTest, FilterAndSortKeyCountsStayBelowTheDatabaseLimits)
{
    insert(1, now, now, "sales");
    auto repeat = [](const std::string &item, size_t n, const char *sep) {
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += (i ? sep : "") + item;
        return out;
    };
    std::string filters = repeat("app=sal%25", STATUS_FILTERS_MAX, "&");
    std::string keys = "order=" + repeat("idle:d", STATUS_ORDER_KEYS_MAX, ",");
    EXPECT_EQ(field(filters, "id"), std::vector<std::string>{"1"});
    EXPECT_EQ(field(keys, "id"), std::vector<std::string>{"1"});
    EXPECT_EQ(field(filters + "&" + keys, "id"), std::vector<std::string>{"1"});
    const std::string refused[] = {
        filters + "&id=1",
        "order=" + repeat("online", STATUS_ORDER_KEYS_MAX + 1, ","),
        "order=" + repeat("id", STATUS_ORDER_KEYS_MAX + 1, "%20"),
        // What a whole head can hold, far beyond the database's limits.
        repeat("id=1", 1500, "&"),
        "order=" + repeat("id", 2500, ","),
    };
    for (const std::string &query : refused) {
        http_request_ptr r = request("/status/api/sessions?" + query);
        status_query q;
        EXPECT_EQ(status_query_build(r.get(), &q), 422) << query.substr(0, 60);
    }
    // Without the bounds the database itself refuses them.
    std::string deep = "SELECT id FROM session WHERE " + repeat("app LIKE 'x'", 1500, " AND ");
    EXPECT_NE(exec(db.get(), deep), "");
    std::string wide = "SELECT id FROM session ORDER BY " + repeat("id", 2500, ",");
    EXPECT_NE(exec(db.get(), wide), "");
}

TEST_F(StatusListTest, FiltersAndKilledSessions)
{
    insert(1, now, now, "sales");
    insert(2, now, now, "Salary");
    insert(3, now, now, "resale");
    insert(4, now, now, "sa_es");
    EXPECT_EQ(exec(db.get(), "UPDATE session SET login='ann',peer_ws='10.0.0.1:5',peer_dlg='[::1]:8001' WHERE id=1"),
              "");
    const struct {
        const char *query;
        std::vector<std::string> ids;
    } cases[] = {
        {"app=sal%25&order=idle:d,id", {"1", "2"}},
        {"app=sa_es", {"1", "4"}},
        {"app=sales", {"1"}},
        {"app=%25sale%25", {"1", "3"}},
        {"id=3", {"3"}},
        {"id=3&app=sales", {}},
        {"login=ann", {"1"}},
        {"peer_ws=10.%25", {"1"}},
        {"peer_dlg=[::1]%25", {"1"}},
        {"kill=2,3", {"1", "4"}},
        {"kill=2&app=sal%25", {"1"}},
        {"app=x'%20OR%20'1'='1", {}},
        {"app=%25'%3BDROP%20TABLE%20session%3B--", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(field(c.query, "id"), c.ids) << c.query;
    EXPECT_EQ(select(db.get(), "SELECT count(*) FROM session"), std::vector<std::string>{"4"});
}

TEST_F(StatusListTest, ReadingFailureIsLogged)
{
    LogCapture log("M0");
    EXPECT_EQ(exec(db.get(), "DROP TABLE session"), "");
    int rc = 0;
    list("", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.has("M0: status_sessions sqlite3_prepare() failed [1] no such table: session")) << log.text();
}

// ---------------------------------------------------------------- access

sockaddr_storage addr_of(const char *text, socklen_t *len)
{
    sockaddr_storage ss{};
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        *len = sizeof(sockaddr_in);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &a6->sin6_addr), 1) << text;
        a6->sin6_family = AF_INET6;
        *len = sizeof(sockaddr_in6);
    }
    return ss;
}

TEST(StatusAccess, OnlyLoopbackPeersAreLocal)
{
    const struct {
        const char *addr;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},        {"127.0.0.2", true},         {"127.255.255.254", true},
        {"::1", true},              {"::ffff:127.0.0.1", true},  {"::ffff:127.9.8.7", true},
        {"10.0.0.1", false},        {"192.168.1.10", false},     {"0.0.0.0", false},
        {"128.0.0.1", false},       {"126.255.255.255", false},  {"::", false},
        {"::ffff:10.0.0.1", false}, {"::127.0.0.1", false},      {"fe80::1", false},
        {"2001:db8::1", false},     {"::2", false},
    };
    for (const auto &c : cases) {
        socklen_t len = 0;
        sockaddr_storage ss = addr_of(c.addr, &len);
        EXPECT_EQ(status_peer_local(reinterpret_cast<sockaddr *>(&ss), len), c.local) << c.addr;
        EXPECT_FALSE(status_peer_local(reinterpret_cast<sockaddr *>(&ss), len - 1)) << c.addr;
    }
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_TRUE(status_peer_local(reinterpret_cast<sockaddr *>(&un), sizeof un));
    EXPECT_FALSE(status_peer_local(nullptr, 0));
}

TEST(StatusAccess, ProxyAddressTexts)
{
    const struct {
        const char *text;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},    {"127.0.0.1:80", true},       {"[::1]", true},  {"[::1]:8080", true},
        {"::1", true},          {"[::ffff:127.0.0.1]:1", true}, {"10.0.0.1", false}, {"10.0.0.1:80", false},
        {"[2001:db8::1]:4711", false}, {"2001:db8::2", false}, {"localhost", false}, {"", false},
        {"[::1", false},        {"127.0.0.1:80:90", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(status_addr_text_local(c.text), c.local) << c.text;
}

TEST(StatusAccess, RequestsOfOtherSites)
{
    const struct {
        const char *headers;
        bool foreign;
    } cases[] = {
        // curl and scripts send none of the three headers.
        {"Host: 127.0.0.1:8080\r\n", false},
        {"", false},
        // The status page itself.
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\n", false},
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: none\r\n", false},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", false},
        {"Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8080/status\r\n", false},
        {"Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8080\r\n", false},
        {"Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8080?x=1\r\n", false},
        {"Host: Status.Example:443\r\nOrigin: https://status.example\r\n"
         "Referer: https://status.example/status#top\r\nSec-Fetch-Site: same-origin\r\n",
         false},
        {"Host: localhost\r\nReferer: http://localhost/status?kill=1\r\n", false},
        // Other sites, each header on its own.
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n", true},
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: same-site\r\n", true},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n", true},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8081\r\n", true},
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1\r\n", true},
        {"Host: 127.0.0.1:8080\r\nOrigin: null\r\n", true},
        {"Host: 127.0.0.1:8080\r\nReferer: http://evil.example/page\r\n", true},
        {"Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8081/status\r\n", true},
        {"Host: 127.0.0.1:8080\r\nReferer: http://evil.example/http://127.0.0.1:8080/\r\n", true},
        {"Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8080@evil.example/\r\n", true},
        {"Host: 127.0.0.1:8080\r\nReferer: /status\r\n", true},
        {"Host: localhost:80\r\nReferer: https://localhost/status\r\n", true}, // port 443, not 80
        // One sound header does not make up for a foreign one.
        {"Host: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\nReferer: http://evil.example/\r\n", true},
        {"Host: 127.0.0.1:8080\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", true},
        // Without a Host nothing can be the same site.
        {"Origin: http://127.0.0.1:8080\r\n", true},
    };
    for (const auto &c : cases) {
        std::string head = std::string("GET /status/api/sessions?kill=1 HTTP/1.0\r\n") + c.headers + "\r\n";
        http_request_ptr r;
        ASSERT_EQ(http_parse_request(head.data(), head.size(), &r), HTTP_PARSE_COMPLETE) << head;
        EXPECT_EQ(status_request_foreign(r.get()), c.foreign) << c.headers;
    }
}

// A real loopback connection, with and without a proxy naming another client.
TEST(StatusAccess, ClientBehindALocalProxyMustBeLocalToo)
{
    conf cfg;
    g_conf = &cfg;
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al), 0);
    int cs = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cs, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int ss = accept(ls, nullptr, nullptr);
    ASSERT_GE(ss, 0);

    const struct {
        const char *proxy_header;
        const char *headers;
        bool local;
    } cases[] = {
        {"", "", true},
        {"", "X-Forwarded-For: 10.0.0.1\r\n", true},  // no proxy configured: the header means nothing
        {"X-Forwarded-For", "", true},
        {"X-Forwarded-For", "X-Forwarded-For: 127.0.0.1\r\n", true},
        {"X-Forwarded-For", "X-Forwarded-For: 10.0.0.1\r\n", false},
        {"X-Forwarded-For", "X-Forwarded-For: [2001:db8::1]:4711, 127.0.0.1\r\n", false},
        {"Forwarded", "Forwarded: for=\"[::1]:5\"\r\n", true},
        {"Forwarded", "Forwarded: for=192.0.2.1\r\n", false},
    };
    for (const auto &c : cases) {
        cfg.server.proxy_header = c.proxy_header;
        http_request_ptr r = request("/status", c.headers);
        EXPECT_EQ(status_client_local(ss, r.get()), c.local) << c.proxy_header << " " << c.headers;
    }
    http_request_ptr r = request("/status");
    EXPECT_FALSE(status_client_local(-1, r.get()));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    cfg.server.proxy_header.clear();
    EXPECT_TRUE(status_client_local(pair[0], r.get()));
    close(pair[0]);
    close(pair[1]);
    close(ss);
    close(cs);
    close(ls);
    g_conf = nullptr;
}

} // namespace

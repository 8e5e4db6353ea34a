// Status database and the Status thread.
#include "web/webd2/protocol/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vest/util/gdebug.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/webd.h"

// Senders in any thread append to this queue under lk, and the Status thread takes the whole list
// at once.
status_queue_t status_queue;

namespace {

// Set once status_init has initialised the queue's mutex and wait queue, and cleared by
// status_cleanup. It is read without the lock by senders and by status_wakeup, so that they do
// nothing outside that span.
std::atomic<bool> queue_ready{false};
// Records that sqlite3_initialize succeeded, so that status_cleanup calls sqlite3_shutdown only in
// that case.
bool library_ready = false;

// Waits for a lock held by another connection: the writer for a reader that
// opens while a checkpoint runs, a reader for the writer's checkpoint.
constexpr int WRITER_BUSY_MS = 5000;
constexpr int READER_BUSY_MS = 2000;

// WAL mode lets read-only connections read while the Status thread writes. The table is dropped
// and recreated on each start, and the unique index on id makes a second STATUS_CREATE for one
// serial fail at its step.
const char SCHEMA[] =
    "PRAGMA journal_mode=WAL;DROP TABLE IF EXISTS session;CREATE TABLE session(id INTEGER,connected "
    "INTEGER,last_active INTEGER,app TEXT,user_agent TEXT,peer_ws TEXT,peer_dlg TEXT,login TEXT,dialog "
    "TEXT);CREATE UNIQUE INDEX session_id ON session(id);CREATE INDEX session_connected ON "
    "session(connected);CREATE INDEX session_last_active ON session(last_active);CREATE INDEX session_app ON "
    "session(app);CREATE INDEX session_peer_ws ON session(peer_ws);CREATE INDEX session_peer_dlg ON "
    "session(peer_dlg);CREATE INDEX session_login ON session(login);";

// Columns of the text fields, by field number - STAT_SSN_APP.
const char *const FIELD_COLUMN[] = {"app", "user_agent", "peer_ws", "peer_dlg", "login", "dialog"};

// A text field is never longer than this, so that the other fields of a
// command still fit behind a long one.
constexpr size_t FIELD_MAX = 16384;

// This deleter finalizes the prepared statement on every return path of status_apply.
struct stmt_finalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalize>;

const char *command_name(uint32_t cmd)
{
    switch (cmd) {
    case STATUS_CREATE: return "SSN_CREATE";
    case STATUS_UPDATE: return "SSN_UPDATE";
    case STATUS_CLOSE: return "SSN_CLOSE";
    default: return "?";
    }
}

// It reads the connection's last error, so it must be called directly after the call that failed.
void step_failed(sqlite3 *db, uint32_t cmd, const char *step)
{
    gdebug_msg('M', 0, "%s %s failed [%d] %s", command_name(cmd), step, sqlite3_errcode(db), sqlite3_errmsg(db));
}

// text points into the command being decoded, not into a copy, and is bound with SQLITE_STATIC, so
// the command must outlive the statement's step.
struct field {
    uint32_t number;
    const char *text;
    uint32_t len;
};

// This is the counterpart of status_queue_send's placement new over malloc: the destructor runs,
// then free, never delete.
void free_cmd(status_cmd *c)
{
    c->~status_cmd();
    free(c);
}

void free_list(status_cmd *c)
{
    while (c) {
        status_cmd *next = c->next;
        free_cmd(c);
        c = next;
    }
}

// Removes a file left by an earlier process with the same id.
int remove_stale(const std::string &path)
{
    // A file that does not exist counts as removed.
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    int e = errno;
    gdebug_msg('M', 0, "unlink(%s) failed [%d] %s", path.c_str(), e, gdebug_errtext(e).c_str());
    return -1;
}

// The process id of a status database file name ("<pid>-status.db" and its
// "-wal", "-shm" and "-journal" companions), or 0 when name is none of them.
pid_t status_file_pid(std::string_view name)
{
    size_t digits = 0;
    long long pid = 0;
    // At most 10 digits are read. A leading zero, or a value above INT32_MAX, gives 0. For
    // example, "1234-status.db-wal" gives 1234, while "0123-status.db" and "1234-status.dbx" give
    // 0.
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 10)
        pid = pid * 10 + (name[digits++] - '0');
    if (digits == 0 || name[0] == '0' || pid > INT32_MAX)
        return 0;
    std::string_view rest = name.substr(digits);
    constexpr std::string_view BASE = "-status.db";
    if (rest.substr(0, BASE.size()) != BASE)
        return 0;
    rest.remove_prefix(BASE.size());
    if (!rest.empty() && rest != "-wal" && rest != "-shm" && rest != "-journal")
        return 0;
    return (pid_t)pid;
}

// The lock is held only briefly. A command that arrives right after the check is picked up on the
// next turn of the loop.
bool queue_empty()
{
    THREAD_MUTEX_LOCK(&status_queue.lk);
    bool empty = status_queue.req_head == nullptr;
    THREAD_MUTEX_UNLOCK(&status_queue.lk);
    return empty;
}

} // namespace

void status_db_close::operator()(sqlite3 *db) const
{
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK)
        gdebug_msg('M', 0, "sqlite3_close() failed [%d]", rc);
}

std::string status_db_path() { return srv_tmpdir + srv_tmpdir_prefix + "status.db"; }

// The mode is mapped to open flags, and an unknown mode panics.
status_db_ptr status_open_db(int mode)
{
    int flags;
    switch (mode) {
    case STATUS_DB_RW: flags = SQLITE_OPEN_READWRITE; break;
    case STATUS_DB_RO: flags = SQLITE_OPEN_READONLY; break;
    case STATUS_DB_CREATE: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    default: srv_panic("status_open_db invalid mode", __FILE__, __LINE__);
    }
    // Every connection is used by one thread at a time.
    flags |= SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
    // Where the library offers it, NOFOLLOW makes the open fail when the path is a symbolic link.
    flags |= SQLITE_OPEN_NOFOLLOW;
#endif
    std::string path = status_db_path();
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    status_db_ptr db(raw);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails. Its error text is then logged,
        // and the deleter of db closes the handle on return. Without a handle, only the result
        // code can be described.
        if (db)
            gdebug_msg('M', 0, "Failed to open status database '%s' [%d] %s", path.c_str(), sqlite3_errcode(raw),
                       sqlite3_errmsg(raw));
        else
            gdebug_msg('M', 0, "Failed to open status database '%s' [%d] %s", path.c_str(), rc, sqlite3_errstr(rc));
        return nullptr;
    }
    // A reader gives up sooner than the writer does.
    sqlite3_busy_timeout(raw, mode == STATUS_DB_RO ? READER_BUSY_MS : WRITER_BUSY_MS);
    return db;
}

int status_remove_dead(const std::string &dir, pid_t self)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        int e = errno;
        gdebug_msg('M', 0, "opendir(%s) failed [%d] %s", dir.c_str(), e, gdebug_errtext(e).c_str());
        return -1;
    }
    int removed = 0;
    while (dirent *e = readdir(d)) {
        pid_t pid = status_file_pid(e->d_name);
        // Only a process id that names no process at all is taken for an
        // ended instance; a live one (whoever's, EPERM included) keeps its
        // files.
        if (pid <= 0 || pid == self || kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        struct stat st;
        // Entries that cannot be examined, and directories, are skipped. AT_SYMLINK_NOFOLLOW
        // examines a symbolic link itself, not its target.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        std::string path = dir;
        if (!path.empty() && path.back() != '/')
            path += '/';
        path += e->d_name;
        // ENOENT means the file was already gone; it is neither counted nor logged.
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) {
            gdebug_msg('M', 1, "Removed '%s' of process %d, which has ended", path.c_str(), (int)pid);
            removed++;
        } else if (errno != ENOENT) {
            int err = errno;
            gdebug_msg('M', 0, "unlink(%s) failed [%d] %s", path.c_str(), err, gdebug_errtext(err).c_str());
        }
    }
    closedir(d);
    return removed;
}

// The steps run in this order: library, queue (initialised only once, even if this runs again),
// files of ended instances, then the schema. A -1 leaves library_ready and the queue set, and
// status_cleanup undoes both.
int status_init()
{
    SRV_ASSERT(!srv_tmpdir.empty() && !srv_tmpdir_prefix.empty());
    int rc = sqlite3_initialize();
    if (rc != SQLITE_OK) {
        gdebug_msg('M', 0, "sqlite3_initialize() failed [%d]", rc);
        return -1;
    }
    library_ready = true;
    if (!queue_ready.load()) {
        THREAD_MUTEX_INIT(&status_queue.lk);
        THREAD_WQUEUE_INIT(&status_queue.wq);
        status_queue.req_head = status_queue.req_tail = nullptr;
        status_queue.q_curr = status_queue.q_max = 0;
        queue_ready.store(true);
    }
    // Databases of instances that died without their shutdown would stay
    // for ever: they go now. Failing to look is no reason not to start.
    status_remove_dead(srv_tmpdir, getpid());
    // The database starts empty: files of an earlier process with the same
    // id (its journal above all) must not be taken for this one's.
    std::string path = status_db_path();
    // The WAL and shared-memory files go before the database itself, and any removal that fails
    // stops the start.
    if (remove_stale(path + "-wal") != 0 || remove_stale(path + "-shm") != 0 || remove_stale(path) != 0)
        return -1;
    status_db_ptr db = status_open_db(STATUS_DB_CREATE);
    if (!db)
        return -1;
    char *err = nullptr;
    // sqlite3_exec runs every statement of SCHEMA in turn. err is allocated by the library and
    // freed here.
    rc = sqlite3_exec(db.get(), SCHEMA, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        gdebug_msg('M', 0, "%s failed [%d] %s", "sqlite3_exec()", rc, err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

// The command is copied into a single malloc block (the header plus size bytes), and b is cut back
// to start in every outcome, so the caller can build the next command in the same place. For
// example, with used 120 and start 100, a 20-byte command is queued and b returns to 100.
int status_queue_send(srv_buf_ptr &b, uint32_t start)
{
    uint32_t used = srv_buf_used(b.get());
    SRV_ASSERT(used >= start);
    uint32_t size = used - start;
    if (size == 0)
        srv_assert_failed("size != 0", __FILE__, __LINE__);
    if (size > STATUS_CMD_MAX)
        srv_assert_failed("size <= 65535", __FILE__, __LINE__);
    // Before init and after cleanup, the bytes are discarded but the call still reports success.
    if (!queue_ready.load()) {
        srv_buf_set_used(b.get(), start);
        return 0;
    }
    size_t bytes = sizeof(status_cmd) + size;
    void *mem = malloc(bytes);
    if (!mem) {
        srv_alloc_failed(bytes, __FILE__, __LINE__);
        srv_buf_set_used(b.get(), start);
        return -1;
    }
    auto *c = new (mem) status_cmd;
    c->len = (uint16_t)size;
    memcpy(c->data(), b->data + start, size);
    srv_buf_set_used(b.get(), start);

    THREAD_MUTEX_LOCK(&status_queue.lk);
    // A non-null tail means a non-empty queue; q_curr and the head are asserted to agree in both
    // cases.
    if (status_queue.req_tail) {
        SRV_ASSERT(status_queue.q_curr != 0);
        SRV_ASSERT(status_queue.req_tail->next == nullptr);
        status_queue.req_tail->next = c;
    } else {
        SRV_ASSERT(status_queue.q_curr == 0);
        SRV_ASSERT(status_queue.req_head == nullptr);
        status_queue.req_head = c;
    }
    status_queue.req_tail = c;
    // q_max keeps the largest queue length seen.
    if (++status_queue.q_curr > status_queue.q_max)
        status_queue.q_max = status_queue.q_curr;
    // One waiter is woken, which is the Status thread sleeping in status_update_thread.
    THREAD_WQUEUE_WAKE_SOME(&status_queue.wq, 1);
    THREAD_MUTEX_UNLOCK(&status_queue.lk);
    return 0;
}

// The caller's sql string is reused between commands. Fields keep their message order both in the
// SQL text and in the binds, so placeholders and values line up.
int status_apply(sqlite3 *db, std::span<const char> msg, std::string &sql)
{
    uint32_t off = 0;
    uint32_t cmd = 0;
    uint32_t serial = 0;
    if (dlg_get_varint(msg, &cmd, &off) < 0 || dlg_get_varint(msg, &serial, &off) < 0)
        srv_panic("status_update_thread invalid message", __FILE__, __LINE__);
    if (cmd != STATUS_CREATE && cmd != STATUS_UPDATE && cmd != STATUS_CLOSE)
        srv_panic("status_update_thread invalid command", __FILE__, __LINE__);

    std::vector<field> fields;
    if (cmd != STATUS_CLOSE) {
        while (off < msg.size()) {
            field f{};
            if (dlg_get_varint(msg, &f.number, &off) < 0)
                srv_panic("status_update_thread invalid message", __FILE__, __LINE__);
            // Commands are built inside this process, so a field number outside 10 to 16 means an
            // internal failure and panics.
            if (f.number < STAT_SSN_LAST_ACTIVE || f.number > STAT_SSN_DIALOG)
                srv_panic(cmd == STATUS_CREATE ? "status_update_thread SSN_CREATE invalid field"
                                            : "status_update_thread SSN_UPDATEinvalid field",
                          __FILE__, __LINE__);
            // STAT_SSN_LAST_ACTIVE carries no string; in a STATUS_CREATE it fails an assertion.
            if (f.number == STAT_SSN_LAST_ACTIVE) {
                if (cmd == STATUS_CREATE)
                    srv_assert_failed("fld != STAT_SSN_LAST_ACTIVE", __FILE__, __LINE__);
            } else if (dlg_get_string_n(msg, &f.text, &f.len, &off) < 0) {
                srv_panic("status_update_thread invalid message", __FILE__, __LINE__);
            }
            fields.push_back(f);
        }
    }

    sql.clear();
    switch (cmd) {
    case STATUS_CREATE:
        sql = "INSERT INTO session(id";
        for (const field &f : fields)
            sql.append(",").append(FIELD_COLUMN[f.number - STAT_SSN_APP]);
        sql += ")VALUES(?";
        for (size_t i = 0; i < fields.size(); ++i)
            sql += ",?";
        sql += ")";
        break;
    case STATUS_UPDATE:
        sql = "UPDATE session SET ";
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i)
                sql += ",";
            // strftime('%s') is the current Unix time. connected is set only while it is still
            // null, and nothing is bound for this field.
            if (fields[i].number == STAT_SSN_LAST_ACTIVE)
                sql += "connected=IFNULL(connected,strftime('%s')),last_active=strftime('%s')";
            else
                sql.append(FIELD_COLUMN[fields[i].number - STAT_SSN_APP]).append("=?");
        }
        // In UPDATE and DELETE the serial is the last placeholder. For example, an update with
        // fields 10 and 16 binds dialog to 1 and the serial to 2.
        sql += " WHERE id=?";
        break;
    default:
        sql = "DELETE FROM session WHERE id=?";
        break;
    }

    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), (int)sql.size() + 1, &raw, nullptr) != SQLITE_OK) {
        step_failed(db, cmd, "sqlite3_prepare()");
        return -1;
    }
    stmt_ptr stmt(raw);
    int index = 1;
    int rc = SQLITE_OK;
    if (cmd == STATUS_CREATE)
        rc = sqlite3_bind_int64(raw, index++, serial);
    for (const field &f : fields) {
        if (rc != SQLITE_OK)
            break;
        // SQLITE_STATIC means the text is not copied; msg stays alive until after the step.
        if (f.number != STAT_SSN_LAST_ACTIVE)
            rc = sqlite3_bind_text(raw, index++, f.text, (int)f.len, SQLITE_STATIC);
    }
    if (rc == SQLITE_OK && cmd != STATUS_CREATE)
        rc = sqlite3_bind_int64(raw, index++, serial);
    if (rc != SQLITE_OK) {
        step_failed(db, cmd, "sqlite3_bind()");
        return -1;
    }
    // An UPDATE or DELETE for an unknown id still returns SQLITE_DONE and changes no row.
    if (sqlite3_step(raw) != SQLITE_DONE) {
        step_failed(db, cmd, "sqlite3_step()");
        return -1;
    }
    return 0;
}

// Each turn checkpoints after writes once the queue is empty, sleeps until commands arrive or
// shutdown begins, takes the whole list under the lock, and applies it outside the lock.
int status_update_thread()
{
    webd_thread_started();
    // Without its database the thread still takes the commands off the
    // queue, so that it cannot grow, and ends with the others.
    status_db_ptr db = status_open_db(STATUS_DB_RW);
    if (!db)
        gdebug_msg('M', 0, "status database not available, session changes are discarded");
    std::string sql;
    bool written = false;  // commands applied since the last checkpoint
    for (;;) {
        // Checkpointing waits until nothing is queued, so a burst of commands is applied first.
        // written stops an idle thread from checkpointing again and again.
        if (db && written && queue_empty()) {
            int rc = sqlite3_wal_checkpoint(db.get(), nullptr);
            if (rc != SQLITE_OK)
                gdebug_msg('M', 0, "%s failed [%d] %s", "sqlite3_wal_checkpoint()", rc, sqlite3_errmsg(db.get()));
            written = false;
        }
        thread_set_idle(TS_BLOCKED);
        THREAD_MUTEX_LOCK(&status_queue.lk);
        // Shutdown and the queue are both checked under lk, and status_wakeup takes lk before
        // waking, so its wake cannot fall between the check and the sleep.
        while (!status_queue.req_head && !vx_atomic_read(&shutting_down))
            THREAD_WQUEUE_SLEEP_ON_LOCKED(&status_queue.wq, &status_queue.lk, 0);
        // Shutdown takes precedence over commands still in the queue.
        if (vx_atomic_read(&shutting_down)) {
            // Commands still queued are discarded by status_cleanup.
            THREAD_MUTEX_UNLOCK(&status_queue.lk);
            break;
        }
        status_cmd *list = status_queue.req_head;
        status_queue.req_head = status_queue.req_tail = nullptr;
        status_queue.q_curr = 0;
        THREAD_MUTEX_UNLOCK(&status_queue.lk);
        thread_set_idle(TS_RUNNING);

        while (list) {
            status_cmd *c = list;
            list = c->next;
            if (db) {
                // The result is ignored, because status_apply logs its own failures; the rest of
                // the list is still applied.
                status_apply(db.get(), std::span<const char>(c->data(), c->len), sql);
                written = true;
            }
            free_cmd(c);
        }
        // The memory of a long statement text is released between batches.
        sql.clear();
        sql.shrink_to_fit();
    }
    thread_set_idle(TS_RUNNING);
    db.reset();
    webd_thread_ended(false);
    return 0;
}

// This must follow setting shutting_down. Taking lk orders the wake after the thread's check of
// that flag.
void status_wakeup()
{
    SRV_ASSERT(vx_atomic_read(&shutting_down) != 0);
    if (!queue_ready.load())
        return;
    THREAD_MUTEX_LOCK(&status_queue.lk);
    THREAD_WQUEUE_WAKE_ALL(&status_queue.wq);
    THREAD_MUTEX_UNLOCK(&status_queue.lk);
}

// It runs only after every thread has ended (asserted), so the queue is freed without locking.
// queue_ready is cleared first, so any later sender drops its command.
void status_cleanup()
{
    SRV_ASSERT(vx_atomic_read(&active_threads) == 0);
    if (queue_ready.load()) {
        queue_ready.store(false);
        free_list(status_queue.req_head);
        status_queue.req_head = status_queue.req_tail = nullptr;
        status_queue.q_curr = 0;
        THREAD_WQUEUE_DESTROY(&status_queue.wq, 1);
        THREAD_MUTEX_DESTROY(&status_queue.lk);
    }
    if (library_ready) {
        sqlite3_shutdown();
        library_ready = false;
    }
}

// ---------------------------------------------------------------- senders

size_t status_utf8_cut(std::string_view text, size_t room)
{
    // For example, with "aé" (61 C3 A9) and room 2, text[2] is a continuation byte, so n becomes 1
    // and the cut falls before é. If four continuation bytes in a row end at the cut, room is
    // returned unchanged.
    if (text.size() <= room)
        return text.size();
    size_t n = room;
    // Back to the lead byte of the sequence the cut would split (at most
    // three continuation bytes; more are no UTF-8 anyway).
    for (int i = 0; i < 3 && n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80; ++i)
        --n;
    if (((unsigned char)text[n] & 0xC0) == 0x80)
        return room;
    return n;
}

int status_put_field(srv_buf_ptr &b, uint32_t start, uint32_t number, std::string_view text)
{
    uint32_t used = srv_buf_used(b.get());
    SRV_ASSERT(used >= start);
    size_t have = used - start;
    // Field number, length varint (at most 3 bytes within a command) and NUL.
    size_t overhead = varint_size(number) + 3 + 1;
    if (have + overhead > STATUS_CMD_MAX)
        return 0;
    // have is the size of the command so far. For example, with have 100 and field 11 the overhead
    // is 5, so room is min(65430, 16384) = 16384.
    size_t room = std::min(STATUS_CMD_MAX - have - overhead, FIELD_MAX);
    size_t n = status_utf8_cut(text, room);
    if (varint_put(b, number) != 0)
        return -1;
    if (dlgstr_put_n(b, text.data(), n) != 0) {
        // b goes back to used, which removes the field number already written.
        srv_buf_set_used(b.get(), used);
        return -1;
    }
    return 0;
}

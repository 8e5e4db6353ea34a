// Atom tables and what the sessions of one browser share for their dialogs.
//
// An atom is a named integer or text that the application stores in the
// System object (shared by every session of the browser), in the
// Application object, or in the Application's start atoms (handed to the
// next session started for an application). A table keeps its atoms sorted
// by name in byte order, the shorter name first on a tie; names compare
// case-sensitively.
//
// The shared part (ua_dlg_data) belongs to the user agent and is guarded by
// its leaf lock ua->dlg_lock; ua_shared opens it for one short use.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct ssn;
struct ua;

class atom_table {
  public:
    using value = std::variant<int32_t, std::string>;

    // A text atom of that name becomes an integer atom. Throws std::bad_alloc.
    void set_int(std::string_view name, int32_t v);
    // An empty text removes the atom. Throws std::bad_alloc.
    void set_text(std::string_view name, std::string_view text);
    void remove(std::string_view name);
    const value *find(std::string_view name) const;
    // Every name, joined by "\n" (no "\n" after the last). Throws std::bad_alloc.
    std::string names() const;
    bool empty() const { return atoms_.empty(); }
    size_t size() const { return atoms_.size(); }
    void clear() { atoms_.clear(); }

  private:
    // std::less on strings compares like memcmp over the shorter length,
    // the shorter first on a tie.
    std::map<std::string, value, std::less<>> atoms_;
};

// The reverse look-up of a browser's address: made once per user agent on
// a thread of its own, so that no worker ever waits for a name server. The
// record is shared between the user agent and the look-up thread; the
// thread touches nothing else, so the user agent may go at any time.
struct host_lookup {
    std::mutex m;
    std::string addr;  // numeric address looked up (never changes)
    std::string name;  // the name, once known (m)
    bool done = false; // the look-up has ended (m)
};

// What the sessions of one user agent share for their dialogs.
struct ua_dlg_data {
    atom_table sys_atoms;
    // {application id, atoms} left by one session for the next session of
    // that application, oldest first.
    std::list<std::pair<std::string, atom_table>> start_atoms;
    std::shared_ptr<host_lookup> host;
};

// Opens the shared data of s's user agent under ua->dlg_lock for as long
// as it lives. A session without a user agent (tests) gets a data record
// of its own, kept in the System object. data() is null when memory ran
// out or the session has no dialog state.
class ua_shared {
  public:
    explicit ua_shared(ssn *s);
    ~ua_shared();
    ua_shared(const ua_shared &) = delete;
    ua_shared &operator=(const ua_shared &) = delete;
    ua_dlg_data *data() const { return data_; }

  private:
    ::ua *u_ = nullptr;
    ua_dlg_data *data_ = nullptr;
};

// The name resolver of the host look-ups: a numeric address to its name
// (empty when it has none). Tests put their own in place; the previous one.
using app_host_resolver = std::string (*)(const std::string &addr);
app_host_resolver app_host_resolver_set(app_host_resolver fn);
// Look-up threads still running (tests wait for 0).
int app_host_lookups_running();

// Atom tables, the user agent's shared dialog data and the browser's host
// name look-up.
#include "web/webd2/dlg/cls/cls_atom.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls_app_internal.h"
#include "web/webd2/dlg/dlg_classes.h"
#include "web/webd2/ssn.h"

// ---------------------------------------------------------------- atom tables

void atom_table::set_int(std::string_view name, int32_t v)
{
    auto it = atoms_.find(name);
    if (it == atoms_.end())
        atoms_.emplace(std::string(name), v);
    else
        it->second = v;
}

void atom_table::set_text(std::string_view name, std::string_view text)
{
    if (text.empty()) {
        remove(name);
        return;
    }
    auto it = atoms_.find(name);
    if (it == atoms_.end())
        atoms_.emplace(std::string(name), std::string(text));
    else
        it->second = std::string(text);
}

void atom_table::remove(std::string_view name)
{
    auto it = atoms_.find(name);
    if (it != atoms_.end())
        atoms_.erase(it);
}

const atom_table::value *atom_table::find(std::string_view name) const
{
    auto it = atoms_.find(name);
    return it == atoms_.end() ? nullptr : &it->second;
}

std::string atom_table::names() const
{
    std::string out;
    bool first = true;
    for (const auto &[name, v] : atoms_) {
        if (!first)
            out += '\n';
        out += name;
        first = false;
    }
    return out;
}

// ---------------------------------------------------------------- the shared data

ua_shared::ua_shared(ssn *s)
{
    if (s->ua) {
        u_ = s->ua;
        THREAD_MUTEX_LOCK(&u_->dlg_lock);
        if (!u_->dlg_data)
            u_->dlg_data = new (std::nothrow) ua_dlg_data;
        data_ = u_->dlg_data;
        if (!data_)
            srv_alloc_failed(sizeof(ua_dlg_data), __FILE__, __LINE__);
        return;
    }
    sys_part *sp = sys_of(s);
    if (!sp)
        return;
    if (!sp->own)
        sp->own.reset(new (std::nothrow) ua_dlg_data);
    data_ = sp->own.get();
    if (!data_)
        srv_alloc_failed(sizeof(ua_dlg_data), __FILE__, __LINE__);
}

ua_shared::~ua_shared()
{
    if (u_)
        THREAD_MUTEX_UNLOCK(&u_->dlg_lock);
}

// The user agent's last session is gone (ua->dlg_lock held) or the user
// agent is freed (no lock): what its sessions shared goes. A host look-up
// still running keeps its own record alive and touches nothing else.
void app_ua_release(ua *u)
{
    delete u->dlg_data;
    u->dlg_data = nullptr;
}

// ---------------------------------------------------------------- host names

namespace {

// At most this many look-ups at a time: a browser beyond that is answered
// with its address until a later request finds room.
constexpr int HOST_LOOKUPS_MAX = 16;

std::string resolve_name(const std::string &addr)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *ai = nullptr;
    if (getaddrinfo(addr.c_str(), nullptr, &hints, &ai) != 0 || !ai)
        return {};
    char host[1025];
    int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    freeaddrinfo(ai);
    return rc == 0 ? std::string(host) : std::string();
}

std::atomic<app_host_resolver> resolver{resolve_name};
std::atomic<int> running{0};

void lookup_thread(std::shared_ptr<host_lookup> rec, app_host_resolver fn)
{
    std::string name;
    try {
        name = fn(rec->addr);
    } catch (...) {
        name.clear();
    }
    {
        std::lock_guard<std::mutex> g(rec->m);
        rec->name = std::move(name);
        rec->done = true;
    }
    rec.reset();
    running.fetch_sub(1);
}

}  // namespace

app_host_resolver app_host_resolver_set(app_host_resolver fn)
{
    return resolver.exchange(fn ? fn : resolve_name);
}

int app_host_lookups_running() { return running.load(); }

std::string app_host_name(ssn *s, std::string_view addr)
{
    std::shared_ptr<host_lookup> start;
    {
        ua_shared sh(s);
        ua_dlg_data *d = sh.data();
        if (!d)
            return std::string(addr);
        if (d->host && d->host->addr == addr) {
            // Until the name is known, and for good when there is none:
            // the address.
            std::lock_guard<std::mutex> g(d->host->m);
            return d->host->done && !d->host->name.empty() ? d->host->name : std::string(addr);
        }
        if (running.load() >= HOST_LOOKUPS_MAX)
            return std::string(addr);
        try {
            start = std::make_shared<host_lookup>();
            start->addr.assign(addr);
        } catch (const std::bad_alloc &) {
            return std::string(addr);
        }
        d->host = start;
    }
    // Outside the leaf lock: starting a thread takes locks of its own.
    running.fetch_add(1);
    try {
        std::thread(lookup_thread, start, resolver.load()).detach();
    } catch (const std::system_error &e) {
        running.fetch_sub(1);
        gdebug_msg('D', 1, "[%u] host name look-up not started: %s", s->serial, e.what());
        std::lock_guard<std::mutex> g(start->m);
        start->done = true;
    } catch (const std::bad_alloc &) {
        running.fetch_sub(1);
        std::lock_guard<std::mutex> g(start->m);
        start->done = true;
    }
    return std::string(addr);
}

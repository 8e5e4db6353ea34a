// The session's DLG port: the first program that connects is the
// session's application.
#include "web/webd2/protocol/sd_port.h"

#include "vest/util/gdebug.h"
#include "vest/util/tcputil.h"
#include "web/webd2/config.h"
#include "web/webd2/protocol/sd.h"
#include "web/webd2/protocol/sd_internal.h"
#include "web/webd2/srv.h"
#include "web/webd2/ssn.h"
#include "web/webd2/webd.h"
#include "web/webd2/worker.h"

// ---------------------------------------------------------------- DLG port

int sd_listen(ssn *s)
{
    // The listener is tried on IPv6 first and only falls back to IPv4 when that fails; either way
    // s becomes the listener's session, which is how sd_accept finds the session the connection
    // belongs to.
    const app &a = *s->app;
    const char *port = a.dlg_port.c_str();
    int sd = net_setup_listen(nullptr, port, NET_LISTEN_IPV6);
    if (sd < 0) {
        gdebug_msg('S', 2, "Failed to setup %s:%s listen socket (v6/4)", "DLG", port);
        sd = net_setup_listen(nullptr, port, NET_LISTEN_IPV4);
    }
    if (sd < 0) {
        gdebug_msg('S', 0, "Failed to setup %s:%s listen socket", "DLG", port);
        return -1;
    }
    // The warning only logs and the port opens anyway; sd_accept checks the DLG rules when there
    // are any, otherwise the application's Allow/Deny rules.
    if (a.dlg_acc.empty() && a.acc.empty())
        gdebug_msg('S', 1, "[%u] WARNING: DLG port %s of '%s' has no AllowDlg, DenyDlg, Allow or Deny rules: any "
                           "program that reaches it is taken as the application",
                   s->serial, port, a.app_id.c_str());
    // If registration fails, no listener owns the socket, so it is shut down here.
    if (!srv_listener_add(sd, sd_accept, "DLG", s)) {
        net_shutdown_listen(sd);
        return -1;
    }
    return 0;
}

int sd_accept(wctx *, srv_listener *l)
{
    // The listener lock stays held for the whole accept, so l->ssn and l->sd are read
    // consistently. A listener with no session or no socket returns 1 and is not continued.
    srv_listener_lock();
    ssn *s = l->ssn;
    if (!s || l->sd < 0) {
        srv_listener_unlock();
        return 1;
    }
    srv_skt skt;
    int rc = srv_accept(&skt, l, nullptr, 0, 2);
    if (rc == 3) {
        // Nothing was waiting after all: go on listening.
        srv_listener_unlock();
        return 0;
    }
    if (rc != 0 && !vx_atomic_read(&shutting_down))
        gdebug_msg('S', 2, "%s accept failed - dropping connection", l->what);
    const char *what = l->what;
    // After any other accept result, success or failure, the listener is removed, because the port
    // takes only one program. what is read from l beforehand and used for the later messages
    // instead of l.
    srv_listener_remove(l);
    // During shutdown a socket that was accepted is closed rather than handed to the session.
    if (rc != 0 || vx_atomic_read(&shutting_down)) {
        if (rc == 0)
            net_disconnect(skt.sd);
        srv_listener_unlock();
        return 1;
    }
    char peer[80];
    if (!net_peer_addr(skt.sd, NET_ADDR_NUMERIC, nullptr, peer, sizeof peer)) {
        gdebug_msg('H', 0, "%s connection failed, unable to obtain peer address", what);
        net_disconnect(skt.sd);
        srv_listener_unlock();
        return 1;
    }
    const app &a = *s->app;
    // Rules of the DLG port's own (dlg_acc) take precedence, and only when they are empty do the
    // application's general rules apply.
    const access_list &rules = !a.dlg_acc.empty() ? a.dlg_acc : a.acc;
    if (!acc_check(skt.sd, rules)) {
        gdebug_msg('A', 2, "%s connection from %s access denied", what, peer);
        net_disconnect(skt.sd);
        srv_listener_unlock();
        return 1;
    }
    gdebug_msg('S', 3, "%s connection from %s accepted", what, peer);
    conn *c = srv_conn_new(skt, nullptr, peer, what);
    if (!c) {
        gdebug_msg('H', 0, "%s connection from %s failed", what, peer);
        net_disconnect(skt.sd);
        srv_listener_unlock();
        return 1;
    }
    // The session's drain takes the connection over; until then it waits
    // unarmed, without a timer.
    c->flags |= CONN_HANDED_OVER;
    srv_conn_timer_set(c, 0);
    // The connection is unlocked before the user agent's lock is taken, which keeps the rule that
    // that lock is never taken while a connection is held.
    srv_conn_unlock(c);
    THREAD_MUTEX_LOCK(&s->ua->lock);
    // Only one accepted connection can wait per session, because the listener was removed after
    // taking it.
    SRV_ASSERT(s->dlg_accepted == nullptr);
    s->dlg_accepted = c;
    THREAD_MUTEX_UNLOCK(&s->ua->lock);
    // The wakeup lets the session's drain take the connection. If it cannot be queued, the process
    // is marked as failing and shutdown is started.
    if (ssn_queue(s, SSN_WAKEUP) != 0) {
        vx_atomic_set(&exit_failure, 1);
        srv_shutdown_event_set();
    }
    srv_listener_unlock();
    return 1;
}

// The pending connection is taken under the user agent's lock, and only after that lock is
// released is the connection itself locked, keeping the lock order of sd_accept.
void sd_attach_accepted(wctx *w, ssn *s)
{
    THREAD_MUTEX_LOCK(&s->ua->lock);
    conn *c = s->dlg_accepted;
    s->dlg_accepted = nullptr;
    THREAD_MUTEX_UNLOCK(&s->ua->lock);
    if (!c)
        return;
    SRV_ASSERT(s->conn_dlg == nullptr);
    worker_hold(w, c);
    srv_conn_lock(c);
    srv_conn_attach(c, s, s->serial);
    c->flags &= (uint16_t)~CONN_HANDED_OVER;
    c->cb = sd_recv;
    // From here the connection is the session's DLG connection: sd_recv expects the DLG greeting
    // first, the message timeout bounds the wait, and notification is enabled again.
    c->state = SD_VX_RDLG;
    s->conn_dlg = c;
    srv_conn_timer_set(c, limits().MessageTimeout);
    srv_notify(c, nullptr, NOTIFY_ENABLE);
    srv_conn_unlock(c);
}

// The pending connection is detached from s first, so a later sd_attach_accepted finds none. Its
// handed-over flag is cleared before srv_close_connection.
void sd_drop_accepted(ssn *s)
{
    conn *c = s->dlg_accepted;
    s->dlg_accepted = nullptr;
    if (!c)
        return;
    srv_conn_lock(c);
    c->flags &= (uint16_t)~CONN_HANDED_OVER;
    srv_close_connection(c);
}

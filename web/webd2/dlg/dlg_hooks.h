// What the session core asks of the dialog model.
//
// The session core (ssn, worker, the WebSocket command loop) calls the
// dialog model only through this table; the dialog model fills it when it
// starts (dlg_hooks_set). A null entry means the default behaviour, which is
// what the server does without a dialog model.
//
// All entries run on the worker that drains the session (SSN_PROCESSING),
// except ua_release, which runs where a user agent's sessions end. Locks:
// an entry is called with the locks its comment names and no others; under
// the user agent's dialog lock (ua->dlg_lock) nothing else may be taken.
#pragma once

#include <cstdint>
#include <span>

#include "web/webd2/ssn.h"

struct wctx;

struct dlg_hooks {
    // START was decoded whole (credentials, classes, start arguments, tokens
    // resolved): build the session's dialog state (s->dlg) inside the START
    // command, so that the commands after START in the same message see it.
    // The WebSocket connection is held. 0, or -1 after logging: the start
    // fails ("Failed to start application."). Default: no dialog state.
    int (*start)(wctx *w, ssn *s);
    // The session ends: free s->dlg (not null). No lock is held; the
    // session's connections are already closed. Default: nothing to free.
    void (*free)(ssn *s);
    // The application has started: the last moment to read start data (the
    // password, server, command and environment) from the application copy,
    // which is wiped right afterwards. No lock is held. Default: nothing.
    void (*app_started)(wctx *w, ssn *s);
    // Notifications from other sessions of the same browser, taken off the
    // session's queue after a wakeup, in arrival order. No lock is held;
    // the core frees the list afterwards. Default: they are dropped.
    void (*notify)(wctx *w, ssn *s, ssn_note_list &notes);
    // A close request (SSN_CLOSE_REQ) of a session whose application has
    // started. No lock is held. 1: a graceful quit is under way, the session
    // goes on until the application ends or the quit timer expires; 0: close
    // the session now. Default: close now.
    int (*quit)(wctx *w, ssn *s);
    // Browser commands 2 to 9 after START (s->dlg is set), with the offset
    // after the command code; the WebSocket connection is held. 0 go on with
    // the next command, -1 after logging: a protocol failure. Default: the
    // command is unknown (a protocol failure).
    int (*command)(wctx *w, ssn *s, uint32_t code, std::span<char> msg, uint32_t *off);
    // The user agent's shared dialog data (System atoms, start atoms) is to
    // be emptied: its last session is gone (ua->dlg_lock held: free memory
    // only) or it is freed (no lock held). Default: nothing is kept.
    void (*ua_release)(ua *u);
};

// The table the core reads. Filled before the workers start, read-only
// afterwards.
extern dlg_hooks dlg_hook;

// Replaces the table (the dialog model at start-up, tests); the previous one.
dlg_hooks dlg_hooks_set(const dlg_hooks &h);

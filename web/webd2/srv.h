// Server core: the shutdown event, listeners, the Timer thread, and the
// reaper of closed connections.
#pragma once

#include <cstdint>

// Start-up: the server locks and the shutdown event. 0, or -1 after logging.
int srv_init();
// Shutdown: releases what srv_init set up (safe when it never ran).
void srv_cleanup();

// Requests termination; async-signal-safe (signal handlers call it).
void srv_shutdown_event_set();
// 1 when termination was requested.
int srv_shutdown_requested();

// Creates the configured HTTP and HTTPS listeners; -1 after logging.
int srv_listeners_create();
void srv_listeners_close_all();

// Frees closed connections no longer busy (all of them when force is set).
void srv_free_closed_connections(int force);

// Thread roles: the "Timer" task and the "Server" task (the reaper).
int srv_timer_thread();
int srv_reaper_thread();

// Current time in seconds, refreshed by the Timer thread; monotonic clock.
int64_t srv_now();
int64_t srv_clock_ns();

// The connection rate limit, shared by listener readiness and the Timer.
#pragma once

#include <cstdint>

// Counts one connection in the current 100 ms slot.
void srv_rate_count();
// The Timer's checks: every 100 ms and once a second.
void srv_rate_check_100ms();
void srv_rate_check_1s();

// Sessions and user agents.
#pragma once

// Start-up: 0, or -1 after logging.
int ssn_init();
// Shutdown: frees every user agent and session.
void ssn_cleanup();

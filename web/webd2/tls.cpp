// TLS library binding.
#include "web/webd2/tls.h"

int tls_load() { return 0; }

void tls_cleanup() {}

void tls_thread_cleanup() {}

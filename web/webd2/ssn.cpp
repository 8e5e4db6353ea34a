// Sessions and user agents.
#include "web/webd2/ssn.h"

int ssn_init() { return 0; }

void ssn_cleanup() {}

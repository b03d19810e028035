#include "net/blacklist.h"

#include "support/log.h"

// The list is empty: nothing is blocked and nothing can be added yet.
int ip_blacklist_check(const char *, bool) { return 0; }
int ip_blacklist_add_iptables(const char *) { return -1; }

void ip_blacklist_dump(bool all) {
    log_printf("PROXY IP BLACKLIST: %s\n", all ? "all entries" : "only entries with drops");
}

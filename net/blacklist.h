#pragma once
// The proxy IP blacklist. Empty until its download and firewall parts are built.

// 1 when the address is blocked, else 0.
int ip_blacklist_check(const char *ip, bool log);
// Exit status of the firewall command; -1 when nothing was added.
int ip_blacklist_add_iptables(const char *ip);
void ip_blacklist_dump(bool all);

#pragma once
// Inside the network services: the pieces their tasks are made of, and the seams the
// tests use. Not for the rest of the server.
#include <string>

#include "net/net.h"

// An admin setting's text, "" when absent.
std::string net_setting(const char *key);
// "http(s)://host/path"; a host setting that names its scheme ("https://h:p") keeps it.
std::string net_url(const std::string &host, bool https, const char *path);

// How pvt_NET looks names up (tests hold it to show that nothing else waits).
extern int (*net_dns_lookup)(const char *host, ip_lookup_t *r, int max, const char *backup);
// How pvt_NET scans the interfaces (tests give it the addresses of other networks).
extern bool (*net_scan)(int pass);
// The service tasks' start (net_services_start).
void services_start_tasks();
// Tests: net_services_start creates none of the service tasks.
extern bool net_tasks_off;

bool net_mac_read();
// One pass of pvt_NET; true when it is done.
bool pvt_net_pass(int pass);
// One attempt against IP-information service 0..3: 1 when it gave the public address.
int ipinfo_query(int service);
bool pub_net_run();
// One pass of get_TZ; true when the time zone is known. *budget: "will retry" lines left.
bool get_tz_pass(int *budget);
// Returns the bit set of items found.
int misc_net_cleanup();
// -1 when nothing was done, else the exit status of the password command.
int misc_net_password_check();

// Registration.
void reg_public_start();
std::string reg_public_url(const char *host, int reg);
// The answer's status (after the command-code rule).
int reg_public_answer(const char *answer);
// One pass: minutes to sleep, -1 when the process or the machine is going down.
int reg_public_pass(const char *host, bool *prev);
extern void (*reg_public_restart)();
void reg_public_reset();

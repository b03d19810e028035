#pragma once
// A server of the SpyServer protocol: one client at a time takes receiver channel 0 and
// gets its I/Q blocks as 16-bit little-endian integers. Off unless the admin setting
// "spyserver_enable" is true; "spyserver_port" (default 5555) and "spyserver_bind" (an
// IPv4 address, default every local address) place it. Addresses on the IP blacklist are
// refused.

// Starts the listener task when the admin setting asks for it (start-up).
void sdrpp_server_start();
// Starts the listener task "sdrpp_server_listen"; port 0 picks a free one.
void sdrpp_server_listen(const char *bind_ip = "0.0.0.0", int port = 5555);
// The port listened on, 0 while not listening.
int sdrpp_server_port();
// A client must greet within hello_s, and one that does not stream must send something
// within idle_s, or it is closed (10 s and 60 s; tests shorten them).
void sdrpp_server_waits(unsigned hello_s, unsigned idle_s);

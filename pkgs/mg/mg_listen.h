#pragma once
// The "listening_port" option's list, parsed without sockets.
#include <string>
#include <vector>

struct mg_listen_entry {
    bool ssl = false;   // "ssl://" entry
    bool ok = false;    // address and port parse
    std::string host;   // empty: every interface
    int port = 0;
    std::string cert;   // TLS entries: the certificate file after the port
    std::string shown;  // the entry as logged: without "ssl://" and the certificate
};

// Entries split at ',' with blanks trimmed; empty entries are skipped. Forms: "[::]:8073",
// "127.0.0.1:8073", "8073", each optionally "ssl://" first and ":certfile" last.
std::vector<mg_listen_entry> mg_listen_parse(const char *list);

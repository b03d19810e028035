#pragma once
// The answer of "SET auth": the number its "MSG badp=%d" reply carries. The page and the
// extensions' client mirror these numbers; they are the protocol and never change.
enum auth_badp_e : int {
    BADP_OK = 0,                // accepted
    BADP_PASSWORD = 1,          // wrong or missing password, malformed request, or a type the stream does not take
    BADP_LOCAL_UNKNOWN = 2,     // whether the client is local cannot be told (no interface information)
    BADP_ADMIN_IP = 3,          // the administrator address file names another address
    BADP_NO_ADMIN_PWD = 4,      // no administrator password is set and the client is not local
    BADP_DUP_IP = 5,            // another listener from the same address uses a different channel
    BADP_ADMIN_NOT_LOCAL = 6,   // administrator login from afar while administrator connections are not allowed yet
    BADP_ADMIN_BUSY = 7,        // administrator accepted, but another administrator is logged in
};

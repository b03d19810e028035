#pragma once
// HTTP(S) GET of a file with libcurl. Certificates are verified; SONDREL_CA_FILE names an
// extra CA bundle (the tests' own throwaway authority).

// 0 on success, -1 when the file cannot be opened or the transfer fails; *http_code (may
// be null) gets the reply's status, 0 when there was none.
int http_get_file_status(const char *url, const char *path, int timeout_sec, long *http_code);

// libcurl's global set-up, once (the services' start calls it; every request makes sure).
void http_init();

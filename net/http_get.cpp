/*
 * Fetches a URL with libcurl, either into a file on disk or into a string in memory. Each request
 * makes its own handle, takes the common options and runs on the calling thread, which waits for
 * up to the time limit. For files there are two layers: the lower one reports the transfer and the
 * HTTP status separately, the upper one also demands a 2xx status. The string fetch judges the
 * transfer alone. The global set-up of libcurl runs once, before the first handle is made.
 */
#include "net/http_get.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "net/services.h"
#include "support/log.h"

void http_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

namespace {
void curl_once() { http_init(); }

// What every request shares: the agent, IPv4 names, the whole time limit, no redirects
// followed, certificates checked (plus the extra authority a test or site names).
void common_options(CURL *h, const char *url, int timeout_sec) {
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, (long) CURL_IPRESOLVE_V4);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, (long) timeout_sec);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl may time out name look-ups with SIGALRM, which does not suit a process
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const char *ca = getenv("SONDREL_CA_FILE");
    if (ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
}
}  // namespace

int http_get_file_status(const char *url, const char *path, int timeout_sec, long *http_code) {
    if (http_code) *http_code = 0;
    // Opening empties the file before the request starts, so a failed transfer leaves it empty or
    // partial and the earlier content is gone.
    FILE *f = fopen(path, "wb");
    if (!f) return -1;
    curl_once();
    CURL *h = curl_easy_init();
    if (!h) {
        fclose(f);
        return -1;
    }
    common_options(h, url, timeout_sec);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(h);
    // Closing writes out what stdio still buffers, so a full disk may show up only here.
    bool closed = fclose(f) == 0;
    if (http_code) *http_code = code;
    if (rc != CURLE_OK) {
        log_printf("curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        return -1;
    }
    return closed ? 0 : -1;
}

int http_get_file(const char *url, const char *path, int timeout_sec) {
    long code = 0;
    if (http_get_file_status(url, path, timeout_sec, &code) != 0) return -1;
    // A file download takes only a file: an error page or a redirect's body is no data.
    if (code < 200 || code > 299) {
        log_printf("http_get_file: HTTP status %ld for %s\n", code, url);
        if (FILE *f = fopen(path, "wb")) fclose(f);
        return -1;
    }
    return 0;
}

namespace {
size_t collect(char *p, size_t size, size_t n, void *arg) {
    std::string *body = (std::string *) arg;
    // The data has no terminating zero, so its length is passed along; returning another count
    // would make libcurl abort the transfer.
    body->append(p, size * n);
    return size * n;
}
}  // namespace

kstr http_get_kstr(const char *url, int timeout_sec, int *status) {
    if (status) *status = -1;
    curl_once();
    CURL *h = curl_easy_init();
    if (!h) return nullptr;
    std::string body;
    common_options(h, url, timeout_sec);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
        log_printf("curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        return nullptr;
    }
    if (status) *status = 0;
    // An empty body gives null with status 0, a failed transfer null with status -1.
    return body.empty() ? nullptr : kstr_wrap(strdup(body.c_str()));
}

kstr http_get_kstr_5s(const char *url, int *status) { return http_get_kstr(url, 5, status); }

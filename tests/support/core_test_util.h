/*
 * Gives log tests two views of what was logged: copies of the saved lines read through log_save_p,
 * and the text on standard output, caught by pointing descriptor 1 at a temporary file. The line
 * lookups copy the ring anew on each call, so they see it as it stands then. A capture ends at
 * restore() or at destruction, whichever comes first, and its text stays readable until the object
 * dies.
 */
#pragma once
// Helpers for the runtime-support tests: the saved-line ring and standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/log.h"

namespace coretest {

inline std::vector<std::string> ring_lines() {
    std::vector<std::string> v;
    for (int i = 0; i < log_save_p->idx; i++) v.push_back(log_save_p->arr[i]);
    return v;
}

inline int ring_count(const std::string &needle) {
    int n = 0;
    for (const std::string &l : ring_lines())
        if (l.find(needle) != std::string::npos) n++;
    return n;
}

inline std::string ring_find(const std::string &needle) {
    for (const std::string &l : ring_lines())
        if (l.find(needle) != std::string::npos) return l;
    return "";
}

// Standard output into a temporary file for the life of the object.
class StdoutCapture {
  public:
    StdoutCapture() {
        // Text buffered before the switch has to leave through the old descriptor, or it would
        // land in the capture file.
        fflush(stdout);
        char tmpl[] = "/tmp/sondrel-stdout-XXXXXX";
        fd_ = mkstemp(tmpl);
        path_ = tmpl;
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~StdoutCapture() { restore(); unlink(path_.c_str()); }
    std::string text() {
        fflush(stdout);
        std::string s;
        FILE *f = fopen(path_.c_str(), "r");
        if (!f) return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }
    void restore() {
        // After the first call saved_ is -1, so the destructor can call this again without closing
        // the descriptors twice.
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        close(fd_);
        saved_ = -1;
    }

  private:
    int fd_ = -1, saved_ = -1;
    std::string path_;
};

}  // namespace coretest

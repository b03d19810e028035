// The community label download: the two community files are fetched from the download
// server and put in place, whole and atomically, only when they are usable and differ.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "init/cfg.h"
#include "init/cfg_int.h"
#include "init/jsmn.h"
#include "net/http_get.h"
#include "rx/dx/dx.h"
#include "support/board.h"
#include "support/log.h"
#include "support/utils.h"

namespace {

// A configuration document: one JSON object once its comment lines are gone.
bool is_json_object(const std::string &text) {
    std::string t = text;
    cfg_remove_comments(t.data());
    size_t i = 0;
    while (i < t.size() && isspace((unsigned char) t[i])) i++;
    // The scratch copy keeps its size() whatever cfg_remove_comments() writes into it, so the
    // parser is given the length up to the first NUL instead. The bounds test comes first because
    // a blank text leaves i at the end.
    return i < t.size() && t[i] == '{' && dx_json_parses(t.c_str(), strlen(t.c_str()));
}

// Flushes the data before the rename and the directory after it, so that path names either the old
// file or a fully written new one.
bool sync_and_rename(const std::string &tmp, const std::string &path) {
    int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat old;
    // The old file's mode goes onto the temporary before the rename, so the new file appears with
    // it at once. On a first install stat() fails and the mode stays as downloaded.
    if (stat(path.c_str(), &old) == 0) fchmod(fd, old.st_mode & 07777);
    bool ok = fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) < 0) return false;
    std::string dir = path.substr(0, path.rfind('/'));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported: the rename has already taken effect, and the caller has to
    // count the file as replaced.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace

int dx_file_check_update(const char *host, const char *remote_path, const char *local_path) {
    log_printf("DX: checking %s against %s/%s\n", local_path, host, remote_path);
    std::string url = std::string("https://") + host + "/" + remote_path;
    // The temporary sits beside its target because rename() cannot cross filesystems.
    std::string local = board_path(local_path), tmp = local + ".tmp";
    long code = 0;
    int st = http_get_file_status(url.c_str(), tmp.c_str(), 15, &code);
    if (st != 0) {
        log_printf("DX: <%s>\n", url.c_str());
        log_printf("DX: ERROR status=%d\n", st);
        unlink(tmp.c_str());
        return 0;
    }
    std::string got, have;
    norva_file_read_all(tmp, got);
    int replaced = 0;
    // A body of 256 bytes or less is dropped without a log line and ends at the unlink below.
    if (got.size() > 256) {
        // An error page or a body that is not the file never replaces a good one.
        bool labels = strstr(local_path, "dx_community.json") != nullptr;
        // "dx_community_config.json" does not contain "dx_community.json", so that file takes the
        // JSON object test and only the label file takes the list test.
        bool usable = code == 200 && (labels ? dx_text_is_label_list(got.data(), got.size()) : is_json_object(got));
        if (!usable) {
            log_printf("DX: REFUSED %s (HTTP status %ld%s)\n", url.c_str(), code,
                       code == 200 ? ", not a usable file" : "");
        } else if (!norva_file_read_all(local, have) || have != got) {
            log_printf("DX: UPDATING %s\n", local_path);
            if (sync_and_rename(tmp, local)) {
                log_printf("DX: new file installed, need RESTART\n");
                replaced = 1;
            } else {
                log_printf("DX: installing %s failed: %s\n", local_path, strerror(errno));
            }
        } else {
            log_printf("DX: CURRENT %s\n", local_path);
        }
    }
    if (!replaced) unlink(tmp.c_str());
    return replaced;
}

int dx_community_get(int) {
    std::string marker = board_path("/tmp/.norva_dx_community_download");
    bool check = false;
    if (access(marker.c_str(), F_OK) == 0) {
        // Removed before the download, so one marker gives one attempt even when that attempt
        // fails.
        unlink(marker.c_str());
        log_printf("DX: dx_community_download ONESHOT\n");
        check = true;
    } else {
        check = cfg_bool(adm, "dx_comm_auto_download") == 1;
    }
    if (!check) return 0;
    char *host = cfg_string(adm, "download_server");
    // Copied before the configuration string is freed; a null becomes the empty string tested
    // below.
    std::string h = host ? host : "";
    cfg_string_free(adm, host);
    int changed = 0;
    if (h.empty()) {
        log_printf("DX: no download server set (admin \"download_server\")\n");
    } else {
        changed |= dx_file_check_update(h.c_str(), "webconfig/dx_community_config.json",
                                        "/root/config/dx_community_config.json");
        changed |= dx_file_check_update(h.c_str(), "webconfig/dx_community.json", "/root/config/dx_community.json");
    }
    dx_community_status_send(true);
    return changed;
}

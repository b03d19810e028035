/*
 * Maps the system's absolute paths under a movable root and counts the holders of the writable SD
 * card. The root is read from the environment at the first lookup, unless board_set_root came
 * earlier, and sd_card_rw sends its partition through the same mapping.
 */
#include "support/board.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "support/runner.h"

namespace {
struct BoardRoot {
    std::string root;  // no trailing '/'; empty for "/"
    bool sim = false;
    bool init = false;
};
BoardRoot g_root;
std::mutex g_root_mutex;

// The caller holds g_root_mutex, which is not recursive.
void board_root_init_locked() {
    if (g_root.init) return;
    const char *r = getenv("SONDREL_ROOT");
    std::string s = r ? r : "";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // "/tmp/b//" has become "/tmp/b"; "//" stops at "/" and turns empty here, so joining never
    // doubles the slash.
    if (s == "/") s.clear();
    g_root.root = s;
    const char *b = getenv("SONDREL_BOARD");
    g_root.sim = b && std::string(b) == "sim";
    g_root.init = true;
}
}  // namespace

// The reference outlives the lock, so board_set_root must not run while another thread still uses
// it.
const std::string &board_root() {
    std::lock_guard<std::mutex> g(g_root_mutex);
    board_root_init_locked();
    return g_root.root;
}

bool board_is_sim() {
    std::lock_guard<std::mutex> g(g_root_mutex);
    board_root_init_locked();
    return g_root.sim;
}

void board_set_root(const char *dir, bool sim) {
    std::lock_guard<std::mutex> g(g_root_mutex);
    std::string s = dir ? dir : "";
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == "/") s.clear();
    g_root.root = s;
    g_root.sim = sim;
    // Keeps a later lookup from replacing these values with the environment's.
    g_root.init = true;
}

std::string board_path(const char *abs_path) {
    const std::string &root = board_root();
    std::string p = abs_path ? abs_path : "";
    // Relative paths pass unchanged; with root "/tmp/b", "/dev/x" gives "/tmp/b/dev/x".
    if (root.empty() || p.empty() || p[0] != '/') return p;
    return root + p;
}

namespace {
std::mutex sd_mutex;
int sd_users = 0;
}  // namespace

void sd_card_rw(bool rw) {
    // Count and remount together: a remount must never overtake the count it belongs to.
    std::lock_guard<std::mutex> g(sd_mutex);
    const std::string part = board_path("/media/mmcblk0p1");
    if (rw) {
        // Only the step from 0 to 1 remounts; a second holder just raises the count to 2.
        if (sd_users++ == 0) run_argv({"mount", "-o", "rw,remount", part});
    } else {
        if (sd_users == 0) return;  // unbalanced call: nothing to release
        if (--sd_users == 0) run_argv({"mount", "-o", "ro,remount", part});
    }
}

int sd_card_users() {
    std::lock_guard<std::mutex> g(sd_mutex);
    return sd_users;
}

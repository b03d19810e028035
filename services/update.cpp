// The update window, the update triggers and the update task.
//
// The checksum list and the file digests are checked here, not by a shell pipeline: the
// list comes from the network, so its names must never reach a shell or leave the update
// folder, and the list itself must carry the maker's signature. The list also names
// version.txt with its digest: the version the decision was made on is the maker's, so an
// older signed release cannot be offered as a newer one, and none older than the running
// one is installed.
#include "services/update.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "init/cfg.h"
#include "init/globals.h"
#include "services/file_get.h"
#include "net/http_get.h"
#include "net/services.h"
#include "rx/admin/admin_update.h"
#include "rx/rx_util.h"
#include "support/board.h"
#include "support/build_info.h"
#include "support/log.h"
#include "support/mem.h"
#include "support/runner.h"
#include "support/sha256.h"
#include "support/str.h"
#include "support/task.h"
#include "support/timer.h"
#include "zynq/board.h"

// The maker's key; a board whose maker signs with another one sets "update_public_key".
const char update_builtin_public_key[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA+HW8nU8mDIApS4pTBAKmKh/ndlJc7skCGQCtll14mTo=\n"
    "-----END PUBLIC KEY-----\n";

namespace {

struct {
    // Starts at 0 with each run; 2 means neither ping host answered, 5 that version.txt could not
    // be fetched, 6 that the build failed. A version.txt that arrives but does not read leaves it
    // at 0.
    int f;                       // result of the last run
    bool i;                      // a run is in progress
    bool p;                      // a check is scheduled and waits
    bool download_after_update;  // refresh the files when the update task ends
    bool download_pending;       // the daily refresh is due
    // True until the first scheduled check, or until a tick puts the start-up check off to the
    // update window.
    bool startup_due = true;
    // -1 before the first usable tick, 0 after a tick outside this board's minute, 1 after a tick
    // in it. Only a step from 0 to 1 makes the daily refresh due.
    int window = -1;
    int kind;  // of the running task: 0 scheduled, 1 check, 2 build
    admin_ref_t conn;
} upd;
// The release last read from the server, kept for the status message; -1 while none has been read
// or when the last reply did not parse.
int srv_maj = -1, srv_min = -1;
// Set before the task exists, so a second trigger sees it.
std::atomic<bool> task_running{false};
// The statistics task ticks, connection removals and the admin task trigger, the update
// task ends: each holds it for a few flags, never across a download.
std::mutex upd_lock;

const char *const upd_dir = "/media/mmcblk0p1/update";
const char *const sd_dir = "/media/mmcblk0p1";

// Absent counts as on.
bool update_check_on() {
    // cfg_bool reports a missing setting through err, so only a setting that is present and 0
    // turns the checks off.
    bool err = false;
    int v = cfg_bool(adm, "update_check", &err);
    return err || v;
}

// An empty setting counts as absent and gives dflt. The text is copied into v before the
// configuration's string is freed, so the result stays valid.
std::string adm_string(const char *name, const char *dflt) {
    char *s = cfg_string(adm, name);
    std::string v = s && *s ? s : dflt;
    cfg_string_free(adm, s);
    return v;
}

bool local_hour_now(int *hour) {
    int m, s;
    return local_hms(hour, &m, &s);
}

void task_entry(void *param) { update_task_body((conn_t *) param); }

void spawn_task(conn_t *conn) { create_task(task_entry, "_update_task", conn, 40, 0, 0); }

void restart_board() {
    // A delay of zero or less reboots at once.
    if (update_reboot_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(update_reboot_delay_ms));
    sys_reboot();
}

void msg_to_admin(const admin_ref_t &conn, const char *json) { admin_ref_msg(conn, "update_cb", json); }

// Under upd_lock: claims the task for a run unless one runs. The task itself is started
// by spawn_claimed once the lock is left (a test's task runs in the caller).
bool claimed;
// The compare-and-exchange lets one caller through until update_task_body clears task_running. A
// refused claim leaves kind and conn alone, since they belong to the run in progress. conn is null
// for a scheduled run.
bool claim_locked(conn_t *conn, int kind) {
    bool expected = false;
    if (!task_running.compare_exchange_strong(expected, true)) return false;
    upd.kind = kind;
    upd.conn = admin_ref(conn);
    claimed = true;
    return true;
}

// Takes over the caller's lock and releases it on every path, claim or not. The flag and the
// connection are copied first, because upd may change as soon as the lock is open. Spawning under
// the lock would deadlock when the task body runs in the caller, as that body locks upd_lock
// itself.
void spawn_claimed(std::unique_lock<std::mutex> &lock) {
    bool go = claimed;
    claimed = false;
    admin_ref_t c = upd.conn;
    lock.unlock();
    if (go) update_task_spawn(c.c);
}

// Needs upd_lock, and the caller must finish with spawn_claimed. A due refresh is handed to the
// end of the next update task, so that it does not run beside the check.
void check_listeners_locked() {
    if (upd.download_pending) {
        upd.download_pending = false;
        upd.download_after_update = true;
    }
    // While connections remain, p stays set and nothing is claimed; a later check_trigger call
    // comes back here and tries again.
    if (upd.p && rx_conn_count(0, 0, nullptr) == 0) claim_locked(nullptr, 0);
}

// Needs upd_lock. With checks on it may only leave a claim behind, which the caller starts through
// spawn_claimed; with checks off no task will run to do the refresh, so the files are fetched from
// here.
void update_schedule(const char *why) {
    log_printf("UPDATE: check scheduled %s\n", why);
    upd.p = true;
    upd.startup_due = false;
    if (update_check_on()) {
        check_listeners_locked();
    } else {
        upd.download_pending = false;
        file_get_run(1);
    }
}

// ---- the task

struct run_t {
    admin_ref_t conn;
    int kind;        // 0 scheduled, 1 check, 2 build
    bool progress;   // messages to the admin connection
    std::string version_text;  // version.txt as fetched
    int maj = -1, mn = -1;     // and as read
};

// Silent for scheduled runs, which have no admin connection to tell. The text is encoded before it
// goes between the JSON quotes, and the encoded copy is freed here.
void progress(const run_t &r, const char *text) {
    if (!r.progress) return;
    char *enc = str_encode(text);
    std::string json = std::string("{\"msg\":\"") + enc + "\"}";
    free(enc);
    update_msg_send(r.conn, json.c_str());
}

void status_send(const admin_ref_t &conn) {
    char *d = str_encode(build_date), *t = str_encode(build_time);
    char json[512];
    snprintf(json, sizeof json,
             "{\"f\":%d,\"p\":%d,\"i\":%d,\"r\":%d,\"g\":%d,\"v1\":%d,\"v2\":%d,\"p1\":%d,\"p2\":%d,\"d\":\"%s\",\"t\":\"%s\"}",
             upd.f, upd.p ? 1 : 0, upd.i ? 1 : 0, rx_chans, gps_chans, version_maj, version_min, srv_maj, srv_min, d, t);
    free(d);
    free(t);
    update_msg_send(conn, json);
}

// A ping that exits normally with a non-zero code fails; one that cannot run or is killed
// says nothing about the network.
bool ping_ok(const std::string &host) {
    // The arguments go to ping without a shell, and "--" ends its options, so a host setting that
    // begins with '-' is still taken as a host.
    run_result_t r = run_argv({"ping", "-qc2", "--", host});
    return !(r.wait_status >= 0 && WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) != 0);
}

// Reads at most limit + 1 bytes, which is enough to tell a file that is too long without loading
// it all: with limit 1024, a file of 5000 bytes yields 1025, and *ok stays false. Callers must
// look at *ok, as the text may be cut.
std::string read_small(const std::string &path, size_t limit, bool *ok) {
    std::ifstream f(path, std::ios::binary);
    std::string s;
    *ok = false;
    if (!f) return s;
    s.resize(limit + 1);
    f.read(&s[0], (std::streamsize) s.size());
    s.resize((size_t) f.gcount());
    *ok = s.size() <= limit;
    return s;
}

std::string digest_hex(sha256_ctx_t *ctx) {
    u1_t d[SHA256_BLOCK_SIZE];
    sha256_final(ctx, d);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // High half first: the byte 0x3f becomes "3f". The digits are lower case, and parse_list
    // lowers the listed digests to match.
    for (u1_t b : d) hex += {digits[b >> 4], digits[b & 15]};
    return hex;
}

bool file_sha256(const std::string &path, std::string *hex) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    sha256_ctx_t ctx;
    sha256_init(&ctx);
    // Files are hashed in 64 KiB pieces, so their size does not matter for memory; the buffer is
    // static per thread to keep it off the task's stack.
    static thread_local char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) sha256_update(&ctx, buf, n);
    // fread returns 0 both at the end and on an error, so this must be asked before fclose;
    // otherwise the digest of a half-read file would pass for the whole.
    bool err = ferror(f);
    fclose(f);
    if (err) return false;
    *hex = digest_hex(&ctx);
    return true;
}

std::string text_sha256(const std::string &text) {
    sha256_ctx_t ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text.data(), text.size());
    return digest_hex(&ctx);
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fails on an odd length or a character that is not a hex digit; *out may then hold the bytes
// converted so far. "a3" gives 10 * 16 + 3 = 163.
bool from_hex(const std::string &s, std::vector<unsigned char> *out) {
    if (s.size() % 2) return false;
    out->clear();
    for (size_t k = 0; k < s.size(); k += 2) {
        int a = hexval(s[k]), b = hexval(s[k + 1]);
        if (a < 0 || b < 0) return false;
        out->push_back((unsigned char) (a * 16 + b));
    }
    return true;
}

std::string trim(const std::string &s) {
    // Text of blanks only has no first non-blank, and a is then npos; that case gives "" before b
    // is used.
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The administrator's key (PEM or 64 hex digits of the raw key) or the built-in one.
EVP_PKEY *public_key() {
    // The length tells the two forms apart: 64 hex digits are the 32 bytes of a raw Ed25519 key,
    // and other text is read as PEM. The caller owns the returned key; null means that none could
    // be read.
    std::string k = trim(adm_string("update_public_key", update_builtin_public_key));
    std::vector<unsigned char> raw;
    if (k.size() == 64 && from_hex(k, &raw))
        return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    // The BIO reads k's own memory without copying it, so k must live until BIO_free.
    BIO *bio = BIO_new_mem_buf(k.data(), (int) k.size());
    if (!bio) return nullptr;
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // PEM can carry other key types, such as RSA; these are refused here, as the signature check
    // is written for Ed25519 alone.
    if (key && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

// The signature: 64 bytes, or their 128 hex digits.
bool signature_ok(const std::string &list, const std::string &sig_file) {
    // A file of exactly 64 bytes is taken as it is, untrimmed, since a raw signature may begin or
    // end with a byte that looks like a blank. Other lengths are tried as hex: 128 digits and a
    // newline are 129 bytes, trimmed to 128, giving 64.
    std::vector<unsigned char> sig(sig_file.begin(), sig_file.end());
    if (sig.size() != 64 && !from_hex(trim(sig_file), &sig)) return false;
    if (sig.size() != 64) return false;
    EVP_PKEY *key = public_key();
    if (!key) {
        log_printf("UPDATE: no usable Ed25519 public key (admin \"update_public_key\")\n");
        return false;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the whole list goes in with one
    // call. The comparison with 1 matters: OpenSSL can report errors as negative values, which
    // would count as true.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), (const unsigned char *) list.data(), list.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// sha256sum's lines: 64 hex digits, a blank, a blank or '*', the name. The operating
// system image's line is not ours to check. Names are plain file names of the folder.
bool parse_list(const std::string &list, std::vector<std::pair<std::string, std::string>> *entries) {
    std::stringstream ss(list);
    std::string line;
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.find("pelion-alpine") != std::string::npos) continue;
        // 67 is 64 digits, two separators and a name of at least one character. One malformed line
        // rejects the whole list.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return false;
        std::string digest = line.substr(0, 64), name = line.substr(66);
        // The bytes are not used; the conversion only proves that the 64 characters are hex
        // digits.
        std::vector<unsigned char> bytes;
        if (!from_hex(digest, &bytes)) return false;
        // The name is later appended to the update folder's path, so anything that could point
        // outside it, or end the path early, is refused.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos)
            return false;
        for (char &c : digest) c = (char) tolower((unsigned char) c);
        entries->emplace_back(digest, name);
    }
    return !entries->empty();
}

bool exists(const std::string &abs) {
    struct stat st;
    return stat(board_path(abs).c_str(), &st) == 0;
}

bool files_cmd(const std::vector<std::string> &argv) { return run_argv_files(argv).status == 0; }

// Returns 0 only for a completed transfer with status 200. Without the status test, a server's 404
// page would be stored and taken for the file asked for.
int download(const std::string &url, const std::string &abs_path) {
    long code = 0;
    int rc = http_get_file_status(url.c_str(), board_path(abs_path).c_str(), 15, &code);
    if (rc == 0 && code != 200) {
        log_printf("UPDATE: %s: HTTP status %ld\n", url.c_str(), code);
        rc = -1;
    }
    return rc;
}

// Each file: the previous ".old" goes, the installed one becomes ".old", the new one
// takes its place. A step that fails puts back what was moved.
bool install(const std::vector<std::string> &names) {
    // moved and had run in parallel: had[k] tells whether moved[k] had an installed file to go
    // back to.
    std::vector<std::string> moved;  // installed ones now in ".old"
    std::vector<bool> had;
    bool ok = true;
    for (const std::string &n : names) {
        std::string cur = std::string(sd_dir) + "/" + n, old = cur + ".old", fresh = std::string(upd_dir) + "/" + n;
        bool present = exists(cur);
        if (present) {
            // If this fails the name is not yet in moved, so the rollback leaves its current file
            // alone.
            if (!files_cmd({"rm", "-f", old}) || !files_cmd({"mv", cur, old})) {
                ok = false;
                break;
            }
        }
        // Recorded before the new file is moved in, so that a failure of that very move is undone
        // too.
        moved.push_back(n);
        had.push_back(present);
        if (!files_cmd({"mv", fresh, cur})) {
            ok = false;
            break;
        }
    }
    if (ok) return true;
    // If the second of three files fails to move in, the first two are restored from ".old" and
    // the third was never touched. A file that had no predecessor is removed, so new and old files
    // are not left mixed.
    for (size_t k = 0; k < moved.size(); k++) {
        std::string cur = std::string(sd_dir) + "/" + moved[k];
        if (had[k]) files_cmd({"mv", cur + ".old", cur});
        else files_cmd({"rm", "-f", cur});
    }
    log_printf("UPDATE: install failed, the previous files are back in place\n");
    return false;
}

// 0 done (the restart follows), 1 failed.
int build(const run_t &r) {
    const std::string channel = cfg_bool(adm, "update_channel") == 1 ? "alpha" : "stable";
    const std::string base = "https://" + adm_string("download_server", "") + "/pelion/" + channel + "/";
    const std::string dir = upd_dir;
    u32 start = timer_sec();
    sd_card_rw(true);
    bool ok = true;
    // Only notes the failure. The later stages test ok and skip themselves, so control still
    // reaches the call that ends the card's writable state.
    auto fail = [&](const char *fmt, int status) {
        log_printf(fmt, status);
        ok = false;
    };

    if (!files_cmd({"mkdir", "-p", dir}) || !files_cmd({"rm", "-Rf", dir + "/*"})) fail("UPDATE: create folder status=0x%08x\n", 1 << 8);
    bool bits = false;
    if (ok) {
        progress(r, "Download FPGA firmware");
        // The two bitstreams count as a pair: if either download fails, both are deleted and the
        // update goes on with the server binary alone.
        int hf = download(base + "sondrel_hf.bit", dir + "/sondrel_hf.bit");
        int vhf = download(base + "sondrel_vhf.bit", dir + "/sondrel_vhf.bit");
        bits = hf == 0 && vhf == 0;
        if (!bits) {
            log_printf("UPDATE: bitstream download failed, the bitstreams stay as they are\n");
            files_cmd({"rm", "-f", dir + "/sondrel_hf.bit", dir + "/sondrel_vhf.bit"});
        }
        progress(r, "Download Pelion Server");
        int rc = download(base + "sondrel.bin", dir + "/sondrel.bin");
        if (rc) fail("UPDATE: fetch binary status=0x%08x\n", rc);
    }
    if (ok) {
        progress(r, "Download checksum file");
        int rc = download(base + "checksum", dir + "/checksum");
        if (rc == 0) rc = download(base + "checksum.sig", dir + "/checksum.sig");
        if (rc) fail("UPDATE: fetch checksum status=0x%08x\n", rc);
    }
    // What install will move. The binary is always in it; the bitstreams join only after the
    // checks below.
    std::vector<std::string> names{"sondrel.bin"};
    if (ok) {
        progress(r, "Checksum the downloaded files");
        bool read_ok = false, sig_read = false;
        std::string list = read_small(board_path(dir + "/checksum"), 65536, &read_ok);
        std::string sig = read_small(board_path(dir + "/checksum.sig"), 1024, &sig_read);
        std::vector<std::pair<std::string, std::string>> entries;
        const char *why = nullptr;
        // The order matters: the list is not parsed until its signature has verified, and no entry
        // is looked at unless it parsed.
        if (!read_ok || !sig_read) why = "the checksum list cannot be read";
        else if (!signature_ok(list, sig)) why = "the checksum list's signature does not verify";
        else if (!parse_list(list, &entries)) why = "the checksum list does not read";
        bool listed_hf = false, listed_vhf = false, listed_bin = false, listed_version = false;
        for (auto &e : entries) {
            if (why) break;
            if (e.second == "version.txt") {
                listed_version = true;
                // Compares the text that run_update already based its decision on, not a fresh
                // download, so the signed list vouches for that same version.
                if (e.first != text_sha256(r.version_text)) why = "version.txt differs from the checksum list";
                continue;
            }
            listed_bin |= e.second == "sondrel.bin";
            listed_hf |= e.second == "sondrel_hf.bit";
            listed_vhf |= e.second == "sondrel_vhf.bit";
            bool bitstream = e.second == "sondrel_hf.bit" || e.second == "sondrel_vhf.bit";
            if (bitstream && !bits) continue;  // not downloaded: not installed either
            std::string digest;
            // Every other listed name must be in the update folder, so a list naming a file that
            // build does not download fails the whole update.
            if (!file_sha256(board_path(dir + "/" + e.second), &digest)) why = "a listed file is missing";
            else if (digest != e.first) why = "a file's digest differs from the list";
        }
        if (!why && !listed_bin) why = "the server binary is not on the checksum list";
        if (!why && !listed_version) why = "version.txt is not on the checksum list";
        // With 1.802 running, 1.801 is refused, while 1.802 itself passes, so that a forced or
        // requested build can reinstall it. A version that did not read is -1 and is refused as
        // older.
        if (!why && (r.maj < version_maj || (r.maj == version_maj && r.mn < version_min)))
            why = "the release is older than the running version";
        if (why) {
            log_printf("UPDATE: %s\n", why);
            // 1 << 8 is the wait status of a process that exited with code 1; it is logged as
            // 0x00000100.
            fail("UPDATE: checksum failed status=0x%08x\n", 1 << 8);
            progress(r, "Checksum failed");
        } else if (bits && listed_hf && listed_vhf) {
            names.push_back("sondrel_hf.bit");
            names.push_back("sondrel_vhf.bit");
        } else if (bits) {
            log_printf("UPDATE: the bitstreams are not on the checksum list and are not installed\n");
        }
    }
    if (ok) {
        progress(r, "Install update to SD card");
        ok = install(names);
    }
    // Pairs with the call at the start of build and runs after success and failure alike.
    sd_card_rw(false);
    if (!ok) {
        log_printf("UPDATE: Build failed, check /root/build.log file\n");
        return 1;
    }
    log_printf("UPDATE: build took %d secs\n", (int) (timer_sec() - start));
    log_printf("UPDATE: switching to new version %d.%d\n", srv_maj, srv_min);
    log_printf("UPDATE: rebooting to start the new version\n");
    return 0;
}

void run_update(conn_t *) {
    // The run works on its own copy of the connection and kind. Kind 0, the scheduled one, sends
    // no progress.
    run_t r{upd.conn, upd.kind, upd.kind != 0, {}};
    bool status_at_end = false, restart = false;
    const std::string channel = cfg_bool(adm, "update_channel") == 1 ? "alpha" : "stable";
    log_printf("UPDATE: checking for updates\n");
    if (r.kind == 1) {
        std::lock_guard<std::mutex> g(upd_lock);
        upd.p = false;
    }

    progress(r, "Checking internet connectivity");
    std::string a = adm_string("inet_check_ip1", "1.1.1.1"), b = adm_string("inet_check_ip2", "8.8.8.8");
    // One answering host is enough; the run gives up only when both fail.
    if (!ping_ok(a) && !ping_ok(b)) {
        log_printf("UPDATE: No Internet connection? (can't ping %s or %s)\n", a.c_str(), b.c_str());
        upd.f = 2;
        if (r.progress) status_send(r.conn);
        return;
    }
    progress(r, "Getting latest version information");
    std::string url = "https://" + adm_string("download_server", "") + "/pelion/" + channel + "/version.txt";
    int status = -1;
    kstr reply = http_get_kstr(url.c_str(), 5, &status);
    if (status != 0) {
        kstr_free(reply);
        log_printf("UPDATE: failed to get latest version information from server\n");
        upd.f = 5;
        if (r.progress) status_send(r.conn);
        return;
    }
    int maj = -1, mn = -1;
    // sscanf may fill maj before it fails on the rest, as with "2.x", so both are reset unless
    // both were read.
    if (!reply || sscanf(kstr_sp(reply), "%d.%d", &maj, &mn) != 2) maj = mn = -1;
    // Copied before the reply is freed; build needs the exact text for its digest.
    r.version_text = reply ? kstr_sp(reply) : "";
    r.maj = maj;
    r.mn = mn;
    kstr_free(reply);
    srv_maj = maj;
    srv_min = mn;
    // The minor number counts only when the majors are equal: against 1.802, both 2.0 and 1.803
    // are newer. An unread version, -1, is not.
    bool newer = maj >= 0 && (maj > version_maj || (maj == version_maj && mn > version_min));
    bool force = exists("/root/config/force_update");
    bool install_on = cfg_bool(adm, "update_install") == 1;

    if (r.kind == 1) {
        // Cleared ahead of the task's end so that the status sent below shows the check as
        // finished.
        upd.i = false;
        if (force || newer)
            log_printf("UPDATE: version changed (current %d.%d, new %d.%d), but check only\n", version_maj,
                       version_min, maj, mn);
        else
            log_printf("UPDATE: running the most current version\n");
        status_at_end = true;
    } else if (!force && newer && !install_on) {
        log_printf("UPDATE: version changed (current %d.%d, new %d.%d), but update install not enabled\n",
                   version_maj, version_min, maj, mn);
    } else if (force || newer || r.kind == 2) {
        // Reached with the force file present, with a newer release while installing is enabled,
        // or for an admin's build of a release that is not newer. build still refuses one older
        // than the running version.
        log_printf("UPDATE: version changed, current %d.%d, new %d.%d\n", version_maj, version_min, maj, mn);
        log_printf("UPDATE: installing new version..\n");
        if (build(r) == 0) {
            restart = true;
        } else {
            upd.f = 6;
            // A failed scheduled run only leaves its result in upd.f; a build that an admin asked
            // for is also answered.
            status_at_end = r.kind == 2;
        }
    } else {
        log_printf("UPDATE: version %d.%d is current\n", version_maj, version_min);
    }
    if (status_at_end) status_send(r.conn);
    if (restart) update_restart();
}

}  // namespace

// Calls go through these pointers, so a replacement takes effect at the next call. A replacement
// for update_task_spawn must still get update_task_body run, or task_running stays set and later
// claims are refused.
void (*update_task_spawn)(conn_t *conn) = spawn_task;
void (*update_run_body)(conn_t *conn) = run_update;
void (*update_restart)() = restart_board;
void (*update_msg_send)(const admin_ref_t &conn, const char *json) = msg_to_admin;
int update_reboot_delay_ms = 3000;
bool (*update_window_hour)(int *hour) = local_hour_now;

void update_task_body(conn_t *conn) {
    {
        std::lock_guard<std::mutex> g(upd_lock);
        upd.f = 0;
        upd.i = true;
    }
    // Runs without the lock, as downloads take long and the ticks and triggers need it meanwhile.
    update_run_body(conn);
    bool refresh;
    {
        std::lock_guard<std::mutex> g(upd_lock);
        refresh = upd.download_after_update;
        upd.download_after_update = false;
        // Undoes the mark that check_trigger set on the admin connection; it must come before
        // upd.conn is cleared.
        admin_ref_update_kind(upd.conn, 0);
        upd.conn = {};
        upd.kind = 0;
        upd.i = false;
        upd.p = false;
    }
    if (refresh) file_get_run(1);
    // Comes last, after the refresh, so that no new run can be claimed while this one is still
    // fetching files.
    task_running = false;
}

void update_status_send(conn_t *conn) {
    std::lock_guard<std::mutex> g(upd_lock);
    status_send(admin_ref(conn));
}

int update_result() { return upd.f; }
bool update_task_running() { return task_running; }

static void window_tick(int minute) {
    int hour = 0;
    // With no local time, nothing is changed and the next tick tries again.
    if (!update_window_hour(&hour)) return;
    std::unique_lock<std::mutex> lock(upd_lock);
    int serial = serial_number > 0 ? serial_number : 0;
    // Spreads the boards over the 300 minutes from 01:00 to 05:59 by serial number. Serial 1400
    // gives 1400 % 300 = 200, which is hour 4, minute 20: 200 = 20 + 3 * 60. A serial of zero or
    // less gives 01:00.
    if (hour >= 1 && hour <= 5 && minute + (hour - 1) * 60 == serial % 300) {
        int w = upd.window;
        upd.window = 1;
        log_printf("TLIMIT-IP 24hr cache cleared\n");
        cfg_ipl_clear();
        // Due only when an earlier tick was outside the minute and no start-up check is
        // outstanding, so a board started within its own minute does not refresh at once.
        upd.download_pending = w == 0 && !upd.startup_due;
        if (upd.startup_due && cfg_int(adm, "restart_update") != 0) {
            log_printf("UPDATE: update on restart delayed until update window\n");
            upd.startup_due = false;
        }
        // startup_due can still be true here only when restart_update is 0; update_schedule then
        // clears it.
        update_schedule(upd.startup_due ? "(startup)" : "");
    } else {
        upd.window = 0;
        upd.download_pending = false;
        if (!upd.startup_due) return;
        // With restart_update nonzero, the start-up check is dropped here and the board waits for
        // its daily minute; with 0, the check is scheduled on this tick.
        if (cfg_int(adm, "restart_update") != 0) {
            log_printf("UPDATE: update on restart delayed until update window\n");
            upd.startup_due = false;
            return;
        }
        update_schedule("(startup)");
    }
    spawn_claimed(lock);
}

// Kinds 1 and 2 are an admin's request and claim the task whether or not connections are open. Any
// other kind only retries what is already waiting.
static void check_trigger(int kind, conn_t *conn) {
    std::unique_lock<std::mutex> lock(upd_lock);
    if (kind == 1 || kind == 2) {
        log_printf("UPDATE: force %s by admin\n", kind == 1 ? "update check" : "build");
        if (!claim_locked(conn, kind)) {
            log_printf("UPDATE: update task already running\n");
            // The admin still gets an answer, showing the state of the run that holds the task.
            status_send(admin_ref(conn));
            return;
        }
        if (upd.download_pending) {
            upd.download_pending = false;
            upd.download_after_update = true;
        }
        // Must follow the claim, which is what stores the connection in upd.conn.
        admin_ref_update_kind(upd.conn, kind);
    } else if (update_check_on()) {
        check_listeners_locked();
    } else if (upd.download_pending) {
        // Not on every connection that leaves: only a refresh still due runs.
        upd.download_pending = false;
        file_get_run(1);
    }
    spawn_claimed(lock);
}

void update_window_reset() {
    std::lock_guard<std::mutex> lock(upd_lock);
    // Brings back the members' initial values, including startup_due = true and window = -1, so
    // the next tick acts as the first after a start.
    upd = {};
    srv_maj = srv_min = -1;
    task_running = false;
    claimed = false;
}

// The variable exists for its initializer: the comma expression installs both hooks during static
// initialization, so no start-up code has to call into this file.
static const bool hooked =
    (net_service_hooks.update_check_trigger = check_trigger, net_service_hooks.update_window_tick = window_tick, true);

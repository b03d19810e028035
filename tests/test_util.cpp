/*
 * Gives the tests a private file tree, shell commands, polling, ports, child servers and capture
 * files. Temporary folders all lie under one folder per run, whose path is kept in run_tmp and
 * passed to child processes through the environment; the process that made it is the one that
 * deletes it. A TempRoot takes a folder there and makes it the board's root for its lifetime, so a
 * test creates one before it resolves board paths. The remaining helpers keep no state between
 * calls, apart from the random generator behind free_port.
 */
#include "tests/test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "support/board.h"

namespace testutil {

// Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Failures are ignored because most
// prefixes already exist. Starting at 1 skips the empty path before the leading slash.
static void mkdirs(const std::string &p) {
    for (size_t i = 1; i <= p.size(); i++)
        if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
}

namespace {
std::string run_tmp;
// Stays false when the path came from the environment, so a child cannot delete the folder its
// parent still uses.
bool run_tmp_owned;
}  // namespace

void run_tmp_init() {
    const char *inherited = getenv("SONDREL_TEST_TMP");
    if (inherited && *inherited) {
        run_tmp = inherited;
        return;
    }
    char tmpl[] = "/tmp/sondrel-tests-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("sondrel_tests: temporary folder");
        exit(1);
    }
    run_tmp = tmpl;
    run_tmp_owned = true;
    setenv("SONDREL_TEST_TMP", tmpl, 1);
    setenv("TMPDIR", tmpl, 1);
}

void run_tmp_cleanup() {
    if (run_tmp_owned) run("rm -rf '" + run_tmp + "'");
}

const std::string &run_tmp_dir() {
    if (run_tmp.empty()) run_tmp_init();
    return run_tmp;
}

std::string make_temp_dir(const std::string &name) {
    std::string t = run_tmp_dir() + "/" + name + "-XXXXXX";
    // mkdtemp replaces the X's inside t itself, so t then holds the real name. An empty string
    // reports failure.
    if (!mkdtemp(t.data())) return "";
    return t;
}

TempRoot::TempRoot(bool sim) {
    dir_ = make_temp_dir("root");
    board_set_root(dir_.c_str(), sim);
}

TempRoot::~TempRoot() {
    // Resets to "/" and not to the previous root, so two of these must not overlap.
    board_set_root("/", false);
    if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
}

void TempRoot::write(const std::string &abs, const std::string &content) const {
    std::string p = path(abs);
    mkdirs(p.substr(0, p.rfind('/')));
    std::ofstream f(p, std::ios::binary);
    f << content;
}

std::string TempRoot::read(const std::string &abs) const {
    // A missing file reads as an empty string; use exists to tell the two apart.
    std::ifstream f(path(abs), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool TempRoot::exists(const std::string &abs) const { return access(path(abs).c_str(), F_OK) == 0; }

// Returns what the command wrote to stdout. The status is -1 when the command could not be started
// or did not exit normally, for example when killed by a signal.
std::string run(const std::string &cmd, int *rc) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (rc) *rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

bool wait_for(const std::function<bool()> &cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check catches a condition that came true during the final pause, and gives a
    // timeout of 0 a single try.
    return cond();
}

std::string hex(const void *data, size_t n) {
    static const char *d = "0123456789abcdef";
    const unsigned char *b = (const unsigned char *) data;
    std::string h;
    for (size_t i = 0; i < n; i++) {
        h += d[b[i] >> 4];
        h += d[b[i] & 15];
    }
    return h;
}

// Ports below the kernel's range for outgoing connections: one the kernel hands a client's
// connect meanwhile can never be a server's port, even while a server restarts on it.
static bool port_bindable(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t) port);
    bool ok = bind(s, (sockaddr *) &a, sizeof(a)) == 0;
    // The socket is closed again, so the port is found free but not reserved.
    close(s);
    return ok;
}

int free_port() {
    int lo = 32768, hi = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
        fclose(f);
    }
    // With lo = 32768 the candidates are 20768 to 32767. With lo = 1024 the floor of 10000 is not
    // below lo, so the search is skipped and the kernel picks a port.
    int first = lo - 12000 < 10000 ? 10000 : lo - 12000;
    static std::mt19937 rng(std::random_device{}() ^ (unsigned) getpid());
    if (first < lo)
        for (int tries = 0; tries < 200; tries++) {
            int p = std::uniform_int_distribution<int>(first, lo - 1)(rng);
            if (port_bindable(p)) return p;
        }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, (sockaddr *) &a, sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(s, (sockaddr *) &a, &l);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Starts a program that prints its port as its first line of output. The caller gets the process
// id and has to stop and reap it; the port stays 0 if no number was read.
int spawn_listener(const std::vector<std::string> &argv, int *port) {
    *port = 0;
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached when execvp fails. _exit leaves without running the parent's exit handlers or
        // flushing its copied buffers.
        _exit(127);
    }
    // The parent must drop its write end, or read would never see end of file after the child
    // exits.
    close(p[1]);
    std::string out;
    pollfd pf = {p[0], POLLIN, 0};
    while (pid > 0 && out.find('\n') == std::string::npos && poll(&pf, 1, 10000) > 0) {
        char b[64];
        ssize_t n = read(p[0], b, sizeof(b));
        if (n <= 0) break;
        out.append(b, n);
    }
    close(p[0]);
    *port = atoi(out.c_str());
    return pid;
}

}  // namespace testutil

void testutil::write_udp_pcap(const std::string &path, int port, const std::vector<std::vector<unsigned char>> &datagrams,
                              uint32_t first_sec) {
    // Integers go out in the machine's own byte order, which readers detect from the magic number.
    // Records start directly at the IP header.
    std::ofstream f(path, std::ios::binary);
    auto w32 = [&](uint32_t v) { f.write((const char *) &v, 4); };
    auto w16 = [&](uint16_t v) { f.write((const char *) &v, 2); };
    w32(0xa1b2c3d4), w16(2), w16(4), w32(0), w32(0), w32(65535), w32(101);
    uint32_t t = first_sec;
    for (const auto &d : datagrams) {
        std::vector<unsigned char> ip(28, 0);
        // 20 bytes of IP header plus 8 of UDP. For 300 data bytes the total is 328, stored as 1
        // and 72.
        unsigned total = 28 + d.size();
        ip[0] = 0x45, ip[2] = total >> 8, ip[3] = total & 255, ip[8] = 64, ip[9] = 17;
        ip[12] = 127, ip[15] = 1, ip[16] = 127, ip[19] = 1;
        uint32_t sum = 0;
        // Summed while the checksum bytes are still zero, as the IP checksum requires. The UDP
        // checksum stays 0, which in IPv4 means none was computed.
        for (int i = 0; i < 20; i += 2) sum += (unsigned) ip[i] << 8 | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = (~sum >> 8) & 255, ip[11] = ~sum & 255;
        ip[20] = 0x9c, ip[21] = 0x40;  // from port 40000
        ip[22] = port >> 8, ip[23] = port & 255;
        unsigned ul = 8 + d.size();
        ip[24] = ul >> 8, ip[25] = ul & 255;
        w32(t++), w32(0), w32(total), w32(total);
        f.write((const char *) ip.data(), ip.size());
        f.write((const char *) d.data(), d.size());
    }
}

std::string testutil::busy_machine() {
    double load = 0;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &load) != 1) load = 0;
        fclose(f);
    }
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // On 8 cores a load of 4.0 still returns an empty string, and 4.1 returns the text. An
    // unreadable load counts as 0, so not busy.
    if (cores < 1 || load <= cores / 2.0) return "";
    char b[160];
    snprintf(b, sizeof b, "reported only: busy machine: load average %.1f on %ld cores; the figure is reported, not held to its goal",
             load, cores);
    return b;
}

// Debian's WSJT-X command-line tools as test peers.
#include "tests/extensions/wspr/wspr_tools.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/test_util.h"

namespace wsprtest {

namespace {
// Strips spaces in front, and spaces, carriage returns and newlines at the end. A line with
// nothing else gives an empty string.
std::string trim(std::string s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(" \r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}
// Makes one shell word. A single quote inside closes the quoting, adds an escaped quote and opens
// it again: it's becomes 'it'\''s'.
std::string quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}
}  // namespace

bool have(const char *prog) {
    int rc = 0;
    testutil::run(std::string("command -v ") + prog + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

// Names the first tool not found on the PATH, or returns an empty string when all three are there.
std::string missing_tools() {
    for (const char *p : {"wsprcode", "wsprsim", "wsprd"})
        if (!have(p)) return std::string(p) + " (Debian package wsjtx) is not installed";
    return "";
}

code_t wsprcode(const std::string &msg) {
    code_t c;
    std::istringstream in(testutil::run("wsprcode " + quote(msg)));
    std::string line;
    // Points at the list that number lines currently go to; null outside the two symbol sections.
    std::vector<uint8_t> *into = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("Hex:", 0) == 0) {
            std::istringstream h(line.substr(4));
            unsigned v;
            while (h >> std::hex >> v) c.bytes.push_back((uint8_t) v);
        } else if (line.rfind("Data symbols:", 0) == 0) {
            into = &c.data;
        } else if (line.rfind("Channel symbols:", 0) == 0) {
            into = &c.channel;
        } else if (line.rfind("Decoded message:", 0) == 0) {
            std::string m = line.substr(16);
            // Without "ntype:" the result is npos and substr keeps the whole rest of the line.
            size_t n = m.find("ntype:");
            c.decoded = trim(m.substr(0, n));
        } else if (trim(line).empty() || line.find(':') != std::string::npos) {
            // A blank line or an unknown heading ends the section, so later numbers are not added
            // to it.
            into = nullptr;
        } else if (into) {
            std::istringstream h(line);
            int v;
            while (h >> v) into->push_back((uint8_t) v);
        }
    }
    return c;
}

std::string wsprsim(const std::string &dir, const std::string &name, const std::string &msg, double snr, double f) {
    char cmd[512];
    std::string path = dir + "/" + name;
    snprintf(cmd, sizeof cmd, "cd %s && wsprsim -s %.1f -f %.2f -o %s %s >/dev/null 2>&1", quote(dir).c_str(), snr, f,
             quote(name).c_str(), quote(msg).c_str());
    // wsprsim's exit status is 1 even when it wrote the file.
    testutil::run(cmd);
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) return "";
    fseek(fp, 0, SEEK_END);
    long size = ftell(fp);
    fclose(fp);
    // A complete file has 26 header bytes and 45000 samples of 8 bytes, 360026 in all. Any other
    // size counts as a failure and gives an empty path.
    return size == 14 + 4 + 8 + 45000 * 8 ? path : "";
}

std::vector<ref_spot_t> wsprd(const std::string &c2path, const std::string &opts) {
    // A fresh directory for each call keeps spots of earlier runs out of ALL_WSPR.TXT.
    std::string dir = testutil::make_temp_dir("wsprd");
    int rc = 0;
    testutil::run("cd " + quote(dir) + " && wsprd " + opts + " -a " + quote(dir) + " " + quote(c2path) +
                      " >/dev/null 2>&1",
                  &rc);
    std::vector<ref_spot_t> out;
    std::ifstream f(dir + "/ALL_WSPR.TXT");
    std::string line;
    // [date] time SNR DT frequency message... drift sync and 7 more figures; the time is
    // taken from the file name, so the SNR is the word before the first one with a point.
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::string> w;
        std::string t;
        while (in >> t) w.push_back(t);
        // Starting at 1 ensures that a word for the SNR exists at d - 1.
        size_t d = 1;
        while (d < w.size() && w[d].find('.') == std::string::npos) d++;
        // Needs the DT, the frequency, at least one message word and the nine closing figures: 12
        // words from d on. Lines without a decimal point also end here.
        if (d + 12 > w.size()) continue;
        ref_spot_t s{};
        s.snr = atof(w[d - 1].c_str());
        s.dt = atof(w[d].c_str());
        s.freq_MHz = atof(w[d + 1].c_str());
        for (size_t x = d + 2; x < w.size() - 9; x++) s.msg += (s.msg.empty() ? "" : " ") + w[x];
        // Drift, sync and seven more figures close the line, so drift is ninth from the end
        // however many words the message has.
        s.drift = atoi(w[w.size() - 9].c_str());
        out.push_back(s);
    }
    return out;
}

}  // namespace wsprtest

/*
 * Runs the wsjtx command-line programs through the shell and turns their printed output or WAV
 * files into values that tests can compare with the decoder's. Message texts and paths pass
 * through quote() on their way into a command, and texts coming back pass through squeeze(), so
 * padding does not affect comparisons. The helpers keep no state between calls, but ft8sim()
 * leaves its WAV file in the caller's directory.
 */
#include "tests/extensions/ft8_util.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/extensions/cw_signals.h"
#include "tests/test_util.h"

namespace ft8test {

// Judged by the exit status of command -v alone. prog goes into the command unquoted, so it must
// be a plain program name.
bool have(const char *prog) {
    int rc = 0;
    testutil::run(std::string("command -v ") + prog + " >/dev/null 2>&1", &rc);
    return rc == 0;
}

namespace {
// Inside single quotes the shell has no escape, so a quote in the text closes the string, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}
}  // namespace

std::string squeeze(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == ' ' && (o.empty() || o.back() == ' ')) continue;
        o += c;
    }
    while (!o.empty() && o.back() == ' ') o.pop_back();
    return o;
}

std::string unescape(const std::string &s) {
    std::string o = s;
    for (auto [from, to] : {std::pair<const char *, const char *>{"&lt;", "<"}, {"&gt;", ">"}})
        for (size_t p; (p = o.find(from)) != std::string::npos;) o.replace(p, strlen(from), to);
    return o;
}

code_t ftcode(const std::string &msg, bool ft4) {
    std::string out = testutil::run(std::string(ft4 ? "ft4code " : "ft8code ") + quote(msg));
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    code_t c;
    // Returns the line after the first one starting with tag, or an empty string if the tag is
    // absent or on the last line.
    auto after = [&](const char *tag) -> std::string {
        for (size_t i = 0; i + 1 < lines.size(); i++)
            if (lines[i].rfind(tag, 0) == 0) return squeeze(lines[i + 1]);
        return "";
    };
    // The size check keeps substr from throwing on short lines.
    for (const auto &l : lines)
        if (l.size() > 42 && l.compare(0, 3, " 1.") == 0) c.decoded = squeeze(l.substr(42, 38));
    c.payload = after(ft4 ? "Source-encoded message before" : "Source-encoded");
    c.crc = after("14-bit CRC");
    c.parity = after("83 Parity");
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind("Channel symbols", 0) == 0 && i + 2 < lines.size()) {
            for (char ch : lines[i + 2])
                if (ch >= '0' && ch <= '9') c.tones += ch;
        }
    return c;
}

void bits_to_payload(const std::string &bits77, uint8_t payload[10]) {
    memset(payload, 0, 10);
    // Most significant bit first: bit 0 is 0x80 of byte 0 and bit 76 is 0x08 of byte 9, whose low
    // three bits stay zero.
    for (size_t i = 0; i < 77 && i < bits77.size(); i++)
        if (bits77[i] == '1') payload[i / 8] |= (uint8_t) (0x80 >> (i % 8));
}

std::vector<int16_t> read_wav(const std::string &path) { return cwtest::read_wav(path); }

void write_wav(const std::string &path, const std::vector<int16_t> &s) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write((const char *) &v, 4); };
    auto u16 = [&](uint16_t v) { f.write((const char *) &v, 2); };
    f.write("RIFF", 4);
    u32(36 + (uint32_t) s.size() * 2);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(12000);
    u32(24000);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32((uint32_t) s.size() * 2);
    f.write((const char *) s.data(), (std::streamsize) s.size() * 2);
}

std::vector<int16_t> ft8sim(const std::string &dir, const std::string &msg, double f0, double dt, double snr) {
    char args[128];
    snprintf(args, sizeof(args), " %.1f %.2f 0 0 1 %.1f", f0, dt, snr);
    int rc = 0;
    // The old file is removed first, so a run that writes nothing cannot pass off an earlier
    // recording as its own.
    testutil::run("cd " + quote(dir) + " && rm -f 000000_000001.wav && ft8sim " + quote(msg) + args + " >/dev/null", &rc);
    if (rc != 0) return {};
    return read_wav(dir + "/000000_000001.wav");
}

// wav should be an absolute path, because jt9 receives it after the change into its directory. The
// CPU time is the growth in the usage of finished child processes, so the shell's share is
// included.
std::vector<jt9_line_t> jt9(const std::string &wav, bool ft4, double *cpu_s) {
    std::string dir = wav.substr(0, wav.rfind('/'));
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    std::string out = testutil::run("cd " + quote(dir) + " && jt9 " + (ft4 ? "-5" : "-8") + " -d 3 " + quote(wav));
    getrusage(RUSAGE_CHILDREN, &after);
    if (cpu_s) {
        auto sec = [](const timeval &t) { return t.tv_sec + t.tv_usec * 1e-6; };
        *cpu_s = sec(after.ru_utime) - sec(before.ru_utime) + sec(after.ru_stime) - sec(before.ru_stime);
    }
    std::vector<jt9_line_t> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        jt9_line_t j;
        char text[64] = {};
        int hhmmss;
        char mark[4];
        // Only lines with all six fields count, which drops other output. The widths leave room
        // for the terminating zero in mark and text.
        if (sscanf(l.c_str(), "%d %d %lf %d %3s %63[^\n]", &hhmmss, &j.snr, &j.dt, &j.freq, mark, text) == 6) {
            j.text = squeeze(text);
            v.push_back(j);
        }
    }
    return v;
}

}  // namespace ft8test

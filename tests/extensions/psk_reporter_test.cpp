// PSK spot reporter: its datagrams caught on a 127.0.0.1 UDP socket and read back by
// tshark's IPFIX dissector and by libfixbuf's ipfixDump: templates, sequence numbers, the
// spot and receiver fields; a full packet sent at once, and a second one while the first
// waits sent or counted.
#include "extensions/FT8/psk_reporter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "extensions/FT8/ft8.h"
#include "extensions/FT8/ft8_driver.h"
#include "init/cfg.h"
#include "support/log.h"
#include "tests/extensions/ft8_util.h"
#include "tests/init/cfg_fixture.h"
#include "tests/mg/mg_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

unsigned be16(const bytes &b, size_t p) { return (unsigned) b[p] << 8 | b[p + 1]; }
uint32_t be32(const bytes &b, size_t p) { return (uint32_t) be16(b, p) << 16 | be16(b, p + 2); }

class ExtensionsPskReporter : public CfgTest {
  protected:
    int fd = -1, port = 0;
    std::vector<bytes> got;
    const int kSlot = 1798804800;

    void SetUp() override {
        CfgTest::SetUp();
        PSKReporter_reset_for_test();
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, (sockaddr *) &a, sizeof(a)), 0);
        socklen_t n = sizeof(a);
        getsockname(fd, (sockaddr *) &a, &n);
        port = ntohs(a.sin_port);
        int big = 1 << 22;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        log_save_init();
        mgtest::log_mark();
    }
    void TearDown() override {
        PSKReporter_reset_for_test();
        if (fd >= 0) close(fd);
        CfgTest::TearDown();
    }
    // Settings with the collector on our socket; the task runs with a period of an hour, so
    // that only full packets and kicks send.
    void start(const std::string &antenna = "") {
        load(R"({"rx_antenna": ")" + antenna + R"(", "ft8": {"callsign": "TE5T", "grid": "JN58sm",
                 "pskreporter_host": "127.0.0.1", "pskreporter_backup": "", "pskreporter_port": )" +
             std::to_string(port) + "}}");
        ft8_config_update(false);
        PSKReporter_init();
        PSKReporter_set_period_ms(3600 * 1000);
        ASSERT_EQ(PSKReporter_setup(0), 1);
        EXPECT_EQ(PSKReporter_setup(0), 0);
    }
    // The next datagram, or an empty one after timeout_ms.
    bytes next(int timeout_ms = 10000) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return {};
        bytes b(65536);
        ssize_t n = recv(fd, b.data(), b.size(), 0);
        b.resize(n > 0 ? n : 0);
        got.push_back(b);
        return b;
    }
    bool quiet(int ms) {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    // The datagrams as a capture file (raw IPv4 frames, 127.0.0.1 to our port) for tshark.
    std::string pcap() {
        std::string path = root.path("/spots.pcap");
        testutil::write_udp_pcap(path, port, got);
        return path;
    }
    // The datagrams one after the other: an IPFIX file as ipfixDump reads it.
    std::string ipfix_file() {
        std::string path = root.path("/spots.ipfix");
        std::ofstream f(path, std::ios::binary);
        for (const bytes &d : got) f.write((const char *) d.data(), d.size());
        return path;
    }
    int spot(const char *call, int hz, int snr, const char *grid, int slot = 1) {
        return PSKReporter_spot(0, call, hz, snr, "FT8", grid, kSlot, slot);
    }
};

bool have_tool(const char *t) { return ft8test::have(t); }

// The collector's information elements (enterprise 30351), for ipfixDump.
const char *kElements = R"XML(<?xml version='1.0' encoding='UTF-8'?>
<registry id="spots" xmlns="http://www.iana.org/assignments" xmlns:cert="http://www.cert.org/ipfix">
  <registry id="spot-elements">
    <record><name>senderCallsign</name><dataType>string</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>1</elementId></record>
    <record><name>receiverCallsign</name><dataType>string</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>2</elementId></record>
    <record><name>senderLocator</name><dataType>string</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>3</elementId></record>
    <record><name>receiverLocator</name><dataType>string</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>4</elementId></record>
    <record><name>frequency</name><dataType>unsigned32</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>5</elementId></record>
    <record><name>sNR</name><dataType>signed8</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>6</elementId></record>
    <record><name>decoderSoftware</name><dataType>string</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>8</elementId></record>
    <record><name>antennaInformation</name><dataType>string</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>9</elementId></record>
    <record><name>mode</name><dataType>string</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>10</elementId></record>
    <record><name>informationSource</name><dataType>signed8</dataType><cert:enterpriseId>30351</cert:enterpriseId><elementId>11</elementId></record>
  </registry>
</registry>
)XML";

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c == sep) v.push_back(cur), cur.clear();
        else cur += c;
    }
    v.push_back(cur);
    return v;
}
std::string hex(const std::string &t) {
    std::string h;
    char b[3];
    for (unsigned char c : t) snprintf(b, sizeof(b), "%02x", c), h += b;
    return h;
}

// Spot i of the schedule test: call, RF frequency, SNR.
std::string call_of(int i) { return "K" + std::to_string(i % 10) + "ABC"; }
int snr_of(int i) { return -10 + i % 20; }

TEST_F(ExtensionsPskReporter, DatagramsDecodeInTsharkAndIpfixDump) {
    ASSERT_NO_FATAL_FAILURE(start());
    // One spot for each period: 121 datagrams show the templates' schedule twice.
    decode_ft8[0].freq_hz = 14074000;
    ft8_conf.freq_offset_Hz = 0;
    for (int i = 0; i < 121; i++) {
        EXPECT_EQ(spot(call_of(i).c_str(), 1000 + i, snr_of(i), "FN42", i), 6148);  // JN58sm to FN42
        PSKReporter_kick();
        ASSERT_FALSE(next().empty()) << "datagram " << i + 1;
    }
    EXPECT_TRUE(quiet(100));
    EXPECT_EQ(PSKReporter_uploaded(0), 121);
    EXPECT_EQ(mgtest::log_count("FT8 DECODE: 14075.000 K0ABC FN42 -10 6148km Fri Jan  1 12:00:00 2027"), 1);
    EXPECT_EQ(mgtest::log_count("PSKReporter upload 1 spots (and info desc) to udp://127.0.0.1:" + std::to_string(port)),
              5);
    std::vector<int> with_templates;
    for (size_t i = 0; i < got.size(); i++) {
        const bytes &d = got[i];
        ASSERT_GE(d.size(), 16u);
        EXPECT_EQ(be16(d, 0), 10u);
        EXPECT_EQ(be16(d, 2), d.size());
        if (be16(d, 16) == 2) with_templates.push_back((int) i + 1);
    }
    const std::vector<int> kWithTemplates = {1, 2, 3, 60, 120};
    EXPECT_EQ(with_templates, kWithTemplates);
    // The last set: the spot of a 5-character call, "FT8" and a 4-character grid, 29 bytes padded to 32.
    const bytes &last = got.back();
    EXPECT_EQ(be16(last, last.size() - 32), 0x1140u);
    EXPECT_EQ(be16(last, last.size() - 30), 32u);

    if (!have_tool("tshark")) GTEST_SKIP() << "tshark not installed";
    int rc = 0;
    std::string out = testutil::run("tshark -n -r " + pcap() + " -d udp.port==" + std::to_string(port) +
                                        ",cflow -T fields -E separator=';' -e cflow.sequence -e cflow.template_id "
                                        "-e cflow.enterprise_private_entry -e cflow.abstimestart 2>/dev/null",
                                    &rc);
    ASSERT_EQ(rc, 0) << out;
    std::vector<std::string> rows = split(out, '\n');
    ASSERT_GE(rows.size(), 121u) << out;
    for (int i = 0; i < 121; i++) {
        SCOPED_TRACE(rows[i]);
        std::vector<std::string> f = split(rows[i], ';');
        ASSERT_EQ(f.size(), 4u);
        EXPECT_EQ(f[0], std::to_string(i + 1));
        bool templ = std::count(kWithTemplates.begin(), kWithTemplates.end(), i + 1) > 0;
        EXPECT_EQ(f[1], templ ? "4416,4408" : "");
        char freq[16], snr[4];
        snprintf(freq, sizeof(freq), "%08x", 14075000 + i);
        snprintf(snr, sizeof(snr), "%02x", (unsigned) (uint8_t) (int8_t) snr_of(i));
        EXPECT_EQ(f[2], hex(call_of(i)) + "," + freq + "," + snr + "," + hex("FT8") + "," + hex("FN42") + ",01");
        EXPECT_EQ(f[3], "Jan  1, 2027 12:00:00.000000000 UTC");
    }

    if (!have_tool("ipfixDump")) GTEST_SKIP() << "ipfixDump not installed";
    root.write("/spots.xml", kElements);
    std::string dump = testutil::run("ipfixDump -e " + root.path("/spots.xml") + " --in " + ipfix_file() + " 2>/dev/null", &rc);
    ASSERT_EQ(rc, 0) << dump;
    std::vector<std::string> seqs, calls, freqs, snrs, modes, grids, starts;
    int templates = 0;
    std::regex seq_re("sequence number: (\\d+) "), field_re("\\(30351/(\\d+)\\) +\\w+ : (.*)$"),
        start_re("flowStartSeconds : (.*)$");
    for (const std::string &l : split(dump, '\n')) {
        std::smatch m;
        if (std::regex_search(l, m, seq_re)) seqs.push_back(m[1]);
        if (l.find("tid:  4416 (0x1140)    field count:     7") != std::string::npos) templates++;
        if (std::regex_search(l, m, start_re)) starts.push_back(m[1]);
        if (!std::regex_search(l, m, field_re)) continue;
        int id = std::stoi(m[1]);
        std::string v = m[2];
        (id == 1 ? calls : id == 5 ? freqs : id == 6 ? snrs : id == 10 ? modes : id == 3 ? grids : starts).push_back(v);
    }
    ASSERT_EQ(seqs.size(), 121u) << dump.substr(0, 2000);
    EXPECT_EQ(templates, 5);
    ASSERT_EQ(calls.size(), 121u);
    ASSERT_EQ(freqs.size(), 121u);
    for (int i = 0; i < 121; i++) {
        EXPECT_EQ(seqs[i], std::to_string(i + 1));
        EXPECT_EQ(calls[i], "(len: 5) " + call_of(i));
        EXPECT_EQ(freqs[i], std::to_string(14075000 + i));
        EXPECT_EQ(snrs[i], std::to_string(snr_of(i)));
        EXPECT_EQ(modes[i], "(len: 3) FT8");
        EXPECT_EQ(grids[i], "(len: 4) FN42");
    }
}

// The receiver's record as the collector defines it: an options template without scope
// fields (both tools above refuse those, so it is read here by hand), with the antenna
// text before the software's name when there is one.
struct receiver_case_t {
    const char *antenna;
    unsigned id, templ_len;
    std::vector<std::string> texts;
};
class ExtensionsPskReporterReceiver : public ExtensionsPskReporter,
                                      public ::testing::WithParamInterface<receiver_case_t> {};

TEST_P(ExtensionsPskReporterReceiver, RecordFollowsTheTemplates) {
    const receiver_case_t &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.antenna));
    spot("DL1ABC", 1500, -3, "JO62");
    PSKReporter_kick();
    bytes d = next();
    ASSERT_FALSE(d.empty());
    size_t p = 16 + 60;
    EXPECT_EQ(be16(d, p), 3u);
    EXPECT_EQ(be16(d, p + 2), c.templ_len);
    EXPECT_EQ(be16(d, p + 4), c.id);
    p += c.templ_len;
    EXPECT_EQ(be16(d, p), c.id);
    size_t len = be16(d, p + 2), q = p + 4;
    EXPECT_EQ(len % 4, 0u);
    for (const std::string &t : c.texts) {
        ASSERT_EQ(d[q], t.size());
        EXPECT_EQ(std::string(d.begin() + q + 1, d.begin() + q + 1 + t.size()), t);
        q += 1 + t.size();
    }
    EXPECT_LE(q, p + len);
    EXPECT_LT(p + len - q, 4u);
    EXPECT_EQ(be16(d, p + len), 0x1140u);
}

INSTANTIATE_TEST_SUITE_P(Antenna, ExtensionsPskReporterReceiver,
                         ::testing::Values(receiver_case_t{"", 0x1138, 36, {"TE5T", "JN58sm", "Pelion"}},
                                           receiver_case_t{"Mini%20whip", 0x1139, 44,
                                                           {"TE5T", "JN58sm", "Mini whip", "Pelion"}}));

int spots_in(const bytes &d) {
    int k = 0;
    for (size_t p = 16; p + 4 <= d.size();) {
        unsigned len = be16(d, p + 2);
        if (be16(d, p) == 0x1140 && len == 32) k++;
        if (len == 0) break;
        p += len;
    }
    return k;
}

// A packet that passes 1989 bytes goes at once; one that fills while the first still waits
// goes right after it, and what finds both full is counted and logged, never lost unseen.
TEST_F(ExtensionsPskReporter, FullPacketsAreSentAtOnceAndNoneIsLostSilently) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (int i = 0; i < 70; i++) spot("G4ABC", 1000, -5, "IO91", 1);
    bytes a = next();  // no kick: the period is an hour
    ASSERT_FALSE(a.empty());
    EXPECT_GT(a.size(), 1989u);
    EXPECT_LE(a.size(), 1989u + 32);
    int k = spots_in(a);
    EXPECT_EQ(16 + 60 + 36 + 24 + 32 * k, (int) a.size());
    EXPECT_TRUE(quiet(100));
    PSKReporter_kick();
    bytes b = next();
    EXPECT_EQ(spots_in(b), 70 - k);
    EXPECT_EQ(PSKReporter_uploaded(0), 70);

    // The task is late: a packet waits, the other fills, then nothing fits.
    PSKReporter_hold(true);
    int more = 0;
    while (PSKReporter_dropped() == 0 && more < 400) spot("G4ABC", 1000, -5, "IO91", 2 + more++);
    EXPECT_GT(more, 2 * 56);
    EXPECT_EQ(PSKReporter_dropped(), 1);
    EXPECT_EQ(mgtest::log_count("PSKReporter: both packet buffers are full, 1 spot dropped so far"), 1);
    EXPECT_TRUE(quiet(100));
    PSKReporter_hold(false);
    bytes c = next(), d = next();
    ASSERT_FALSE(c.empty());
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(be32(c, 8), 3u);
    EXPECT_EQ(be32(d, 8), 4u);
    EXPECT_GT(c.size(), 1989u);
    EXPECT_GT(d.size(), 1989u);
    EXPECT_EQ(spots_in(c) + spots_in(d) + PSKReporter_dropped(), more);
    EXPECT_EQ(PSKReporter_uploaded(0), 70 + more - 1);
    EXPECT_TRUE(quiet(100));
}

// Without a call sign or a valid grid nothing is set up, and each start says so.
TEST_F(ExtensionsPskReporter, NoCallOrGridNoReporter) {
    for (const char *doc : {R"({"ft8": {"callsign": "TE", "grid": "JN58"}})",
                            R"({"ft8": {"callsign": "TE5T", "grid": "JN5"}})",
                            R"({"ft8": {"callsign": "TE5T", "grid": "JN58smx"}})"}) {
        SCOPED_TRACE(doc);
        reset_all();
        load(doc);
        mgtest::log_mark();
        EXPECT_EQ(PSKReporter_setup(0), -1);
        EXPECT_EQ(mgtest::log_count("PSKReporter_setup: no call or grid configured"), 1);
        PSKReporter_spot(0, "K1ABC", 1000, -5, "FT8", "FN42", 0, 1);
        PSKReporter_kick();
        EXPECT_EQ(PSKReporter_sent(), 0);
    }
}

}  // namespace

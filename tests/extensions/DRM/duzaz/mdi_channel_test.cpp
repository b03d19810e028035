// A channel decoding a reference recording sends its MDI: profile A as plain AF packets,
// profile D cut into PFT fragments, and a recording in file framing. Receivers fed from the
// fragments (one lost on the way) and from the recording give the channel's FAC, SDC and
// stream bits and its programme; tshark's DCP dissectors read what went out on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "extensions/DRM/duzaz/demodulation/WavReader.h"
#include "tests/extensions/ft8_util.h"
#include "tests/extensions/DRM/duzaz/mdi_util.h"
#include "tests/test_util.h"

namespace {


using namespace mditest;
const char *kRecording = "drm_B_so3_16qam_p0_tone";
constexpr double kSeconds = 24;

std::string RefDir() {
    struct stat st;
    for (const std::string &d : {testutil::source_dir() + "/../shared/ref/drm", std::string("/work/shared/ref/drm")})
        if (stat((d + "/signals").c_str(), &st) == 0) return d;
    return "";
}

// The recording's real signal (carrier 0 at 6 kHz) on the left channel, for so many seconds.
class WavSource : public CSoundInInterface {
  public:
    WavSource(const std::string &path, double seconds) {
        ok = wav.Open(path);
        left = ok ? (long long)(seconds * wav.iRate) : 0;
    }
    int GetSampleRate() const override { return wav.iRate; }
    bool Init(int, int, bool) override { return true; }
    bool Read(CVector<short> &d) override {
        const int n = d.Size() / 2;
        const int m = left > 0 ? wav.ReadReal(x, int(std::min<long long>(n, left))) : 0;
        left -= m;
        for (int i = 0; i < n; i++) {
            const float v = i < m ? std::clamp(x[size_t(i)], -32768.0f, 32767.0f) : 0.0f;
            d[2 * i] = d[2 * i + 1] = short(std::lrint(v));
        }
        done = done || m < n;
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "wav"; }
    CWavReader wav;
    std::vector<float> x;
    long long left = 0;
    bool ok = false, done = false;
};

class AudioTap : public CSoundOutInterface {
  public:
    bool Init(int, int, bool) override { return true; }
    bool Write(CVector<short> &d) override {
        for (int i = 0; i < d.Size(); i++) out.push_back(d[i]);
        return false;
    }
    void Close() override {}
    std::string GetVersion() const override { return "tap"; }
    std::vector<short> out;
};

// A receiving socket with room for a whole run's datagrams.
int BigUdpRx(int &port) {
    const int fd = UdpRx(port), big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}
void DrainInto(int fd, std::vector<bytes> &to) {
    for (;;) {
        bytes b(70000);
        const ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        if (n <= 0) return;
        b.resize(size_t(n));
        to.push_back(std::move(b));
    }
}

void DrmSettings(CSettings &S) {
    S.WriteInt("Receiver", "sampleratesig", 48000);
    S.WriteInt("Receiver", "samplerateaud", 12000);
    S.WriteInt("Receiver", "inchansel", CReceiveData::CS_LEFT_CHAN);
    S.WriteInt("Receiver", "mode", RM_DRM);
}

// The channel, run once for the cases below.
struct Channel {
    std::string skip, dir;
    std::vector<bytes> plainA, pftD;  // the datagrams of the two network subscribers
    std::vector<short> audio;
    std::string label;
    int stream0 = 0;
    long long frames = 0;
};

const Channel &RunChannel() {
    static Channel c = [] {
        Channel c;
        const std::string ref = RefDir();
        if (ref.empty()) {
            c.skip = "no reference recordings here";
            return c;
        }
        WavSource in(ref + "/signals/" + kRecording + "_iq.wav", kSeconds);
        if (!in.ok) {
            c.skip = "cannot read the recording";
            return c;
        }
        c.dir = testutil::make_temp_dir("drm_mdi_channel");
        int pa = 0, pd = 0;
        const int ra = BigUdpRx(pa), rd = BigUdpRx(pd);
        CSettings S;
        DrmSettings(S);
        S.WriteString("command", "rsiout",
                      "A:127.0.0.1:" + std::to_string(pa) + " D:p127.0.0.1:" + std::to_string(pd) + " A:" + c.dir +
                          "/rec.rsA.ff");
        AudioTap out;
        CDRMReceiver rx(&S);
        rx.SetSoundInput(&in);
        rx.SetSoundOutput(&out);
        rx.ApplySettings();
        rx.InitReceiverMode();
        rx.RestartAcquisition();
        for (int i = 0; i < 100000 && !in.done; i++) {
            rx.Run();
            DrainInto(ra, c.plainA);
            DrainInto(rd, c.pftD);
        }
        close(ra), close(rd);
        CParameter &P = *rx.GetParameters();
        c.audio = out.out;
        c.label = P.Service[0].strLabel;
        c.stream0 = P.GetStreamLength(0);
        c.frames = rx.iMSCFrames;
        return c;
    }();
    return c;
}

// What one MDI packet carries of the multiplex.
struct Blocks {
    uint32_t dlfc = 0;
    bool frame = false;  // a decoded frame, not a status packet
    CBitVector fac, sdc, str[4];
};

std::vector<Blocks> RecordedBlocks(const std::string &file) {
    std::vector<Blocks> out;
    CPacketSourceFile src;
    if (!src.SetOrigin(file)) return out;
    CTagPacketDecoderMDI dec;
    CParameter Q;
    dec.SetParameter(&Q);
    for (bytes pkt; src.ReadPacket(pkt);) {
        CBitVector v(int(pkt.size()) * 8);
        for (size_t i = 0; i < pkt.size(); i++)
            for (int k = 0; k < 8; k++) v[int(i) * 8 + k] = (pkt[i] >> (7 - k)) & 1;
        if (dec.DecodeAFPacket(v) != 0) continue;
        Blocks b;
        b.dlfc = dec.TagItemDecoderLoFrCnt.iFrameCount;
        b.frame = dec.TagItemDecoderFAC.vecbidata.Size() == 72;
        b.fac = dec.TagItemDecoderFAC.vecbidata;
        b.sdc = dec.TagItemDecoderSDC.vecbidata;
        for (int i = 0; i < 4; i++) b.str[i] = dec.TagItemDecoderStr[size_t(i)].vecbidata;
        out.push_back(b);
    }
    return out;
}

// A receiver fed from an MDI input; after each packet it takes, the blocks it decoded from.
struct MdiReceiver {
    CSettings S;
    AudioTap out;
    CDRMReceiver rx{&S};
    std::map<uint32_t, Blocks> got;
    explicit MdiReceiver(const std::string &origin) {
        DrmSettings(S);
        S.WriteString("command", "rsiin", origin);
        rx.SetSoundOutput(&out);
        rx.ApplySettings();
        rx.InitReceiverMode();
        rx.RestartAcquisition();
    }
    // One step; true when it took a packet.
    bool Step() {
        const long long before = rx.iDistFrames;
        rx.Run();
        if (rx.iDistFrames == before) return false;
        Blocks b;
        b.dlfc = rx.DecodeRSIMDI.TagPacketDecoderMDI.TagItemDecoderLoFrCnt.iFrameCount;
        b.fac = rx.vecMDIFAC;
        b.sdc = rx.vecMDISDC;
        b.frame = b.fac.Size() == 72;
        for (int i = 0; i < 4; i++) {
            if (rx.DecodeRSIMDI.TagPacketDecoderMDI.TagItemDecoderStr[size_t(i)].vecbidata.Size() == 0) continue;
            // Sized by the packet's sdci (the first FAC may reset the record's streams after).
            const int n = rx.MSCDecBuf[size_t(i)].GetBufferSize();
            b.str[i].Init(n);
            const CVectorEx<unsigned char> &w = *rx.MSCDecBuf[size_t(i)].GetWriteBuffer();
            for (int k = 0; k < n && k < w.Size(); k++) b.str[i][k] = w[k];
        }
        got[b.dlfc] = b;
        return true;
    }
};

bool Same(const CBitVector &a, const CBitVector &b) {
    if (a.Size() != b.Size()) return false;
    for (int i = 0; i < a.Size(); i++)
        if (a[i] != b[i]) return false;
    return true;
}

// The receiver took every packet of the recording but `lost`, each with the recording's bits.
void ExpectBlocks(const std::vector<Blocks> &ref, const std::map<uint32_t, Blocks> &got, uint32_t lost) {
    size_t n = 0;
    for (const Blocks &r : ref) {
        auto it = got.find(r.dlfc);
        if (r.dlfc == lost) {
            EXPECT_EQ(it, got.end()) << "frame " << r.dlfc;
            continue;
        }
        ASSERT_NE(it, got.end()) << "frame " << r.dlfc;
        const Blocks &g = it->second;
        EXPECT_EQ(g.frame, r.frame) << "frame " << r.dlfc;
        if (!r.frame) continue;
        n++;
        EXPECT_TRUE(Same(g.fac, r.fac)) << "FAC of frame " << r.dlfc;
        EXPECT_TRUE(Same(g.sdc, r.sdc)) << "SDC of frame " << r.dlfc;
        for (int i = 0; i < 4; i++) EXPECT_TRUE(Same(g.str[i], r.str[i])) << "stream " << i << " of frame " << r.dlfc;
    }
    EXPECT_GT(n, 20u);
}

// The same programme: the last n samples of a and b agree.
void ExpectSameTail(const std::vector<short> &a, const std::vector<short> &b, size_t n, const char *what) {
    ASSERT_GT(n, 12000u) << what;
    ASSERT_GE(a.size(), n) << what;
    ASSERT_GE(b.size(), n) << what;
    size_t diff = 0;
    for (size_t i = 0; i < n; i++) diff += a[a.size() - n + i] != b[b.size() - n + i];
    EXPECT_EQ(diff, 0u) << what << ": " << n << " samples compared";
}

TEST(ExtensionsDrmMdiChannel, ReceiversFedFromItsOutputDecodeTheSameFramesAndProgramme) {
    const Channel &c = RunChannel();
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    EXPECT_EQ(c.label, "GR-DRM B 16 TONE");
    ASSERT_GT(c.frames, 30);
    const std::vector<Blocks> ref = RecordedBlocks(c.dir + "/rec.rsA");
    ASSERT_GE(ref.size(), size_t(c.frames));

    // Over UDP, from the PFT fragments, one fragment lost on the way.
    std::map<int, std::vector<bytes>> byPseq;
    std::vector<int> order;
    for (const bytes &f : c.pftD) {
        const int seq = (f[2] << 8) | f[3];
        if (!byPseq.count(seq)) order.push_back(seq);
        byPseq[seq].push_back(f);
    }
    const int port = testutil::free_port();
    MdiReceiver udp(std::to_string(port));
    ASSERT_TRUE(udp.rx.bDistInput);
    udp.rx.iDistWaitMs = 2000;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    // A frame's packet in the middle of the programme, cut into more than one fragment.
    int lostSeq = -1;
    for (size_t k = order.size() / 2; k < order.size() && lostSeq < 0; k++)
        if (byPseq[order[k]].size() > 1) lostSeq = order[k];
    ASSERT_GE(lostSeq, 0);
    uint32_t lostFrame = 0;
    size_t audioBeforeLoss = 0;
    for (int seq : order) {
        const std::vector<bytes> &frags = byPseq[seq];
        for (size_t i = 0; i < frags.size(); i++) {
            if (seq == lostSeq && i == 1) continue;
            sendto(tx, frags[i].data(), frags[i].size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
        if (seq == lostSeq) {
            lostFrame = udp.got.empty() ? 0 : udp.got.rbegin()->first + 1;
            audioBeforeLoss = udp.out.out.size();
            continue;
        }
        bool took = false;
        for (int tries = 0; tries < 20 && !took; tries++) took = udp.Step();
        ASSERT_TRUE(took) << "PFT sequence " << seq;
    }
    close(tx);
    ExpectBlocks(ref, udp.got, lostFrame);
    EXPECT_EQ(udp.rx.DecodeRSIMDI.ulFramesLost, 1u);
    CParameter &U = *udp.rx.GetParameters();
    EXPECT_EQ(U.Service[0].strLabel, c.label);
    EXPECT_EQ(U.GetStreamLength(0), c.stream0);
    EXPECT_EQ(U.FACStatus.GetStatus(), RX_OK);
    EXPECT_EQ(U.SDCStatus.GetStatus(), RX_OK);  // the sdc_ item's length is what the SDC receiver takes

    // From the recording of the same packets, all of them.
    MdiReceiver file(c.dir + "/rec.rsA");
    ASSERT_TRUE(file.rx.bDistInput);
    file.rx.UpstreamDI.SetReplayPace(0);
    for (size_t i = 0; i < 4 * ref.size() && file.got.size() < ref.size(); i++) file.Step();
    ExpectBlocks(ref, file.got, ~0u);
    EXPECT_EQ(file.rx.DecodeRSIMDI.ulFramesLost, 0u);
    EXPECT_EQ(file.rx.GetParameters()->Service[0].strLabel, c.label);

    // The programme: the recording's receiver ends with the channel's audio; the one that lost
    // a frame holds the same programme before the loss and again a few frames after it.
    const size_t frame = 12000 * 2 * 2 / 5;  // one frame's programme: 400 ms of stereo at 12 kHz
    ASSERT_GT(file.out.out.size(), 3 * frame);
    ExpectSameTail(c.audio, file.out.out, file.out.out.size() - 2 * frame, "from the recording");
    ASSERT_GT(audioBeforeLoss, 0u);
    EXPECT_TRUE(std::equal(udp.out.out.begin(), udp.out.out.begin() + long(audioBeforeLoss), file.out.out.begin()))
        << "over UDP, before the loss";
    size_t after = 0;
    for (const Blocks &r : ref) after += r.frame && r.dlfc > lostFrame;
    ASSERT_GT(after, 4u);
    ExpectSameTail(c.audio, udp.out.out, (after - 3) * frame, "over UDP, after the loss");
    double e = 0;
    for (short v : file.out.out) e += double(v) * v;
    EXPECT_GT(std::sqrt(e / double(file.out.out.size())), 1000.0);  // the tone, not silence
}

bytes Fragment(uint16_t pseq, uint32_t index, uint32_t count, const bytes &payload) {
    bytes p = {'P', 'F', uint8_t(pseq >> 8), uint8_t(pseq)};
    for (uint32_t v : {index, count})
        for (int i = 2; i >= 0; i--) p.push_back(uint8_t(v >> (8 * i)));
    p.push_back(uint8_t(payload.size() >> 8) & 0x3F), p.push_back(uint8_t(payload.size()));
    const uint16_t c = DcpCRC16(p.data(), 12);
    p.push_back(uint8_t(c >> 8)), p.push_back(uint8_t(c));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}


int CountEntries(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        for (dirent *e; (e = readdir(d));) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Hostile input on the receiver's MDI input and on its control port: each packet is refused,
// the receiver decodes the channel's next frame after it, and files appear only in its data
// folder.
TEST(ExtensionsDrmMdiChannel, HostilePacketsAreRefusedAndTheReceiverRunsOn) {
    const Channel &c = RunChannel();
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    std::vector<bytes> good;
    for (const bytes &p : c.plainA)
        if (std::search(p.begin(), p.end(), std::begin("str0"), std::end("str0") - 1) != p.end()) good.push_back(p);
    ASSERT_GT(good.size(), 12u);
    const std::string top = testutil::make_temp_dir("drm_mdi_hostile"), data = top + "/data";
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    const int in = testutil::free_port(), ctl = testutil::free_port();
    int sinkPort = 0;
    const int sink = UdpRx(sinkPort);
    CSettings S;
    DrmSettings(S);
    S.WriteString("command", "rsiin", std::to_string(in));
    S.WriteString("command", "rsiout", "A:127.0.0.1:" + std::to_string(sinkPort));
    S.WriteString("command", "rciin", "127.0.0.1:" + std::to_string(ctl));
    S.WriteString("Receiver", "datafilesdirectory", data);
    AudioTap out;
    CDRMReceiver rx(&S);
    rx.SetSoundOutput(&out);
    rx.ApplySettings();
    rx.InitReceiverMode();
    rx.RestartAcquisition();
    ASSERT_TRUE(rx.bDistInput);
    ASSERT_TRUE(rx.DownstreamDI.GetInEnabled());
    rx.iDistWaitMs = 2000;
    CParameter &P = *rx.GetParameters();
    const int tuned = P.iFrequency;

    const bytes body = Cat({Item("fac_", bytes(9, 0x55)), Item("robm", {1})});
    struct Row {
        const char *what;
        bool control;
        const char *from;
        bytes packet;
    };
    const std::vector<Row> rows = {
        {"AF CRC wrong", false, "127.0.0.1", AFPacket(body, 1, false)},
        {"AF LEN past the end", false, "127.0.0.1", [&] { bytes b = AFPacket(body, 2); b[5] += 40; return b; }()},
        {"PFT index not below count", false, "127.0.0.1", Fragment(7, 3, 3, bytes(40, 1))},
        {"PFT count past the cap", false, "127.0.0.1", Fragment(8, 0, 0xFFFFFF, bytes(40, 1))},
        {"PFT Plen not the payload", false, "127.0.0.1", [] { bytes f = Fragment(9, 0, 2, bytes(40, 1)); f[11] = 80; return f; }()},
        {"item longer than the packet", false, "127.0.0.1", AFPacket(Item("fac_", bytes(9, 0x55), 0xFFFFFF00ll), 3)},
        {"control from another address", true, "127.0.0.3", AFPacket(Item("cfre", {0x00, 0x15, 0xF9, 0x00}), 4)},
        {"recording profile outside A-Z", true, "127.0.0.1", AFPacket(Item("crec", {'s', 't', '/', '1'}), 5)},
        {"recording profile outside A-Z, lower", true, "127.0.0.1", AFPacket(Item("crec", {'s', 't', '.', '1'}), 6)},
        {"subscriber profile outside A-Z", true, "127.0.0.1", AFPacket(Item("cpro", {'/'}), 7)},
    };
    size_t next = 0;
    auto frame = [&](const std::string &after) {
        const long long before = rx.iDistFrames;
        SendFrom("127.0.0.1", in, good[next++]);
        for (int tries = 0; tries < 20 && rx.iDistFrames == before; tries++) rx.Run();
        EXPECT_EQ(rx.iDistFrames, before + 1) << "after " << after;
        EXPECT_EQ(P.InputStatus.GetStatus(), RX_OK) << "after " << after;
        EXPECT_EQ(P.FACStatus.GetStatus(), RX_OK) << "after " << after;
    };
    frame("start");
    const unsigned long pftRefused = rx.UpstreamDI.PftRefused();
    int pft = 0;
    for (const Row &r : rows) {
        const long long before = rx.iDistFrames;
        SendFrom(r.from, r.control ? ctl : in, r.packet);
        const bool taken = std::string(r.what) == "item longer than the packet";
        // A refused packet leaves no trace to wait for: a few short steps take it in.
        rx.iDistWaitMs = taken ? 2000 : 50;
        for (int k = 0; k < (taken ? 20 : 3) && rx.iDistFrames == before; k++) rx.Run();
        rx.iDistWaitMs = 2000;
        if (r.packet[0] == 'P') pft++;
        if (taken) {
            // Taken as a packet, but the item is refused: no FAC block from it.
            EXPECT_EQ(rx.iDistFrames, before + 1);
            EXPECT_EQ(rx.vecMDIFAC.Size(), 0) << r.what;
            EXPECT_EQ(P.FACStatus.GetStatus(), NOT_PRESENT) << r.what;
        } else {
            EXPECT_EQ(rx.iDistFrames, before) << r.what;
        }
        EXPECT_EQ(P.iFrequency, tuned) << r.what;
        EXPECT_FALSE(rx.DownstreamDI.Recording()) << r.what;
        frame(r.what);
    }
    EXPECT_EQ(rx.UpstreamDI.PftRefused() - pftRefused, unsigned(pft));
    EXPECT_EQ(rx.DownstreamDI.Subscriber(1)->GetProfile(), 'A');
    EXPECT_EQ(CountEntries(data), 0);
    EXPECT_EQ(CountEntries(top), 1);  // the data folder alone

    // The peer's own recording command writes into the data folder and nowhere else.
    SendFrom("127.0.0.1", ctl, AFPacket(Item("crec", {'s', 't', 'A', '1'}), 8));
    ASSERT_TRUE(testutil::wait_for([&] { rx.iDistWaitMs = 10; rx.Run(); return rx.DownstreamDI.Recording(); }));
    frame("a recording started");
    EXPECT_EQ(CountEntries(data), 1);
    EXPECT_EQ(CountEntries(top), 1);
    close(sink);
}

// The tag items tshark names in a frame's packet, with their lengths in bits.
std::map<int, std::vector<std::pair<std::string, int>>> TsharkItems(const std::string &pcap, int port) {
    std::map<int, std::vector<std::pair<std::string, int>>> items;
    std::string tree =
        testutil::run("tshark -n -r " + pcap + " -d udp.port==" + std::to_string(port) + ",dcp-etsi -V 2>/dev/null");
    std::stringstream ss(tree);
    int frame = 0;
    bool inTags = false;
    for (std::string line; std::getline(ss, line);) {
        if (line.rfind("Frame ", 0) == 0) {
            frame = std::atoi(line.c_str() + 6);
            inTags = false;
        } else if (line.find("DCP Tag Packet Layer") != std::string::npos) {
            inTags = true;
        } else if (inTags) {
            const size_t p = line.find(" ("), q = line.find(" bits)");
            if (p == std::string::npos || q == std::string::npos) {
                inTags = line.size() > 0 && line[0] == ' ';
                continue;
            }
            const size_t s = line.find_first_not_of(' ');
            items[frame].emplace_back(line.substr(s, p - s), std::atoi(line.c_str() + p + 2));
        }
    }
    return items;
}

std::vector<std::vector<std::string>> TsharkRows(const std::string &pcap, int port, const std::string &fields) {
    int rc = 0;
    const std::string out = testutil::run("tshark -n -r " + pcap + " -d udp.port==" + std::to_string(port) +
                                              ",dcp-etsi -T fields -E separator=';' " + fields + " 2>/dev/null",
                                          &rc);
    std::vector<std::vector<std::string>> rows;
    if (rc != 0) return rows;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) {
        std::vector<std::string> r;
        std::stringstream ls(line);
        for (std::string f; std::getline(ls, f, ';');) r.push_back(f);
        while (r.size() < 8) r.emplace_back();
        rows.push_back(r);
    }
    return rows;
}

// Every item of a frame's packet, in the order they are sent, with the lengths the layouts give.
void ExpectFrameItems(const std::vector<std::pair<std::string, int>> &items, int stream0, const std::string &what) {
    static const std::vector<std::string> order = {
        "dlfc", "*ptr", "rinf", "rgps", "rpro", "rdmo", "ract", "rfre", "fac_", "sdc_", "sdci", "robm",
        "str0", "str1", "str2", "str3", "rama", "rdbv", "rafs", "rmer", "rwmm", "rwmf", "rdel", "rdop",
        "Bint", "rnip", "rsta", "rpsd", "rpir", "rpil", "rbp0", "rbp1", "rbp2", "rbp3"};
    const std::map<std::string, int> fixed = {
        {"dlfc", 32}, {"*ptr", 64}, {"rinf", 128}, {"rgps", 208}, {"rpro", 8},  {"rdmo", 32},
        {"ract", 8},  {"rfre", 32}, {"fac_", 72},  {"sdci", 32},  {"robm", 8},  {"rdbv", 16},
        {"rmer", 16}, {"rwmm", 16}, {"rwmf", 16},  {"rdop", 16},  {"Bint", 48}, {"rnip", 32},
        {"rsta", 32}, {"rbp0", 0}, {"rbp1", 0}, {"rbp2", 0}, {"rbp3", 0}};
    std::vector<std::string> names;
    size_t at = 0;
    for (const auto &[name, bits] : items) {
        names.push_back(name);
        const auto it = std::find(order.begin() + long(at), order.end(), name);
        EXPECT_NE(it, order.end()) << what << ": " << name << " out of order";
        if (it != order.end()) at = size_t(it - order.begin()) + (name == "*ptr" && names.size() == 2 ? 0 : 1);
        if (auto f = fixed.find(name); f != fixed.end()) {
            EXPECT_EQ(bits, f->second) << what << ": " << name;
        } else if (name == "str0") {
            EXPECT_EQ(bits, 8 * stream0) << what;
        } else if (name == "sdc_") {
            EXPECT_EQ(bits, 8 * ((316 - 4) / 8) + 8) << what;  // the SDC block of 316 bits
        } else if (name == "rpsd") {
            EXPECT_TRUE(bits == 0 || bits == 8 * 85 || bits == 8 * 139) << what << ": rpsd " << bits;
        }
    }
    for (const char *must : {"dlfc", "rinf", "rpro", "rdmo", "ract", "rfre", "fac_", "sdci", "robm", "str0", "rsta"})
        EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << what << ": no " << must;
    EXPECT_EQ(std::count(names.begin(), names.end(), "*ptr"), 2) << what;
}

// Every packet of a capture that carries a frame's multiplex checked as above; their count.
int ExpectFramesItems(const std::string &pcap, int port, int stream0, const std::string &what) {
    int frames = 0;
    for (const auto &[frame, items] : TsharkItems(pcap, port)) {
        if (std::none_of(items.begin(), items.end(), [](const auto &p) { return p.first == "str0"; })) continue;
        frames++;
        ExpectFrameItems(items, stream0, what + ", frame " + std::to_string(frame));
    }
    return frames;
}

TEST(ExtensionsDrmMdiChannel, TsharkReadsTheChannelsOutput) {
    if (!ft8test::have("tshark")) GTEST_SKIP() << "tshark not installed";
    const Channel &c = RunChannel();
    if (!c.skip.empty()) GTEST_SKIP() << c.skip;
    ASSERT_GT(c.plainA.size(), 30u);
    testutil::TempRoot root;
    const int port = 9998;

    // Profile A: one AF packet a datagram, CRC right, LEN, SEQ counting up, PT "T".
    const std::string pa = root.path("/a.pcap");
    testutil::write_udp_pcap(pa, port, c.plainA);
    auto rows = TsharkRows(pa, port, "-e dcp-af.len -e dcp-af.seq -e dcp-af.pt -e dcp-af.crc_ok");
    ASSERT_EQ(rows.size(), c.plainA.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i][0], std::to_string(c.plainA[i].size() - 12)) << "packet " << i;
        EXPECT_EQ(rows[i][1], std::to_string(i)) << "packet " << i;
        EXPECT_EQ(rows[i][2], "T") << "packet " << i;
        EXPECT_EQ(rows[i][3], "1") << "packet " << i;
    }
    EXPECT_GT(ExpectFramesItems(pa, port, c.stream0, "profile A"), 20);

    // Profile D: fragments of at most 800 bytes, nearly equal, each header's CRC right, and
    // the AF packet they reassemble to whole and right.
    const std::string pd = root.path("/d.pcap");
    testutil::write_udp_pcap(pd, port, c.pftD);
    rows = TsharkRows(pd, port,
                      "-e dcp-pft.seq -e dcp-pft.findex -e dcp-pft.fcount -e dcp-pft.crc_ok -e dcp-pft.len "
                      "-e dcp-af.crc_ok -e dcp-af.seq -e dcp-pft.reassembled.length");
    ASSERT_EQ(rows.size(), c.pftD.size());
    int reassembled = 0, multi = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        const auto &r = rows[i];
        const int F = std::atoi(r[2].c_str()), index = std::atoi(r[1].c_str());
        EXPECT_EQ(r[3], "1") << "fragment " << i;
        EXPECT_LE(c.pftD[i].size(), 800u) << "fragment " << i;
        EXPECT_EQ(std::atoi(r[4].c_str()), int(c.pftD[i].size()) - 14) << "fragment " << i;
        if (index + 1 != F) continue;
        // The last fragment: the packet's length L gives the count and the sizes.
        const int L = std::atoi(r[7].c_str()) > 0 ? std::atoi(r[7].c_str()) : int(c.pftD[i].size()) - 14;
        const int want = L + 14 <= 800 ? 1 : (L + 785) / 786;
        EXPECT_EQ(F, want) << "fragment " << i;
        const int n = (L + F - 1) / F;
        for (int k = 0; k < F - 1; k++) EXPECT_EQ(int(c.pftD[i - size_t(F - 1 - k)].size()) - 14, n) << "fragment " << i;
        EXPECT_EQ(int(c.pftD[i].size()) - 14, L - (F - 1) * n);
        EXPECT_EQ(r[5], "1") << "fragment " << i;
        EXPECT_EQ(r[6], std::to_string(reassembled)) << "fragment " << i;  // the AF packets' SEQ counts up
        multi += F > 1;
        reassembled++;
    }
    EXPECT_GT(reassembled, 30);
    EXPECT_GT(multi, 20);
    EXPECT_GT(ExpectFramesItems(pd, port, c.stream0, "profile D"), 20);
}

}  // namespace

namespace {

// Which input names take the receiver off its radio input: recordings by their first bytes,
// network origins by their form; anything else stays a sound input. And a stream that stops
// for three seconds leaves nothing received.
TEST(ExtensionsDrmMdiIn, InputNamesChooseTheDistributionInput) {
    const std::string dir = testutil::make_temp_dir("drm_mdi_select");
    auto file = [&](const std::string &name, const std::string &head) {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        fwrite(head.data(), 1, head.size(), f);
        fclose(f);
        return dir + "/" + name;
    };
    const int port = testutil::free_port();
    const struct {
        std::string name;
        bool mdi;
    } cases[] = {
        {file("rec.rsA", "fio_\0\0\0\0"), true},
        {file("raw.af", "AF\0\0"), true},
        {file("raw.pf", "PF\0\0"), true},
        {file("sound.wav", "RIFF"), false},
        {file("other.bin", "????"), false},
        {std::to_string(port), true},
        {"127.0.0.1:" + std::to_string(port), true},
        {"0.0.0.0:127.0.0.1:" + std::to_string(port), true},
        {"hw:0", false},
        {"9998.wav", false},
        {"127.0.0.", false},
        {"", false},
    };
    for (const auto &c : cases) {
        CDRMReceiver rx;
        rx.SelectInput(c.name);
        EXPECT_EQ(rx.bDistInput, c.mdi) << c.name;
        EXPECT_EQ(rx.UpstreamDI.HasSource(), c.mdi) << c.name;
        if (!c.mdi) continue;
        rx.SelectInput("");  // back to the radio input: the source closes
        EXPECT_FALSE(rx.bDistInput) << c.name;
        EXPECT_FALSE(rx.UpstreamDI.HasSource()) << c.name;
    }

    CDRMReceiver rx;
    rx.SelectInput(std::to_string(port));
    rx.iDistWaitMs = 0;
    CParameter &P = *rx.GetParameters();
    P.InputStatus.SetStatus(RX_OK);
    P.FACStatus.SetStatus(RX_OK);
    rx.Run();
    EXPECT_EQ(P.InputStatus.GetStatus(), RX_OK);  // a step without a packet changes nothing yet
    rx.tLastDistPacket -= std::chrono::seconds(3);
    rx.Run();
    EXPECT_EQ(P.InputStatus.GetStatus(), NOT_PRESENT);
    EXPECT_EQ(P.FACStatus.GetStatus(), NOT_PRESENT);

    // Packets that waited while the receiver was stopped are dropped when it starts again;
    // those that come after are taken.
    auto packet = [](uint8_t count) { return AFPacket(Item("dlfc", {0, 0, 0, count}), count); };
    SendFrom("127.0.0.1", port, packet(3));
    rx.UpstreamDI.WaitForInput(5000);  // it has arrived
    rx.RestartAcquisition();
    rx.Run();
    EXPECT_EQ(rx.iDistFrames, 0);
    SendFrom("127.0.0.1", port, packet(4));
    rx.iDistWaitMs = 2000;
    for (int i = 0; i < 20 && rx.iDistFrames == 0; i++) rx.Run();
    EXPECT_EQ(rx.iDistFrames, 1);
    EXPECT_EQ(rx.DecodeRSIMDI.iLastFrameCount, 4u);
}

}  // namespace

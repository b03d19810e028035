// DRM distribution: the MDI/RSI output of one 400 ms frame to three subscribers (one of them
// cut into PFT fragments), and the input's decode of one packet back into FAC, SDC and
// streams. Together they should take well under 1 % of a core, that is far below 4 ms a frame.
#include <benchmark/benchmark.h>

#include <random>

#include "extensions/DRM/duzaz/mdi/DownstreamDI.h"
#include "extensions/DRM/duzaz/mdi/UpstreamDI.h"

namespace {

// A sink that counts and keeps the last packet.
struct CountSink : CPacketSink {
    void SendPacket(const std::vector<uint8_t> &v, uint32_t, uint16_t) override {
        last = v;
        n++;
    }
    bool SetDestination(const std::string &) override { return true; }
    bool GetDestination(std::string &) override { return false; }
    std::vector<uint8_t> last;
    long n = 0;
};

void Fill(CSingleBuffer<unsigned char> &b, int n, std::mt19937 &rng) {
    b.Init(std::max(n, 1));
    for (int i = 0; i < n; i++) (*b.GetWriteBuffer())[i] = rng() & 1;
    b.Clear();
    b.Put(n);
}

// A mode B 16-QAM frame's worth: the FAC, an SDC block and a 1.1 kB audio stream.
struct Frame {
    CParameter P;
    CSingleBuffer<unsigned char> fac, sdc;
    std::vector<CSingleBuffer<unsigned char>> msc = std::vector<CSingleBuffer<unsigned char>>(4);
    std::mt19937 rng{3};
    Frame() {
        P.FACStatus.SetStatus(RX_OK);
        P.SDCStatus.SetStatus(RX_OK);
        P.iNumSDCBitsPerSFrame = 932;
        P.SetNumServices(1, 0);
        P.Service[0].iServiceID = 0x1234, P.Service[0].AudioParam.iStreamID = 0;
        P.Stream[0] = {0, 1100};
        P.vecrPSD.Init(85, -40.0f);
        P.CellMappingTable.BuildTable(1, 3, 48000);
        const CCellMappingTable &T = P.CellMappingTable;
        P.matcReceivedPilotValues.Init(T.symbolsPerFrame / T.gainPilotTimeSpacing,
                                       (T.numCarriers - 1) / T.gainPilotFreqSpacing + 1);
    }
    void Refill() {
        Fill(fac, 72, rng);
        Fill(sdc, 932, rng);
        Fill(msc[0], 8 * 1100, rng);
    }
};

// The output to three network subscribers, one with PFT: real sockets to a loopback port
// nobody reads, so the cost includes the sends.
void BM_DrmMdiOutputFrame(benchmark::State &state) {
    CDownstreamDI di;
    di.AddSubscriber("127.0.0.1:9", 'A', "");
    di.AddSubscriber("p127.0.0.1:9", 'D', "");
    di.AddSubscriber("127.0.0.1:9", 'B', "");
    Frame f;
    for (auto _ : state) {
        state.PauseTiming();
        f.Refill();
        state.ResumeTiming();
        di.SendDRMFrame(f.P, f.fac, f.sdc, f.msc);
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrmMdiOutputFrame)->Unit(benchmark::kMicrosecond);

// The input: one PFT-fragmented AF packet reassembled and decoded into the receiver's blocks.
void BM_DrmMdiInputPacket(benchmark::State &state) {
    CDownstreamDI di;
    CRSISubscriberFile unused;
    CUpstreamDI in;
    CountSink frags;
    Frame f;
    f.Refill();
    // One frame's AF packet, built as the output builds it.
    CTagPacketGeneratorWithProfiles gen('A');
    CTagItemGeneratorFAC g1;
    CTagItemGeneratorSDC g2;
    CTagItemGeneratorStr g3;
    CTagItemGeneratorSDCChanInf g4;  // the stream's length, which sizes its block
    g1.Fill(f.P, f.fac), g2.Fill(f.P, f.sdc), g3.Fill(f.P, f.msc[0]), g4.Fill(f.P);
    for (CTagItemGenerator *g : std::initializer_list<CTagItemGenerator *>{&g1, &g2, &g4, &g3}) gen.AddTagItem(g);
    // Packets in sequence, as a sender numbers them.
    CAFPacketGenerator afgen;
    std::vector<CByteVector> afs;
    for (int i = 0; i < 256; i++) afs.push_back(afgen.GenAFPacket(true, gen));
    std::vector<CByteVector> pft;
    CDecodeRSIMDI dec;
    CParameter Q;
    CSingleBuffer<unsigned char> fac, sdc;
    fac.Init(72), sdc.Init(1024);
    std::vector<CSingleBuffer<unsigned char>> msc(4);
    for (auto &m : msc) m.Init(8 * 4096);
    uint16_t seq = 0;
    std::vector<uint8_t> pkt;
    for (auto _ : state) {
        CPft::MakePFTPackets(afs[seq % afs.size()], pft, seq, 800);
        seq++;
        for (const CByteVector &p : pft) in.SendPacket(p);
        in.TakePacket(pkt);
        CBitVector v;
        v.Init(int(pkt.size()) * 8);
        for (uint8_t c : pkt) v.WriteBits(c, 8);
        v.ResetBitPosition();
        if (!dec.Decode(Q, v, fac, sdc, msc) || msc[0].GetFillLevel() != 8 * 1100) state.SkipWithError("not decoded");
        dec.Reset();  // the same frame count again: taken as new
    }
    state.counters["packets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrmMdiInputPacket)->Unit(benchmark::kMicrosecond);

}  // namespace

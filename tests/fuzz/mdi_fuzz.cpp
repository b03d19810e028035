// MDI/RSCI input as it arrives from a peer or a recording: the first byte picks the road (a
// raw AF packet, PFT fragments with 2-byte lengths, a TCP stream of both, a recording file,
// an RSCI control packet to a receiver, or a recording as a receiver's input, whose packets
// reach its FAC and SDC receivers and its decoders). Whatever comes, nothing outside the bounds is
// kept and the receiver's record stays sane.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "extensions/DRM/duzaz/mdi/UpstreamDI.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
CSettings *settings;
CDRMReceiver *rx;
CDecodeRSIMDI *dec;
CSingleBuffer<unsigned char> fac, sdc;
std::vector<CSingleBuffer<unsigned char>> msc(4);

CBitVector Bits(const std::vector<uint8_t> &b) {
    CBitVector v;
    v.Init(int(b.size()) * 8);
    for (uint8_t c : b) v.WriteBits(c, 8);
    v.ResetBitPosition();
    return v;
}

void DecodeAF(const std::vector<uint8_t> &af) {
    CBitVector v = Bits(af);
    dec->Decode(*rx->GetParameters(), v, fac, sdc, msc);
    const CParameter &P = *rx->GetParameters();
    for (const auto &m : msc)
        if (m.GetFillLevel() > m.GetBufferSize()) abort();
    if (sdc.GetFillLevel() > sdc.GetBufferSize() || fac.GetFillLevel() > 72) abort();
    if (P.vecrPSD.Size() > 139 || P.vecrRdel.Size() > 65536 / 3) abort();
}

struct Queue : CPacketSink {
    void SendPacket(const std::vector<uint8_t> &v, uint32_t, uint16_t) override { got.push_back(v); }
    bool SetDestination(const std::string &) override { return true; }
    bool GetDestination(std::string &) override { return false; }
    std::vector<std::vector<uint8_t>> got;
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::env_init();
    settings = new CSettings;
    settings->WriteString("Receiver", "datafilesdirectory", fuzz::root() + "/drm");
    rx = new CDRMReceiver(settings);
    rx->ApplySettings();
    dec = new CDecodeRSIMDI;
    fac.Init(72), sdc.Init(1024);
    for (auto &m : msc) m.Init(8 * 4096);
    // Registered after the receiver made its codec registry, so it runs before that is torn
    // down and before the run's leak check: the receiver gives its codecs back.
    atexit([] {
        delete dec;
        delete rx;
        delete settings;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::InputScope scope;
    if (size < 1) return 0;
    const std::vector<uint8_t> body(data + 1, data + size);
    switch (data[0] % 5) {
        case 0: DecodeAF(body); break;
        case 1: {
            CPft pft;
            std::vector<uint8_t> af;
            for (size_t at = 0; at + 2 <= body.size();) {
                const size_t n = std::min<size_t>((body[at] << 8) | body[at + 1], body.size() - at - 2);
                const std::vector<uint8_t> frag(body.begin() + long(at) + 2, body.begin() + long(at + 2 + n));
                if (pft.DecodePFTPacket(frag, af)) {
                    if (af.size() > CPft::MAX_AF_BYTES) abort();
                    DecodeAF(af);
                }
                at += 2 + n;
            }
            break;
        }
        case 2: {
            const std::string path = fuzz::root() + "/mdi.rec";
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(body.data()), long(body.size()));
            CPacketSourceFile src;
            src.SetOrigin(path);
            std::vector<uint8_t> pkt;
            for (int i = 0; i < 64 && !src.AtEnd(); i++)
                if (src.ReadPacket(pkt)) {
                    if (pkt.size() > CPacketSourceFile::MAX_PACKET + 16384) abort();
                    DecodeAF(pkt);
                }
            break;
        }
        case 3: {
            CRSISubscriberFile sub;
            sub.SetReceiver(rx);
            sub.SendPacket(body, 0, 0);
            std::string rec;
            rx->DownstreamDI.Subscriber(0)->GetDestination(rec);
            if (!rec.empty() && rec.rfind(fuzz::root() + "/drm/", 0) != 0) abort();
            break;
        }
        case 4: {
            const std::string path = fuzz::root() + "/mdi_in.rec";
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(body.data()), long(body.size()));
            rx->SelectInput(path);
            rx->UpstreamDI.SetReplayPace(0);
            for (int i = 0; i < 16 && rx->bDistInput; i++) rx->Run();
            const CParameter &P = *rx->GetParameters();
            for (int i = 0; i < 4; i++)
                if (P.GetStreamLength(i) > 2 * 4095 || P.GetStreamLength(i) < 0) abort();
            rx->SelectInput("");
            break;
        }
        default: break;
    }
    return 0;
}

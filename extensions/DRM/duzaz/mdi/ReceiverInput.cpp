// The receiver's step while its input is an MDI/RSCI stream or recording: no demodulation,
// the packets' blocks go straight to the road's FAC and SDC receivers and to source decoding.
#include <algorithm>

#include "extensions/DRM/duzaz/DRMReceiver.h"

bool IsDistributionOrigin(const std::string &name) {
    if (name == "-") return true;
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; }) &&
           name.back() != '.';
}

namespace {
// The first n bits a single buffer holds, as a bit vector (the buffer keeps them).
CVector<unsigned char> BufferBits(CSingleBuffer<unsigned char> &b, int n) {
    CVector<unsigned char> v(std::max(n, 0));
    const CVectorEx<unsigned char> &w = *b.GetWriteBuffer();
    for (int i = 0; i < n; i++) v[i] = w[i];
    return v;
}
}  // namespace

void CDRMReceiver::RunFromDistribution() {
    CParameter &P = *pParameters;
    std::vector<uint8_t> pkt;
    bool got = UpstreamDI.TakePacket(pkt);
    if (!got) {
        UpstreamDI.WaitForInput(iDistWaitMs);
        got = UpstreamDI.TakePacket(pkt);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!got) {
        // Nothing for three seconds: nothing is received.
        if (now - tLastDistPacket >= std::chrono::seconds(3))
            for (CReceiveStatus *r : {&P.InputStatus, &P.TimeSyncStatus, &P.FrameSyncStatus, &P.FACStatus,
                                      &P.SDCStatus, &P.AudioStatus, &P.AudioStatus2})
                r->SetStatus(NOT_PRESENT);
        return;
    }
    tLastDistPacket = now;
    CBitVector bits(int(pkt.size()) * 8);
    for (size_t i = 0; i < pkt.size(); i++)
        for (int k = 0; k < 8; k++) bits[int(i) * 8 + k] = (pkt[i] >> (7 - k)) & 1;
    if (!DecodeRSIMDI.Decode(P, bits, FACDecBuf, SDCDecBuf, MSCDecBuf)) return;
    // A stream counts as synchronised as soon as its packets arrive.
    P.eAcquiState = 1;
    P.TimeSyncStatus.SetStatus(RX_OK);
    P.FrameSyncStatus.SetStatus(RX_OK);
    iDistFrames++;

    vecMDIFAC = BufferBits(FACDecBuf, FACDecBuf.GetFillLevel());
    vecMDISDC = BufferBits(SDCDecBuf, SDCDecBuf.GetFillLevel());
    if (vecMDIFAC.Size() > 0) {
        CVector<unsigned char> fac = vecMDIFAC;
        const bool ok = Road.FACReceiver().DecodeFAC(fac, P) == 1;
        P.FACStatus.SetStatus(ok ? RX_OK : CRC_ERROR);
    }
    if (vecMDISDC.Size() > 0) {
        CVector<unsigned char> sdc = vecMDISDC;
        CSDCReceive &rx = Road.SDCReceiver();
        rx.amFormat = 0;
        const int r = rx.DecodeSDC(sdc, P);
        P.SDCStatus.SetStatus(r == CSDCReceive::SR_OK ? RX_OK : r == CSDCReceive::SR_BAD_CRC ? CRC_ERROR : DATA_ERROR);
    }
    bool bStreams = false;
    for (auto &b : MSCDecBuf) bStreams |= b.GetFillLevel() > 0;
    if (bStreams) DecodeStreams();
    else if (DownstreamDI.GetOutEnabled()) SendDistributionFrame();
    if (iAudioStreamID != 5) {
        PlotManager.SetCurrentCDAud(iGoodAudioFrames = AudioSourceDecoder.TakeGoodFrameCount());
        while (WriteData.WriteData(P, AudioSoDecBuf)) {
        }
    }
}

/*
 * Turns a configuration into 16-bit samples of a DRM signal. The constructor splits the multiplex
 * frame into streams and sets up the coding stages from the shared parameter set P, which they all
 * depend on. GenerateSuperFrame then maps SDC, FAC and MSC cells symbol by symbol and modulates
 * them, with NextMuxFrame refilling the MSC cell queue on demand. Render joins super frames and
 * applies delay, clock offset and gain. The queue and the payload register live on between calls,
 * so successive super frames continue one signal.
 */
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
// Windowed-sinc interpolation of x at fractional index t.
float Interp(const std::vector<float> &x, double t) {
    // The kernel has 16 taps, k = -7 to 8. At a whole t only the tap k = 0 counts, so the sample
    // comes back unchanged.
    constexpr int H = 8;
    const long i0 = long(std::floor(t));
    const double f = t - double(i0);
    double s = 0;
    for (int k = -H + 1; k <= H; k++) {
        const long i = i0 + k;
        // Positions outside x count as zero, so the ends fade rather than read out of bounds.
        if (i < 0 || i >= long(x.size())) continue;
        const double d = double(k) - f;
        // The sinc limit at 0 is set by hand to avoid 0/0.
        const double sinc = std::fabs(d) < 1e-12 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
        const double w = 0.5 + 0.5 * std::cos(M_PI * d / H);
        s += double(x[size_t(i)]) * sinc * w;
    }
    return float(s);
}
// Limits are tested before rounding, so the result always lies in -32767..32767 for ordinary
// numbers.
int16_t Clip(double v) { return int16_t(v > 32767 ? 32767 : v < -32767 ? -32767 : std::lround(v)); }
}  // namespace

// A zero seed becomes 1, because an all-zero shift register would produce zeros for ever.
CDRMTransmitter::CDRMTransmitter(const CDRMTxConfig &c) : Cfg(c), uPrbs(c.uSeed ? c.uSeed : 1) {
    P.iSigSampleRate = c.iSampleRate;
    P.SetModeAndOccupancy(c.iMode, c.iOccupancy);
    P.eMSCCodingScheme = c.iMSCScheme;
    P.eSDCCodingScheme = c.iSDCScheme;
    P.eSymbolInterlMode = c.iInterleaverDepth;
    P.MSCPrLe[0] = P.MSCPrLe[1] = P.MSCPrLe[2] = c.iProtection;
    P.iNumAudioService = 1;
    P.iNumDataService = 0;
    P.Service[0].iServiceID = c.uServiceID;
    P.Service[0].eAudDataFlag = 0;
    P.Service[0].strLabel = c.sLabel;
    P.Service[0].AudioParam.iStreamID = 0;
    P.Service[0].AudioParam.eAudioCoding = CAudioParam::AC_AAC;
    P.Stream[0].iLenPartA = c.iLenPartA;

    // Needs the mode, scheme, protection and part A length set above; the stream split below
    // depends on the bit count it yields.
    MSCEnc.Setup(P);  // sizes: the MSC bit count lands in the record
    const int bits = MSCEnc.NumInputBits();
    // The packet length must fit the 8-bit field of the SDC, and the hierarchical schemes (3 and
    // 4) carry no data stream.
    bData = (!c.vecSlides.empty() || c.bNews) && c.iPacketLen > 0 && c.iPacketLen < 256 && c.iMSCScheme < 3;
    int lenData = 0;
    if (bData) {
        const int pkt = c.iPacketLen + 3;
        const int want = c.iDataBytes > 0 ? c.iDataBytes : bits / 16;
        // Rounds down to whole packets and leaves stream 0 at least one byte of part B. With 16000
        // bits, no part A, iDataBytes 0 and 60-byte packets: want 1000, 15 packets of 63, so 945
        // bytes of data and 1055 for part B.
        lenData = std::min(want, bits / 8 - c.iLenPartA - 1) / pkt * pkt;
        bData = lenData > 0;
    }
    const int lenB = bits / 8 - c.iLenPartA - lenData;
    P.Stream[0].iLenPartB = lenB > 0 ? lenB : 0;
    if (bData) {
        P.Stream[1].iLenPartA = 0;
        P.Stream[1].iLenPartB = lenData;
        CDataServiceParam d;
        d.iStreamID = 1, d.ePacketModInd = 1, d.eDataUnitInd = 1, d.iPacketLen = c.iPacketLen, d.eAppDomain = 1;
        if (!c.vecSlides.empty()) {
            d.iPacketID = 0, d.iUserAppIdent = 2;  // MOT slide show
            P.Service[0].DataParam = d;
        }
        // News shares stream 1 with the slides and is told apart by packet ID 1; it is announced
        // as a second service.
        if (c.bNews) {
            P.iNumDataService = 1;
            CServiceRecord &n = P.Service[1];
            n.iServiceID = c.uServiceID + 1;
            n.eAudDataFlag = 1;
            n.strLabel = c.sNewsLabel;
            d.iPacketID = 1, d.iUserAppIdent = 0x44A;  // Journaline
            n.DataParam = d;
        }
        for (const auto &[path, format] : c.vecSlides) DataEnc.GetSliShowEnc().AddFileName(path, format);
        if (c.bNews) DataEnc.GetJournalineEnc().SetPages(c.News);
        DataEnc.bSlideShow = !c.vecSlides.empty();
        DataEnc.GetSliShowEnc().bRemovePath = !c.bSlidePaths;
        DataEnc.iJournalinePacketID = 1;
        // A scratch record is used because P's own service 0 has no data component when there is
        // news but no slides.
        CParameter q;
        CDataServiceParam first = d;
        first.iPacketID = 0;
        q.Service[0].DataParam = first;
        DataEnc.Init(q);
    }
    // Run again now that the stream lengths are final; the first pass only served to find the
    // frame size.
    MSCEnc.Setup(P);
    SDCEnc.Setup(P);
    FACEnc.Setup(P);
    FACTx.Init(P);
    SymbInterl.Setup(P);
    CellMap.Setup(P);
    Modul.SetOutputFrequency(float((c.bIQ ? 0.0 : 6000.0) + c.rFreqOffsetHz));
    Modul.Setup(P);
    // Dividing by the root of the mean cell power keeps the level alike across modes: a mean power
    // of 4 gives a gain of 1500.
    rGain = 3000.0f / std::sqrt(P.CellMappingTable.avgSymbolPower);
}

void CDRMTransmitter::NextMuxFrame() {
    const int n = MSCEnc.NumInputBits();
    CVector<unsigned char> bits(n);
    for (int i = 0; i < n; i++) {
        // x^23 + x^18 + 1, the payload's own sequence (the dispersal scrambles it again)
        const uint32_t b = ((uPrbs >> 22) ^ (uPrbs >> 17)) & 1u;
        // The mask keeps 23 bits. From seed 1 the first 17 output bits are 0 and the 18th is 1,
        // when the set bit reaches position 17.
        uPrbs = ((uPrbs << 1) | b) & 0x7FFFFF;
        bits[i] = static_cast<unsigned char>(b);
    }
    if (bData) {
        // Higher-protected parts first (stream 1 has none), then the lower ones: stream 1's
        // packets follow stream 0's part B.
        int at = 8 * (P.Stream[0].iLenPartA + P.Stream[0].iLenPartB);
        CVector<unsigned char> pkt;
        for (int k = 0; k < P.Stream[1].iLenPartB / (Cfg.iPacketLen + 3); k++) {
            DataEnc.GeneratePacket(pkt);
            // Packets overwrite pseudo-random bits already drawn, so the register advances by n
            // per frame with or without data.
            for (int i = 0; i < pkt.Size() && at < n; i++) bits[at++] = pkt[i];
        }
    }
    // Kept before coding, so a decoder's output can be compared with it bit for bit.
    vecMSCSent.push_back(bits);
    const int N = P.CellMappingTable.mscCellsPerMuxFrame;
    CVector<std::complex<float>> cells(N), inter(N);
    MSCEnc.Encode(bits, cells);
    SymbInterl.Interleave(cells, inter);
    for (int i = 0; i < N; i++) MSCFifo.push_back(inter[i]);
}

void CDRMTransmitter::GenerateSuperFrame(std::vector<std::complex<float>> &out) {
    const CCellMappingTable &t = P.CellMappingTable;
    vecFACSent.clear();
    vecMSCSent.clear();
    vecSymbolsSent.clear();
    // Each super frame starts its FAC sequence at frame 0.
    P.iFrameIDTransm = 0;

    SDCTx.BuildBlock(vecSDCSent, P);
    CVector<std::complex<float>> sdc(t.sdcCellsPerSuperFrame);
    SDCEnc.Encode(vecSDCSent, sdc);
    int iSDC = 0;

    CVector<std::complex<float>> fac(65), carriers(t.numCarriers), samples(t.symbolLength);
    std::vector<std::complex<float>> msc;
    for (int S = 0; S < t.symbolsPerSuperFrame; S++) {
        // The FAC block changes at the first symbol of a frame, before any of that frame's cells
        // are mapped.
        if (S % t.symbolsPerFrame == 0) {
            CVector<unsigned char> fb(NUM_FAC_BITS_PER_BLOCK);
            FACTx.EncodeFAC(fb, P);
            vecFACSent.push_back(fb);
            FACEnc.Encode(fb, fac);
        }
        // Multiplex frames need not end on symbol boundaries; cells left in the queue go to later
        // symbols, even into the next super frame.
        const int nMSC = t.mscCellsPerSymbol[S];
        while (int(MSCFifo.size()) < nMSC) NextMuxFrame();
        msc.assign(MSCFifo.begin(), MSCFifo.begin() + nMSC);
        MSCFifo.erase(MSCFifo.begin(), MSCFifo.begin() + nMSC);
        int iFAC = 0;
        // Sums the FAC cells of the earlier symbols in this frame. With 15 symbols a frame, S = 20
        // adds those of symbols 15 to 19.
        for (int s = 0; s < S % t.symbolsPerFrame; s++) iFAC += t.facCellsPerSymbol[S - S % t.symbolsPerFrame + s];
        CellMap.MapSymbol(P, msc.data(), &fac[0] + iFAC, &sdc[0] + iSDC, carriers);
        iSDC += t.sdcCellsPerSymbol[S];
        vecSymbolsSent.push_back(carriers);
        Modul.Modulate(carriers, samples);
        out.insert(out.end(), samples.begin(), samples.end());
    }
}

std::vector<int16_t> CDRMTransmitter::Render(int iNumSuperFrames) {
    std::vector<std::complex<float>> x;
    for (int i = 0; i < iNumSuperFrames; i++) GenerateSuperFrame(x);
    const size_t delay = size_t(std::llround(Cfg.rStartDelaySec * Cfg.iSampleRate));
    // Both vectors start at zero, so the delay is silence: 0.1 s at 48000 Hz is 4800 samples.
    std::vector<float> re(delay + x.size()), im(delay + x.size());
    for (size_t i = 0; i < x.size(); i++) re[delay + i] = x[i].real(), im[delay + i] = x[i].imag();
    // A sample clock faster by eps takes its samples at t = n / (1 + eps) of ours.
    const double eps = Cfg.rSampleRateOffsetPpm * 1e-6;
    // Stopping 16 samples short keeps the interpolation kernel inside the signal's end. 48001
    // samples at +100 ppm give 48005 - 16 = 47989.
    const size_t n = eps == 0 ? re.size() : size_t(double(re.size()) * (1.0 + eps)) - 16;
    std::vector<int16_t> out;
    out.reserve(n * (Cfg.bIQ ? 2 : 1));
    for (size_t i = 0; i < n; i++) {
        // A fast clock can make i run past the input, hence the clamp; with an offset these values
        // are replaced by interpolated ones.
        float r = re[i < re.size() ? i : re.size() - 1], q = im[i < im.size() ? i : im.size() - 1];
        if (eps != 0) {
            const double t = double(i) / (1.0 + eps);
            r = Interp(re, t);
            q = Cfg.bIQ ? Interp(im, t) : 0.0f;
        }
        out.push_back(Clip(double(r) * rGain));
        if (Cfg.bIQ) out.push_back(Clip(double(q) * rGain));
    }
    return out;
}

// Returns false when opening, writing the samples or closing fails. Fields go out in host byte
// order, which matches WAV on a little-endian machine.
bool CDRMTransmitter::WriteWav(const std::string &path, const std::vector<int16_t> &s, int ch, int rate) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const uint32_t data = uint32_t(s.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    // 36 is the header after this field: 4 for WAVE, 24 for the format chunk and 8 for the data
    // chunk's head.
    u32(36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(uint16_t(ch));
    u32(uint32_t(rate));
    u32(uint32_t(rate * ch * 2));
    u16(uint16_t(ch * 2));
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(data);
    const bool ok = std::fwrite(s.data(), 2, s.size(), f) == s.size();
    // Closing comes first in the test, so the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

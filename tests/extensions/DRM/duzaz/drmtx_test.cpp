// The transmitter: OFDM modulation against an FFT, its FAC, SDC and MSC decoded again, its
// spectrum measured by numpy, and the pilots and FAC of the independent recordings.
#include <gtest/gtest.h>

#include <fftw3.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>

#include "extensions/DRM/duzaz/fac/FAC.h"
#include "extensions/DRM/duzaz/mlc/MLC.h"
#include "extensions/DRM/duzaz/ofdm/OFDMTransmit.h"
#include "extensions/DRM/duzaz/ofdm/SymbolInterleaver.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"
#include "extensions/DRM/duzaz/tx/TransmitData.h"
#include "tests/extensions/DRM/duzaz/sdc_parse.h"
#include "tests/test_util.h"

namespace {
using cf = std::complex<float>;

// Carriers of symbol S of a signal whose symbol 0 starts at sample 'start'; carrier 0 at 'bin0'.
std::vector<cf> Demod(const std::vector<cf> &x, const CCellMappingTable &t, long start, int S, int bin0) {
    // Reads only the useful part of the symbol, then copies the bins of carriers kMin to kMax into
    // a vector whose index 0 is kMin. Nothing is equalised here, so timing, phase and gain errors
    // stay in the result for FitPilots to find.
    const int N = t.fftSize;
    // One plan and buffer per size, kept: planning for every symbol costs more than the transform.
    static std::map<int, std::pair<fftwf_plan, cf *>> plans;
    auto &pl = plans[N];
    // The map value-initialises a new entry, so a null buffer marks a size not seen before. The
    // plan works in place: buf is both the input and the output of the transform.
    if (!pl.second) {
        pl.second = reinterpret_cast<cf *>(fftwf_alloc_complex(size_t(N)));
        pl.first = fftwf_plan_dft_1d(N, reinterpret_cast<fftwf_complex *>(pl.second),
                                     reinterpret_cast<fftwf_complex *>(pl.second), FFTW_FORWARD, FFTW_ESTIMATE);
    }
    cf *buf = pl.second;
    // Skipping the guard interval puts the window on the useful samples. In mode B at 48 kHz,
    // symbol 2 of a signal starting at 0 begins at 2 * 1280 + 256 = 2816.
    const long at = start + long(S) * t.symbolLength + t.guardLength;
    // Positions before the start or past the end of x read as zero, so a symbol that is only
    // partly present still gets transformed without reading outside the vector.
    for (int i = 0; i < N; i++) buf[i] = at + i >= 0 && at + i < long(x.size()) ? x[size_t(at + i)] : cf(0.0f);
    fftwf_execute(pl.first);
    std::vector<cf> c(size_t(t.numCarriers));
    // The double modulo keeps the bin in 0..N-1 for negative carriers: with N = 1024 and bin0 = 0,
    // carrier -3 reads bin 1021. FFTW does not scale its transforms, hence the division by N.
    for (int k = t.kMin; k <= t.kMax; k++) c[size_t(k - t.kMin)] = buf[size_t(((bin0 + k) % N + N) % N)] / float(N);
    return c;
}

// One common phase, slope and gain of symbol S fitted to its pilots: c = g e^{j(ph + a k)} X.
struct CFit {
    double a = 0, ph = 0, g = 1;
};
// Divides each pilot by its table value, then searches for the slope a at which these ratios,
// turned back by a * k, add up to the largest magnitude. At that slope they all point the same
// way, so the sum also yields the phase and the gain. The symbol must hold at least one pilot,
// because the pilot count divides the gain.
CFit FitPilots(const std::vector<cf> &c, const CCellMappingTable &t, int S) {
    std::vector<std::pair<int, std::complex<double>>> r;
    for (int i = 0; i < t.numCarriers; i++) {
        const int f = t.cellFlags[S][i];
        // The flags are tested as bits, since a pilot cell may carry further flags, while the DC
        // cell is left out by its exact value.
        if (f == CELL_DC || !(f & CELL_PILOT)) continue;
        r.push_back({t.kMin + i, std::complex<double>(c[size_t(i)]) / std::complex<double>(t.pilotValues[S][i])});
    }
    CFit fit;
    double best = -1;
    auto score = [&](double a) {
        std::complex<double> s = 0;
        for (auto &[k, v] : r) s += v * std::polar(1.0, -a * k);
        return s;
    };
    // The coarse grid of slopes at once: each pilot's term turns by a fixed step from one slope to
    // the next, which spares a sine and cosine per pilot and slope.
    constexpr int kSteps = 1200;
    // The grid runs from -0.3 to -0.3 + 1200 * 0.0005 = 0.3 radians per carrier. A timing error of
    // n samples gives a slope of 2 pi n / N, so with N = 1024 the range covers about 48 samples
    // either way.
    constexpr double kA0 = -0.3, kDa = 0.0005;
    std::vector<std::complex<double>> sums(kSteps + 1, 0.0);
    for (auto &[k, v] : r) {
        std::complex<double> term = v * std::polar(1.0, -kA0 * k);
        const std::complex<double> turn = std::polar(1.0, -kDa * k);
        // The term is added before it is turned, so sums[0] belongs to slope kA0 and sums[j] to
        // kA0 + j * kDa.
        for (int j = 0; j <= kSteps; j++) sums[size_t(j)] += term, term *= turn;
    }
    for (int j = 0; j <= kSteps; j++)
        if (const double m = std::abs(sums[size_t(j)]); m > best) best = m, fit.a = kA0 + j * kDa;
    // Refines the best grid slope by trying one step to each side and halving the step, from
    // 0.0005 down to about 1.2e-7. Both candidates are computed before the inner loop starts, so
    // they lie around the same centre even when the first one is accepted.
    for (double d = 0.0005; d > 1e-7; d /= 2)
        for (double a : {fit.a - d, fit.a + d})
            if (const double m = std::abs(score(a)); m > best) best = m, fit.a = a;
    // With the slope removed the ratios line up, so the angle of their sum is the common phase and
    // its magnitude divided by the pilot count is the mean gain.
    const std::complex<double> s = score(fit.a);
    fit.ph = std::arg(s);
    fit.g = std::abs(s) / double(r.size());
    return fit;
}

// Largest pilot phase error (units of 2 pi / 1024) and gain error of a symbol.
void PilotError(const std::vector<cf> &c, const CCellMappingTable &t, int S, double &maxUnits, double &maxGain) {
    // maxUnits and maxGain are only ever raised, so a caller sets them to zero once and can gather
    // the worst case over many symbols.
    const CFit fit = FitPilots(c, t, S);
    for (int i = 0; i < t.numCarriers; i++) {
        const int f = t.cellFlags[S][i];
        if (f == CELL_DC || !(f & CELL_PILOT)) continue;
        const int k = t.kMin + i;
        // Taking out the table value and the fitted gain, phase and slope leaves 1 for a perfect
        // pilot. What remains in v is the error of this one carrier.
        const std::complex<double> v = std::complex<double>(c[size_t(i)]) / std::complex<double>(t.pilotValues[S][i]) *
                                       std::polar(1.0 / fit.g, -(fit.ph + fit.a * k));
        // A full turn is 1024 units, so a residual angle of 0.00614 radians counts as one unit.
        maxUnits = std::max(maxUnits, std::fabs(std::arg(v)) * 1024.0 / (2 * M_PI));
        maxGain = std::max(maxGain, std::fabs(std::abs(v) - 1.0));
    }
}

// The FAC cells of a frame, equalised with each symbol's pilot fit.
CVector<CEquSig> FacCells(const std::vector<cf> &x, const CCellMappingTable &t, long start, int frame, int bin0) {
    CVector<CEquSig> out(65);
    int n = 0;
    for (int s = 0; s < t.symbolsPerFrame; s++) {
        // S counts symbols from the start of the signal and places the FFT window. The cell table
        // repeats every super frame, so it is indexed by S modulo symbolsPerSuperFrame.
        const int S = frame * t.symbolsPerFrame + s;
        const std::vector<cf> c = Demod(x, t, start, S, bin0);
        const CFit fit = FitPilots(c, t, S % t.symbolsPerSuperFrame);
        for (int i = 0; i < t.numCarriers; i++)
            if (t.cellFlags[S % t.symbolsPerSuperFrame][i] == CELL_FAC && n < 65) {
                // The fitted line evaluated at this carrier stands for the channel, and dividing
                // by it brings the cell back to the transmitted constellation scale.
                const std::complex<double> h = std::polar(fit.g, fit.ph + fit.a * (t.kMin + i));
                out[n++] = {cf(std::complex<double>(c[size_t(i)]) / h), 1.0f};
            }
    }
    return out;
}

// The label entity (type 1) of an SDC block whose CRC holds; empty when it does not.
std::string SdcLabel(CVector<unsigned char> &b) {
    // An empty string means a failed CRC, while "?" means a good block without a label entity. The
    // tests compare against both, so the two results must stay distinct.
    if (!sdcparse::CrcHolds(b)) return "";
    std::string s = "?";
    sdcparse::Entities(b, [&](int len, int type, CVector<unsigned char> &v) {
        if (type != 1) return false;
        // Four bits stand between the entity header and the text; they are read and dropped so
        // that the characters start at the right bit.
        v.ReadBits(4);
        s.clear();
        for (int i = 0; i < len; i++) s += char(v.ReadBits(8));
        return true;
    });
    return s;
}

// The SDC cells of a super frame, equalised with each symbol's pilot fit.
CVector<CEquSig> SdcCells(const std::vector<cf> &x, const CCellMappingTable &t, long start, int superframe, int bin0) {
    CVector<CEquSig> out(t.sdcCellsPerSuperFrame);
    int n = 0;
    // The SDC cells lie within the first three symbols of a super frame. Cells are chosen by their
    // flag, so a symbol among these without SDC cells adds nothing. Here s can index the table
    // directly, as it already counts from the start of the super frame.
    for (int s = 0; s < 3; s++) {
        const int S = superframe * t.symbolsPerSuperFrame + s;
        const std::vector<cf> c = Demod(x, t, start, S, bin0);
        const CFit fit = FitPilots(c, t, s);
        for (int i = 0; i < t.numCarriers; i++)
            if (t.cellFlags[s][i] == CELL_SDC && n < out.Size()) {
                const std::complex<double> h = std::polar(fit.g, fit.ph + fit.a * (t.kMin + i));
                out[n++] = {cf(std::complex<double>(c[size_t(i)]) / h), 1.0f};
            }
    }
    return out;
}

// Walks the RIFF chunks until "data" and returns its 16-bit I/Q pairs scaled to -1..1. A file that
// cannot be read, or one without a data chunk, gives an empty vector.
std::vector<cf> ReadIQWav(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<cf> x;
    // Find the data chunk.
    size_t p = 12;
    while (p + 8 <= b.size()) {
        uint32_t len;
        std::memcpy(&len, &b[p + 4], 4);
        if (std::memcmp(&b[p], "data", 4) == 0) {
            const int16_t *s = reinterpret_cast<const int16_t *>(&b[p + 8]);
            const size_t n = std::min<size_t>(len, b.size() - p - 8) / 4;
            x.resize(n);
            for (size_t i = 0; i < n; i++) x[i] = {s[2 * i] / 32768.0f, s[2 * i + 1] / 32768.0f};
            break;
        }
        // Chunks are padded to an even length: one of 5 bytes moves p on by 8 + 5 + 1 = 14.
        p += 8 + len + (len & 1);
    }
    return x;
}

// Takes the first candidate directory that has a "signals" entry. An empty result tells the caller
// to skip its test.
std::string RefDir() {
    struct stat st;
    for (const std::string &d : {testutil::source_dir() + "/../shared/ref/drm", std::string("/work/shared/ref/drm")})
        if (stat((d + "/signals").c_str(), &st) == 0) return d;
    return "";
}

// Values keep their 16-bit integer scale. That does no harm to the pilot checks, since FitPilots
// measures the gain and PilotError divides it out.
std::vector<cf> ToComplex(const std::vector<int16_t> &s) {
    std::vector<cf> x(s.size() / 2);
    for (size_t i = 0; i < x.size(); i++) x[i] = {float(s[2 * i]), float(s[2 * i + 1])};
    return x;
}
}  // namespace

TEST(ExtensionsDrmTx, ModulatedSymbolsReturnTheirCellsThroughAnFft) {
    std::mt19937 rng(2);
    std::normal_distribution<float> g;
    for (int mode = 0; mode < 4; mode++)
        for (int rate : {24000, 48000}) {
            CParameter P;
            P.iSigSampleRate = rate;
            P.SetModeAndOccupancy(mode, 3);
            COFDMModulation m;
            m.Configure(P);
            const CCellMappingTable &t = P.CellMappingTable;
            CVector<cf> cells(t.numCarriers), out(t.symbolLength);
            for (int i = 0; i < t.numCarriers; i++) cells[i] = {g(rng), g(rng)};
            m.Modulate(cells, out);
            // The guard interval must be an exact copy of the symbol's last guardLength samples,
            // so equality is tested without a tolerance.
            for (int i = 0; i < t.guardLength; i++) ASSERT_EQ(out[i], out[t.fftSize + i]);
            std::vector<cf> x(out.begin(), out.end());
            // The modulator's direct output has carrier 0 at bin dcBin, so that bin is passed
            // here. The tests on I/Q output pass 0 instead.
            const std::vector<cf> back = Demod(x, t, 0, 0, t.dcBin);
            double err = 0;
            for (int i = 0; i < t.numCarriers; i++) err = std::max(err, double(std::abs(back[size_t(i)] - cells[i])));
            EXPECT_LT(err, 1e-5) << mode << " " << rate;
        }
}

TEST(ExtensionsDrmTx, SurplusMscCellsOfTheLastSymbolAreDummyCells) {
    CDRMTxConfig c;  // mode B, occupancy 3, 16-QAM: 2 cells left over
    CDRMTransmitter tx(c);
    std::vector<cf> x;
    tx.GenerateSuperFrame(x);
    const CCellMappingTable &t = tx.P.CellMappingTable;
    std::vector<cf> msc;
    // Symbol 44 is the last of the 45 in a mode B super frame. Its MSC cells are gathered in
    // carrier order, so the surplus cells are the final two entries.
    for (int i = 0; i < t.numCarriers; i++)
        if (t.cellFlags[44][i] == CELL_MSC) msc.push_back(tx.vecSymbolsSent[44][i]);
    ASSERT_GE(msc.size(), 2u);
    // This is 1 / sqrt(10) as a float. The comparisons below are exact, so the literal has to
    // round to the very value the transmitter uses.
    const float a = 0.3162278f;
    EXPECT_EQ(msc[msc.size() - 2], cf(a, a));
    EXPECT_EQ(msc[msc.size() - 1], cf(a, -a));
    EXPECT_EQ(x.size(), size_t(45 * t.symbolLength));
}

// The transmitter's signal demodulated by FFT: FAC, SDC and every MSC frame decode to what it sent.
TEST(ExtensionsDrmTx, FacSdcAndMscDecodeAgainFromTheSignal) {
    struct Case {
        int mode, scheme, pl, lenA, depth, sdc, rate;
    };
    for (const Case k : {Case{1, 1, 0, 0, 1, 0, 48000}, Case{0, 2, 1, 80, 1, 1, 24000}, Case{2, 3, 2, 40, 0, 0, 48000},
                         Case{3, 4, 3, 30, 0, 1, 48000}}) {
        CDRMTxConfig c;
        c.iMode = k.mode;
        c.iMSCScheme = k.scheme;
        c.iProtection = k.pl;
        c.iLenPartA = k.lenA;
        c.iInterleaverDepth = k.depth;
        c.iSDCScheme = k.sdc;
        c.iSampleRate = k.rate;
        c.bIQ = true;
        CDRMTransmitter tx(c);
        // Depth 0 spreads a multiplex frame over five frames, more than the three of one super
        // frame, so three super frames are sent to have complete frames to compare.
        const int nsf = k.depth == 0 ? 3 : 1;
        std::vector<std::vector<CVector<unsigned char>>> mscSent;
        std::vector<CVector<unsigned char>> facSent, sdcSent;
        std::vector<cf> x;
        for (int s = 0; s < nsf; s++) {
            // The loop further down reads nsf super frames from x, so this relies on each call
            // appending its samples. The sent bits are copied after each call to build a record in
            // the same order.
            tx.GenerateSuperFrame(x);
            mscSent.push_back(tx.vecMSCSent);
            facSent.insert(facSent.end(), tx.vecFACSent.begin(), tx.vecFACSent.end());
            sdcSent.push_back(tx.vecSDCSent);
        }
        CParameter &P = tx.P;
        const CCellMappingTable &t = P.CellMappingTable;
        CFACMLCDecoder facDec;
        CSDCMLCDecoder sdcDec;
        CMSCMLCDecoder mscDec;
        // The channel type is set before Configure for each decoder, and every later size or
        // decode call uses that configuration.
        facDec.eChannelType = CT_FAC, sdcDec.eChannelType = CT_SDC, mscDec.eChannelType = CT_MSC;
        facDec.Configure(P), sdcDec.Configure(P), mscDec.Configure(P);
        CSymbDeinterleaver de;
        de.Configure(P);
        CFACReceive fr;

        std::vector<CVector<unsigned char>> mscGot;
        std::vector<CEquSig> mscCells;
        CVector<CEquSig> fac(65), sdc(t.sdcCellsPerSuperFrame);
        int iFac = 0, iSdc = 0, fEq = 0, sdcOk = 0;
        const int N = t.mscCellsPerMuxFrame;
        for (int S = 0; S < nsf * t.symbolsPerSuperFrame; S++) {
            const int R = S % t.symbolsPerSuperFrame;
            // No pilot fit is needed: the signal comes straight from the transmitter without
            // delay, offset or channel, and in I/Q form carrier 0 sits at bin 0.
            const std::vector<cf> cc = Demod(x, t, 0, S, 0);
            for (int i = 0; i < t.numCarriers; i++) {
                const int f = t.cellFlags[R][i];
                const CEquSig e{cc[size_t(i)], 1.0f};
                if (f == CELL_FAC) fac[iFac++] = e;
                if (f == CELL_SDC) sdc[iSdc++] = e;
            }
            int n = 0;
            // The limit mscCellsPerSymbol leaves out surplus cells that carry the MSC flag but
            // belong to no multiplex frame. Taking them would shift all the cells that follow.
            for (int i = 0; i < t.numCarriers && n < t.mscCellsPerSymbol[R]; i++)
                if (t.cellFlags[R][i] == CELL_MSC) mscCells.push_back({cc[size_t(i)], 1.0f}), n++;
            // FAC cells are spread over the symbols of a frame, so the block is decoded once the
            // 65th has arrived. The counter must return to zero before the next frame adds its
            // cells.
            if (iFac == 65) {
                CVector<unsigned char> bits(72);
                facDec.Decode(fac, bits);
                CParameter rx;
                EXPECT_EQ(fr.DecodeFAC(bits, rx), 1);
                bool same = true;
                for (int i = 0; i < 72; i++) same &= bits[i] == facSent[size_t(fEq)][i];
                EXPECT_TRUE(same) << "FAC block " << fEq;
                EXPECT_EQ(rx.eMSCCodingScheme, k.scheme);
                fEq++;
                iFac = 0;
            }
            if (iSdc == t.sdcCellsPerSuperFrame) {
                CVector<unsigned char> bits(P.iNumSDCBitsPerSFrame);
                sdcDec.Decode(sdc, bits);
                bool same = true;
                for (int i = 0; i < bits.Size(); i++) same &= bits[i] == sdcSent[size_t(S / t.symbolsPerSuperFrame)][i];
                sdcOk += same;
                EXPECT_EQ(SdcLabel(bits), c.sLabel);
                iSdc = 0;
            }
            // Multiplex frames need not end where a symbol ends, so cells wait in mscCells until N
            // are there, and any remainder stays for the next frame.
            while (int(mscCells.size()) >= N) {
                CVector<CEquSig> in(N), out(N);
                for (int i = 0; i < N; i++) in[i] = mscCells[size_t(i)];
                mscCells.erase(mscCells.begin(), mscCells.begin() + N);
                // A return value of 0 means there is no output for this input. The N cells have
                // been removed from the pool already, so the next round moves on to fresh ones.
                if (de.Deinterleave(in, out) == 0) continue;
                CVector<unsigned char> bits(mscDec.NumOutputBits());
                mscDec.Decode(out, bits);
                mscGot.push_back(bits);
            }
        }
        EXPECT_EQ(fEq, 3 * nsf);
        EXPECT_EQ(sdcOk, nsf);
        // Output j is input frame j + 1 (the first is suppressed), which completes the frame sent
        // D - 1 frames before it.
        std::vector<CVector<unsigned char>> sent;
        for (auto &v : mscSent) sent.insert(sent.end(), v.begin(), v.end());
        const int D = k.depth == 0 ? 5 : 1;
        ASSERT_GE(mscGot.size(), size_t(D + 1)) << k.mode;
        // The start index keeps the lookup in sent from going negative. With D = 5, j starts at 3
        // and is compared with sent[3 + 1 - 4] = sent[0]; with D = 1, j starts at 0 and is
        // compared with sent[1].
        for (size_t j = size_t(D - 2 > 0 ? D - 2 : 0); j < mscGot.size(); j++) {
            const auto &want = sent[j + 1 - size_t(D - 1)];
            int errs = 0;
            for (int i = 0; i < want.Size(); i++) errs += mscGot[j][i] != want[i];
            EXPECT_EQ(errs, 0) << "mode " << k.mode << " scheme " << k.scheme << " MSC frame " << j;
        }
    }
}

// Real 6 kHz IF: numpy finds the band centred on 6 kHz and the frequency pilots as the lines.
TEST(ExtensionsDrmTx, SpectrumIsCentredOnSixKilohertzWithThePilotLines) {
    CDRMTxConfig c;
    c.iSampleRate = 48000;
    CDRMTransmitter tx(c);
    const std::string wav = testutil::run_tmp_dir() + "/drm_tx_b3.wav";
    ASSERT_TRUE(CDRMTransmitter::WriteWav(wav, tx.Render(2), 1, 48000));
    int rc = -1;
    // The script skips the 256 guard samples and steps by 1280, so each 1024-point window covers
    // one useful symbol and the carriers fall on whole bins of 46.875 Hz. It prints the
    // power-weighted mean frequency, then the three strongest bins in rising order.
    const std::string out = testutil::run(
        "/usr/bin/python3 -c \"import wave,numpy as np;w=wave.open('" + wav +
            "');x=np.frombuffer(w.readframes(w.getnframes()),dtype='<i2').astype(float);"
            "n=1024;f=np.arange(n//2+1)*48000/n;"
            "P=sum(abs(np.fft.rfft(x[i+256:i+256+n]))**2 for i in range(0,len(x)-n-256,1280));"
            "c=(P*f).sum()/P.sum();top=sorted(f[np.argsort(P)[-3:]]);print(round(c),*[int(t) for t in top])\"",
        &rc);
    ASSERT_EQ(rc, 0) << out;
    std::istringstream is(out);
    double centre;
    int l1, l2, l3;
    is >> centre >> l1 >> l2 >> l3;
    EXPECT_NEAR(centre, 6000, 100);
    // Mode B frequency pilots: carriers 16, 48, 64 at 46.875 Hz spacing.
    EXPECT_EQ(l1, 6750);
    // Carrier 48 lies 48 * 46.875 = 2250 Hz above the 6000 Hz centre; in the same way carrier 16
    // gives 6750 and carrier 64 gives 9000.
    EXPECT_EQ(l2, 8250);
    EXPECT_EQ(l3, 9000);
}

// Every recording: each pilot equals the table's value within one phase unit once one common
// phase and slope per symbol are removed; the FAC decodes to the parameters its JSON lists, the
// SDC to its label, the MSC to bytes holding its text message; our transmitter's signal for
// the same parameters passes the same pilot check.
TEST(ExtensionsDrmTx, RecordingsPilotsAndFacEqualTheTable) {
    const std::string dir = RefDir();
    if (dir.empty()) GTEST_SKIP() << "no DRM reference recordings beside the source tree";
    const char *names[4] = {"drm_A_so3_16qam_p1_speech", "drm_B_so3_16qam_p0_tone", "drm_C_so3_16qam_p1_speech",
                            "drm_D_so3_16qam_p0_tone"};
    for (int mode = 0; mode < 4; mode++) {
        const nlohmann::json j = nlohmann::json::parse(std::ifstream(dir + "/signals/" + names[mode] + ".json"));
        const std::vector<cf> x = ReadIQWav(dir + "/signals/" + names[mode] + "_iq.wav");
        ASSERT_GT(x.size(), 48000u * 30);
        CCellMappingTable t;
        t.BuildTable(mode, j["spectrum_occupancy"].get<int>(), 48000);
        // Symbols of a second at the start and one later on.
        double units = 0, gain = 0;
        const int nsym = int(x.size() / size_t(t.symbolLength));
        // Checks every symbol of the first three super frames, then every 37th to the end of the
        // recording. In mode B, 37 shares no factor with the 45 symbols of a super frame, so the
        // samples pass through its different pilot patterns.
        for (int S = 0; S < nsym; S += (S < 3 * t.symbolsPerSuperFrame ? 1 : 37)) {
            const std::vector<cf> c = Demod(x, t, 0, S, 0);
            PilotError(c, t, S % t.symbolsPerSuperFrame, units, gain);
        }
        EXPECT_LE(units, 1.0) << names[mode];
        EXPECT_LT(gain, 0.05) << names[mode];

        CFACMLCDecoder dec;
        CParameter P, rx;
        dec.eChannelType = CT_FAC;
        dec.Configure(P);
        CFACReceive fr;
        int ok = 0;
        // Six frames are the first two super frames. All write into the same rx, and the checks
        // below read what it holds after the last one.
        for (int f = 0; f < 6; f++) {
            CVector<unsigned char> bits(72);
            dec.Decode(FacCells(x, t, 0, f, 0), bits);
            ok += fr.DecodeFAC(bits, rx);
        }
        EXPECT_EQ(ok, 6) << names[mode];
        const auto &fb = j["checks"]["bitstreams"]["fac"]["first_block"];
        EXPECT_EQ(rx.eSpectOccup, fb["spectrum_occupancy"].get<int>());
        EXPECT_EQ(rx.eMSCCodingScheme, 1) << "16-QAM";
        EXPECT_EQ(rx.eSDCCodingScheme, 0) << "4-QAM";
        // rfind with position 0 tests whether the text begins with "long", which maps to 0;
        // anything else maps to 1.
        EXPECT_EQ(rx.eSymbolInterlMode, j["interleaving"].get<std::string>().rfind("long", 0) == 0 ? 0 : 1);
        EXPECT_EQ(rx.iNumAudioService, 1);
        EXPECT_EQ(rx.iNumDataService, 0);
        EXPECT_EQ(rx.Service[0].iServiceID, std::stoul(fb["service_identifier"].get<std::string>(), nullptr, 16));
        EXPECT_EQ(rx.Service[0].iLanguage, fb["language"].get<int>());
        EXPECT_EQ(rx.Service[0].iServiceDescr, fb["service_descriptor"].get<int>());

        // The SDC of the first super frames: CRC-16 holds and the label is the JSON's.
        CParameter Ps;
        Ps.SetModeAndOccupancy(mode, 3);
        Ps.eSDCCodingScheme = 0;
        CSDCMLCDecoder sdec;
        sdec.eChannelType = CT_SDC;
        sdec.Configure(Ps);
        EXPECT_EQ(Ps.iNumSDCBitsPerSFrame, j["sdc_L_bits"].get<int>());
        // SdcLabel returns an empty string when the CRC fails, so this one comparison covers both
        // the checksum and the label.
        for (int sf = 0; sf < 3; sf++) {
            CVector<unsigned char> sb(Ps.iNumSDCBitsPerSFrame);
            sdec.Decode(SdcCells(x, t, 0, sf, 0), sb);
            EXPECT_EQ(SdcLabel(sb), j["service_label"].get<std::string>()) << names[mode] << " super frame " << sf;
        }

        // The MSC through the symbol deinterleaver and the 16-QAM decoder: the programme's text
        // message appears in the decoded bytes.
        CParameter Pm;
        Pm.SetModeAndOccupancy(mode, 3);
        Pm.eMSCCodingScheme = 1;
        Pm.MSCPrLe[0] = Pm.MSCPrLe[1] = j["msc_protection_level"].get<int>();
        // Long interleaving spans several frames, which is why the loop below reads up to twelve
        // super frames to collect enough decoded bytes.
        Pm.eSymbolInterlMode = 0;
        CMSCMLCDecoder mdec;
        mdec.eChannelType = CT_MSC;
        mdec.Configure(Pm);
        EXPECT_EQ(mdec.NumOutputBits(), j["msc_L_MUX_bits_per_frame"].get<int>()) << names[mode];
        CSymbDeinterleaver mde;
        mde.Configure(Pm);
        const int N = t.mscCellsPerMuxFrame;
        std::vector<CEquSig> pool;
        std::string bytes;
        for (int S = 0; S < 12 * t.symbolsPerSuperFrame && S < nsym; S++) {
            const int R = S % t.symbolsPerSuperFrame;
            const std::vector<cf> cc = Demod(x, t, 0, S, 0);
            const CFit fit = FitPilots(cc, t, R);
            int n = 0;
            for (int i = 0; i < t.numCarriers && n < t.mscCellsPerSymbol[R]; i++)
                if (t.cellFlags[R][i] == CELL_MSC) {
                    // Unlike the transmitter's own signal in the earlier test, a recording has
                    // unknown gain and phase, so each MSC cell is divided by its symbol's pilot
                    // fit before deinterleaving.
                    const std::complex<double> h = std::polar(fit.g, fit.ph + fit.a * (t.kMin + i));
                    pool.push_back({cf(std::complex<double>(cc[size_t(i)]) / h), 1.0f});
                    n++;
                }
            while (int(pool.size()) >= N) {
                CVector<CEquSig> in(N), out(N);
                for (int i = 0; i < N; i++) in[i] = pool[size_t(i)];
                pool.erase(pool.begin(), pool.begin() + N);
                if (mde.Deinterleave(in, out) == 0) continue;
                CVector<unsigned char> bits(mdec.NumOutputBits());
                mdec.Decode(out, bits);
                // Bits are packed with the first one highest, so 0 1 0 0 0 0 0 1 becomes 65, the
                // letter A. Packing restarts with each frame, and fewer than eight bits left at
                // its end are dropped.
                for (int i = 0; i + 8 <= bits.Size(); i += 8) {
                    int v = 0;
                    for (int b = 0; b < 8; b++) v = (v << 1) | bits[i + b];
                    bytes += char(v);
                }
            }
        }
        const std::string text = j["text_message"].get<std::string>();
        // Counts positions in the message, so a piece that occurs twice in it counts twice. A
        // message shorter than four characters would leave the count at zero.
        int found = 0;
        // Four text bytes ride at the end of each frame, behind a segment header: look for every
        // four-character piece of the message.
        for (size_t q = 0; q + 4 <= text.size(); q++) found += bytes.find(text.substr(q, 4)) != std::string::npos;
        // One segment of 16 characters gives 13 pieces; random bytes would give none.
        EXPECT_GE(found, 13) << names[mode] << ": text pieces found in the MSC";

        CDRMTxConfig c;
        c.iMode = mode;
        c.bIQ = true;
        CDRMTransmitter tx(c);
        std::vector<cf> y;
        tx.GenerateSuperFrame(y);
        double u2 = 0, g2 = 0;
        // The generated signal is checked against the table t built for the recording, not the
        // transmitter's own, so the default configuration must use the same occupancy and sample
        // rate.
        for (int S = 0; S < t.symbolsPerSuperFrame; S++) PilotError(Demod(y, t, 0, S, 0), t, S, u2, g2);
        EXPECT_LT(u2, 0.01) << names[mode];
        EXPECT_LT(g2, 1e-3) << names[mode];
    }
}

TEST(ExtensionsDrmTx, StartDelayFrequencyAndSampleRateOffsets) {
    CDRMTxConfig c;
    c.bIQ = true;
    c.rStartDelaySec = 0.25;
    c.rFreqOffsetHz = 46.875 * 3;  // three carriers up
    CDRMTransmitter tx(c);
    const std::vector<cf> x = ToComplex(tx.Render(1));
    const CCellMappingTable &t = tx.P.CellMappingTable;
    double u = 0, g = 0;
    // A delay of 0.25 s is 12000 samples at 48 kHz, and three carriers up puts carrier 0 in bin 3.
    // The offset also turns the phase by 3 * 1280 / 1024 = 3.75 cycles per symbol, which the
    // common phase of each fit absorbs.
    for (int S = 0; S < 6; S++) PilotError(Demod(x, t, 12000, S, 3), t, S, u, g);
    EXPECT_LT(u, 0.5);
    // The delay and the frequency offset are cleared so that only the sample rate offset can
    // change the length measured below.
    c.rStartDelaySec = 0;
    c.rFreqOffsetHz = 0;
    c.rSampleRateOffsetPpm = 100;
    CDRMTransmitter tx2(c);
    const std::vector<int16_t> s = tx2.Render(1);
    EXPECT_NEAR(double(s.size() / 2), 45.0 * 1280 * (1 + 1e-4), 20);
}

TEST(ExtensionsDrmTx, SdcBlockLeavesOutWhatDoesNotFit) {
    for (int sdc : {0, 1}) {
        CDRMTxConfig c;
        c.iMode = 3;
        c.iSDCScheme = sdc;
        CDRMTransmitter tx(c);
        CSDCTransmit st;
        CVector<unsigned char> b;
        // The block keeps its full size even when an entity is left out. Expecting "?" rather than
        // an empty string for scheme 0 also proves that the CRC of the shortened content holds.
        st.BuildBlock(b, tx.P);
        ASSERT_EQ(b.Size(), tx.P.iNumSDCBitsPerSFrame);
        // 4-QAM in mode D leaves 15 data bytes: the multiplex and audio entities fit, the label not.
        EXPECT_EQ(SdcLabel(b), sdc ? c.sLabel : "?") << sdc;
    }
    CDRMTxConfig c;
    CDRMTransmitter tx(c);
    // Turns the multiplex into a single packet-mode data service, so that BuildBlock has to encode
    // the application domain and reaches the check on it.
    tx.P.iNumAudioService = 0;
    tx.P.iNumDataService = 1;
    tx.P.Service[0].DataParam.ePacketModInd = 1;
    tx.P.Service[0].DataParam.eAppDomain = 5;
    CSDCTransmit st;
    CVector<unsigned char> b;
    try {
        st.BuildBlock(b, tx.P);
        ADD_FAILURE() << "no error";
    } catch (const CGenErr &e) {
        EXPECT_EQ(e.strError, "bad application domain in SDC preparation");
    }
    // The same st and b are used again after the exception, so this also requires that a failed
    // call leaves nothing behind that spoils the next block.
    tx.P.Service[0].DataParam.eAppDomain = 1;
    st.BuildBlock(b, tx.P);
    EXPECT_EQ(SdcLabel(b), c.sLabel);
}

// The file output: one frame of 16-bit stereo per frame in each form, a file that cannot be
// created reported by name.
TEST(ExtensionsDrmTx, TransmitDataWritesEveryOutputForm) {
    // Makes InitInternal callable and hands a symbol to ProcessBlock through pInputVector, so the
    // test can drive the output stage one symbol at a time. Only a pointer is stored, so the
    // vector must outlive the call.
    struct Probe : CTransmitData {
        using CTransmitData::InitInternal;
        void Feed(CParameter &P, CVectorEx<cf> &v) {
            pInputVector = &v;
            ProcessBlock(P);
        }
    };
    CDRMTxConfig c;
    CDRMTransmitter tx(c);
    std::vector<cf> x;
    tx.GenerateSuperFrame(x);
    const CCellMappingTable &t = tx.P.CellMappingTable;
    const std::string path = testutil::run_tmp_dir() + "/drm_tx_data.raw";
    // Keeps one stereo sample from each form for the comparisons after the loop. They are
    // meaningful only because all forms are fed the same x.
    short first[4][2] = {};
    for (int form = 0; form < 4; form++) {
        Probe d;
        d.SetWriteToFile(path);
        d.SetIQOutput(form);
        d.InitInternal(tx.P);
        CVectorEx<cf> sym;
        sym.Init(t.symbolLength);
        // A frame is complete only after symbolsPerFrame calls, so LastFrame is read after this
        // loop.
        for (int S = 0; S < t.symbolsPerFrame; S++) {
            for (int i = 0; i < t.symbolLength; i++) sym[i] = x[size_t(S * t.symbolLength + i)];
            d.Feed(tx.P, sym);
        }
        const CVector<short> &f = d.LastFrame();
        ASSERT_EQ(f.Size(), 2 * t.symbolLength * t.symbolsPerFrame);
        double rms = 0;
        for (int i = 0; i < f.Size(); i++) rms += double(f[i]) * f[i];
        rms = std::sqrt(rms / f.Size());
        const int k = 5000;  // a sample well inside the frame
        first[form][0] = f[2 * k], first[form][1] = f[2 * k + 1];
        if (form == 0) {
            EXPECT_EQ(f[2 * k], f[2 * k + 1]);
        }
        EXPECT_GT(rms, 500) << form;
        EXPECT_LT(rms, 10000) << form;  // the phase channel of form 3 spans +-15708
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Two bytes per value: 15 symbols of 1280 stereo samples make 38400 values and 76800
        // bytes. All forms write to the same path, so the size matches only if each run starts the
        // file anew, and the data must have reached it while d still exists.
        EXPECT_EQ(st.st_size, 2 * f.Size()) << form;
    }
    EXPECT_EQ(first[1][0], first[2][1]);  // I left in form 1, right in form 2
    EXPECT_EQ(first[1][1], first[2][0]);
    EXPECT_EQ(first[1][0], first[0][0]);
    EXPECT_NEAR(first[3][0], std::hypot(double(first[1][0]), double(first[1][1])), 1.5);
    EXPECT_NEAR(first[3][1], std::atan2(double(first[1][1]), double(first[1][0])) * 5000, 20);

    Probe bad;
    // The directory does not exist, so opening the file fails, and InitInternal must throw an
    // error that names the path.
    bad.SetWriteToFile("/nonexistent-dir/x.raw");
    try {
        bad.InitInternal(tx.P);
        ADD_FAILURE() << "no error";
    } catch (const CGenErr &e) {
        EXPECT_EQ(e.strError, "The file /nonexistent-dir/x.raw cannot be created.");
    }
}

// The channel simulation: noise at the asked SNR inside the DRM band, exact repeats from a
// seed, the multipath transfer function of a model without spread, and faded taps' power.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>

#include "extensions/DRM/duzaz/sim/ChannelSim.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"

namespace {
using cf = std::complex<float>;

// Carrier cells of symbol S (carrier 0 at 6 kHz: bin dcBin).
std::vector<cf> Cells(const std::vector<cf> &x, const CCellMappingTable &t, int S) {
    // The window starts after the guard interval, so an echo delayed by no more than guardLength
    // cannot bring in samples of the symbol before. Nothing checks the range: x must reach sample
    // S * symbolLength + guardLength + N.
    const int N = t.fftSize;
    std::vector<cf> b(x.begin() + long(S) * t.symbolLength + t.guardLength,
                      x.begin() + long(S) * t.symbolLength + t.guardLength + N);
    // FFTW_ESTIMATE plans without touching the array, so b may be filled first and transformed in
    // place. Planning with FFTW_MEASURE here would overwrite the samples.
    fftwf_plan p = fftwf_plan_dft_1d(N, reinterpret_cast<fftwf_complex *>(b.data()),
                                     reinterpret_cast<fftwf_complex *>(b.data()), FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    std::vector<cf> c(size_t(t.numCarriers));
    // FFTW's forward transform is not normalised, hence the division by N. The index does not
    // wrap, so kMinBin must not be negative.
    for (int i = 0; i < t.numCarriers; i++) c[size_t(i)] = b[size_t(t.kMinBin + i)] / float(N);
    return c;
}

// Sample n of noisy, clean and rec1 belongs to sample n of tx, which lets the tests cut all of
// them with the same symbol index.
struct CRun {
    std::vector<cf> tx, noisy, clean;
    std::vector<float> rec1;
};
// The channel is new in each call, but T is moved on by the superframes it generates. Runs that
// are to have the same input therefore need a transmitter each.
CRun Simulate(CDRMTransmitter &T, int model, float param, float snr, uint32_t seed, int superframes) {
    CChannelSim ch;
    ch.InitChannel(T.P, model, param, snr, seed);
    CRun r;
    // The superframes must pile up in r.tx: the noise test asks for two and reads twice
    // symbolsPerSuperFrame symbols.
    for (int s = 0; s < superframes; s++) T.GenerateSuperFrame(r.tx);
    const int L = T.P.CellMappingTable.symbolLength;
    CVector<cf> in(L);
    CVector<CChanSimData> out(L);
    // The one channel object sees the symbols in order, so echoes carry over from block to block.
    // A tail shorter than L would be dropped.
    for (size_t b = 0; b + size_t(L) <= r.tx.size(); b += size_t(L)) {
        for (int i = 0; i < L; i++) in[i] = r.tx[b + size_t(i)];
        ch.Process(in, out);
        for (int i = 0; i < L; i++) {
            // The channel's vectors hold one symbol at a time and have to be copied out before the
            // next Process.
            r.noisy.push_back(ch.vecRxNoisy[i]);
            r.clean.push_back(ch.vecRxClean[i]);
            r.rec1.push_back(out[i].r[1]);
        }
    }
    return r;
}
}  // namespace

TEST(ExtensionsDrmSim, NoiseInTheBandIsAtTheAskedSnr) {
    for (float snr : {0.0f, 10.0f, 25.0f})
        for (int model : {1, 3}) {
            CDRMTxConfig c;
            c.iInterleaverDepth = 1;  // long interleaving starts with empty (zero) cells
            CDRMTransmitter T(c);
            const CRun r = Simulate(T, model, 0, snr, 7, 2);
            const CCellMappingTable &t = T.P.CellMappingTable;
            double ps = 0, pn = 0;
            int n = 0;
            for (int S = 0; S < 2 * t.symbolsPerSuperFrame; S++) {
                // Noisy minus clean leaves the noise alone, whatever the model did to the signal.
                // The signal power comes from the sent cells instead, so the ratio is right only
                // if the channel keeps the mean power.
                const auto a = Cells(r.noisy, t, S), b = Cells(r.clean, t, S), x = Cells(r.tx, t, S);
                for (int i = 0; i < t.numCarriers; i++) {
                    // The flag table spans one superframe while S runs over two, hence the modulo.
                    // DC cells are left out of both sums, so the ratio covers the same cells above
                    // and below.
                    if (t.cellFlags[S % t.symbolsPerSuperFrame][i] == CELL_DC) continue;
                    ps += std::norm(x[size_t(i)]);
                    pn += std::norm(a[size_t(i)] - b[size_t(i)]);
                    n++;
                }
            }
            // For 10 dB the 0.2 dB margin lets ps / pn lie between about 9.55 and 10.47.
            EXPECT_NEAR(10 * std::log10(ps / pn), snr, 0.2) << "model " << model << " at " << snr << " dB";
        }
}

TEST(ExtensionsDrmSim, AFixedSeedRepeatsExactly) {
    CDRMTxConfig c;
    CDRMTransmitter T1(c), T2(c), T3(c);
    // The three transmitters share one configuration, so the runs differ by the seed alone: 42, 42
    // and 43.
    const CRun a = Simulate(T1, 5, 0, 12, 42, 1), b = Simulate(T2, 5, 0, 12, 42, 1), d = Simulate(T3, 5, 0, 12, 43, 1);
    ASSERT_EQ(a.noisy.size(), b.noisy.size());
    // The comparison has no tolerance, so even a changed order of the random draws, with the same
    // statistics, would fail it.
    EXPECT_TRUE(a.noisy == b.noisy);
    EXPECT_TRUE(a.rec1 == b.rec1);
    EXPECT_FALSE(a.noisy == d.noisy);
}

// Model 7 (four paths, no Doppler): after the first symbol each cell is H(k) X(k), with H the
// paths' delays and gains, since every delay is inside the guard interval.
TEST(ExtensionsDrmSim, StaticMultipathHasThePathsTransferFunction) {
    CDRMTxConfig c;
    CDRMTransmitter T(c);
    CChannelSim ch;
    // This channel only shows the paths that the model sets up; the signal goes through another
    // one inside Simulate. Delays are cut to whole samples: 2.2 ms is 105.6 samples and gives 105.
    ch.InitChannel(T.P, 7, 0, 60, 1);
    EXPECT_EQ(ch.iNumPaths, 4);
    EXPECT_EQ(ch.iDelay[3], int(48000 * 2.2f * 0.001f));
    const CRun r = Simulate(T, 7, 0, 200, 1, 1);
    const CCellMappingTable &t = T.P.CellMappingTable;
    const float gains[4] = {1, 0.7f, 0.5f, 0.25f};
    const float ms[4] = {0, 0.7f, 1.5f, 2.2f};
    float norm = 0;
    // The squares sum to 1 + 0.49 + 0.25 + 0.0625 = 1.8025. Dividing H by the root, about 1.343,
    // gives the paths a total power of 1.
    for (float g : gains) norm += g * g;
    double worst = 0;
    for (int S = 1; S < t.symbolsPerSuperFrame; S++) {
        const auto x = Cells(r.tx, t, S), y = Cells(r.clean, t, S);
        for (int i = 0; i < t.numCarriers; i++) {
            // A delay of d samples turns bin k by -2 pi k d / N. The delays need the channel's own
            // truncation (0, 33, 72, 105): with 105.6 in place of 105 that path would be 45
            // degrees off at 10 kHz.
            const int bin = t.kMinBin + i;
            std::complex<double> H = 0;
            for (int p = 0; p < 4; p++)
                H += double(gains[p]) * std::polar(1.0, -2 * M_PI * bin * int(48000 * ms[p] * 0.001f) / t.fftSize);
            H /= std::sqrt(norm);
            worst = std::max(worst, std::abs(std::complex<double>(y[size_t(i)]) - H * std::complex<double>(x[size_t(i)])));
        }
    }
    EXPECT_LT(worst, 1e-4);
}

TEST(ExtensionsDrmSim, FadedTapsKeepTheirMeanPower) {
    for (float fd : {0.1f, 1.0f, 2.0f, 5.0f}) {
        CParameter P;
        CGaussRand rng(3);
        CTapGain tap;
        tap.Init(1.0f, fd, 48000, rng);
        double s = 0;
        // The first gain is the reference for the variation check. A tap stuck at gain 1 would
        // pass the power check, so both are needed.
        cf first = tap.Update(rng), g = first;
        // One minute holds only about six periods of a 0.1 Hz fade, so the mean still wanders. The
        // 2.5 dB margin lets it lie between about 0.56 and 1.78.
        const int n = 48000 * 60;
        bool varies = false;
        for (int i = 0; i < n; i++) {
            g = tap.Update(rng);
            s += std::norm(g);
            varies |= std::abs(g - first) > 0.1f;
        }
        EXPECT_TRUE(varies) << fd;
        EXPECT_NEAR(10 * std::log10(s / n), 0.0, 2.5) << "spread " << fd << " Hz";
    }
}

// The simulation demodulator: the received cells over the sent ones give the paths' transfer
// function with the window's advance, and a static path's gain spectrum is its gain at bin 0.
TEST(ExtensionsDrmSim, SimulationDemodulatorGivesCellsAndReferences) {
    CDRMTxConfig c;
    c.iInterleaverDepth = 1;
    CDRMTransmitter T(c);
    CChannelSim ch;
    ch.InitChannel(T.P, 7, 0, 20, 9);
    COFDMSimDemod dm;
    dm.InitDemod(T.P, ch);
    const CCellMappingTable &t = T.P.CellMappingTable;
    // A window may start anywhere from the longest delay to the guard's end without touching the
    // symbol before, and the start is midway. With a guard of 256 and a delay of 105 it is 180,
    // which leaves an offset of 76. The minimum holds it at the guard's end when the delay is
    // longer.
    EXPECT_EQ(dm.iStartPos, std::min(t.guardLength, (t.guardLength + ch.iDelay[3]) / 2));
    EXPECT_EQ(dm.iDelayOffset, t.guardLength - dm.iStartPos);
    std::vector<cf> x;
    T.GenerateSuperFrame(x);
    CVector<cf> in(t.symbolLength), cells(t.numCarriers);
    CVector<CChanSimData> rec(t.symbolLength);
    CVector<CChanSimRef> ref(t.numCarriers);
    double worstH = 0, worstTx = 0, noise = 0, sig = 0;
    for (int S = 0; S < 10; S++) {
        for (int i = 0; i < t.symbolLength; i++) in[i] = x[size_t(S * t.symbolLength + i)];
        ch.Process(in, rec);
        dm.Demodulate(rec, cells, ref);
        // The skip comes after Process and Demodulate, so symbol 0 still goes through both and
        // their state moves on; only its comparison is left out.
        if (S == 0) continue;
        for (int i = 0; i < t.numCarriers; i++) {
            const int bin = t.kMinBin + i;
            // Starting the window iDelayOffset samples early acts on each bin like a delay of that
            // length, so the sent cells need this phase before they match the references.
            const std::complex<double> adv = std::polar(1.0, -2 * M_PI * bin * dm.iDelayOffset / t.fftSize);
            const std::complex<double> X = std::complex<double>(T.vecSymbolsSent[size_t(S)][i]) * adv;
            worstTx = std::max(worstTx, std::abs(std::complex<double>(ref[i].c[0]) - X));
            if (t.cellFlags[S][i] == CELL_DC) continue;
            std::complex<double> H = 0;
            for (int p = 0; p < 4; p++)
                H += double(ch.rGain[p]) * std::polar(1.0, -2 * M_PI * bin * ch.iDelay[p] / t.fftSize);
            H *= ch.rNormFactor;
            worstH = std::max(worstH, std::abs(std::complex<double>(ref[i].c[2]) - H * X));
            // The references hold the cell with noise in c[1] and without it in c[2], so their
            // difference is the noise by itself.
            noise += std::norm(ref[i].c[1] - ref[i].c[2]);
            sig += std::norm(ref[i].c[0]);
            EXPECT_EQ(cells[i], ref[i].c[1]);
        }
        // For c[3] the index is a spectrum bin and not a carrier. The first path has 1 / 1.343,
        // about 0.745, in bin 0 and nothing in bin 1.
        EXPECT_NEAR(ref[0].c[3].real(), ch.rGain[0] * ch.rNormFactor, 1e-5);
        EXPECT_NEAR(std::abs(ref[1].c[3]), 0.0, 1e-5);
    }
    EXPECT_LT(worstTx, 1e-4);
    EXPECT_LT(worstH, 1e-4);
    EXPECT_NEAR(10 * std::log10(sig / noise), 20.0, 0.5);
}

// The modules run the cores through their buffers: the channel from the record's model,
// parameter and SNR, the demodulator from the paths the channel wrote there; the same seed
// gives the cores' records, carriers and references exactly.
TEST(ExtensionsDrmSim, SimulationModulesRunTheCoresThroughTheirBuffers) {
    CDRMTxConfig c;
    c.iInterleaverDepth = 1;
    CDRMTransmitter T(c);
    // Setup writes its results into this copy. The cores below start from T.P, so they cannot pick
    // up anything that the modules stored.
    CParameter P = T.P;
    P.iDRMChannelNum = 11;
    P.iSpecChDoppler = 1.5;
    P.rSysSimSNRdB = 18;
    const CCellMappingTable &t = P.CellMappingTable;

    CDRMChannel chan;
    chan.SetSeed(5);
    COFDMDemodSimulation demod;
    CSingleBuffer<cf> TxBuf;
    CSingleBuffer<CChanSimData> RecBuf;
    CSingleBuffer<cf> CarBuf;
    CSingleBuffer<CChanSimRef> RefBuf;
    TxBuf.Init(t.symbolLength);
    // The channel has to be set up first, because the demodulator's Setup reads the delays it
    // leaves in P.
    chan.Setup(P, RecBuf);
    demod.Setup(P, CarBuf, RefBuf);
    EXPECT_EQ(P.iNumTaps, 2);
    EXPECT_EQ(P.iChanEstDelay[1], int(48000 * 4.0f * 0.001f));
    EXPECT_EQ(P.iChanEstDelay[2], 0);

    CChannelSim ch;
    ch.InitChannel(T.P, 11, 1.5f, 18, 5);
    COFDMSimDemod dm;
    dm.InitDemod(T.P, ch);
    EXPECT_EQ(P.iSimDelayOffset, dm.iDelayOffset);
    // An offset of zero could match a field nobody wrote; a positive one shows that the
    // demodulator stored it.
    EXPECT_GT(dm.iDelayOffset, 0);

    std::vector<cf> x;
    T.GenerateSuperFrame(x);
    CVector<cf> in(t.symbolLength), cells(t.numCarriers);
    CVector<CChanSimData> rec(t.symbolLength);
    CVector<CChanSimRef> ref(t.numCarriers);
    for (int S = 0; S < 8; S++) {
        for (int i = 0; i < t.symbolLength; i++) in[i] = x[size_t(S * t.symbolLength + i)];
        CVectorEx<cf> &w = *TxBuf.GetWriteBuffer();
        for (int i = 0; i < t.symbolLength; i++) w[i] = in[i];
        TxBuf.Put(t.symbolLength);
        chan.PassData(P, TxBuf, RecBuf);
        ASSERT_TRUE(demod.ProcessWithSimOutput(P, RecBuf, CarBuf, RefBuf));
        ASSERT_EQ(CarBuf.GetFillLevel(), t.numCarriers);
        ASSERT_EQ(RefBuf.GetFillLevel(), t.numCarriers);
        const CVectorEx<cf> &gotCells = *CarBuf.Get(t.numCarriers);
        const CVectorEx<CChanSimRef> &gotRef = *RefBuf.Get(t.numCarriers);
        // The cores take the same symbol in step with the modules. One extra or missing Process
        // would shift the random sequence and break the exact equality from then on.
        ch.Process(in, rec);
        dm.Demodulate(rec, cells, ref);
        for (int i = 0; i < t.numCarriers; i++) {
            ASSERT_EQ(gotCells[i], cells[i]) << S << " " << i;
            for (int k = 0; k < 11; k++) ASSERT_EQ(gotRef[i].c[k], ref[i].c[k]) << S << " " << i << " " << k;
        }
    }
    // Without a seed two channels draw different noise.
    CDRMChannel a, b;
    CSingleBuffer<CChanSimData> ra, rb;
    a.Setup(P, ra);
    b.Setup(P, rb);
    CVectorEx<cf> &w = *TxBuf.GetWriteBuffer();
    for (int i = 0; i < t.symbolLength; i++) w[i] = in[i];
    TxBuf.Put(t.symbolLength);
    a.PassData(P, TxBuf, ra);
    // The symbol is put again without being rewritten, so a difference between the channels has to
    // come from their noise and not from the input.
    TxBuf.Put(t.symbolLength);
    b.PassData(P, TxBuf, rb);
    EXPECT_NE((*ra.Get(t.symbolLength))[7].r[1], (*rb.Get(t.symbolLength))[7].r[1]);
}

/*
 * Reads interleaved stereo blocks from a sound device and reduces them to one real signal.
 * InitInternal sizes the buffers, configures the device and prepares the filters; ProcessBlock
 * then reads, interpolates if required, combines the two channels by the selected mode and flips
 * the spectrum on request. The finished samples go to the output, to the level meter and into a
 * sliding history. Once per frame that history, as left by the preceding blocks, can be turned
 * into a power spectrum from which the level and carrier-to-noise figures are derived.
 */
#include "extensions/DRM/duzaz/ReceiveData.h"

#include <cmath>
#include <cstdio>

#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"
#include "extensions/DRM/duzaz/matlib/MatlibStdToolbox.h"
#include "extensions/DRM/duzaz/util/FileTyper.h"

CSoundInInterface *(*CReceiveData::pMakeFileIn)(const std::string &name) = nullptr;

namespace {
// Odd taps h[51], h[53], .. h[99] of the 101-tap Hilbert transformer; h[50 - k] = -h[50 + k].
constexpr float kHilbert[25] = {0.6361034f,   0.2106615f,   0.1247623f,   0.08738768f,  0.06620892f,
                                0.05241432f,  0.0426187f,   0.03524533f,  0.02946166f,  0.02478729f,
                                0.02092581f,  0.01768447f,  0.01493231f,  0.012577f,    0.0105512f,
                                0.008804234f, 0.007296845f, 0.00599774f,  0.004881297f, 0.003925999f,
                                0.003113364f, 0.002427196f, 0.001853063f, 0.001377939f, 0.001949361f};

// Sums the power series of the modified Bessel function I0, getting each term from the last by the
// factor (x / 2k) squared. Fifty terms are ample for the largest argument used here, 11.
double bessel_i0(double x) {
    double s = 1, t = 1;
    for (int k = 1; k < 50; k++) {
        t *= (x / (2 * k)) * (x / (2 * k));
        s += t;
    }
    return s;
}

// The half-band interpolator: a Kaiser-windowed sinc at a quarter of the output rate, its
// two phases scaled to unity gain each.
std::vector<double> make_taps() {
    // The odd length gives a true centre tap at index 151, where the sinc formula would divide by
    // zero and its limit 2 * fc is used instead.
    const int N = 303, M = N / 2;
    const double beta = 11.0, fc = 0.235;
    std::vector<double> h(N);
    for (int i = 0; i < N; i++) {
        const int k = i - M;
        const double sinc = k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k);
        const double r = double(k) / M;
        h[i] = sinc * bessel_i0(beta * std::sqrt(1 - r * r)) / bessel_i0(beta);
    }
    double even = 0, odd = 0;
    for (int i = 0; i < N; i++) (i % 2 ? odd : even) += h[i];
    // Each phase now sums to 0.5, and InitInternal's scaling by a ratio of 2 brings it to 1.
    // Normalising the phases separately stops a constant input from rippling between even and odd
    // output samples.
    for (int i = 0; i < N; i++) h[i] *= 0.5 / (i % 2 ? odd : even);
    return h;
}
}  // namespace

const std::vector<double> &ReceiveDataInterpolationTaps() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<double> taps = make_taps();
    return taps;
}

void CReceiveData::SetSoundDevice(CSoundInInterface *p, bool bOwn) {
    // Passing the current device again neither closes nor deletes it; just the ownership flag
    // changes. A different device is closed first, and deleted if it was owned.
    if (pSound && pSound != p) {
        pSound->Close();
        if (bOwnSound) delete pSound;
    }
    pSound = p;
    bOwnSound = bOwn;
}

void CReceiveData::SetSoundInterface(const std::string &name) {
    strInName = name;
    // Releases the old device before the new one is created, so the two are never held at once.
    SetSoundDevice(nullptr);
    bOwnSound = true;
    if (GetFileType(name) != FILE_UNKNOWN && pMakeFileIn) {
        pSound = pMakeFileIn(name);
        // The file's own rate holds until InitInternal sets iSampleRate from the parameters. If
        // the factory returned null, pSound stays null and ProcessBlock reports CRC_ERROR.
        if (pSound && pSound->GetSampleRate() != iSampleRate) iSampleRate = pSound->GetSampleRate();
    } else {
        pSound = new CSoundInNull;
        pSound->SetDeviceName(name);
    }
}

// Applies or undoes the frequency shift that the I/Q modes add in ProcessBlock. At 48000 a split
// mode maps 12000 to 0, and the inverse maps 0 back to 12000; modes without a shift return f
// unchanged.
float CReceiveData::ConvertFrequency(float f, bool bInverse) const {
    const float fs4 = float(iSampleRate) / 4;
    switch (eInChanSelection) {
        case CS_IQ_POS_SPLIT:
        case CS_IQ_NEG_SPLIT: return f - (bInverse ? -fs4 : fs4);
        case CS_IQ_POS_ZERO:
        case CS_IQ_NEG_ZERO: return f - (bInverse ? -6000.0f : 6000.0f);
        default: return f;
    }
}

void CReceiveData::InitInternal(CParameter &P) {
    if (!pSound) return;
    try {
        const int S = P.CellMappingTable.symbolLength;
        // A block is half of symbolLength, which is why ProcessBlock counts 2 * symbolsPerFrame
        // calls to a frame.
        iOutBlockSize = S / 2;
        iMaxOutBlockSize = 2 * (S / 2);
        iSampleRate = P.iSigSampleRate;
        iUpscaleRatio = P.iSigUpscaleRatio < 1 ? 1 : P.iSigUpscaleRatio;
        if ((S / 2) % 4 != 0) fprintf(stderr, "CReceiveData::InitInternal(): iOutputBlockAlignment = %i\n", (S / 2) % 4);
        // The device runs at the rate before interpolation and delivers two shorts per sample
        // pair. A true result makes the signal history and Hilbert delay lines start afresh;
        // otherwise they carry over a re-initialisation.
        const bool changed = pSound->Init(iSampleRate / iUpscaleRatio, 2 * iOutBlockSize / iUpscaleRatio, true);
        if (changed || vecrHist.Size() != HIST_LEN) vecrHist.Init(HIST_LEN);
        if (iUpscaleRatio >= 2) {
            const auto &t = ReceiveDataInterpolationTaps();
            vecf_B.assign(t.size(), 0);
            for (size_t i = 0; i < t.size(); i++) vecf_B[i] = float(t[i] * iUpscaleRatio);
            // Room for half a block of new input plus 152 older samples, enough for the longer
            // filter phase, which has 152 of the 303 taps.
            vecf_ZL.Init((iOutBlockSize + 304) / 2);
            vecf_ZR.Init((iOutBlockSize + 304) / 2);
            vecf_YL.Init(iOutBlockSize);
            vecf_YR.Init(iOutBlockSize);
        } else {
            vecf_B.clear();
            vecf_ZL.Init(0), vecf_ZR.Init(0), vecf_YL.Init(0), vecf_YR.Init(0);
        }
        vecsSoundBuffer.Init(2 * iOutBlockSize / iUpscaleRatio);
        iCounter = 0;
        if (changed || vecrReHist.Size() != 101) {
            vecrReHist.Init(101);
            vecrImHist.Init(101);
        }
        cCurExp = {1, 0};
        // Phase advance per sample of a 6 kHz oscillator: at 48000 it is an eighth of a turn.
        const double phi = 2 * M_PI * 6000.0 / iSampleRate;
        cExpStep = {float(std::cos(phi)), float(std::sin(phi))};
        iFreeSymbolCounter = 0;
    } catch (const CGenErr &) {
        // With pSound null, later initialisations return at once and ProcessBlock reports
        // CRC_ERROR until a device is set again.
        pSound = nullptr;
    } catch (const std::string &) {
        pSound = nullptr;
    }
}

// Pushes one complex sample into the 101-entry delay lines and returns the Hilbert transform of
// the imaginary part. The result belongs to the centre sample, 50 steps back, so callers must pair
// it with vecrReHist[50] and not with d. Half the sum of the two keeps one sideband and cancels
// the other.
float CReceiveData::hilbert(float d, float h) {
    for (int i = 0; i < 100; i++) {
        vecrReHist[i] = vecrReHist[i + 1];
        vecrImHist[i] = vecrImHist[i + 1];
    }
    vecrReHist[100] = d;
    vecrImHist[100] = h;
    float s = 0;
    // Taps at even distances from the centre are zero and the rest are antisymmetric, so 25
    // products on differences replace 101.
    for (int k = 1, t = 0; k <= 49; k += 2, t++) s += kHilbert[t] * (vecrImHist[50 + k] - vecrImHist[50 - k]);
    return s;
}

// Doubles the rate of one channel as a two-phase filter. It is equivalent to inserting a zero
// after each input sample and running all 303 taps, but skips the products with zeros: even taps
// give the even outputs and odd taps the odd ones.
void CReceiveData::interpolate(CVector<float> &hist, CVector<float> &out, int channel) {
    const int n = iOutBlockSize / 2, H = hist.Size();
    // Keeps the tail of earlier input in front of the new samples, so the filter runs across block
    // borders without a break.
    for (int i = 0; i < H - n; i++) hist[i] = hist[i + n];
    for (int i = 0; i < n; i++) hist[H - n + i] = float(vecsSoundBuffer[2 * i + channel]);
    const int taps = int(vecf_B.size());
    for (int i = 0; i < n; i++) {
        const int newest = H - n + i;
        float e = 0, o = 0;
        for (int k = 0; 2 * k < taps && newest - k >= 0; k++) e += vecf_B[2 * k] * hist[newest - k];
        for (int k = 0; 2 * k + 1 < taps && newest - k >= 0; k++) o += vecf_B[2 * k + 1] * hist[newest - k];
        out[2 * i] = e;
        out[2 * i + 1] = o;
    }
}

void CReceiveData::ProcessBlock(CParameter &P) {
    if (++iFreeSymbolCounter >= 2 * P.CellMappingTable.symbolsPerFrame) {
        iFreeSymbolCounter = 0;
        if (P.bMeasurePSD && vecrHist.Size() == HIST_LEN) MeasureSpectrum(P);
    }
    // Read returns true on failure. The block then ends with an error status, leaving output,
    // history and signal level as they were.
    if (!pSound || pSound->Read(vecsSoundBuffer)) {
        P.InputStatus.SetStatus(CRC_ERROR);
        return;
    }
    P.InputStatus.SetStatus(RX_OK);
    const int n = iOutBlockSize;
    CVectorEx<float> &y = *pOutputVector;
    const bool up = iUpscaleRatio >= 2;
    if (up) {
        interpolate(vecf_ZL, vecf_YL, 0);
        interpolate(vecf_ZR, vecf_YR, 1);
    }
    // These accessors hide whether samples come from the interpolators or straight from the device
    // buffer.
    auto L = [&](int i) { return up ? vecf_YL[i] : float(vecsSoundBuffer[2 * i]); };
    auto R = [&](int i) { return up ? vecf_YR[i] : float(vecsSoundBuffer[2 * i + 1]); };
    // T[p] is the sine and T[p + 1] the cosine of p quarter turns; the fifth entry lets p = 3 read
    // its cosine without wrapping.
    static constexpr int T[5] = {0, 1, 0, -1, 0};
    const int e = eInChanSelection;
    // Interpolated blocks restart at phase 0, which is continuous as long as the block length is a
    // multiple of 4, the alignment InitInternal checks. Otherwise the phase carries over in
    // iPhase.
    int p = up ? 3 : iPhase;  // the first sample takes phase (p + 1) mod 4
    for (int i = 0; i < n && e < 10; i++) {
        switch (e) {
            case CS_LEFT_CHAN: y[i] = L(i); break;
            case CS_RIGHT_CHAN: y[i] = R(i); break;
            case CS_MIX_CHAN: y[i] = (L(i) + R(i)) * 0.5f; break;
            case CS_SUB_CHAN: y[i] = (L(i) - R(i)) * 0.5f; break;
            case CS_IQ_POS:
            case CS_IQ_NEG: {
                // The negative mode swaps the two channels, which mirrors the complex spectrum, so
                // the same filter then selects the other sideband.
                const float d = e == CS_IQ_POS ? L(i) : R(i), h = e == CS_IQ_POS ? R(i) : L(i);
                const float hs = hilbert(d, h);
                y[i] = 0.5f * (vecrReHist[50] + hs);
                break;
            }
            case CS_IQ_POS_ZERO:
            case CS_IQ_NEG_ZERO: {
                const std::complex<float> z = e == CS_IQ_POS_ZERO ? std::complex<float>(L(i), R(i))
                                                                  : std::complex<float>(R(i), L(i));
                const std::complex<float> m = z * cCurExp;
                // The oscillator keeps its phase from block to block; restarting it here would put
                // a jump in the signal at every border.
                cCurExp *= cExpStep;
                const float hs = hilbert(m.real(), m.imag());
                y[i] = 0.5f * (vecrReHist[50] + hs);
                break;
            }
            default: {
                p = (p + 1) & 3;
                const bool pos = e == CS_IQ_POS_SPLIT;
                if (!up) {
                    const int I = vecsSoundBuffer[2 * i], Q = vecsSoundBuffer[2 * i + 1];
                    // Takes the real part of the I/Q signal shifted up by a quarter of the sample
                    // rate. In the positive mode, phases 0 to 3 give I, -Q, -I, Q, so no real
                    // multiplication is needed.
                    y[i] = float(pos ? I * T[p + 1] - Q * T[p] : Q * T[p + 1] - I * T[p]);
                } else {
                    y[i] = pos ? L(i) * T[p + 1] - R(i) * T[p] : R(i) * T[p + 1] - L(i) * T[p];
                }
            }
        }
    }
    if (!up && (e == CS_IQ_POS_SPLIT || e == CS_IQ_NEG_SPLIT)) iPhase = p;
    if (bFippedSpectrum)
        for (int i = 0; i < n; i += 2) y[i] = -y[i];
    const int H = vecrHist.Size();
    if (n >= H) {
        // A block at least as long as the history replaces it with its newest H samples.
        for (int i = 0; i < H; i++) vecrHist[i] = y[n - H + i];
    } else {
        for (int i = 0; i < H - n; i++) vecrHist[i] = vecrHist[i + n];
        for (int i = 0; i < n; i++) vecrHist[H - n + i] = y[i];
    }
    CVector<float> copy(n);
    for (int i = 0; i < n; i++) copy[i] = y[i];
    SignalLevelMeter.UpdateFloat(copy);
    P.SetSignalStrength(SignalLevelMeter.LevelDb());
}

std::vector<float> CReceiveData::PowerSpectrumDb() {
    static thread_local CFftPlanCache cache;
    const CRealVector w = HammingWindow(256);
    std::vector<double> acc(129, 0.0);
    CRealVector seg(256);
    CComplexVector X;
    // Windows advance by half their length; the last starts at 19072 and ends exactly at HIST_LEN.
    for (int start = 0; start + 256 <= HIST_LEN; start += 128) {
        for (int i = 0; i < 256; i++) seg[i] = vecrHist[start + i] * w[i];
        RealFft(seg, X, cache);
        for (int k = 0; k < 129; k++) acc[k] += std::norm(X[k]);
    }
    std::vector<float> db(129);
    for (int k = 0; k < 129; k++) {
        const float pw = float(acc[k]) * 2.5663573e-07f;
        // The guard keeps the logarithm of zero out of the result.
        db[k] = pw > 0 ? 10.0f * std::log10(pw) : -200.0f;
    }
    return db;
}

namespace {
// Truncates to a bin of the 256-point transform: 12000 Hz at 48000 is bin 64, with bins 187.5 Hz
// apart.
int bin_of(float f, int fs) { return int(f / float(fs) * 256.0f); }
// Sums linear power over bins a to b inclusive, after clamping to 0..128. The factor 2 accounts
// for the mirrored negative frequencies, and a range with b below a yields 0.
float band_power(const std::vector<float> &db, int a, int b) {
    if (a < 0) a = 0;
    if (b > 128) b = 128;
    float s = 0;
    for (int k = a; k <= b; k++) s += 2.0f * std::pow(10.0f, db[k] / 10.0f);
    return s;
}
}  // namespace

float CReceiveData::MeasureIFLevel(CParameter &P, const std::vector<float> &db) {
    const int fs = iSampleRate > 0 ? iSampleRate : P.iSigSampleRate;
    float lo, hi;
    // Once acquired, the band follows the carriers kMin to kMax around the estimated offset;
    // otherwise it is a fixed width around the IF centre. With an FFT size of 1024 at 48000,
    // carrier 100 lies 4687.5 Hz above the offset.
    if (P.eAcquiState == 1 && P.bAutoMeasurementBandwidth) {
        const CCellMappingTable &t = P.CellMappingTable;
        const float F = (P.rFreqOffsetAcqui + P.rFreqOffsetTrack) * float(P.iSigSampleRate);
        lo = F + float(t.kMin) / float(t.fftSize) * float(fs);
        hi = F + float(t.kMax) / float(t.fftSize) * float(fs);
    } else {
        lo = P.rIFCentreFreq - P.rDefMeasurementBandwidth / 2;
        hi = P.rIFCentreFreq + P.rDefMeasurementBandwidth / 2;
    }
    const float sum = band_power(db, bin_of(lo, fs), bin_of(hi, fs));
    float level = 0;
    // Type 1 gives the band's power in dB and type 2 gives it relative to the power in the S-meter
    // bandwidth. Other types start from 0, so just the calibration factor remains.
    if (P.FrontEndCorrectionType == 1) {
        level = 10.0f * std::log10(sum);
    } else if (P.FrontEndCorrectionType == 2) {
        const float ref = band_power(db, bin_of(P.rIFCentreFreq - P.rSMeterBandwidth / 2, fs),
                                     bin_of(P.rIFCentreFreq + P.rSMeterBandwidth / 2, fs));
        level = 10.0f * std::log10(sum / ref);
    }
    if (P.eReceiverMode == RM_DRM) level += P.rCalFactorDRM;
    else if (P.eReceiverMode == RM_AM) level += P.rCalFactorAM;
    P.rIFLevel = level;
    return level;
}

float CReceiveData::MeasureCarrierToNoise(CParameter &P, const std::vector<float> &db) {
    const int fs = iSampleRate > 0 ? iSampleRate : P.iSigSampleRate;
    // The search reaches further up for SO_4 and SO_5, but not before acquisition.
    const bool wide = P.eAcquiState == 1 && (P.eSpectOccup == SO_4 || P.eSpectOccup == SO_5);
    int a = bin_of(P.rIFCentreFreq - 5100.0f, fs), b = bin_of(P.rIFCentreFreq + (wide ? 15100.0f : 5100.0f), fs);
    if (a < 0) a = 0;
    if (b > 128) b = 128;
    float peak = -1000;
    int kp = a;
    for (int k = a; k <= b; k++) {
        const float v = 2.0f * std::pow(10.0f, db[k] / 10.0f);
        if (v > peak) peak = v, kp = k;
    }
    // The peak bin and two neighbours on either side are left out, because the window spreads a
    // carrier over them. If the peak is near an edge, the empty side adds 0.
    const float noise = band_power(db, a, std::min(kp - 3, 128)) + band_power(db, kp + 3, b);
    P.rCNR = 10.0f * std::log10(peak / noise);
    // Distance of the strongest bin from the IF centre: bin 66 at 48000 is 12375 Hz, an offset of
    // 375 Hz from a 12000 Hz centre.
    P.rIFOffset = float(kp) * float(fs) / 256.0f - P.rIFCentreFreq;
    return P.rCNR;
}

void CReceiveData::MeasureSpectrum(CParameter &P) {
    const std::vector<float> db = PowerSpectrumDb();
    if (P.eSpectOccup == SO_4 || P.eSpectOccup == SO_5) {
        P.vecrPSD.Init(139);
        for (int k = 0; k < 128; k++) P.vecrPSD[5 + k] = db[k];
    } else {
        P.vecrPSD.Init(85);
        // Copies bins 22 to 106, which puts bin 64, a quarter of the sample rate, in the middle of
        // the 85 values.
        for (int k = 0; k < 85; k++) P.vecrPSD[k] = db[22 + k];
    }
    MeasureIFLevel(P, db);
    MeasureCarrierToNoise(P, db);
}

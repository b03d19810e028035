/*
 * Recovers slow data carried in the phase of a carrier, in three modules. The first isolates a
 * narrow band around the carrier and tracks its unwrapped phase, the second turns phase changes
 * into bits, and the third finds checked blocks in the bit stream and gathers their data groups.
 * The bit timing is learned from the signal itself, and so is the block position, by testing a
 * sliding window at each bit. All three keep state across blocks, so their input has to be
 * continuous.
 */
#include "extensions/DRM/duzaz/amss/AMSSDemodulation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

namespace {
constexpr CReal kTwoPi = 6.2831855f;
constexpr CReal kPi = 3.1415927f;

CRealVector real_zeros(int n) {
    CRealVector v(n);
    for (int i = 0; i < n; i++) v[i] = 0;
    return v;
}
CComplexVector complex_zeros(int n) {
    CComplexVector v(n);
    for (int i = 0; i < n; i++) v[i] = 0;
    return v;
}
CRealVector pair(float a, float b) {
    CRealVector v(2);
    v[0] = a, v[1] = b;
    return v;
}
}  // namespace

// ---- phase loop

void CAmssPll::Init(int iN) {
    Mixer.SetBlockSize(iN);
    iBlockSize = iN;
    cvecWork = complex_zeros(iN);
    rvecPhase = real_zeros(iN);
    rvecZPhase = real_zeros(2);
    rvecA = pair(1.0f, -0.99f);
    // Together with rvecA this is y[n] = 0.99 y[n-1] + 0.01 x[n-1], a low-pass with gain 1 at 0
    // Hz, so a steady phase passes unchanged.
    rvecB = pair(0.0f, 0.01f);
    rPrevPhase = rUnwrapOffset = 0;
}

// Mixes the band to 0 Hz, writes the unwrapped phase to out and steers the mixer for the next
// block. out gets the phase before the loop filter, so the data modulation is not smoothed away by
// it; it needs room for a block.
void CAmssPll::Process(const CComplexVector &z, CRealVector &out) {
    const int n = iBlockSize;
    for (int i = 0; i < n; i++) cvecWork[i] = z[i];
    Mixer.Process(cvecWork);
    for (int i = 0; i < n; i++) {
        const CReal p = atan2f(cvecWork[i].imag(), cvecWork[i].real());
        const CReal d = p - rPrevPhase;
        // A jump of half a turn or more is taken as a wrap. From 3.1 to -3.1 the difference is
        // -6.2, so the offset grows by 2 pi and the phase reads 3.18.
        if (d >= kPi) rUnwrapOffset -= kTwoPi;
        else if (d < -kPi) rUnwrapOffset += kTwoPi;
        // Keeps the wrapped value, as the next difference is taken between wrapped angles; the
        // turns live in the offset alone.
        rPrevPhase = p;
        rvecPhase[i] = out[i] = p + rUnwrapOffset;
    }
    rvecPhase = Filter(rvecB, rvecA, rvecPhase, rvecZPhase);
    CReal s = 0;
    for (int i = 0; i < n; i++) s += rvecPhase[i];
    rMeanPhase = n > 0 ? s / CReal(n) : 0;
    // A positive mean phase raises the mixer frequency, which turns the phase back. A mean of 1
    // rad gives 1.5e-4 cycles per sample, or 7.2 Hz at 48 kHz.
    rFreqCorr = 1.5e-4f * rMeanPhase;
    Mixer.SetFrequency(rRefFreq + rFreqCorr);
}

// ---- phase demodulator

void CAMSSPhaseDemod::SetMixerFrequency(CReal rF) {
    rCarrierFreq = rF;
    // Before initialisation the filter length is 0 and no filter is designed; InitInternal later
    // uses the stored carrier.
    DesignBandFilter(rNormBW, rF);
    PLL.SetReferenceFrequency(rF);
}

void CAMSSPhaseDemod::DesignBandFilter(CReal rBW, CReal rCentre) {
    rNormBW = rBW;
    const int N = iHilFiltBlLen;
    if (N <= 0) return;
    const CRealVector h = FirLowPass(NuttallWindow(N), rBW);
    rBPNormCentOffs = rCentre;
    CRealVector hr = real_zeros(2 * N), hi = real_zeros(2 * N);
    for (int k = 0; k < N; k++) {
        // Phase 0 falls on the middle of the filter, as 2 pi rCentre (k - N/2). Unlike a sideband
        // filter, this band lies evenly around the carrier.
        const CReal a = kTwoPi * rCentre * CReal(k) - kPi * CReal(N) * rCentre;
        hr[k] = h[k] * cosf(a);
        hi[k] = h[k] * sinf(a);
    }
    cvecBReal = RealFft(hr, FftPlansHilFilt);
    cvecBImag = RealFft(hi, FftPlansHilFilt);
}

void CAMSSPhaseDemod::InitInternal(CParameter &P) {
    const int N = P.CellMappingTable.symbolLength;
    iBlockSize = N;
    iMaxOutBlockSize = iInBlockSize = iOutBlockSize = N;
    // A band of 300 Hz, expressed as a fraction of the signal rate.
    rNormBW = 300.0f / CReal(P.GetSigSampleRate());
    rvecInpTmp = real_zeros(N);
    rvecPhaseTmp = real_zeros(N);
    cvecHilbert = complex_zeros(N);
    FreqOffsAcq.Init(N);
    // Searches the whole band. Its answer comes with the 21st block; until then the stored carrier
    // frequency applies.
    FreqOffsAcq.Start(0);
    rvecZOutLP = real_zeros(2);
    rvecAOutLP = pair(1.0f, -0.9876f);
    // Gain 1 at 0 Hz, since 0.0124 / (1 - 0.9876) = 1.
    rvecBOutLP = pair(0.0f, 0.0124f);
    PLL.Init(N);
    rvecZReal = real_zeros(N);
    rvecZImag = real_zeros(N);
    iHilFiltBlLen = N;
    cvecBReal = complex_zeros(N + 1);
    cvecBImag = complex_zeros(N + 1);
    // The plan has to exist before DesignBandFilter, which transforms the taps with it.
    FftPlansHilFilt.Init(2 * N);
    DesignBandFilter(rNormBW, rCarrierFreq);
    PLL.SetReferenceFrequency(rCarrierFreq);
}

void CAMSSPhaseDemod::ProcessBlock(CParameter &) {
    const int N = iBlockSize;
    const CVectorEx<float> &in = *pInputVector;
    for (int i = 0; i < N; i++) rvecInpTmp[i] = in[i];
    // Retunes before filtering, so the block that completes the search already uses the new
    // carrier.
    if (FreqOffsAcq.Run(rvecInpTmp)) SetMixerFrequency(FreqOffsAcq.rResult);
    const CRealVector re = FftFilter(cvecBReal, rvecInpTmp, rvecZReal, FftPlansHilFilt);
    const CRealVector im = FftFilter(cvecBImag, rvecInpTmp, rvecZImag, FftPlansHilFilt);
    for (int i = 0; i < N; i++) cvecHilbert[i] = CComplex(re[i], im[i]);
    PLL.Process(cvecHilbert, rvecPhaseTmp);
    rvecPhaseTmp = Filter(rvecBOutLP, rvecAOutLP, rvecPhaseTmp, rvecZOutLP);
    CVectorEx<float> &out = *pOutputVector;
    for (int i = 0; i < N; i++) out[i] = rvecPhaseTmp[i];
    iOutBlockSize = N;
}

// ---- bit timing and bits

void CBitTimingAverage::Init(int iN) {
    iLength = iN;
    // One entry for each decimated sample position within a bit.
    vecrProfile = real_zeros(CAMSSExtractBits::kBitPeriod);
}

void CBitTimingAverage::Update(CReal rMag) {
    // Averages the same position over roughly the last 20 bits, so the place where the phase
    // changes most stands out from noise.
    vecrProfile[iPos] = 0.95f * vecrProfile[iPos] + 0.05f * rMag;
    rLastValue = vecrProfile[iPos];
    iPos = (iPos + 1) % CAMSSExtractBits::kBitPeriod;
}

int CBitTimingAverage::PeakIndex() const {
    CReal best = 0.0f;
    int k = 0;
    for (int i = 0; i < vecrProfile.Size(); i++)
        if (vecrProfile[i] > best) best = vecrProfile[i], k = i;
    return k;
}

CReal CBitTimingAverage::PeakValue() const { return vecrProfile.Size() ? vecrProfile[PeakIndex()] : 0; }

void CAMSSExtractBits::InitInternal(CParameter &P) {
    const int N = P.CellMappingTable.symbolLength;
    iBlockSize = N;
    iOutBlockSize = 0;
    iInBlockSize = N;
    // One bit is 1024 samples at 48 kHz: decimate to 12 kHz at every signal rate, so that a
    // bit period stays 256 decimated samples (the child runs at 24 kHz).
    iDecim = std::max(1, P.GetSigSampleRate() / 12000);
    // Decimation starts at index 0 in each block, so the samples stay evenly spaced across blocks
    // when N is a multiple of iDecim. 48 kHz gives a factor of 4, 24 kHz gives 2.
    const int K = N / iDecim;
    // Ample, because bits are counted here at the undecimated rate; the extra 2 covers short
    // blocks and a bit that straddles a boundary.
    iMaxOutBlockSize = N / kBitPeriod + 2;
    Timing.Init(K);
    vecrDecimated = real_zeros(K);
    vecrMagnitude = real_zeros(K);
    vecrRing = real_zeros(kRingLen);
}

void CAMSSExtractBits::ProcessBlock(CParameter &P) {
    iOutBlockSize = 0;
    const int N = iBlockSize;
    const int K = N / iDecim;
    if (K <= 0) return;
    const CVectorEx<float> &in = *pInputVector;
    for (int k = 0; k < K; k++) {
        const CReal d = in[iDecim * k];
        vecrRing[iRingIdx] = d;
        iLastRingIdx = iRingIdx;
        iRingIdx = (iRingIdx + 1) % kRingLen;
        // The index has just moved on to the oldest entry, so this is the phase change over
        // kRingLen - 1 decimated samples. Until the ring has filled, that entry is still 0.
        vecrDecimated[k] = d - vecrRing[iRingIdx];
        vecrMagnitude[k] = fabsf(vecrDecimated[k]);
    }
    for (int k = 0; k < K; k++) Timing.Update(vecrMagnitude[k]);
    const int iPeak = Timing.PeakIndex();
    // Zero when the peak lies in the middle of the 256-sample bit; a peak at 138 gives 1e-4, one
    // at 118 gives -1e-4.
    P.rResampleOffset = CReal(iPeak - 128) * 1e-5f;
    CVectorEx<unsigned char> &out = *pOutputVector;
    int n = 0;
    for (int k = 0; k < K; k++) {
        // A bit is the sign of the phase change at the decision position: falling is 1, rising or
        // unchanged is 0.
        if (iBitCounter == iDecisionPos && n < iMaxOutBlockSize) out[n++] = vecrDecimated[k] < 0 ? 1 : 0;
        if (iBitCounter < kBitPeriod - 1) {
            iBitCounter++;
        } else {
            // The position is renewed only at the end of a period. Moving it within one could
            // yield a bit twice or skip it. The counter and the timing profile both advance once
            // per decimated sample with the same period, so their positions stay comparable.
            iDecisionPos = Timing.PeakIndex();
            iBitCounter = 0;
        }
    }
    iOutBlockSize = n;
}

// ---- block decoder

const unsigned char CAMSSDecode::kOffsetWord1[kCheckLen] = {0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1};
const unsigned char CAMSSDecode::kOffsetWord2[kCheckLen] = {1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 1};
// x^11 + x^8 + x^6 + 1
const unsigned char CAMSSDecode::kGenerator[kCheckLen + 1] = {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1};

// XOR undoes itself, so applying the word a block was sent with restores its plain check bits.
void CAMSSDecode::ApplyOffsetWord(unsigned char *block, const unsigned char *word) {
    for (int i = 0; i < kCheckLen; i++) block[kInfoLen + i] ^= word[i];
}

// Divides the block by the generator, modulo 2. Each information bit still set is cleared by
// adding the generator at that place, and what remains in the check bits is the remainder. The
// block is destroyed in the process, and its entries have to be 0 or 1.
bool CAMSSDecode::SyndromeIsZero(unsigned char *block) {
    for (int i = 0; i < kInfoLen; i++)
        if (block[i] != 0)
            for (int j = 0; j <= kCheckLen; j++) block[i + j] ^= kGenerator[j];
    for (int i = kInfoLen; i < kBlockLen; i++)
        if (block[i] != 0) return false;
    return true;
}

// Tests a copy, leaving the window intact. The offset word tells the two block kinds apart: as the
// words differ, one window cannot match both. A window of zeros matches neither.
bool CAMSSDecode::BlockMatches(const unsigned char *window, const unsigned char *word) {
    unsigned char copy[kBlockLen];
    std::memcpy(copy, window, kBlockLen);
    ApplyOffsetWord(copy, word);
    return SyndromeIsZero(copy);
}

void CAMSSDecode::InitInternal(CParameter &P) {
    // Sixteen groups of 32 bits, one bit per byte.
    iMaxOutBlockSize = 16 * 32;
    iInBlockSize = 2;
    iOutBlockSize = 0;
    vecbWindow.Init(kBlockLen, 0);
    iWindowFill = 0;
    std::memset(vecbStoredBlock1, 0, sizeof vecbStoredBlock1);
    std::memset(vecbSavedBlock2, 0, sizeof vecbSavedBlock2);
    std::memset(vecbGroups, 0, sizeof vecbGroups);
    viGroupFlags.assign(16, 0);
    iSyncState = SYNC_SEARCH;
    bLastToggle = false;
    ClearDecoder(P);
}

// Forgets the collected data and the service details but leaves the sync state and the window
// alone, so the caller sets the state itself.
void CAMSSDecode::ClearDecoder(CParameter &P) {
    bSavedBlock2Present = false;
    iNumGroups = 0;
    // Lets the next service block be accepted whatever its toggle bit says.
    bFirstBlock1Pending = true;
    iBitsSinceBlock1 = iBitsSinceBlock2 = iMissedBlock1 = iMissedBlock2 = 0;
    iPercentageDataEntityGroupComplete = 0;
    std::memset(vecbGroups, 0, sizeof vecbGroups);
    viGroupFlags.assign(16, 0);
    P.ResetServices();
}

bool CAMSSDecode::WindowEqualsStored() const {
    for (int i = 0; i < kBlockLen; i++)
        if (vecbWindow[i] != vecbStoredBlock1[i]) return false;
    return true;
}

void CAMSSDecode::StoreBlock1() {
    for (int i = 0; i < kBlockLen; i++) vecbStoredBlock1[i] = vecbWindow[i];
}

namespace {
uint32_t bits_value(const unsigned char *b, int from, int len) {
    uint32_t v = 0;
    // The first bit is the most significant: 1, 0, 1 gives 5.
    for (int i = 0; i < len; i++) v = v << 1 | (b[from + i] & 1);
    return v;
}
}  // namespace

void CAMSSDecode::ReadServiceBlock(CParameter &P) {
    const unsigned char *b = &vecbWindow[0];
    const bool bToggle = b[0] != 0;
    const int iMode = int(bits_value(b, 1, 3));
    // The field holds the count less one, so 4 bits cover 1 to 16 groups.
    iNumGroups = int(bits_value(b, 4, 4)) + 1;
    const int iLanguage = int(bits_value(b, 8, 4));
    const uint32_t iSID = bits_value(b, 12, 24);
    // A new service clears the old details first, before the new values are written below.
    if (iSID != P.Service[0].iServiceID) P.ResetServices();
    P.iAMSSCarrierMode = iMode;
    P.Service[0].iLanguage = iLanguage;
    P.Service[0].iServiceID = iSID;
    if (bFirstBlock1Pending) {
        // Groups received before the first service block are kept if they fall within the
        // announced count.
        for (int g = iNumGroups; g < 16; g++) viGroupFlags[g] = 0;
    } else if (bToggle != bLastToggle) {
        // A flipped toggle bit announces new data, so no group gathered so far counts any longer.
        viGroupFlags.assign(16, 0);
    } else {
        // Same data as before: the flags and the percentage stay, and gathering goes on.
        return;
    }
    iPercentageDataEntityGroupComplete = 0;
    bLastToggle = bToggle;
    bFirstBlock1Pending = false;
}

void CAMSSDecode::ReadDataBlock(const unsigned char *block) {
    // Four bits give 0 to 15, so the copy below stays within the 16 groups of 32 bits.
    const int g = int(bits_value(block, 0, 4));
    for (int i = 0; i < 32; i++) vecbGroups[32 * g + i] = block[4 + i];
    viGroupFlags[g] = 1;
    // Only announced groups count, so a stray index cannot complete a set that lacks one.
    int iHave = 0;
    for (int i = 0; i < iNumGroups && i < 16; i++) iHave += viGroupFlags[i];
    // Three of four groups give 75. Before a service block has announced a count, the result is 0.
    iPercentageDataEntityGroupComplete = iNumGroups == 0 ? 0 : int(CReal(iHave) / CReal(iNumGroups) * 100.0f);
}

// Runs once for each new bit with a full window. c1 and c2 count the bits since each block kind
// was last seen or due, m1 and m2 the times it failed to appear. A service block is acted on only
// when the same bits arrive twice, while a data block needs just its check and its place.
void CAMSSDecode::TrackBlockSync(CParameter &P) {
    const unsigned char *w = &vecbWindow[0];
    const bool f1 = BlockMatches(w, kOffsetWord1);
    const bool f2 = BlockMatches(w, kOffsetWord2);
    int &c1 = iBitsSinceBlock1, &c2 = iBitsSinceBlock2, &m1 = iMissedBlock1, &m2 = iMissedBlock2;
    if (iSyncState == SYNC_SEARCH) {
        if (f1) {
            StoreBlock1();
            iSyncState = SYNC_BLOCK1;
            if (f2) ReadDataBlock(w);
        } else if (f2) {
            ReadDataBlock(w);
            iSyncState = SYNC_BLOCK1;
        }
        // Whatever matched, counting starts at this bit; without a match the search simply goes
        // on.
        c1 = c2 = m1 = m2 = 0;
        return;
    }
    c1++, c2++;
    switch (iSyncState) {
        case SYNC_BLOCK1:
            if (f1) {
                // The counters restart at the end of the call in which they reach kPeriod, so this
                // holds only at the very bit where the block is due.
                if (c1 >= kPeriod) {
                    if (WindowEqualsStored()) {
                        ReadServiceBlock(P);
                        iSyncState = SYNC_IN;
                    } else {
                        StoreBlock1();
                    }
                    m1 = 0;
                } else {
                    // An early match may mean that the first one was chance, so the newer block
                    // becomes the candidate and the count restarts from it.
                    StoreBlock1();
                }
                c1 = 0;
            }
            if (f2) {
                if (c2 >= kPeriod) {
                    ReadDataBlock(w);
                    m2 = 0;
                }
                iSyncState = SYNC_BLOCK1;
                c2 = 0;
            }
            break;
        case SYNC_IN:
            if (f1) {
                if (c1 < kPeriod) {
                    // The counter is left running, so the established timing still decides when
                    // the real block is due.
                    iSyncState = SYNC_OUT_OF_PLACE;
                } else {
                    if (WindowEqualsStored()) {
                        ReadServiceBlock(P);
                        iSyncState = SYNC_IN;
                    } else {
                        StoreBlock1();
                        // Changed contents may be new data or a bit error that passed the check;
                        // the next service block decides.
                        iSyncState = SYNC_CHANGED1;
                    }
                    c1 = 0, m1 = 0;
                }
            }
            if (f2) {
                if (c2 < kPeriod) {
                    iSyncState = SYNC_OUT_OF_PLACE;
                } else {
                    ReadDataBlock(w);
                    c2 = 0, m2 = 0;
                    iSyncState = SYNC_IN;
                }
            }
            break;
        case SYNC_CHANGED1:
            if (f1) {
                if (c1 < kPeriod) {
                    iSyncState = SYNC_OUT_OF_PLACE;
                } else {
                    if (WindowEqualsStored()) {
                        iSyncState = SYNC_IN;
                        ReadServiceBlock(P);
                        if (bSavedBlock2Present) {
                            // Has to follow ReadServiceBlock, which may clear all group flags.
                            // Reading the saved block again puts its group into the new set.
                            ReadDataBlock(vecbSavedBlock2);
                            bSavedBlock2Present = false;
                        }
                    } else {
                        StoreBlock1();
                        // Two changes in a row: no contents are confirmed, so synchronisation
                        // starts over with this block as the candidate.
                        iSyncState = SYNC_BLOCK1;
                    }
                    c1 = 0, m1 = 0;
                }
            }
            if (f2) {
                if (c2 < kPeriod) {
                    iSyncState = SYNC_OUT_OF_PLACE;
                } else {
                    ReadDataBlock(w);
                    // It is not yet clear whether this block belongs to the old or the new set, so
                    // a copy is kept until the service block is confirmed.
                    std::memcpy(vecbSavedBlock2, w, kBlockLen);
                    bSavedBlock2Present = true;
                    iSyncState = SYNC_CHANGED1;
                    c2 = 0, m2 = 0;
                }
            }
            break;
        case SYNC_OUT_OF_PLACE:
            if (f1) {
                if (c1 < kPeriod) {
                    // The early position is adopted only if the block has already failed to appear
                    // at the expected one; otherwise the match is ignored.
                    if (m1 > 0) m1 = 0, c1 = 0;
                } else {
                    if (WindowEqualsStored()) {
                        iSyncState = SYNC_IN;
                    } else {
                        StoreBlock1();
                        iSyncState = SYNC_BLOCK1;
                    }
                    c1 = 0, m1 = 0;
                }
            }
            if (f2) {
                if (c2 < kPeriod) {
                    if (m2 > 0) m2 = 0, c2 = 0;
                } else {
                    ReadDataBlock(w);
                    c2 = 0, m2 = 0;
                    iSyncState = SYNC_IN;
                }
            }
            break;
        default: break;
    }
    // Too many misses of either kind give up the lock. The counters are zeroed with the data, so
    // the two lines below do not count another miss.
    if (m1 > kMaxMissed || m2 > kMaxMissed) {
        ClearDecoder(P);
        iSyncState = SYNC_SEARCH;
    }
    // A block that is due but absent counts as missed, and the next one is expected a full period
    // later, so single errors do not lose the timing.
    if (c1 >= kPeriod) c1 = 0, m1++;
    if (c2 >= kPeriod) c2 = 0, m2++;
}

void CAMSSDecode::ProcessBlock(CParameter &P) {
    const CVectorEx<unsigned char> &in = *pInputVector;
    for (int i = 0; i < 2; i++) {
        vecbWindow[iWindowFill++] = in[i];
        if (iWindowFill == kBlockLen) {
            TrackBlockSync(P);
            for (int j = 1; j < kBlockLen; j++) vecbWindow[j - 1] = vecbWindow[j];
            // After the shift one place is free, so each further bit completes a window again and
            // every bit alignment gets tested.
            iWindowFill = kBlockLen - 1;
        }
    }
    iOutBlockSize = 0;
    // The percentage is not reset here, so a complete set is put out on each call until new data
    // or a lost lock lowers it. Four groups give 128 values.
    if (iPercentageDataEntityGroupComplete >= 100) {
        const int n = 32 * iNumGroups;
        CVectorEx<unsigned char> &out = *pOutputVector;
        for (int i = 0; i < n; i++) out[i] = vecbGroups[i];
        P.SetNumDecodedBitsSDC(n);
        iOutBlockSize = n;
    }
}

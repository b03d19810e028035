/*
 * Three independent helpers. The meter follows the peak of the samples fed to it and lets it decay
 * by a fixed amount per sample. The band-pass computes its frequency response once in Init, and
 * Process then applies it to successive blocks, keeping filter memory between them. The date class
 * converts both ways between a day number and a calendar date.
 */
#include "extensions/DRM/duzaz/util/Utilities.h"

#include <cmath>

#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

void CSignalLevelMeter::Update(float rVal) {
    // The decay is linear and per sample, so its speed in time follows the sample rate: with
    // silence 20 goes to 5, 3, 1 and stays there. A level of 1.5 drops to -0.5, but the comparison
    // below lifts it to at least 0.
    if (rCurLevel >= 15) rCurLevel -= 15;
    else if (rCurLevel > 1) rCurLevel -= 2;
    const float rAbs = fabsf(rVal);
    if (rAbs > rCurLevel) rCurLevel = rAbs;
}

void CSignalLevelMeter::UpdateFloat(const CVector<float> &vecrVal) {
    for (int i = 0; i < vecrVal.Size(); i++) Update(vecrVal[i]);
}

void CSignalLevelMeter::UpdateInt16(const CVector<short> &vecsVal) {
    for (int i = 0; i < vecsVal.Size(); i++) Update(float(vecsVal[i]));
}

float CSignalLevelMeter::LevelDb() const {
    // The factor is about 1/32767, so 3276.7 reads as -20 dB.
    const float r = rCurLevel * 3.051851e-05f;
    return r > 0 ? 20.0f * log10f(r) : -200.0f;
}

void CDrmBandpassFilter::Init(int iSampleRate, int iNewBlockSize, int iSpecOcc, float rFreqOffset, bool bNarrow) {
    iBlockSize = iNewBlockSize > 0 ? iNewBlockSize : 0;
    cvecDataTmp.Init(iBlockSize);
    struct Row {
        float rNarrow, rWide, rShift;
    };
    static constexpr Row rows[6] = {{4300, 4800, 2190},  {4800, 5300, 2440}, {8800, 9300, 0},
                                    {9800, 10300, 0},    {17800, 18300, 4500}, {19800, 20300, 5000}};
    // An occupancy outside the table gets a 10 kHz band with no shift, narrow or wide.
    const Row r = iSpecOcc >= 0 && iSpecOcc < 6 ? rows[iSpecOcc] : Row{10000, 10000, 0};
    rBandWidth = bNarrow ? r.rNarrow : r.rWide;
    rCentre = rFreqOffset + r.rShift;
    const float w = rBandWidth / float(iSampleRate);
    const float g = rCentre / float(iSampleRate);

    FftPlanBP.Init(2 * iBlockSize);
    rvecZReal.Init(iBlockSize);
    rvecZImag.Init(iBlockSize);
    cvecB.Init(iBlockSize + 1);
    if (iBlockSize == 0) return;

    const CRealVector lp = FirLowPass(NuttallWindow(iBlockSize), w);
    // Only the first half gets taps; the zeros in the rest leave room for linear instead of
    // circular convolution.
    CRealVector bp(2 * iBlockSize);
    bp[0] = lp[0];
    const float rArg = g * crTwoPi;
    for (int i = 1; i < iBlockSize; i++) bp[i] = lp[i] * cosf(float(i) * rArg);
    cvecB = RealFft(bp, FftPlanBP);
}

void CDrmBandpassFilter::Process(CVector<std::complex<float>> &veccData) {
    if (iBlockSize == 0 || veccData.Size() < iBlockSize) return;
    for (int i = 0; i < iBlockSize; i++) cvecDataTmp[i] = veccData[i];
    const CRealVector I = FftFilter(cvecB, Real(cvecDataTmp), rvecZReal, FftPlanBP);
    const CRealVector Q = FftFilter(cvecB, Imag(cvecDataTmp), rvecZImag, FftPlanBP);
    for (int i = 0; i < iBlockSize; i++) veccData[i] = std::complex<float>(I[i], Q[i]);
}

// Integer Julian-day arithmetic, the exact inverse of FromDate: the float form with
// truncated reciprocals of 365.25 and 30.6001 gets every 29 February wrong.
void CMjdDate::FromMjd(unsigned int iMjdIn) {
    const long long a = (long long) iMjdIn + 2400001 + 32044;
    // Years run from March, which puts the leap day last; 146097 days make 400 years and 1461 make
    // four. MJD 51544 gives b=67, d=99, e=306, m=10, hence 1 January 2000.
    const long long b = (4 * a + 3) / 146097;
    const long long c = a - 146097 * b / 4;
    const long long d = (4 * c + 3) / 1461;
    const long long e = c - 1461 * d / 4;
    const long long m = (5 * e + 2) / 153;
    iDay = int(e - (153 * m + 2) / 5 + 1);
    iMonth = int(m + 3 - 12 * (m / 10));
    iYear = int(100 * b + d - 4800 + m / 10);
}

void CMjdDate::FromDate(unsigned int iYearIn, unsigned int iMonthIn, unsigned int iDayIn) {
    // a is 1 for January and February, which count as months 10 and 11 of the previous year.
    // Months must be 1 to 12, as the arithmetic is unsigned.
    const unsigned a = (14 - iMonthIn) / 12;
    const unsigned y = iYearIn + 4800 - a;
    const unsigned m = iMonthIn + 12 * a - 3;
    iMjd = int(iDayIn + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045 - 2400001);
}

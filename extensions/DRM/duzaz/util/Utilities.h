#pragma once
// Receiver utilities: peak level meter, the DRM band-pass before frequency acquisition,
// Modified Julian Date conversions.
#include <complex>

#include "extensions/DRM/duzaz/matlib/MatlibStdToolbox.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CSignalLevelMeter {
  public:
    virtual ~CSignalLevelMeter() = default;
    void Update(float rVal);
    void UpdateFloat(const CVector<float> &vecrVal);
    void UpdateInt16(const CVector<short> &vecsVal);
    // 0 dB is a full-scale 16-bit sample; -200 for no level.
    float LevelDb() const;
    float Level() const { return rCurLevel; }

  private:
    float rCurLevel = 0;
};

class CDrmBandpassFilter {
  public:
    // Occupancy 0-5; the pass band is the DRM bandwidth less 200 Hz (narrow) or plus 300 Hz.
    void Init(int iSampleRate, int iNewBlockSize, int iSpecOcc, float rFreqOffset, bool bNarrow);
    // Filters the first B samples of v in place.
    void Process(CVector<std::complex<float>> &veccData);

    const CComplexVector &Response() const { return cvecB; }
    float PassBandWidth() const { return rBandWidth; }
    float PassBandCentre() const { return rCentre; }

  private:
    int iBlockSize = 0;
    CComplexVector cvecDataTmp;
    CRealVector rvecZReal;
    CRealVector rvecZImag;
    CFftPlanCache FftPlanBP;
    CComplexVector cvecB;
    float rBandWidth = 0;
    float rCentre = 0;
};

class CMjdDate {
  public:
    void FromMjd(unsigned int iMjd);
    void FromDate(unsigned int iYear, unsigned int iMonth, unsigned int iDay);

    int iYear = 0;
    int iDay = 0;
    int iMonth = 0;
    int iMjd = 0;
};

class CCounter {
  public:
    virtual ~CCounter() = default;
    int operator++() { return ++iCount; }
    int operator++(int) { return iCount++; }
    int operator--() { return --iCount; }
    int operator--(int) { return iCount--; }
    int Get() const { return iCount; }
    int Set(int iNew) { return iCount = iNew; }

  private:
    int iCount = 0;
};

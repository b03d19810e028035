/*
 * Each module takes its block sizes from the parameter record in InitInternal, and ProcessBlock
 * relies on those sizes, so a changed parameter takes effect at the next initialisation. The
 * splitters copy one input block unchanged into two outputs of equal length, and the subclasses of
 * CSplitModul differ in how they size that block. The converter turns one symbol of floats into
 * sample pairs. Its maximum output matches the audio splitter's input block because both come from
 * StereoFrameSamples.
 */
#pragma once
// Fan-out of one stream to two consumers, and mono float audio to 16-bit stereo.
// The parameter record supplies: CellMappingTable.symbolLength (samples per OFDM symbol
// with its guard), GetAudSampleRate(), iNumSDCBitsPerSFrame and GetStreamLength(stream).
#include <cmath>
#include <cstdint>
#include <limits>

#include "extensions/DRM/duzaz/util/Modul.h"

// 0.4 s of interleaved stereo samples; the product in single precision, truncated.
template <class TParam>
int StereoFrameSamples(const TParam &P) {
    // Truncating before doubling keeps the count even, so pairs stay whole: 48000 Hz gives 19200
    // pairs, 38400 samples.
    return 2 * int(float(P.GetAudSampleRate()) * 0.4f);
}

template <class TParam = CParameter>
class CSplitT : public CReceiverModul<float, float, TParam> {
  protected:
    void InitInternal(TParam &P) override {
        this->iInBlockSize = P.CellMappingTable.symbolLength;
        this->iOutBlockSize = this->iOutBlockSize2 = this->iInBlockSize;
    }
    void ProcessBlock(TParam &) override {
        for (int i = 0; i < this->iInBlockSize; i++)
            (*this->pOutputVector)[i] = (*this->pOutputVector2)[i] = (*this->pInputVector)[i];
    }
};

template <class T, class TParam = CParameter>
class CSplitModul : public CReceiverModul<T, T, TParam> {
  protected:
    virtual void SetInputBlockSize(TParam &P) = 0;
    void InitInternal(TParam &P) override {
        // Must run first: both output sizes are copied from the iInBlockSize that the subclass
        // sets here.
        SetInputBlockSize(P);
        this->iOutBlockSize = this->iOutBlockSize2 = this->iInBlockSize;
    }
    void ProcessBlock(TParam &) override {
        for (int i = 0; i < this->iInBlockSize; i++)
            (*this->pOutputVector)[i] = (*this->pOutputVector2)[i] = (*this->pInputVector)[i];
    }
};

template <class TParam = CParameter>
class CSplitFACT : public CSplitModul<unsigned char, TParam> {
  protected:
    void SetInputBlockSize(TParam &) override { this->iInBlockSize = 72; }
};

template <class TParam = CParameter>
class CSplitSDCT : public CSplitModul<unsigned char, TParam> {
  protected:
    void SetInputBlockSize(TParam &P) override { this->iInBlockSize = P.iNumSDCBitsPerSFrame; }
};

template <class TParam = CParameter>
class CSplitMSCT : public CSplitModul<unsigned char, TParam> {
  public:
    // The index enters the block size at initialisation, so a later call resizes nothing until the
    // next one.
    void SetStream(int iID) { iStreamIndex = iID; }
    int iStreamIndex = 0;

  protected:
    // Eight elements for each unit of stream length: a length of 100 gives blocks of 800.
    void SetInputBlockSize(TParam &P) override { this->iInBlockSize = 8 * P.GetStreamLength(iStreamIndex); }
};

template <class TParam = CParameter>
class CSplitAudioT : public CSplitModul<short, TParam> {
  protected:
    void SetInputBlockSize(TParam &P) override { this->iInBlockSize = StereoFrameSamples(P); }
};

template <class TParam = CParameter>
class CConvertAudioT : public CReceiverModul<float, short, TParam> {
  protected:
    void InitInternal(TParam &P) override {
        this->iInBlockSize = P.CellMappingTable.symbolLength;
        this->iOutBlockSize = 2 * this->iInBlockSize;
        this->iMaxOutBlockSize = StereoFrameSamples(P);
    }
    // Truncation toward zero; values beyond 16 bits saturate (NaN is silence).
    void ProcessBlock(TParam &) override {
        for (int i = 0; i < this->iInBlockSize; i++) {
            const float r = (*this->pInputVector)[i];
            // NaN is tested first because it fails both comparisons and would reach the cast,
            // which is undefined for it. Nothing is scaled, so the input must already be in 16-bit
            // units: 1234.9 becomes 1234 and 40000 becomes 32767.
            const short s = std::isnan(r) ? 0
                            : r >= 32767.0f ? 32767
                            : r <= -32768.0f ? -32768
                                            : short(r);
            (*this->pOutputVector)[2 * i] = (*this->pOutputVector)[2 * i + 1] = s;
        }
    }
};

class CParameter;
using CSplit = CSplitT<>;
using CSplitFAC = CSplitFACT<>;
using CSplitSDC = CSplitSDCT<>;
using CSplitMSC = CSplitMSCT<>;
using CSplitAudio = CSplitAudioT<>;
using CConvertAudio = CConvertAudioT<>;

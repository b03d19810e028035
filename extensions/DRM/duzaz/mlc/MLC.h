/*
 * Declares a receiver module that turns equalized cells into information bits and a transmitter
 * module for the opposite direction, both taking their bit counts from the shared base CMLC. The
 * decoder holds a metric stage, one Viterbi decoder and one convolutional encoder per level, and
 * bit vectors per level, so that decided levels can narrow the choice of constellation points for
 * others. The FAC, SDC and MSC variants override InitInternal alone and inherit all block
 * processing. Configure does the same setup for direct callers of Decode or Encode, once the
 * channel kind is set.
 */
#pragma once
// The multilevel decoder of FAC, SDC and MSC cells and its transmit-side encoder with the
// constellation mapper.
#include <complex>

#include "extensions/DRM/duzaz/mlc/ChannelCode.h"
#include "extensions/DRM/duzaz/mlc/Interleaver.h"
#include "extensions/DRM/duzaz/mlc/Metric.h"
#include "extensions/DRM/duzaz/mlc/Viterbi.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CMLCDecoder : public CReceiverModul<CEquSig, unsigned char>, public CMLC {
  public:
    CMLCDecoder() = default;
    void GetConstellationPoints(CVector<std::complex<float>> &out) const { out = vecLastPoints; }
    // What InitInternal does, for a channel kind set beforehand.
    void Configure(CParameter &P);
    // One block of cells in, the channel's information bits out; the last Viterbi result.
    float Decode(const CVector<CEquSig> &vecIn, CVector<unsigned char> &vecOut);
    // Counts information bits only: both protection parts plus the hierarchical bits, without tail
    // or punctured code bits. CMLCEncoder::NumInputBits forms the same sum, so the two ends agree
    // on the block length.
    int NumOutputBits() const { return iBitsPartA + iBitsPartB + iNumBitsHierarch; }
    void SetNumIterations(int n) { iInitNumIterations = n; }

    // The complex values of the last block's cells (the status report's constellation).
    CVector<std::complex<float>> vecLastPoints;
    int iInitNumIterations = 1;
    // The metric's 4-lane path; off runs the plain loop.
    CMLCMetric MLCMetric;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

    // One decoder per level, because CViterbiDecoder::Init stores the level's own puncturing
    // pattern and trellis length in the object.
    CViterbiDecoder ViterbiDecoder[MC_MAX_NUM_LEVELS];
    CBitDeinterleaver BitDeinterleaver[2];
    CBitInterleaver BitInterleaver[2];
    CConvEncoder ConvEncoder[MC_MAX_NUM_LEVELS];
    CEngergyDispersal EnergyDisp;
    // CMLCMetric writes two entries per cell, or one per cell for HMmix, and does not resize the
    // vector, so it must be large enough beforehand.
    CVector<CDistance> vecMetric;
    CVector<unsigned char> vecDecOutBits[MC_MAX_NUM_LEVELS];
    // Indexed by level first and metric element second, the form ComputeMetrics expects for the
    // bits it treats as known.
    CVector<unsigned char> vecSubsetDef[MC_MAX_NUM_LEVELS];
    float rAccMetric = 0;
    int iNumIterations = 0;
    int iIndexLastBranch = 0;
};

class CFACMLCDecoder : public CMLCDecoder {
  protected:
    void InitInternal(CParameter &P) override;
};
class CSDCMLCDecoder : public CMLCDecoder {
  protected:
    void InitInternal(CParameter &P) override;
};
class CMSCMLCDecoder : public CMLCDecoder {
  protected:
    void InitInternal(CParameter &P) override;
};

class CQAMMapper {
  public:
    virtual ~CQAMMapper() = default;
    void Init(int iNewOutputBlockSize, int eNewCodingScheme);
    void Map(const CVector<unsigned char> *vecInputData, CVector<std::complex<float>> &vecOutputData) const;

  private:
    int iOutputBlockSize = 0;
    int eMapType = CS_4QAM;
};

class CMLCEncoder : public CTransmitterModul<unsigned char, std::complex<float>>, public CMLC {
  public:
    void Configure(CParameter &P);
    void Encode(const CVector<unsigned char> &vecIn, CVector<std::complex<float>> &vecOut);
    int NumInputBits() const { return iBitsPartA + iBitsPartB + iNumBitsHierarch; }

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

    CConvEncoder ConvEncoder[MC_MAX_NUM_LEVELS];
    CBitInterleaver BitInterleaver[2];
    CEngergyDispersal EnergyDisp;
    CQAMMapper QAMMapping;
    CVector<unsigned char> vecScrambled;
    CVector<unsigned char> vecLevelBits[MC_MAX_NUM_LEVELS];
    CVector<unsigned char> vecEncBits[MC_MAX_NUM_LEVELS];
};

class CFACMLCEncoder : public CMLCEncoder {
  protected:
    void InitInternal(CParameter &P) override;
};
class CSDCMLCEncoder : public CMLCEncoder {
  protected:
    void InitInternal(CParameter &P) override;
};
class CMSCMLCEncoder : public CMLCEncoder {
  protected:
    void InitInternal(CParameter &P) override;
};

/*
 * Declares the generators that pair a four-character tag name with a way to encode its payload.
 * Most take their name and profile letters through one common base; the packet generator later
 * asks each item whether the selected profile letter is among them. Fill is not virtual and its
 * arguments differ from class to class, so the owner fills each concrete object first and then
 * hands pointers to the packet generator, which sees the finished bits alone. An item keeps its
 * bits between packets until it is filled or cleared again.
 */
#pragma once
// One generator per MDI/RSI tag: each turns a piece of receiver state into its tag item.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/mdi/TagPacket.h"
#include "extensions/DRM/duzaz/util/Buffer.h"

// A generator whose name and profile letters are fixed at construction.
class CTagItemGeneratorNamed : public CTagItemGeneratorWithProfiles {
  public:
    // The name needs four characters, since the item header has room for exactly that many.
    // Letters have to be upper case, because the profile lookup converts the requested letter to
    // upper case before searching. Both strings are copied.
    CTagItemGeneratorNamed(const char *name, const char *letters) : strName(name), strLetters(letters) {}
    std::string TagName() const override { return strName; }
    std::string ProfileLetters() const override { return strLetters; }

  protected:
    // Copies n bits of a block from its first bit; bits the block lacks are written as 0.
    void CopyBits(CVectorEx<unsigned char> *pBlock, int n);
    std::string strName, strLetters;
};

// Shares its tag name with the RSCI variant below, and profiles A and D are listed in both, so a
// packet should be given one of the two.
class CTagItemGeneratorProTyMDI : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorProTyMDI() : CTagItemGeneratorNamed("*ptr", "ADM") {}
    void Fill();
};
class CTagItemGeneratorProTyRSCI : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorProTyRSCI() : CTagItemGeneratorNamed("*ptr", "ABCDQ") {}
    void Fill();
};
class CTagItemGeneratorLoFrCnt : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorLoFrCnt() : CTagItemGeneratorNamed("dlfc", "ABCDQM") {}
    void Fill();
    // The number the next Fill sends; it is public, so the owner can read or preset it.
    uint32_t iFrameCounter = 0;
};
// Not listed for profile B, so a packet of that profile leaves the item out even after it has been
// filled.
class CTagItemGeneratorFAC : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorFAC() : CTagItemGeneratorNamed("fac_", "ACDQM") {}
    // Takes the bits out of the buffer, or clears it when the FAC status is not present.
    void Fill(CParameter &P, CSingleBuffer<unsigned char> &FACData);
};
class CTagItemGeneratorSDC : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorSDC() : CTagItemGeneratorNamed("sdc_", "ACDM") {}
    // The bit count comes from the parameters, not from the buffer, and must be up to date before
    // the call.
    void Fill(CParameter &P, CSingleBuffer<unsigned char> &SDCData);
};
// Carries the lengths by which a receiver sizes its stream blocks, so it should describe the same
// frame as the str items sent with it.
class CTagItemGeneratorSDCChanInf : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorSDCChanInf() : CTagItemGeneratorNamed("sdci", "ACDQM") {}
    void Fill(CParameter &P);
};
class CTagItemGeneratorRobMod : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRobMod() : CTagItemGeneratorNamed("robm", "ABCDQM") {}
    void Fill(int eMode);
};
class CTagItemGeneratorRINF : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRINF() : CTagItemGeneratorNamed("rinf", "ABCDQ") {}
    void Fill(const std::string &strID);
};
// One object per stream. The name given to the base is not what goes out, because TagName is
// overridden to build it from the stream number.
class CTagItemGeneratorStr : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorStr() : CTagItemGeneratorNamed("str0", "ADM") {}
    std::string TagName() const override;
    // Call before Fill: the name is written into the item's bits there, so a later change does not
    // rename an item already filled.
    void SetStream(int i) { iStreamNumber = i; }
    void Fill(CParameter &P, CSingleBuffer<unsigned char> &StreamData);
    int iStreamNumber = 0;
};
class CTagItemGeneratorRBP : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRBP() : CTagItemGeneratorNamed("rbp0", "ABCD") {}
    // Built from the stream number at each call, in place of the fixed name held by the base.
    std::string TagName() const override;
    void SetStream(int i) { iStreamNumber = i; }
    int iStreamNumber = 0;
};
// Common encoder for the four measurement tags below, which differ in name alone: 16 bits with an
// integer and a fraction byte, or an empty item when the value is not valid.
class CTagItemGeneratorMERFormat : public CTagItemGeneratorNamed {
  public:
    using CTagItemGeneratorNamed::CTagItemGeneratorNamed;
    void Fill(bool bValid, float rValue);
};
class CTagItemGeneratorRWMF : public CTagItemGeneratorMERFormat {
  public:
    CTagItemGeneratorRWMF() : CTagItemGeneratorMERFormat("rwmf", "ABCDQ") {}
};
class CTagItemGeneratorRWMM : public CTagItemGeneratorMERFormat {
  public:
    CTagItemGeneratorRWMM() : CTagItemGeneratorMERFormat("rwmm", "ABCDQ") {}
};
class CTagItemGeneratorRMER : public CTagItemGeneratorMERFormat {
  public:
    CTagItemGeneratorRMER() : CTagItemGeneratorMERFormat("rmer", "ABCDQ") {}
};
class CTagItemGeneratorRDOP : public CTagItemGeneratorMERFormat {
  public:
    CTagItemGeneratorRDOP() : CTagItemGeneratorMERFormat("rdop", "ABCDQ") {}
};
class CTagItemGeneratorRDEL : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRDEL() : CTagItemGeneratorNamed("rdel", "ABCDQ") {}
    // Entry i of one vector belongs to entry i of the other; surplus entries of the longer one are
    // ignored.
    void Fill(bool bValid, const CRealVector &vecrPercent, const CRealVector &vecrDelays);
};
class CTagItemGeneratorRAFS : public CTagItemGeneratorNamed {
  public:
    // Together with the count byte this makes the 48-bit payload that Fill declares, so the two
    // must change together.
    static constexpr int MAX_STATUS_BITS = 40;
    CTagItemGeneratorRAFS() : CTagItemGeneratorNamed("rafs", "ABCDQ") {}
    void Fill(CParameter &P);
};
class CTagItemGeneratorRINT : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRINT() : CTagItemGeneratorNamed("Bint", "ABCDQ") {}
    // The frequency is written as a whole signed 16-bit number and the ratios with a fraction
    // byte; one flag covers all three values.
    void Fill(bool bValid, float rFreq, float rRatio1, float rRatio2);
};
class CTagItemGeneratorRNIP : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRNIP() : CTagItemGeneratorNamed("rnip", "ABCDQ") {}
    // The offset is written as a whole number and the level in steps of 1/256, both signed.
    void Fill(bool bValid, float rOffsetHz, float rLevelDB);
};
class CTagItemGeneratorSignalStrength : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorSignalStrength() : CTagItemGeneratorNamed("rdbv", "ABCDQ") {}
    void Fill(bool bValid, float rValue);
};
class CTagItemGeneratorReceiverStatus : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorReceiverStatus() : CTagItemGeneratorNamed("rsta", "ABCDQ") {}
    // Reads the statuses at the moment of the call, so it belongs after the frame's decoding.
    void Fill(CParameter &P);
};
class CTagItemGeneratorProfile : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorProfile() : CTagItemGeneratorNamed("rpro", "ABCDQ") {}
    void Fill(char cProfile);
};
class CTagItemGeneratorRxDemodMode : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRxDemodMode() : CTagItemGeneratorNamed("rdmo", "ABCDQ") {}
    void Fill(int eMode);
};
class CTagItemGeneratorRxFrequency : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRxFrequency() : CTagItemGeneratorNamed("rfre", "ABCDQ") {}
    // Takes kHz, while the item carries Hz.
    void Fill(bool bValid, int iFrequencykHz);
};
class CTagItemGeneratorRxActivated : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRxActivated() : CTagItemGeneratorNamed("ract", "ABCDQ") {}
    void Fill(bool bActive);
};
class CTagItemGeneratorRxBandwidth : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRxBandwidth() : CTagItemGeneratorNamed("rbw_", "ABCDQ") {}
    void Fill(bool bValid, float rBandwidth);
};
class CTagItemGeneratorRxService : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorRxService() : CTagItemGeneratorNamed("rser", "ABCDQ") {}
    // The low eight bits of the number are sent.
    void Fill(bool bValid, int iService);
};
class CTagItemGeneratorGPS : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorGPS() : CTagItemGeneratorNamed("rgps", "AD") {}
    // Here bValid stands for the whole record; single fields missing from a valid record are
    // judged by its mask.
    void Fill(bool bValid, const CGPSRecord &gps);
};
class CTagItemGeneratorPowerSpectralDensity : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorPowerSpectralDensity() : CTagItemGeneratorNamed("rpsd", "AD") {}
    // The payload grows with the spectrum, one byte per value, so the item's size can change from
    // packet to packet.
    void Fill(CParameter &P);
};
// The one generator here that lists profile G.
class CTagItemGeneratorPowerImpulseResponse : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorPowerImpulseResponse() : CTagItemGeneratorNamed("rpir", "ADG") {}
    // With no samples the call leaves the earlier item unchanged.
    void Fill(CParameter &P);
};
class CTagItemGeneratorPilots : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorPilots() : CTagItemGeneratorNamed("rpil", "AD") {}
    // Needs a cell table and a pilot matrix of matching dimensions; otherwise the item is sent
    // empty.
    void Fill(CParameter &P);
};
class CTagItemGeneratorAMAudio : public CTagItemGeneratorNamed {
  public:
    CTagItemGeneratorAMAudio() : CTagItemGeneratorNamed("rama", "AD") {}
    // Expects the length of stream 0 and the audio parameters of service 0 to describe the
    // buffered block.
    void Fill(CParameter &P, CSingleBuffer<unsigned char> &AMAudioData);
};

// The two RSCI control tags, in every packet whatever its profile.
class CTagItemGeneratorCfre : public CTagItemGenerator {
  public:
    // The direct base answers yes for every profile letter, so there are no letters to set here.
    std::string TagName() const override { return "cfre"; }
    void Fill(int iFrequencykHz);
};
class CTagItemGeneratorCdmo : public CTagItemGenerator {
  public:
    std::string TagName() const override { return "cdmo"; }
    void Fill(int eMode);
};

// "drm_", "am__", "fm__" or four blanks.
const char *ReceiverModeTag(int eMode);
// Sampling-rate codes of the "rama" header, both ways.
int AMAudioRateCode(int iSampleRate, bool bXHE);
// Reads the coding already in a and may change it together with the mode, so set those fields
// before the call and not after.
void AMAudioRateFromCode(int iCode, CAudioParam &a);

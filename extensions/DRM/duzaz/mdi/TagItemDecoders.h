/*
 * Item decoders share a named base and split by where their result goes. Those derived directly
 * from CTagItemDecoderNamed keep it in public members for the packet decoder's user to read after
 * DecodeTags. The RSI branch writes into a CParameter and the RCI branch calls a CDRMReceiver;
 * both hold plain pointers that are null until the owning packet decoder passes them on. So
 * SetParameter or SetReceiver has to be called before packets arrive, or those items have no
 * effect.
 */
#pragma once
// Decoders of received MDI/RSI tags (the multiplex, the sender's measurements) and of RSCI
// control tags, and the two packet decoders that own them.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/mdi/TagPacket.h"

// Pointers are all this header needs. RSISubscriber.h includes it, so including that file here
// would close a circle.
class CDRMReceiver;
class CRSISubscriber;

// Answers TagName with the name given at construction; a subclass then needs little more than its
// tag and a Decode.
class CTagItemDecoderNamed : public CTagItemDecoder {
  public:
    explicit CTagItemDecoderNamed(std::string name) : strName(std::move(name)) {}
    std::string TagName() const override { return strName; }

  protected:
    // Copies n bits from the read position into v (missing bits read as 0).
    static void TakeBits(CBitVector &from, int n, CBitVector &v);
    std::string strName;
};

// Keeps nothing of the content; ready means only that the item came with the right length.
class CTagItemDecoderProTy : public CTagItemDecoderNamed {
  public:
    CTagItemDecoderProTy() : CTagItemDecoderNamed("*ptr") {}
    void Decode(CBitVector &v, int n) override;
};
class CTagItemDecoderLoFrCnt : public CTagItemDecoderNamed {
  public:
    CTagItemDecoderLoFrCnt() : CTagItemDecoderNamed("dlfc") {}
    void Decode(CBitVector &v, int n) override;
    // Not cleared between packets, so bReady has to tell whether the number is new.
    uint32_t iFrameCount = 0;
};
class CTagItemDecoderFAC : public CTagItemDecoderNamed {
  public:
    CTagItemDecoderFAC() : CTagItemDecoderNamed("fac_") {}
    void Decode(CBitVector &v, int n) override;
    // One bit per element: 72 after a good item, none when the packet brought no usable one.
    CBitVector vecbidata;
};
class CTagItemDecoderSDC : public CTagItemDecoderNamed {
  public:
    // Largest SDC block a packet may bring (bits).
    static constexpr int MAX_BITS = 1024;
    CTagItemDecoderSDC() : CTagItemDecoderNamed("sdc_") {}
    void Decode(CBitVector &v, int n) override;
    CBitVector vecbidata;
};
class CTagItemDecoderRobMod : public CTagItemDecoderNamed {
  public:
    CTagItemDecoderRobMod() : CTagItemDecoderNamed("robm") {}
    void Decode(CBitVector &v, int n) override;
    // Holds mode B until a valid item arrives, then the last valid mode across packets.
    int eRobMode = RM_ROBUSTNESS_MODE_B;
};
// One class serves the four streams. Its name is built from iStreamNumber at each call, so the
// "str0" handed to the base is only a placeholder.
class CTagItemDecoderStr : public CTagItemDecoderNamed {
  public:
    CTagItemDecoderStr() : CTagItemDecoderNamed("str0") {}
    std::string TagName() const override;
    void Decode(CBitVector &v, int n) override;
    CBitVector vecbidata;
    // Outside 0 to 3 the name becomes "str?", which stands for no stream.
    int iStreamNumber = 0;
};
class CTagItemDecoderInfo : public CTagItemDecoderNamed {
  public:
    CTagItemDecoderInfo() : CTagItemDecoderNamed("info") {}
    void Decode(CBitVector &v, int n) override;
    // Replaced by each item, but not emptied when a packet has none.
    std::string strInfo;
};
class CTagItemDecoderRxDemodMode : public CTagItemDecoderNamed {
  public:
    CTagItemDecoderRxDemodMode() : CTagItemDecoderNamed("rdmo") {}
    void Decode(CBitVector &v, int n) override;
    // Names other than "drm_" and "fm__" are taken as AM, so an unknown mode ends up there.
    int eMode = RM_DRM;
};
class CTagItemDecoderAMAudio : public CTagItemDecoderNamed {
  public:
    CTagItemDecoderAMAudio() : CTagItemDecoderNamed("rama") {}
    void Decode(CBitVector &v, int n) override;
    CBitVector vecbidata;
    // Filled from the item's header and kept between packets, while vecbidata is emptied before
    // each one.
    CAudioParam AudioParams;
};

// Writes straight into the parameter record; never ready.
class CTagItemDecoderRSI : public CTagItemDecoderNamed {
  public:
    using CTagItemDecoderNamed::CTagItemDecoderNamed;
    // The record is borrowed and must outlive its use here. Null is allowed and makes Decode
    // ignore the item.
    void SetParameter(CParameter *p) { pParameter = p; }

  protected:
    CParameter *pParameter = nullptr;
};
// Differs from the other measurement decoders in that it sets bReady once the stream lengths are
// stored.
class CTagItemDecoderSDCChanInf : public CTagItemDecoderRSI {
  public:
    CTagItemDecoderSDCChanInf() : CTagItemDecoderRSI("sdci") {}
    void Decode(CBitVector &v, int n) override;
};
// rmer, rwmm, rwmf, rdop: one value in MER format into a float of the record.
class CTagItemDecoderMERValue : public CTagItemDecoderRSI {
  public:
    // The pointer to member picks the field at construction, so one Decode serves each tag of this
    // format. The record itself may be set or changed later.
    CTagItemDecoderMERValue(std::string name, float CParameter::*target)
        : CTagItemDecoderRSI(std::move(name)), pTarget(target) {}
    void Decode(CBitVector &v, int n) override;

  private:
    float CParameter::*pTarget;
};
class CTagItemDecoderRmer : public CTagItemDecoderMERValue {
  public:
    CTagItemDecoderRmer() : CTagItemDecoderMERValue("rmer", &CParameter::rMER) {}
};
class CTagItemDecoderRwmm : public CTagItemDecoderMERValue {
  public:
    CTagItemDecoderRwmm() : CTagItemDecoderMERValue("rwmm", &CParameter::rWMERMSC) {}
};
class CTagItemDecoderRwmf : public CTagItemDecoderMERValue {
  public:
    CTagItemDecoderRwmf() : CTagItemDecoderMERValue("rwmf", &CParameter::rWMERFAC) {}
};
class CTagItemDecoderRdop : public CTagItemDecoderMERValue {
  public:
    CTagItemDecoderRdop() : CTagItemDecoderMERValue("rdop", &CParameter::rRdop) {}
};
// Not a CTagItemDecoderMERValue although the format is the same, because its value also goes into
// the signal strength statistics.
class CTagItemDecoderRdbv : public CTagItemDecoderRSI {
  public:
    CTagItemDecoderRdbv() : CTagItemDecoderRSI("rdbv") {}
    void Decode(CBitVector &v, int n) override;
};
// Sizes the record's spectrum from the item, so readers must take the length from the vector.
class CTagItemDecoderRpsd : public CTagItemDecoderRSI {
  public:
    CTagItemDecoderRpsd() : CTagItemDecoderRSI("rpsd") {}
    void Decode(CBitVector &v, int n) override;
};
// Always leaves the response vector matching the latest item: empty for a short one, and 60 filled
// in where bytes are missing.
class CTagItemDecoderRpir : public CTagItemDecoderRSI {
  public:
    CTagItemDecoderRpir() : CTagItemDecoderRSI("rpir") {}
    void Decode(CBitVector &v, int n) override;
};
class CTagItemDecoderRdel : public CTagItemDecoderRSI {
  public:
    CTagItemDecoderRdel() : CTagItemDecoderRSI("rdel") {}
    void Decode(CBitVector &v, int n) override;
};
// Replaces the record's mask on each item of the right length; a field is current only while its
// mask bit is set.
class CTagItemDecoderRgps : public CTagItemDecoderRSI {
  public:
    CTagItemDecoderRgps() : CTagItemDecoderRSI("rgps") {}
    void Decode(CBitVector &v, int n) override;
};
class CTagItemDecoderRsta : public CTagItemDecoderRSI {
  public:
    CTagItemDecoderRsta() : CTagItemDecoderRSI("rsta") {}
    void Decode(CBitVector &v, int n) override;
};

// Takes one packet at a time: DecodeTags wipes the block vectors and ready flags, then the base
// class hands the items to the decoders below. Results must be read before the next packet.
class CTagPacketDecoderMDI : public CTagPacketDecoder {
  public:
    CTagPacketDecoderMDI();
    void SetParameter(CParameter *p);
    void DecodeTags(CBitVector &v, int iPayloadLenBytes) override;

    CTagItemDecoderProTy TagItemDecoderProTy;
    CTagItemDecoderLoFrCnt TagItemDecoderLoFrCnt;
    CTagItemDecoderFAC TagItemDecoderFAC;
    CTagItemDecoderSDC TagItemDecoderSDC;
    CTagItemDecoderRobMod TagItemDecoderRobMod;
    // The constructor gives out pointers to these elements, so the vector must not be resized
    // afterwards.
    std::vector<CTagItemDecoderStr> TagItemDecoderStr = std::vector<CTagItemDecoderStr>(4);
    CTagItemDecoderSDCChanInf TagItemDecoderSDCChanInf;
    CTagItemDecoderInfo TagItemDecoderInfo;
    CTagItemDecoderRxDemodMode TagItemDecoderRxDemodMode;
    CTagItemDecoderAMAudio TagItemDecoderAMAudio;
    CTagItemDecoderRmer TagItemDecoderRmer;
    CTagItemDecoderRwmf TagItemDecoderRwmf;
    CTagItemDecoderRwmm TagItemDecoderRwmm;
    CTagItemDecoderRdbv TagItemDecoderRdbv;
    CTagItemDecoderRpsd TagItemDecoderRpsd;
    CTagItemDecoderRpir TagItemDecoderRpir;
    CTagItemDecoderRdop TagItemDecoderRdop;
    CTagItemDecoderRdel TagItemDecoderRdel;
    CTagItemDecoderRgps TagItemDecoderRgps;
};

// Control items act on the receiver (or, for "cpro", on the subscriber) at once.
class CTagItemDecoderRCI : public CTagItemDecoderNamed {
  public:
    using CTagItemDecoderNamed::CTagItemDecoderNamed;
    void SetReceiver(CDRMReceiver *p) { pReceiver = p; }

  protected:
    CDRMReceiver *pReceiver = nullptr;
};
// Reads its byte and does nothing with it, so the receiver sees no effect from this tag.
class CTagItemDecoderCact : public CTagItemDecoderRCI {
  public:
    CTagItemDecoderCact() : CTagItemDecoderRCI("cact") {}
    void Decode(CBitVector &v, int n) override;
};
class CTagItemDecoderCfre : public CTagItemDecoderRCI {
  public:
    CTagItemDecoderCfre() : CTagItemDecoderRCI("cfre") {}
    void Decode(CBitVector &v, int n) override;
};
class CTagItemDecoderCdmo : public CTagItemDecoderRCI {
  public:
    CTagItemDecoderCdmo() : CTagItemDecoderRCI("cdmo") {}
    void Decode(CBitVector &v, int n) override;
};
class CTagItemDecoderCrec : public CTagItemDecoderRCI {
  public:
    CTagItemDecoderCrec() : CTagItemDecoderRCI("crec") {}
    void Decode(CBitVector &v, int n) override;
};
class CTagItemDecoderCpro : public CTagItemDecoderRCI {
  public:
    CTagItemDecoderCpro() : CTagItemDecoderRCI("cpro") {}
    void Decode(CBitVector &v, int n) override;
    // Null where no subscriber takes profile changes: the file subscriber sets it so, and "cpro"
    // is then ignored.
    CRSISubscriber *pRSISubscriber = nullptr;
};

// Has no results to collect: an item has taken effect by the time its Decode returns, in the order
// the items are decoded.
class CTagPacketDecoderRSCIControl : public CTagPacketDecoder {
  public:
    CTagPacketDecoderRSCIControl();
    void SetReceiver(CDRMReceiver *p);
    // Reaches a single decoder, as the other control items need only the receiver.
    void SetSubscriber(CRSISubscriber *p) { TagItemDecoderCpro.pRSISubscriber = p; }

    CDRMReceiver *pReceiver = nullptr;
    CTagItemDecoderCact TagItemDecoderCact;
    CTagItemDecoderCfre TagItemDecoderCfre;
    CTagItemDecoderCdmo TagItemDecoderCdmo;
    CTagItemDecoderCrec TagItemDecoderCrec;
    CTagItemDecoderCpro TagItemDecoderCpro;
};

// An upper-case profile letter, or 0 for anything else (only letters may reach a file name).
char ProfileLetter(int c);

#pragma once
// MDI/RSCI tag items (name, length in bits, payload) and tag packets, written and read as
// bit vectors (one bit per element, most significant first).
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/util/Vector.h"

typedef CVector<unsigned char> CBitVector;

// Messages about what a peer sends: the first twenty, then one in a thousand, so that a
// stream of bad packets cannot flood the log.
bool MdiMessageDue();

// Field encodings of the tag payloads, written at the vector's bit position.
namespace tagfmt {
void PutChars(CBitVector &v, const std::string &s, int n);  // n characters, zero-padded
void PutS16(CBitVector &v, double d);                        // truncated toward zero
void PutS16x256(CBitVector &v, double d);                    // signed 8.8 fixed point
void PutMER(CBitVector &v, double d);                        // integer byte, fraction byte
int GetS16(CBitVector &v);
double GetS16x256(CBitVector &v);
double GetMER(CBitVector &v);
}  // namespace tagfmt

class CTagItemGenerator {
  public:
    virtual ~CTagItemGenerator() = default;
    virtual bool IncludedInProfile(char) const { return true; }
    virtual std::string TagName() const = 0;
    virtual std::string ProfileLetters() const { return std::string(); }

    // Empties the item and writes its header; the caller then writes exactly iPayloadBits.
    void BeginTag(int iPayloadBits);
    void MarkEmpty() { BeginTag(0); }
    void Clear() { vecbiTag.Init(0); }
    void AppendTo(CBitVector &out) const;
    int SizeBits() const { return vecbiTag.Size(); }

  protected:
    CBitVector vecbiTag;
};

class CTagItemGeneratorWithProfiles : public CTagItemGenerator {
  public:
    bool IncludedInProfile(char c) const override;
};

class CTagPacketGenerator {
  public:
    virtual ~CTagPacketGenerator() = default;
    virtual void WriteTags(CBitVector &out);
    virtual int LengthBytes() const;
    virtual void SelectProfile(char) {}
    void Reset() { vecpGenerators.clear(); }
    void AddTagItem(CTagItemGenerator *p) { vecpGenerators.push_back(p); }

  protected:
    std::vector<CTagItemGenerator *> vecpGenerators;
};

class CTagPacketGeneratorWithProfiles : public CTagPacketGenerator {
  public:
    explicit CTagPacketGeneratorWithProfiles(char cProfile = 0) : cProfileLetter(cProfile) {}
    void WriteTags(CBitVector &out) override;
    int LengthBytes() const override;
    void SelectProfile(char c) override { cProfileLetter = c; }
    char Profile() const { return cProfileLetter; }

  private:
    char cProfileLetter;
};

class CTagItemDecoder {
  public:
    virtual void Decode(CBitVector &vecbiTag, int iLenBits) = 0;
    virtual std::string TagName() const = 0;
    virtual ~CTagItemDecoder() = default;
    virtual void ClearReady() { bReady = false; }
    virtual bool Ready() const { return bReady; }

  protected:
    bool bReady = false;
};

class CTagPacketDecoder {
  public:
    // Results of DecodeAFPacket.
    enum { AF_OK = 0, AF_BAD_CRC = 3, AF_NOT_AF = 4, AF_NOT_TAGS = 5, AF_TRUNCATED = 6 };

    virtual int DecodeAFPacket(CBitVector &vecbiAFPkt);
    virtual void DecodeTags(CBitVector &vecbiPkt, int iPayloadLenBytes);
    virtual ~CTagPacketDecoder() = default;

    void AddDecoder(CTagItemDecoder *p) { vecpTagItemDecoders.push_back(p); }
    void ClearReadyFlags();

    // Items whose payload ran past the packet's end (the rest of that packet is dropped).
    unsigned long ulTruncatedItems = 0;

  protected:
    // Bytes the item at the bit position takes, header included; 0 when it does not fit.
    int DecodeTagItem(CBitVector &vecbiPkt, int iBytesLeft);

    std::vector<CTagItemDecoder *> vecpTagItemDecoders;
    unsigned int iLastSequence = 0xFFFF;
};

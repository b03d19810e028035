#pragma once
// Decoding of one SDC block: CRC, then each data entity into the parameter record.
#include "extensions/DRM/duzaz/util/CRC.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CParameter;

class CSDCReceive {
  public:
    enum ERet { SR_OK = 0, SR_BAD_CRC = 1, SR_BAD_DATA = 2 };
    virtual ~CSDCReceive() = default;
    int DecodeSDC(CVector<unsigned char> &vecbiData, CParameter &P);
    // Set in AM and FM mode: blocks without the AFS index.
    int amFormat = 0;

    // Broadcast texts are capped and list sizes bounded, whatever the block says.
    static constexpr size_t MAX_LIST = 64;

  private:
    bool Multiplex(CVector<unsigned char> &v, int len, CParameter &P);
    bool Label(CVector<unsigned char> &v, int len, CParameter &P);
    bool MFN(CVector<unsigned char> &v, int len, int ver, CParameter &P);
    bool Schedule(CVector<unsigned char> &v, int len, int ver, CParameter &P);
    bool Application(CVector<unsigned char> &v, int len, CParameter &P);
    bool TimeDate(CVector<unsigned char> &v, int len, CParameter &P);
    bool AudioInfo(CVector<unsigned char> &v, int len, CParameter &P);
    bool Region(CVector<unsigned char> &v, int len, int ver, CParameter &P);
    bool OtherServices(CVector<unsigned char> &v, int len, int ver, CParameter &P);
    bool LanguageCountry(CVector<unsigned char> &v, int len, CParameter &P);
    CCRC CRCObject;
};

// Text from the air made valid UTF-8 (bad sequences become U+FFFD, controls are dropped).
std::string RepairUtf8(const std::string &s);

#pragma once
// The transmitter's slide show: pictures cut into MOT header and body data groups, the data
// groups cut into DRM packets of the data service.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CMOTDABEnc {
  public:
    struct CObject {
        std::string strName, strFormat;
        std::vector<uint8_t> vecbBody;
    };
    static constexpr size_t SEGMENT = 1024;  // bytes of a body or header segment

    void Reset();
    void SetMOTObject(const CObject &obj);
    // The next data group as bits; true when it ended a cycle (the last body segment).
    bool GetDataGroup(CVector<unsigned char> &vecbiNewData);
    float GetProgress() const;

  private:
    std::vector<uint8_t> Group(int type, int segnum, bool last, const std::vector<uint8_t> &seg);

    std::vector<std::vector<uint8_t>> vecHeaderSegs, vecBodySegs;
    size_t iHeaderSent = 0, iBodySent = 0;
    bool bHeaderPending = true;
    int iTransportID = 0;
    int iContIndex[16] = {};
};

class CMOTSlideShowEncoder {
  public:
    void AddFileName(const std::string &name, const std::string &format);
    void Init();
    void GetDataUnit(CVector<unsigned char> &vecbiNewData);
    bool GetTransStat(std::string &name, float &progress) const;
    bool bRemovePath = true;

  private:
    void LoadNext();
    CMOTDABEnc MOTDAB;
    std::vector<std::pair<std::string, std::string>> vecPictures;
    size_t iPicture = 0;
    std::string strCurrent;
};

class CDataEncoder {
  public:
    // Packet length of service 0's data parameters; the packet's length in bits comes back.
    int Init(CParameter &P);
    void GeneratePacket(CVector<unsigned char> &vecbiPacket);
    CMOTSlideShowEncoder &GetSliShowEnc() { return SliShowEnc; }

  private:
    CMOTSlideShowEncoder SliShowEnc;
    CVector<unsigned char> vecbiCurDataUnit;
    int iPacketLen = 0, iTotalPacketSize = 0, iCurDataPointer = 0, iPacketID = 0, iContinInd = 0;
};

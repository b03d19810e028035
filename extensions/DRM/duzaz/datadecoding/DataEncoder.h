#pragma once
// The transmitter's data services: a slide show (pictures cut into MOT header and body data
// groups) and a Journaline news service (NML objects, one per data group), their data groups
// cut into DRM packets of one packet-mode stream, each application on its own packet ID.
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

// A Journaline object set: a tree of pages, menus (pages with children) and articles, as NML
// objects; the root is object 0, the others are numbered breadth first. Each object goes out
// in its own data group (type 0, with CRC), the set round and round.
class CJournalineEncoder {
  public:
    struct CPage {
        std::string strTitle, strText;  // an article's text; '\n' is a line break
        std::vector<CPage> vecChildren;  // a menu when not empty
    };
    void SetPages(const CPage &root);
    bool Empty() const { return vecObjects.empty(); }
    // The next object's data group as bits.
    void GetDataUnit(CVector<unsigned char> &vecbiNewData);
    // The NML objects as sent (ID, header, body), in ID order.
    const std::vector<std::vector<uint8_t>> &Objects() const { return vecObjects; }

  private:
    std::vector<std::vector<uint8_t>> vecObjects;
    size_t iNext = 0;
    int iContIndex = 0;
};

class CDataEncoder {
  public:
    // Packet length and packet ID of service 0's data parameters (the slide show); the
    // packet's length in bits comes back.
    int Init(CParameter &P);
    void GeneratePacket(CVector<unsigned char> &vecbiPacket);
    CMOTSlideShowEncoder &GetSliShowEnc() { return SliShowEnc; }
    // News beside the slide show on its own packet ID, in one packet of every iJournalineEvery
    // while both have something to send; set before Init.
    CJournalineEncoder &GetJournalineEnc() { return JournalineEnc; }
    int iJournalinePacketID = 1, iJournalineEvery = 4;
    bool bSlideShow = true;  // false: no slide show, only news

  private:
    struct CLane {
        CVector<unsigned char> vecbiUnit;
        int iPointer = 0, iPacketID = 0, iContinInd = 0;
    };
    void Next(int lane);
    CMOTSlideShowEncoder SliShowEnc;
    CJournalineEncoder JournalineEnc;
    CLane Lane[2];  // 0 slide show, 1 news
    long iPackets = 0;
    int iPacketLen = 0, iTotalPacketSize = 0;
};

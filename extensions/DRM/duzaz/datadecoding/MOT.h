#pragma once
// MOT objects from DAB data groups: header, body and directory segments reassembled, headers
// and directories decoded, gzip bodies inflated, and each finished object written as a file
// (slide-show pictures, web-site files, EPG documents) and announced.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/util/Reassemble.h"
#include "extensions/DRM/duzaz/util/Vector.h"

struct CMOTTime {
    int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0;
    bool bLongForm = false, bLTOFlag = false;
    int iUTCOffset = 0;
    std::string Text() const;
};

// One MOT segment store: equal segments placed by number, a shorter last one kept apart.
class CReassembler : public CReassemblerN {
  public:
    // An object's size is bounded: what would place bytes past it is dropped.
    static constexpr size_t MAX_BYTES = 4u << 20;
    bool AddSegment(const std::vector<uint8_t> &seg, int iSegNum, bool bLast);
};

class CMOTObjectBase {
  public:
    virtual ~CMOTObjectBase() = default;

  protected:
    // Reads a parameter's PLI, ID and data length at bit position *pos of the header bytes;
    // false when it runs past them.
    static bool ParamHeader(const std::vector<uint8_t> &b, size_t &pos, int &id, size_t &len);
    static unsigned long Number(const std::vector<uint8_t> &b, size_t at, size_t len);
    static void AbsoluteTime(const std::vector<uint8_t> &b, size_t at, size_t len, CMOTTime &t);
    static void RelativeTime(const std::vector<uint8_t> &b, size_t at, CMOTTime &t);
};

class CMOTObject : public CMOTObjectBase {
  public:
    virtual void Reset() { *this = CMOTObject(); }
    // Core (7 bytes) and parameters from b[at], header-size bytes in all; false when malformed.
    bool DecodeHeader(const std::vector<uint8_t> &b, size_t at, size_t *headerSize = nullptr);
    std::string Text() const;

    int iTransportID = -1;
    CMOTTime ExpireTime;
    bool bPermitOutdatedVersions = false;
    bool bDelivered = false, bHeaderDecoded = false;
    CReassembler Body;
    std::vector<uint8_t> vecbBody;  // the finished body
    std::string strName;
    int iCharacterSetForName = 0;
    int iBodySize = 0;
    std::string strDescription;
    int iCharacterSetForDescription = 0;
    std::string strFormat, strMimeType;
    int iCompressionType = 0, iVersion = 0;
    uint32_t iUniqueBodyVersion = 0;
    int iContentType = 0, iContentSubType = 0;
    int iPriority = 0, iRetransmissionDistance = 0;
    std::vector<uint8_t> vecProfileSubset;
    CMOTTime ScopeStart, ScopeEnd;
    int iScopeId = 0;
};

class CMOTDirectory : public CMOTObjectBase {
  public:
    static constexpr int MAX_OBJECTS = 1024;
    virtual void Reset() { *this = CMOTDirectory(); }
    virtual bool DecodeHeader(const std::vector<uint8_t> &b, size_t &pos);
    std::string Text() const;

    int iTransportID = -1;
    CMOTTime DirectoryExpireTime;
    bool bPermitOutdatedVersions = false;
    int iCarouselPeriod = 0, iNumberOfObjects = 0, iSegmentSize = 0;
    bool bCompressionFlag = false, bSortedHeaderInformation = false;
    std::map<int, std::string> DirectoryIndex;
    std::vector<int> vecObjects;
};

// A broadcast object name as a file name inside one folder: its last path part, with
// separators and control characters mapped; empty when nothing safe is left.
std::string SafeObjectName(const std::string &name);

class CMOTDABDec {
  public:
    // Header-mode stores beyond these drop their oldest entries; the bytes held in bodies and
    // headers, in either mode, beyond MAX_STORE drop the oldest bodies.
    static constexpr size_t MAX_HEADERS = 64, MAX_OBJECTS = 64;
    static constexpr size_t MAX_STORE = 16u << 20;
    typedef void (*ObjectCallback)(const std::string &name, void *arg);

    CMOTDABDec() = default;
    virtual ~CMOTDABDec() = default;

    // Where finished objects go: folder, a prefix for their names ("drm.ch0_"), and who is told.
    void SetOutput(const std::string &folder, const std::string &prefix, ObjectCallback cb, void *arg);
    void AddDataUnit(const CVector<unsigned char> &vecbiNewData);
    bool NewObjectAvailable() const { return !qiNewObjects.empty(); }
    void GetNextObject(CMOTObject &obj);
    CMOTDirectory GetDirectory() const { return MOTDirectory; }
    // Bytes held in header, body and directory stores.
    size_t Stored() const;

    enum { MODE_NONE = 0, MODE_HEADER = 1, MODE_DIRECTORY = 2 };
    int eMOTmode = MODE_NONE;
    unsigned long ulDropped = 0, ulWritten = 0;
    bool bQueueObjects = false;  // queue delivered objects for GetNextObject (the EPG writer's)

  private:
    void DeliverObject(int iTransportID);
    void ProcessDirectory();
    void Bound();
    CMOTObject &Object(int id);

    std::map<int, CReassembler> MOTHeaders;
    std::deque<int> qiHeaderOrder, qiObjectOrder;
    CReassembler MOTDirComp;
    int iDirectoryTransportID = -1;
    CMOTDirectory MOTDirectory;
    std::map<int, CMOTObject> MOTCarousel;
    std::deque<int> qiNewObjects;
    std::string strFolder, strPrefix;
    ObjectCallback pCallback = nullptr;
    void *pCallbackArg = nullptr;
};

// Inflates a gzip member (header fields skipped, CRC-32 and length checked) into out, at most
// max bytes; false for anything else.
bool GunzipBody(const std::vector<uint8_t> &in, std::vector<uint8_t> &out, size_t max);

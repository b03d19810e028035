#pragma once
// The selected data service's stream, one frame a block: DRM packets checked and unpacked,
// data units rebuilt per packet ID and handed to MOT, Journaline or experimental decoding;
// EPG objects stored under their EPG names.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/datadecoding/JournalineGlue.h"
#include "extensions/DRM/duzaz/datadecoding/MOT.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CDataDecoder : public CReceiverModul<unsigned char, unsigned char> {
  public:
    enum EAppType { AT_NOT_SUP = 0, AT_MOTSLIDESHOW = 1, AT_JOURNALINE = 2, AT_MOTBROADCASTWEBSITE = 3,
                    AT_USER4 = 4, AT_USER5 = 5, AT_USER6 = 6, AT_EPG = 7, AT_USER8 = 8, AT_EXPERIMENTAL = 9 };
    // Messages to the browser: kind, key, value.
    typedef void (*MessageHook)(int kind, const char *key, const char *value);

    CDataDecoder();
    CDataDecoder(const CDataDecoder &) = delete;
    CDataDecoder &operator=(const CDataDecoder &) = delete;

    // Where objects go (the data folder), the receiver channel that prefixes their names, and
    // the hook that tells the browser.
    void SetOutput(const std::string &folder, int iChannel, MessageHook hook);
    void GetJournalineNews(int iObjID, CNews &News);
    bool GetMOTObject(CMOTObject &obj, int eType);
    bool GetMOTDirectory(CMOTDirectory &dir, int eType);
    static int GetAppType(const CDataServiceParam &p);
    int GetEPGService() const { return iEPGService; }
    void WriteEPGFile(CParameter &P);
    // Frames in: what ProcessBlock gets from the stream.
    void Decode(CParameter &P, const CVector<unsigned char> &vecbiFrame);

    CJournaline Journaline;
    CExperiment Experiment;
    bool bSkip = true;
    int iEPGService = -1, iEPGPacketID = -1;
    int iTotalPacketSize = 0, iNumDataPackets = 0, iMaxPacketDataSize = 0, iServPacketID = 0;
    std::vector<int> veciCRCOk;
    int iContInd[4] = {0, 0, 0, 0};
    int eAppType[4] = {0, 0, 0, 0};
    uint32_t iOldJournalineServiceID = 0;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    struct CDataUnit {
        std::vector<unsigned char> vecbiData;
        bool bOK = false, bReady = false;
        void Reset() {
            vecbiData.clear();
            bOK = bReady = false;
        }
    };
    void Dispatch(CParameter &P, int id);
    static void OnObject(const std::string &name, void *arg);

    CDataUnit DataUnit[4];
    CMOTDABDec MOTObject[4];
    std::string strFolder;
    int iChannel = 0;
    MessageHook pMessage = nullptr;
    bool bEPGWarned = false;
};

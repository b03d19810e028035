#pragma once
// Journaline and experimental applications behind the data decoder: data units in, news
// pages (title and items with links) out.
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/datadecoding/Journaline.h"
#include "extensions/DRM/duzaz/util/Vector.h"

struct CNewsItem {
    std::string sText;
    // The object the item leads to; -1 when it is not received, -2 on a page that is no menu.
    int iLink = -1;
};
struct CNews {
    std::string sTitle;
    std::vector<CNewsItem> vecItem;
};

class CJournaline {
  public:
    static constexpr unsigned long MEMORY = 0x100000;

    CJournaline() { Create(); }
    virtual ~CJournaline() { Destroy(); }
    CJournaline(const CJournaline &) = delete;
    CJournaline &operator=(const CJournaline &) = delete;

    void Reset();
    void AddDataUnit(const CVector<unsigned char> &vecbiNewData);
    void GetNews(int iObjID, CNews &News);
    void DecodeFile(const std::string &path);
    unsigned long Dropped() const { return pNews ? NEWS_SVC_DEC_dropped(pNews) : 0; }
    int iResets = 0;

  private:
    void Create();
    void Destroy();
    static void OnDataGroup(const DAB_DATAGROUP_HEADER *, unsigned long len, const uint8_t *data, void *arg);
    static void OnObject(unsigned long, NEWS_SVC_DEC_obj_availability *, void *) {}

    DAB_DG_DECODER *pDataGroups = nullptr;
    NEWS_SVC_DECODER *pNews = nullptr;
};

class CExperiment {
  public:
    CExperiment();
    virtual ~CExperiment();
    CExperiment(const CExperiment &) = delete;
    CExperiment &operator=(const CExperiment &) = delete;
    void AddDataUnit(const CVector<unsigned char> &vecbiNewData);

  private:
    static void OnDataGroup(const DAB_DATAGROUP_HEADER *, unsigned long len, const uint8_t *data, void *arg);
    DAB_DG_DECODER *pDataGroups = nullptr;
};

// A data unit's bits as bytes, most significant first (trailing bits that fill no byte dropped).
std::vector<uint8_t> PackDataUnit(const CVector<unsigned char> &vecbi);

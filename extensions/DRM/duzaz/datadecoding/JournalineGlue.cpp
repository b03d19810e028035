/*
 * Carries received bits to readable news: units are packed into bytes, pass the data group decoder
 * and land through a callback in the news cache. Reading is separate: GetNews takes an object from
 * that cache by ID, decodes its NML and marks which links can be followed. Decoder handles are
 * null while absent, and the methods test them before use. A second small class prints data groups
 * as text instead of caching them.
 */
#include "extensions/DRM/duzaz/datadecoding/JournalineGlue.h"

#include <cstdio>
#include <iostream>

#include "extensions/DRM/duzaz/datadecoding/NML.h"

std::vector<uint8_t> PackDataUnit(const CVector<unsigned char> &v) {
    // Bits that do not fill a last byte are dropped: 20 bits give 2 bytes. The first bit is the
    // highest, so 1,0,0,0,0,0,0,1 becomes 0x81.
    std::vector<uint8_t> out(size_t(v.Size() / 8));
    for (size_t i = 0; i < out.size(); i++) {
        unsigned b = 0;
        for (int k = 0; k < 8; k++) b = (b << 1) | (v[int(i) * 8 + k] & 1u);
        out[i] = uint8_t(b);
    }
    return out;
}

void CJournaline::Create() {
    // The decoder keeps this object's address for its callback, so the object must stay in place
    // while the decoder lives.
    pDataGroups = DAB_DG_DEC_create(OnDataGroup, this);
    // Zero asks for as many objects as MEMORY allows.
    unsigned long max = 0;
    pNews = NEWS_SVC_DEC_create(OnObject, MEMORY, &max, 0, nullptr);
}

void CJournaline::Destroy() {
    if (pDataGroups) DAB_DG_DEC_delete(pDataGroups);
    if (pNews) NEWS_SVC_DEC_delete(pNews);
    pDataGroups = nullptr;
    pNews = nullptr;
}

// Loses all cached news along with the keep list, since both live in the news decoder.
void CJournaline::Reset() {
    Destroy();
    Create();
    iResets++;
}

void CJournaline::OnDataGroup(const DAB_DATAGROUP_HEADER *, unsigned long len, const uint8_t *data, void *arg) {
    auto *j = static_cast<CJournaline *>(arg);
    if (j->pNews) NEWS_SVC_DEC_putData(j->pNews, len, data);
}

void CJournaline::AddDataUnit(const CVector<unsigned char> &v) {
    if (v.Size() < 8 || !pDataGroups) return;
    const std::vector<uint8_t> b = PackDataUnit(v);
    DAB_DG_DEC_putData(pDataGroups, b.size(), b.data());
}

void CJournaline::GetNews(int iObjID, CNews &News) {
    // Cleared first, so a bad ID or an object not yet received yields empty news instead of the
    // previous page.
    News = CNews();
    if (!pNews || iObjID < 0 || iObjID > 0xFFFF) return;
    RawNewsObject raw;
    // Room for the longest object the cache accepts; the vector is cut to the real length after
    // the fetch.
    raw.nml.resize(4096);
    unsigned long age = 0;
    if (!NEWS_SVC_DEC_get_news_object(pNews, uint16_t(iObjID), &age, &raw.nml_len, raw.nml.data())) return;
    raw.nml.resize(raw.nml_len);
    raw.extended_header_len = uint16_t(NEWS_SVC_DEC_extended_header_len(pNews));
    const std::unique_ptr<NML> nml = CreateNML(raw, RemoveNMLEscapeSequences());
    News.sTitle = nml->title;
    std::vector<uint16_t> keep;
    for (const NMLItem &it : nml->items) {
        CNewsItem item;
        item.sText = it.text;
        // iLink is the target's ID when that object is cached, -1 when a menu entry's target has
        // not arrived, and -2 for items outside menus.
        if (nml->object_type == NML::MENU) {
            NEWS_SVC_DEC_obj_availability a{it.link_id, 0};
            NEWS_SVC_DEC_get_object_availability(pNews, 1, &a);
            if (a.status >= NEWS_RECEIVED) {
                item.iLink = it.link_id;
                keep.push_back(it.link_id);
            } else {
                item.iLink = -1;
            }
        } else {
            item.iLink = -2;
        }
        News.vecItem.push_back(item);
    }
    // Shields the reachable targets of this menu from eviction, so a shown link still works when
    // chosen. An article has none and leaves the last menu's list in force.
    if (!keep.empty()) NEWS_SVC_DEC_keep_in_cache(pNews, keep.size(), keep.data());
}

void CJournaline::DecodeFile(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f || !pNews) {
        if (f) fclose(f);
        return;
    }
    news_svc_dec_errors = news_svc_dec_debug = 1;
    std::vector<uint8_t> buf(8192);
    // Each record is a two-byte big-endian length and one object, fed to the cache without a data
    // group around it. A refused object is reported and skipped; a short read or a length above
    // 8192 ends the loop.
    for (;;) {
        uint8_t h[2];
        if (fread(h, 1, 2, f) != 2) break;
        const size_t n = size_t((h[0] << 8) | h[1]);
        if (n > buf.size() || fread(buf.data(), 1, n, f) != n) break;
        if (NEWS_SVC_DEC_putData(pNews, n, buf.data()) != 1) std::cerr << "error decoding jml";
    }
    news_svc_dec_errors = news_svc_dec_debug = 0;
    fclose(f);
}

CExperiment::CExperiment() { pDataGroups = DAB_DG_DEC_create(OnDataGroup, this); }
CExperiment::~CExperiment() {
    if (pDataGroups) DAB_DG_DEC_delete(pDataGroups);
}

void CExperiment::OnDataGroup(const DAB_DATAGROUP_HEADER *, unsigned long len, const uint8_t *data, void *) {
    std::string text;
    // The text stops at the first zero byte, while the printed length counts the whole data field.
    for (unsigned long i = 0; i < len && data[i]; i++) text += char(data[i]);
    std::cerr << "experimental dab data group length " << len << " bytes" << std::endl << text;
}

void CExperiment::AddDataUnit(const CVector<unsigned char> &v) {
    if (v.Size() < 8 || !pDataGroups) return;
    const std::vector<uint8_t> b = PackDataUnit(v);
    DAB_DG_DEC_putData(pDataGroups, b.size(), b.data());
}

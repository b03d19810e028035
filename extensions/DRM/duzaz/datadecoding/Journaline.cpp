/*
 * Two independent decoders that the caller chains through a callback. The first checks a data
 * group's header and CRC and passes its payload on at once; the second stores news objects by ID
 * in a bounded cache and tells the caller about the watched ones. Both work on handles whose tag
 * is tested before use, run their callbacks inside the putData call, and answer 1 for accepted and
 * 0 for refused input. The message switches are global, so they act on all decoders together.
 */
#include "extensions/DRM/duzaz/datadecoding/Journaline.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

int dab_dg_dec_errors = 0, dab_dg_dec_debug = 0;
int news_svc_dec_errors = 0, news_svc_dec_debug = 0;

namespace {

// Each entry is the remainder of one byte after eight shifts, which lets the CRC loops take a byte
// per step. For i = 1 the set bit reaches the top after seven shifts and the eighth leaves the
// polynomial itself: t16[1] = 0x1021 and t8[1] = 0x1D.
struct CrcTables {
    uint16_t t16[256];
    uint8_t t8[256];
    CrcTables() {
        for (int i = 0; i < 256; i++) {
            uint16_t r = uint16_t(i << 8);
            for (int k = 0; k < 8; k++) r = uint16_t(r & 0x8000 ? (r << 1) ^ 0x1021 : r << 1);
            t16[i] = r;
            uint8_t c = uint8_t(i);
            for (int k = 0; k < 8; k++) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x1D : c << 1);
            t8[i] = c;
        }
    }
};
// The tables are built on the first call, so a CRC may be computed even while other static objects
// are being constructed.
const CrcTables &Tables() {
    static const CrcTables t;
    return t;
}

// An empty range ends the whole process, whatever the message switches say, so callers must check
// the length before they ask for a CRC.
void CheckLength(size_t n, const char *fn) {
    if (n == 0) {
        fprintf(stderr, "%s: iLength > 0\n", fn);
        abort();
    }
}

// Level 1 messages follow the error switch and level 4 messages the debug switch; both are off at
// start.
void DgMessage(int level, int line, const char *msg) {
    if ((level == 1 && !dab_dg_dec_errors) || (level == 4 && !dab_dg_dec_debug)) return;
    fprintf(stderr, "error (%d) in file %s, line %d\n(api_err=0, dumpBuffer=0,nots=0)\n%s\n\n", level, __FILE__, line,
            msg);
}

// The switch suppresses the printing only. The arguments are still evaluated by the caller, so
// they should have no side effects.
template <class... A>
void NewsDebug(int line, A... a) {
    if (!news_svc_dec_debug) return;
    std::cout << __FILE__ << ":" << line << ": ";
    (std::cout << ... << a) << std::endl;
}
template <class... A>
void NewsError(int line, A... a) {
    if (!news_svc_dec_errors) return;
    std::cerr << __FILE__ << ":" << line << ": ";
    (std::cerr << ... << a) << std::endl;
}

}  // namespace

uint16_t CRC_Build_16(const uint8_t *p, size_t n) {
    CheckLength(n, "CRC_Build_16");
    uint16_t r = 0xFFFF;
    // The register's top byte XOR the next data byte picks the table entry. For the single byte
    // 0xFF the index is 0, the register becomes 0xFF00 and the complemented result is 0x00FF.
    for (size_t i = 0; i < n; i++) r = uint16_t((r << 8) ^ Tables().t16[((r >> 8) ^ p[i]) & 0xFF]);
    return uint16_t(r ^ 0xFFFF);
}
bool CRC_Check_16(const uint8_t *p, size_t n, uint16_t v) { return CRC_Build_16(p, n) == v; }
uint8_t CRC_Build_8(const uint8_t *p, size_t n) {
    CheckLength(n, "CRC_Build_8");
    uint8_t r = 0xFF;
    // The register is one byte wide, so the table entry replaces it completely and no shifted
    // remainder has to be mixed in.
    for (size_t i = 0; i < n; i++) r = Tables().t8[r ^ p[i]];
    return uint8_t(r ^ 0xFF);
}
bool CRC_Check_8(const uint8_t *p, size_t n, uint8_t v) { return CRC_Build_8(p, n) == v; }

// The tag differs from the news decoder's, so a handle of the other kind is refused instead of
// being used as this one.
struct DAB_DG_DECODER {
    static constexpr unsigned long TAG = 301169;
    unsigned long tag = TAG;
    DAB_DG_DEC_CALLBACK cb;
    void *arg;
};

DAB_DG_DECODER *DAB_DG_DEC_create(DAB_DG_DEC_CALLBACK cb, void *arg) {
    DAB_DG_DECODER *d = new (std::nothrow) DAB_DG_DECODER{DAB_DG_DECODER::TAG, cb, arg};
    if (!d) DgMessage(1, __LINE__, "out of memory requesting 12 bytes");
    return d;
}

void DAB_DG_DEC_delete(DAB_DG_DECODER *d) {
    if (!d) return DgMessage(1, __LINE__, "invalid parameter");
    if (d->tag != DAB_DG_DECODER::TAG) return DgMessage(1, __LINE__, "invalid parameter: not a datagroup decoder");
    d->tag = 0;
    delete d;
}

int DAB_DG_DEC_parse_header(unsigned long len, const uint8_t *p, DAB_DATAGROUP_HEADER *h) {
    // Two bytes are the fixed header; the top bit of the first announces two more for the
    // extension field, which must be present before p[2] and p[3] are read.
    if (len < 2 || ((p[0] & 0x80) && len < 4)) {
        DgMessage(1, __LINE__, "not enough data");
        return 0;
    }
    h->extension_flag = (p[0] >> 7) & 1;
    h->crc_flag = (p[0] >> 6) & 1;
    h->segment_flag = (p[0] >> 5) & 1;
    h->user_access_flag = (p[0] >> 4) & 1;
    h->datagroup_type = p[0] & 0x0F;
    h->continuity_index = (p[1] >> 4) & 0x0F;
    h->repetition_index = p[1] & 0x0F;
    // 0xFFFF stands for no extension field, but a received field may hold the same value, so
    // extension_flag decides. As an example of the whole header, 0x40 0x10 gives crc_flag 1, type
    // 0, continuity 1 and repetition 0.
    h->extension_field = h->extension_flag ? uint16_t((p[2] << 8) | p[3]) : 0xFFFF;
    return 1;
}

void DAB_DG_DEC_show_header(const DAB_DATAGROUP_HEADER *h) {
    char b[320];
    snprintf(b, sizeof b,
             "extension_flag: %d\ncrc_flag: %d\nsegment_flag: %d\nuser_access_flag: %d\ndatagroup_type: 0x%x\n"
             "continuity_index: 0x%x\nrepetition_index: 0x%x\nextension_field: 0x%x\n",
             h->extension_flag, h->crc_flag, h->segment_flag, h->user_access_flag, h->datagroup_type,
             h->continuity_index, h->repetition_index, h->extension_field);
    DgMessage(4, __LINE__, b);
}

int DAB_DG_DEC_putData(DAB_DG_DECODER *d, unsigned long len, const uint8_t *p) {
    if (!d || d->tag != DAB_DG_DECODER::TAG) {
        DgMessage(1, __LINE__, "invalid parameter: not a datagroup decoder");
        return 0;
    }
    DAB_DATAGROUP_HEADER h;
    if (!p || !DAB_DG_DEC_parse_header(len, p, &h)) {
        DgMessage(1, __LINE__, "invalid datagroup header");
        return 0;
    }
    DAB_DG_DEC_show_header(&h);
    if (h.segment_flag) {
        DgMessage(1, __LINE__, "decoder does not work with segement_flag");
        return 0;
    }
    const unsigned long start = h.extension_flag ? 4 : 2;
    if (len <= start) {
        DgMessage(1, __LINE__, "length of datafield is zero!!!");
        return 0;
    }
    unsigned long field = len - start;
    if (h.crc_flag) {
        // At least one data byte has to remain beside the two CRC bytes.
        if (field <= 2) {
            DgMessage(1, __LINE__, "length of datafield is wrong!!!");
            return 0;
        }
        // The CRC covers the header as well as the data, that is all but the last two bytes, which
        // hold it with the high byte first.
        if (!CRC_Check_16(p, len - 2, uint16_t((p[len - 2] << 8) | p[len - 1]))) {
            DgMessage(1, __LINE__, "crc error");
            return 0;
        }
        if (h.datagroup_type != 0) {
            char b[40];
            snprintf(b, sizeof b, "unexpected type %d", h.datagroup_type);
            DgMessage(4, __LINE__, b);
            return 0;
        }
        // The receiver sees the data without the CRC: a group of 10 bytes with a CRC and no
        // extension has a field of 8 and passes on 6.
        field -= 2;
    }
    // The data pointer leads into the caller's buffer, so a callback must copy what it wants to
    // keep. Its outcome does not affect the return value.
    if (d->cb) d->cb(&h, field, p + start, d->arg);
    return 1;
}

// Owns the objects its map points to. count has to change together with the map, since the
// capacity checks read count. The watch list decides who is notified and the keep list who is
// spared from eviction; either may name IDs that are not cached.
struct NEWS_SVC_DECODER {
    static constexpr unsigned long TAG = 0x786245;
    unsigned long tag = TAG;
    NEWS_SVC_DEC_obj_availability_callback cb = nullptr;
    void *arg = nullptr;
    unsigned long extended_header_len = 0, max_memory = 0, max_objects = 0, count = 0, dropped = 0;
    std::map<uint16_t, NewsObject *> objects;
    std::vector<uint16_t> watch, keep;
    bool Watched(uint16_t id) const { return std::find(watch.begin(), watch.end(), id) != watch.end(); }
    bool Kept(uint16_t id) const { return std::find(keep.begin(), keep.end(), id) != keep.end(); }
};

static bool Valid(const NEWS_SVC_DECODER *d) {
    if (d && d->tag == NEWS_SVC_DECODER::TAG) return true;
    NewsError(__LINE__, "not a news service decoder");
    return false;
}

NEWS_SVC_DECODER *NEWS_SVC_DEC_create(NEWS_SVC_DEC_obj_availability_callback cb, unsigned long max_memory,
                                      unsigned long *max_objects, unsigned long extended_header_len, void *arg) {
    NEWS_SVC_DECODER *d = new (std::nothrow) NEWS_SVC_DECODER;
    if (!d) return nullptr;
    d->cb = cb, d->arg = arg, d->extended_header_len = extended_header_len, d->max_memory = max_memory;
    // The budget sets the ceiling and a wish can only lower it. A budget of 41520 fits 10 objects:
    // a wish of 4 gives 4, while 0 or 20 gives 10. The caller reads the result back through
    // max_objects.
    const unsigned long fit = max_memory / NEWS_SVC_DEC_OBJECT_COST;
    const unsigned long want = max_objects ? *max_objects : 0;
    d->max_objects = want != 0 && fit >= want ? want : fit;
    if (max_objects) *max_objects = d->max_objects;
    NewsDebug(__LINE__, "NEWS_SVC_DEC sizeof object: ", NEWS_SVC_DEC_OBJECT_COST, "max memory: ", max_memory,
              " max_objects: ", d->max_objects);
    return d;
}

void NEWS_SVC_DEC_delete(NEWS_SVC_DECODER *d) {
    if (!Valid(d)) return;
    // Objects are freed without a removal notice, so a watcher hears nothing when the decoder goes
    // away.
    for (auto &o : d->objects) delete o.second;
    d->tag = 0;
    delete d;
}

unsigned long NEWS_SVC_DEC_extended_header_len(const NEWS_SVC_DECODER *d) { return Valid(d) ? d->extended_header_len : 0; }
unsigned long NEWS_SVC_DEC_dropped(const NEWS_SVC_DECODER *d) { return Valid(d) ? d->dropped : 0; }

// Reports one object at a time. The item lives on this function's stack, so the callback may use
// it only during the call.
static void Notify(NEWS_SVC_DECODER *d, uint16_t id, uint8_t status) {
    if (!d->cb || !d->Watched(id)) return;
    NEWS_SVC_DEC_obj_availability item{id, status};
    d->cb(1, &item, d->arg);
}

static bool Older(const NewsObject *a, const NewsObject *b) {
    return a->last_sec != b->last_sec ? a->last_sec < b->last_sec : a->last_usec < b->last_usec;
}

// Frees one slot: the object updated longest ago that is not on the keep-in-cache list.
static bool Evict(NEWS_SVC_DECODER *d) {
    // An empty map counts as success although no slot was gained. This happens with a limit of 0
    // objects, which is why putData tests the count again afterwards.
    if (d->objects.empty()) {
        NewsDebug(__LINE__, "not enough elements in map");
        return true;
    }
    auto best = d->objects.end();
    for (auto it = d->objects.begin(); it != d->objects.end(); ++it) {
        if (best == d->objects.end()) {
            best = it;
            continue;
        }
        // An object off the keep list beats one on it whatever their ages; age decides only
        // between equals. So the winner is a kept object only when all of them are kept.
        const bool kb = d->Kept(best->first), ki = d->Kept(it->first);
        if (kb != ki) {
            if (kb) best = it;
            else NewsDebug(__LINE__, "don't erase id ", it->first, " from keep in cache list");
            continue;
        }
        if (Older(it->second, best->second)) best = it;
    }
    if (d->Kept(best->first)) {
        NewsDebug(__LINE__, "should keep all elements in cache");
        return false;
    }
    NewsDebug(__LINE__, "erase object with id: ", best->first);
    // The ID is copied because erasing invalidates the iterator. The notice goes out last, when
    // map and count already agree that the object is gone.
    const uint16_t id = best->first;
    delete best->second;
    d->objects.erase(best);
    d->count--;
    Notify(d, id, NEWS_REMOVED);
    return true;
}

int NEWS_SVC_DEC_putData(NEWS_SVC_DECODER *d, unsigned long len, const uint8_t *p) {
    if (!Valid(d)) return 0;
    NewsDebug(__LINE__, "NEWS_SVC_DEC_putData", "d_object_count: ", d->count, " d_max_objects: ", d->max_objects);
    // Fewer than the 3 header bytes is no object.
    if (!p || len < 3) {
        NewsError(__LINE__, "object of ", len, " bytes refused");
        d->dropped++;
        return 0;
    }
    // This limit keeps the copy below inside the object's fixed buffer and the length inside an
    // unsigned short.
    if (len > NewsObject::MAX_BYTES) {
        NewsError(__LINE__, "length of nml too big:", len);
        d->dropped++;
        return 0;
    }
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) NewsError(__LINE__, "gettimeofday failed");
    NewsObject *o = new (std::nothrow) NewsObject;
    if (!o) {
        NewsError(__LINE__, "out of memory requesting ", NEWS_SVC_DEC_OBJECT_COST, " bytes");
        return 0;
    }
    // The header is a big-endian ID and one byte of flags. 0x00 0x05 0x4A means ID 5, type 2
    // (stored as 1), not static, compressed, revision 2.
    o->object_id = uint16_t((p[0] << 8) | p[1]);
    const int type = (p[2] >> 5) & 7;
    // Stored types run from 0 to 3. Another value is logged and leaves the default 0, but does not
    // refuse the object.
    if (type >= 1 && type <= 4) o->object_type = uint8_t(type - 1);
    else NewsError(__LINE__, "unknown object type: ", type);
    o->static_flag = (p[2] >> 4) & 1;
    o->compression_flag = (p[2] >> 3) & 1;
    o->revision_index = p[2] & 7;
    o->length = static_cast<unsigned short>(len);
    std::copy(p, p + len, o->buf);
    o->first_sec = o->last_sec = now.tv_sec;
    o->first_usec = o->last_usec = now.tv_usec;
    if (o->compression_flag) NewsDebug(__LINE__, "object with id ", o->object_id, " is compressed");
    auto it = d->objects.find(o->object_id);
    if (it != d->objects.end()) {
        NewsDebug(__LINE__, "object already in map");
        // A repeat of the same revision only renews the time of the last update, which protects
        // the object from eviction; the old bytes stay and no notice is sent. Revisions are
        // compared for equality alone, so the step from 7 back to 0 counts as a change.
        if (it->second->revision_index == o->revision_index) {
            it->second->last_sec = now.tv_sec, it->second->last_usec = now.tv_usec;
            delete o;
            return 1;
        }
        NewsDebug(__LINE__, "revision index changed");
        o->updated = 1;
        // The old revision leaves before the capacity check, so its slot is free for the new one
        // and an update never evicts another object.
        delete it->second;
        d->objects.erase(it);
        d->count--;
    }
    // With every cached object on the keep list nothing can be evicted, and the newcomer is
    // dropped.
    if (d->count >= d->max_objects && !Evict(d)) {
        NewsError(__LINE__, "garabage collection did not free memory");
        d->dropped++;
        delete o;
        return 0;
    }
    if (d->count >= d->max_objects) {  // a budget of no object at all
        d->dropped++;
        delete o;
        return 0;
    }
    NewsDebug(__LINE__, "insert id: ", o->object_id);
    d->objects[o->object_id] = o;
    d->count++;
    // Sent after the insertion, so the callback can already fetch the object by its ID.
    Notify(d, o->object_id, o->updated ? NEWS_UPDATED : NEWS_RECEIVED);
    return 1;
}

// The three outputs may each be null. The buffer's size is not asked for, so it must hold the
// longest object, NewsObject::MAX_BYTES. The age is reported as 0.
int NEWS_SVC_DEC_get_news_object(NEWS_SVC_DECODER *d, uint16_t id, unsigned long *age, unsigned short *len,
                                 uint8_t *buf) {
    if (!Valid(d)) return 0;
    NewsDebug(__LINE__, "NEWS_SVC_DEC_get_news_object object_id: ", id);
    auto it = d->objects.find(id);
    if (it == d->objects.end()) return 0;
    if (buf) std::copy(it->second->buf, it->second->buf + it->second->length, buf);
    if (len) *len = it->second->length;
    if (age) *age = 0;
    return 1;
}

int NEWS_SVC_DEC_get_object_availability(NEWS_SVC_DECODER *d, unsigned long n, NEWS_SVC_DEC_obj_availability *items) {
    if (!Valid(d)) return 0;
    for (unsigned long i = 0; i < n; i++) {
        auto it = d->objects.find(items[i].object_id);
        // The updated flag turns RECEIVED (2) into UPDATED (3). An evicted object reads as not
        // available here; NEWS_REMOVED appears only in the notice.
        items[i].status = it == d->objects.end() ? uint8_t(NEWS_NOT_AVAILABLE) : uint8_t(NEWS_RECEIVED + it->second->updated);
    }
    return 1;
}

int NEWS_SVC_DEC_watch_objects(NEWS_SVC_DECODER *d, unsigned long n, NEWS_SVC_DEC_obj_availability *items) {
    if (!Valid(d)) return 0;
    d->watch.clear();
    if (n == 0) {
        NewsDebug(__LINE__, "NEWS_SVC_DEC_watch_objects(): clear watch list");
        return 1;
    }
    // The watch list is bounded like the cache it watches.
    n = std::min(n, std::max(d->max_objects, 1ul));
    for (unsigned long i = 0; i < n; i++) d->watch.push_back(items[i].object_id);
    // Fills in the present state, because callbacks report only later changes.
    if (!NEWS_SVC_DEC_get_object_availability(d, n, items)) {
        NewsError(__LINE__, "NEWS_SVC_DEC_get_object_availability failed");
        return 0;
    }
    return 1;
}

int NEWS_SVC_DEC_keep_in_cache(NEWS_SVC_DECODER *d, unsigned long n, const uint16_t *ids) {
    if (!Valid(d)) return 0;
    // A list that is too long is refused whole and the former one stays in force, unlike the watch
    // list, which is cut. A list as long as the cache is allowed and can block all evictions.
    if (n > d->max_objects) {
        NewsError(__LINE__, "keep-in-cache list too big: ", n, " max objects: ", d->max_objects);
        return 0;
    }
    d->keep.assign(ids, ids + n);
    if (n == 0) NewsDebug(__LINE__, "NEWS_SVC_DEC_keep_in_cache(): clear keep-in-cache list");
    return 1;
}

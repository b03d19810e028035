#pragma once
// Journaline below its glue: the DAB data-group decoder (header and CRC check), the CRCs it
// uses, and the news service decoder, a cache of news objects by ID with a memory budget, a
// watch list and a keep-in-cache list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// CRC-16 (0x1021) and CRC-8 (0x1D), preset to ones, MSB first, complemented.
uint16_t CRC_Build_16(const uint8_t *p, size_t n);
bool CRC_Check_16(const uint8_t *p, size_t n, uint16_t v);
uint8_t CRC_Build_8(const uint8_t *p, size_t n);
bool CRC_Check_8(const uint8_t *p, size_t n, uint8_t v);

struct DAB_DATAGROUP_HEADER {
    uint8_t extension_flag, crc_flag, segment_flag, user_access_flag;
    uint8_t datagroup_type, continuity_index, repetition_index;
    uint16_t extension_field;
};
typedef void (*DAB_DG_DEC_CALLBACK)(const DAB_DATAGROUP_HEADER *header, unsigned long len, const uint8_t *data,
                                    void *arg);

struct DAB_DG_DECODER;
DAB_DG_DECODER *DAB_DG_DEC_create(DAB_DG_DEC_CALLBACK cb, void *arg);
void DAB_DG_DEC_delete(DAB_DG_DECODER *d);
int DAB_DG_DEC_putData(DAB_DG_DECODER *d, unsigned long len, const uint8_t *data);
int DAB_DG_DEC_parse_header(unsigned long len, const uint8_t *data, DAB_DATAGROUP_HEADER *h);
void DAB_DG_DEC_show_header(const DAB_DATAGROUP_HEADER *h);
extern int dab_dg_dec_errors, dab_dg_dec_debug;

// Availability of a news object.
enum { NEWS_NOT_AVAILABLE = 0, NEWS_REMOVED = 1, NEWS_RECEIVED = 2, NEWS_UPDATED = 3 };
struct NEWS_SVC_DEC_obj_availability {
    uint16_t object_id;
    uint8_t status;
};
typedef void (*NEWS_SVC_DEC_obj_availability_callback)(unsigned long n, NEWS_SVC_DEC_obj_availability *items,
                                                       void *arg);

struct NewsObject {
    static constexpr size_t MAX_BYTES = 4092;
    uint16_t object_id = 0;
    uint8_t object_type = 0, static_flag = 0, compression_flag = 0, revision_index = 0;
    unsigned short length = 0;
    uint8_t buf[4096] = {};
    long first_sec = 0, first_usec = 0, last_sec = 0, last_usec = 0;
    uint8_t updated = 0;
};

struct NEWS_SVC_DECODER;
// One object costs this much of the budget, whatever its length.
constexpr unsigned long NEWS_SVC_DEC_OBJECT_COST = 4152;
NEWS_SVC_DECODER *NEWS_SVC_DEC_create(NEWS_SVC_DEC_obj_availability_callback cb, unsigned long max_memory,
                                      unsigned long *max_objects, unsigned long extended_header_len, void *arg);
void NEWS_SVC_DEC_delete(NEWS_SVC_DECODER *d);
int NEWS_SVC_DEC_putData(NEWS_SVC_DECODER *d, unsigned long len, const uint8_t *data);
int NEWS_SVC_DEC_get_news_object(NEWS_SVC_DECODER *d, uint16_t id, unsigned long *age, unsigned short *len,
                                 uint8_t *buf);
int NEWS_SVC_DEC_get_object_availability(NEWS_SVC_DECODER *d, unsigned long n, NEWS_SVC_DEC_obj_availability *items);
int NEWS_SVC_DEC_watch_objects(NEWS_SVC_DECODER *d, unsigned long n, NEWS_SVC_DEC_obj_availability *items);
int NEWS_SVC_DEC_keep_in_cache(NEWS_SVC_DECODER *d, unsigned long n, const uint16_t *ids);
unsigned long NEWS_SVC_DEC_extended_header_len(const NEWS_SVC_DECODER *d);
// Objects refused (too short, too long, no room) since creation.
unsigned long NEWS_SVC_DEC_dropped(const NEWS_SVC_DECODER *d);
extern int news_svc_dec_errors, news_svc_dec_debug;

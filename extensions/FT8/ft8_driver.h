#pragma once
// FT8/FT4 decode driver: cuts a channel's audio into UTC slots, feeds the monitors and, in
// the low-priority task "decode_ft8_compute", decodes each slot into "chars" result lines,
// MQTT events and spots. One record per channel; the clock and the outputs are hooks.
#include <atomic>
#include <cstdint>
#include <ctime>

#include "extensions/FT8/ft8_core.h"

#define FT8_CHANS 16
#define FT8_MAX_CANDIDATES 300
#define FT8_SECOND_LOOKS 140  // candidates of a pass that get the second look from the audio
#define FT8_MAX_DECODED 300
#define FT8_CANDIDATE_POOL 1000  // sync positions ranked before the clusters are thinned
#define FT8_PASSES 5
#define FT8_HASH_ENTRIES 1024

struct ft8_hash_entry_t {
    char callsign[11];  // not necessarily terminated
    uint8_t spotted;
    uint32_t hash;  // bits 0-21 the 22-bit hash, 22-29 the age in minutes
};
static_assert(sizeof(ft8_hash_entry_t) == 16);

struct ft8_slot_monitor_t {
    ft8_monitor_t mon;
    ft8_audio_t audio;  // the slot's samples for the second look at candidates
    struct tm tm_slot;  // slot start, UTC
    int sec;            // wall-clock seconds when the slot started
};

struct ft8_decode_t {
    uint32_t magic;
    int rx_chan;
    std::atomic<uint8_t> running;
    uint8_t debug;
    std::atomic<int> freq_hz;  // set with every block, read by the decode task
    int is_ft8;
    char mode[4];
    int psk_status;
    float slot_period;
    int sample_rate;
    int decode_after;
    float *samples;
    int n_samples;
    std::atomic<uint8_t> slot_active;
    int wr_pos, fed_pos;
    int slot_count;
    ft8_slot_monitor_t monitor[2];
    std::atomic<int> fill_idx, decode_idx;
    ft8_hash_entry_t *hashtable;
    std::atomic<int> hashtable_count;
    ft8_candidate_t candidates[FT8_MAX_CANDIDATES];
    uint64_t guard1;
    ft8_message_t decoded[FT8_MAX_DECODED];
    uint64_t guard2;
    ft8_message_t *decoded_idx[FT8_MAX_DECODED];
    uint64_t guard3;
    ft8_candidate_t decoded_cand[FT8_MAX_DECODED];  // where each message was found
    uint8_t decoded_pass[FT8_MAX_DECODED];
    int task_id;
    int uploaded_seen;  // the reporter's uploaded count at the last summary
    std::atomic<uint8_t> test;  // the channel plays the test recording: its spots are not sent
};

// One decoded message as the driver reports it (beside its "chars" line).
struct ft8_result_t {
    int rx_chan;
    int hour, min, sec;  // slot start, UTC
    float snr, dt, freq_hz;
    double rf_khz;
    int unpack_rc;
    char text[FT8_TEXT_MAX];
    bool new_spot;
    int km, age;
    bool osd;
    int hard_errors;
};

// Settings the driver reads (the extension glue fills them from the configuration).
struct ft8_conf_t {
    uint32_t freq_offset_Hz;
    float SNR_adj;  // dB added to every SNR
    float dT_adj;   // s added to every time offset
    char lookup_host[64];       // call-sign look-up page (https, /lookup/CALL)
    char grid_host[64];         // grid-square map page (http, /ham/grid_square.php?Grid=GRID)
};
extern ft8_conf_t ft8_conf;

// Replaceable for tests and tools; the defaults are the real clock and outputs.
struct ft8_hooks_t {
    struct timespec (*now)();                               // wall clock (UTC)
    void (*chars)(int rx_chan, const char *text);           // "EXT chars=" line
    void (*mqtt)(const char *event, const char *members);   // MQTT event
    int (*spot)(int rx_chan, const char *call, int freq_hz, int snr, const char *mode, const char *grid,
                int slot_time, int slot);                   // spot hand-over, returns km
    int (*distance)(const char *grid);                      // km to a grid
    int (*uploaded)(int rx_chan);                           // spots the reporter uploaded so far
    void (*result)(const ft8_result_t *r);                  // optional
};
extern ft8_hooks_t ft8_hooks;
void ft8_hooks_default();

extern ft8_decode_t decode_ft8[FT8_CHANS];

void decode_ft8_setup(int rx_chan, int debug);
void decode_ft8_init(int rx_chan, bool ft4);
void decode_ft8_free(int rx_chan);
// A decoder's end keeps its buffers and plans for the next start of its kind (a protocol
// switch or retune frees and starts at once). The extension's close gives them back, unless a
// caller that starts and ends decoders all the time (the fuzz harness) asks to hold them.
void decode_ft8_release_spare();
void decode_ft8_hold_spare(bool hold);
// Only from the channel's own task (the one that feeds samples): it waits for the decode task.
void decode_ft8_reset(int rx_chan, int freq_hz, bool ft4);
// From any task (a command): the reset runs at the next block in the channel's own task.
void decode_ft8_request_reset(int rx_chan, int freq_hz, bool ft4);
void decode_ft8_samples(int rx_chan, const int16_t *samps, int n, int freq_hz, uint8_t *test_sync);
// Decodes the slot waiting in monitor[decode_idx]; the decode task's body (tests call it too).
void decode_ft8_slot(ft8_decode_t *d);

bool hashtable_lookup(ft8_decode_t *d, int hash_type, uint32_t hash, char call[12]);
void hashtable_add(ft8_decode_t *d, const char *call, uint32_t hash22, int *idx);
void hashtable_age(ft8_decode_t *d);

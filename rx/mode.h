#pragma once
// Demodulation modes: the index is the position in the table and what the browser and the
// connection record carry; the flag word says how the audio task treats the mode.
#include "support/types.h"

#define MODE_AM 0x001
#define MODE_SSB 0x002
#define MODE_USB 0x004
#define MODE_LSB 0x008
#define MODE_CW 0x010
#define MODE_NBFM 0x020
#define MODE_IQ 0x040
#define MODE_DRM 0x080
#define MODE_SAM 0x100     // synchronous-AM family
#define MODE_STEREO 0x200  // two-channel frame
#define MODE_NARROW 0x400

#define N_MODE 17

enum mode_e {
    MODE_IDX_AM = 0, MODE_IDX_AMN, MODE_IDX_USB, MODE_IDX_LSB, MODE_IDX_CW, MODE_IDX_CWN,
    MODE_IDX_NBFM, MODE_IDX_IQ, MODE_IDX_DRM, MODE_IDX_USN, MODE_IDX_LSN, MODE_IDX_SAM,
    MODE_IDX_SAU, MODE_IDX_SAL, MODE_IDX_SAS, MODE_IDX_QAM, MODE_IDX_NNFM,
};

struct mode_ent_t {
    const char *name;  // lower case
    u2_t flags;
};

inline constexpr mode_ent_t mode_table[N_MODE] = {
    {"am", 0x001},  {"amn", 0x401}, {"usb", 0x006}, {"lsb", 0x00a}, {"cw", 0x010},   {"cwn", 0x410},
    {"nbfm", 0x020}, {"iq", 0x240},  {"drm", 0x280}, {"usn", 0x406}, {"lsn", 0x40a},  {"sam", 0x100},
    {"sau", 0x100},  {"sal", 0x100}, {"sas", 0x300}, {"qam", 0x300}, {"nnfm", 0x420},
};

// Flag word of a mode index; 0 for an index outside the table (no mode).
constexpr u2_t mode_flags(int mode) { return (mode >= 0 && mode < N_MODE) ? mode_table[mode].flags : 0; }

// Index of a mode name, any letter case; -1 when unknown.
int mode_lookup(const char *name);

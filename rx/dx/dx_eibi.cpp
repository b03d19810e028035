// Rows of the built-in EiBi list. The public EiBi schedule is not shipped with this
// source; the table holds the standard-time and frequency stations, which broadcast
// around the clock on fixed frequencies.
#include "rx/dx/dx_eibi.h"

#include <cstdlib>
#include <mutex>

#include "rx/dx/dx.h"
#include "support/str.h"

namespace {
constexpr u4_t ALL_DAYS = DX_DOW_BASE << DX_DOW_SFT;
constexpr u4_t row_flags(int mode, int type) { return (u4_t) mode | ((u4_t) type << DX_TYPE_SFT) | ALL_DAYS; }
constexpr int AM = 0, USB = 2, CW = 4;
// The schedule's types 16-27: broadcast, utility, time, ALE, HFDL, military, CW, FSK, fax,
// aero, marine, spy (the ALE, HFDL and fax passbands follow from types 19, 20 and 24).
constexpr int T_TIME = 18;
}  // namespace

const char *const dx_eibi_texts[] = {
    "MSF Anthorn",     "DCF77 Mainflingen", "WWV Fort Collins", "WWVH Kauai", "CHU Ottawa", "RWM Moscow",
    "BPM Pucheng",
};

const dx_eibi_row_t dx_eibi_rows[] = {
    {60.0f, 0, 2400, row_flags(CW, T_TIME), 0, "G", "", "EU"},
    {77.5f, 0, 2400, row_flags(CW, T_TIME), 1, "D", "", "EU"},
    {2500.0f, 0, 2400, row_flags(AM, T_TIME), 2, "USA", "E", "NA"},
    {2500.0f, 0, 2400, row_flags(AM, T_TIME), 3, "HWA", "E", "PAC"},
    {2500.0f, 0, 2400, row_flags(AM, T_TIME), 6, "CHN", "C", "AS"},
    {3330.0f, 0, 2400, row_flags(USB, T_TIME), 4, "CAN", "E", "NA"},
    {4996.0f, 0, 2400, row_flags(CW, T_TIME), 5, "RUS", "", "EU"},
    {5000.0f, 0, 2400, row_flags(AM, T_TIME), 2, "USA", "E", "NA"},
    {5000.0f, 0, 2400, row_flags(AM, T_TIME), 3, "HWA", "E", "PAC"},
    {5000.0f, 0, 2400, row_flags(AM, T_TIME), 6, "CHN", "C", "AS"},
    {7850.0f, 0, 2400, row_flags(USB, T_TIME), 4, "CAN", "E", "NA"},
    {9996.0f, 0, 2400, row_flags(CW, T_TIME), 5, "RUS", "", "EU"},
    {10000.0f, 0, 2400, row_flags(AM, T_TIME), 2, "USA", "E", "NA"},
    {10000.0f, 0, 2400, row_flags(AM, T_TIME), 3, "HWA", "E", "PAC"},
    {10000.0f, 0, 2400, row_flags(AM, T_TIME), 6, "CHN", "C", "AS"},
    {14670.0f, 0, 2400, row_flags(USB, T_TIME), 4, "CAN", "E", "NA"},
    {14996.0f, 0, 2400, row_flags(CW, T_TIME), 5, "RUS", "", "EU"},
    {15000.0f, 0, 2400, row_flags(AM, T_TIME), 2, "USA", "E", "NA"},
    {15000.0f, 0, 2400, row_flags(AM, T_TIME), 3, "HWA", "E", "PAC"},
    {15000.0f, 0, 2400, row_flags(AM, T_TIME), 6, "CHN", "C", "AS"},
    {20000.0f, 0, 2400, row_flags(AM, T_TIME), 2, "USA", "E", "NA"},
    {25000.0f, 0, 2400, row_flags(AM, T_TIME), 2, "USA", "E", "NA"},
};
const int dx_eibi_n = (int) (sizeof(dx_eibi_rows) / sizeof(dx_eibi_rows[0]));

const char *dx_eibi_texts_enc(int i) {
    constexpr int n = (int) (sizeof(dx_eibi_texts) / sizeof(dx_eibi_texts[0]));
    static const char *enc[n];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int k = 0; k < n; k++) enc[k] = str_encode(dx_eibi_texts[k]);
    });
    return i >= 0 && i < n ? enc[i] : "";
}

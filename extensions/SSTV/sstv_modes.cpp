// SSTV mode table and VIS codes.
#include "extensions/SSTV/sstv_core.h"

// PD modes send, per transmitted line, the luminance of two picture lines with their shared
// chrominance between them: layout 4 (the table's line count is that of the picture).
const sstv_mode_t sstv_modes[SSTV_N_MODES] = {
    {"", "", 0, 0, 0, 0, 0, 0, 0, 0, SSTV_RGB, 0, false, true},
    {"", "", 0, 0, 0, 0, 0, 0, 0, 0, SSTV_RGB, 0, false, true},
    {"Amiga Video Transceiver 24", "AVT24", 0, 0, 0, 0, 0, 128, 120, 1, SSTV_RGB, 0, false, true},
    {"Amiga Video Transceiver 90", "AVT90", 0, 0, 0, 0, 0, 320, 256, 1, SSTV_RGB, 0, false, true},
    {"Amiga Video Transceiver 94", "AVT94", 0, 0, 0, 0, 0, 320, 200, 1, SSTV_RGB, 0, false, true},
    {"Martin M1", "M1", 0.004862, 0.000572, 0.000572, 0.0004576, 0.446446, 320, 256, 1, SSTV_GBR, 0, false, false},
    {"Martin M2", "M2", 0.004862, 0.000572, 0.000572, 0.0002288, 0.226798, 320, 256, 1, SSTV_GBR, 0, false, false},
    {"Martin M3", "M3", 0.004862, 0.000572, 0.000572, 0.0004576, 0.446446, 320, 128, 2, SSTV_GBR, 0, true, false},
    {"Martin M4", "M4", 0.004862, 0.000572, 0.000572, 0.0002288, 0.226798, 320, 128, 2, SSTV_GBR, 0, true, false},
    {"Scottie S1", "S1", 0.009, 0.0015, 0.0015, 0.000432, 0.42822, 320, 256, 1, SSTV_GBR, 5, false, false},
    {"Scottie S2", "S2", 0.009, 0.0015, 0.0015, 0.0002752, 0.277692, 320, 256, 1, SSTV_GBR, 5, false, false},
    {"Scottie DX", "SDX", 0.009, 0.0015, 0.0015, 0.00108, 1.0503, 320, 256, 1, SSTV_GBR, 5, false, false},
    {"Robot 12", "R12", 0.009, 0.003, 0.006, 8.541562e-05, 0.1, 320, 120, 2, SSTV_YUV, 2, true, false},
    {"Robot 24", "R24", 0.009, 0.003, 0.006, 0.0001375, 0.2, 320, 120, 2, SSTV_YUV, 3, true, false},
    {"Robot 36", "R36", 0.009, 0.003, 0.006, 0.0001375, 0.15, 320, 240, 1, SSTV_YUV, 2, false, false},
    {"Robot 72", "R72", 0.009, 0.003, 0.006, 0.000215625, 0.3, 320, 240, 1, SSTV_YUV, 3, false, false},
    {"Robot 8 B/W", "R8-BW", 0.007, 0, 0, 0.000188, 0.067, 320, 240, 2, SSTV_BW, 1, false, false},
    {"Robot 12 B/W", "R12-BW", 0.007, 0, 0, 0.000291, 0.1, 320, 240, 2, SSTV_BW, 1, false, false},
    {"Robot 24 B/W", "R24-BW", 0.007, 0, 0, 0.000291, 0.1, 320, 240, 1, SSTV_BW, 1, false, false},
    {"Wraase SC-2 60", "SC60", 0.0055006, 0.0005, 0, 0.00024415, 0.2403846, 320, 256, 1, SSTV_RGB, 0, false, false},
    {"Wraase SC-2 120", "SC120", 0.00552248, 0.0005, 0, 0.0004890625, 0.4755225, 320, 256, 1, SSTV_RGB, 0, false, false},
    {"Wraase SC-2 180", "SC180", 0.0055437, 0.0005, 0, 0.000734375, 0.7110437, 320, 256, 1, SSTV_RGB, 0, false, false},
    {"PD-50", "PD50", 0.02, 0.00208, 0, 0.000286, 0.38816, 320, 256, 2, SSTV_YUV, 4, false, false},
    {"PD-90", "PD90", 0.02, 0.00208, 0, 0.000532, 0.70304, 320, 256, 2, SSTV_YUV, 4, false, false},
    {"PD-120", "PD120", 0.02, 0.00208, 0, 0.00019, 0.50848, 640, 496, 2, SSTV_YUV, 4, false, false},
    {"PD-160", "PD160", 0.02, 0.00208, 0, 0.000382, 0.804416, 512, 400, 2, SSTV_YUV, 4, false, false},
    {"PD-180", "PD180", 0.02, 0.00208, 0, 0.000286, 0.75424, 640, 496, 2, SSTV_YUV, 4, false, false},
    {"PD-240", "PD240", 0.02, 0.00208, 0, 0.000382, 1, 640, 496, 2, SSTV_YUV, 4, false, false},
    {"PD-290", "PD290", 0.02, 0.00208, 0, 0.000286, 0.93728, 800, 616, 2, SSTV_YUV, 4, false, false},
    {"Pasokon P3", "P3", 0.005208333, 0, 0.001041667, 0.0002083333, 0.409375, 640, 496, 1, SSTV_RGB, 0, false, false},
    {"Pasokon P5", "P5", 0.0078125, 0, 0.0015625, 0.0003125, 0.6140625, 640, 496, 1, SSTV_RGB, 0, false, false},
    {"Pasokon P7", "P7", 0.01041667, 0, 0.002083333, 0.0004166667, 0.81875, 640, 496, 1, SSTV_RGB, 0, false, false},
    {"MMSSTV MP73", "MP73", 0.009, 0.001, 0, 0.0004375, 0.57, 320, 256, 2, SSTV_YUV, 4, false, false},
    {"MMSSTV MP115", "MP115", 0.009, 0.001, 0, 0.000696875, 0.902, 320, 256, 2, SSTV_YUV, 4, false, false},
    {"MMSSTV MP140", "MP140", 0.009, 0.001, 0, 0.00084375, 1.09, 320, 256, 2, SSTV_YUV, 4, false, false},
    {"MMSSTV MP175", "MP175", 0.009, 0.001, 0, 0.0010625, 1.37, 320, 256, 2, SSTV_YUV, 4, false, false},
    {"MMSSTV MR73", "MR73", 0.009, 0.001, 0.0001, 0.000215625, 0.2863, 320, 256, 1, SSTV_YUV, 3, false, false},
    {"MMSSTV MR90", "MR90", 0.009, 0.001, 0.0001, 0.0002671875, 0.3523, 320, 256, 1, SSTV_YUV, 3, false, false},
    {"MMSSTV MR115", "MR115", 0.009, 0.001, 0.0001, 0.00034375, 0.4503, 320, 256, 1, SSTV_YUV, 3, false, false},
    {"MMSSTV MR140", "MR140", 0.009, 0.001, 0.0001, 0.0004203125, 0.5483, 320, 256, 1, SSTV_YUV, 3, false, false},
    {"MMSSTV MR175", "MR175", 0.009, 0.001, 0.0001, 0.0005265625, 0.6843, 320, 256, 1, SSTV_YUV, 3, false, false},
    {"MMSSTV ML180", "ML180", 0.009, 0.001, 0.0001, 0.0001378906, 0.3633, 640, 496, 1, SSTV_YUV, 3, false, false},
    {"MMSSTV ML240", "ML240", 0.009, 0.001, 0.0001, 0.0001847656, 0.4833, 640, 496, 1, SSTV_YUV, 3, false, false},
    {"MMSSTV ML280", "ML280", 0.009, 0.001, 0.0001, 0.0002167969, 0.5653, 640, 496, 1, SSTV_YUV, 3, false, false},
    {"MMSSTV ML320", "ML320", 0.009, 0.001, 0.0001, 0.0002480469, 0.6453, 640, 496, 1, SSTV_YUV, 3, false, false},
    {"FAX480", "FAX480", 0.00512, 0, 0, 0.000512, 0.267264, 512, 480, 1, SSTV_BW, 1, false, false},
};

namespace {
// Ties one header code to an index into sstv_modes. The index is a bare position, so inserting,
// removing or reordering a row of the mode table means renumbering both tables below; nothing here
// checks that they still agree.
struct vis_t {
    int code, mode;
};
// Codes of the single-byte header, in ascending order for reading only, since the lookup doesn't
// rely on it. Between them they name modes 2 to 31 and 45. For example 0x2c gives 5, the Martin M1
// row, and 0x5f gives 24, the PD-120 row. The AVT entries (0x40, 0x44, 0x48) lead to rows flagged
// not_decodable, so finding a code here doesn't yet mean that the picture can be decoded.
const vis_t VIS8[] = {{0x00, 12}, {0x02, 16}, {0x04, 13}, {0x05, 45}, {0x06, 17}, {0x08, 14}, {0x0a, 18},
                      {0x0c, 15}, {0x20, 8},  {0x24, 7},  {0x28, 6},  {0x2c, 5},  {0x37, 21}, {0x38, 10},
                      {0x3b, 19}, {0x3c, 9},  {0x3f, 20}, {0x40, 2},  {0x44, 3},  {0x48, 4},  {0x4c, 11},
                      {0x5d, 22}, {0x5e, 28}, {0x5f, 24}, {0x60, 26}, {0x61, 27}, {0x62, 25}, {0x63, 23},
                      {0x71, 29}, {0x72, 30}, {0x73, 31}};
// Second bytes of the extended header, naming modes 32 to 44. It has to stay a table of its own
// because the codes overlap with the one above: 0x05 is FAX480 (45) there but ML180 (41) here, and
// 0x2c is Martin M1 (5) there but MP175 (35) here.
const vis_t VIS16[] = {{0x05, 41}, {0x06, 42}, {0x09, 43}, {0x0a, 44}, {0x25, 32}, {0x29, 33}, {0x2a, 34},
                       {0x2c, 35}, {0x45, 36}, {0x46, 37}, {0x49, 38}, {0x4a, 39}, {0x4c, 40}};
}  // namespace

// Code 0 is a real code, not a blank: it returns 12, the Robot 12 row. Only the returned mode
// tells known from unknown, so test the result and not the argument.
int sstv_vis8_mode(int code) {
    for (const vis_t &v : VIS8)
        if (v.code == code) return v.mode;
    // Index 0 can stand for "unknown" because no entry of either table uses it, and its row in
    // sstv_modes has an empty name, zero sizes and not_decodable set.
    return 0;
}

// Takes the second byte alone. The caller must already have recognised the extended marker,
// because the same number looked up in the other table can give a different mode without any
// error.
int sstv_vis16_mode(int code) {
    for (const vis_t &v : VIS16)
        if (v.code == code) return v.mode;
    return 0;
}

// Layout 4 carries two picture lines per scan, so its line count is halved: PD-120 has 496 lines
// and gives 248 scans. The division drops a remainder, so a layout 4 row needs an even line count,
// as those in the table have. In the other layouts a scan is one table line.
int sstv_scans(const sstv_mode_t &m) { return m.layout == 4 ? m.lines / 2 : m.lines; }
// Built on the scans, not on the table's lines, so that line_height isn't counted twice for layout
// 4: PD-50 gives 256 / 2 = 128 scans and 128 x 2 = 256 rows. Martin M3 reaches the same 256 rows
// from 128 lines sent once each and doubled in height.
int sstv_rows(const sstv_mode_t &m) { return sstv_scans(m) * m.line_height; }

// The extension list: every extension's entry, called once at start-up in list order.
#include "extensions/ALE_2G/ale.h"
#include "extensions/CW_decoder/cw.h"
#include "extensions/FT8/ft8.h"
#include "extensions/CW_skimmer/cws.h"
#include "extensions/DRM/DRM.h"
#include "extensions/FAX/fax.h"
#include "extensions/FFT/fft.h"
#include "extensions/HFDL/hfdl.h"
#include "extensions/IQ_display/iq_display.h"
#include "extensions/Loran_C/loran_c.h"
#include "extensions/SSTV/sstv.h"
#include "extensions/ant_switch/ant_switch.h"
#include "rx/ext/ext.h"
#include "extensions/ext_init.h"
#include "extensions/ext_small.h"
#include "extensions/timecode/timecode.h"
#include "extensions/wspr/wspr.h"

// In list order; extensions not built yet are missing from it. Without DRM, whose entry
// forks its receiver processes, for tests that drive the others in-process.
void extint_load_extensions(bool with_drm) {
    ale_main();
    cw_main();
    cw_skimmer_main();
    if (with_drm) DRM_main();
    fax_main();
    fft_main();
    FSK_main();
    ft8_main();
    hfdl_main();
    IBP_scan_main();
    iq_display_main();
    loran_c_main();
    NAVTEX_main();
    sstv_main();
    S_meter_main();
    ant_switch_main();
    colormap_main();
    devl_main();
    digi_modes_main();
    iframe_main();
    noise_blank_main();
    noise_filter_main();
    timecode_main();
    waterfall_main();
    wspr_main();
}

void extint_init() { extint_load_extensions(); }

// The receiver calls these rows' hooks from the first load of the configuration on.
static const bool hooks_set = (ext_hook_rows({ft8_ext_row(), DRM_ext_row(), wspr_ext_row()}), true);

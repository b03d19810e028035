// The extension list: every extension's entry, called once at start-up in list order.
#include "extensions/CW_decoder/cw.h"
#include "extensions/CW_skimmer/cws.h"
#include "extensions/DRM/DRM.h"
#include "extensions/FAX/fax.h"
#include "extensions/SSTV/sstv.h"
#include "extensions/ext.h"
#include "extensions/ext_small.h"
#include "extensions/wspr/wspr.h"

// In list order; extensions not built yet are missing from it. Without DRM, whose entry
// forks its receiver processes, for tests that drive the others in-process.
void extint_load_extensions(bool with_drm) {
    cw_main();
    cw_skimmer_main();
    if (with_drm) DRM_main();
    fax_main();
    FSK_main();
    IBP_scan_main();
    NAVTEX_main();
    sstv_main();
    S_meter_main();
    colormap_main();
    devl_main();
    digi_modes_main();
    iframe_main();
    noise_blank_main();
    noise_filter_main();
    waterfall_main();
    wspr_main();
}

void extint_init() { extint_load_extensions(); }

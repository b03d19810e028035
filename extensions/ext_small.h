#pragma once
// Entries of the extensions that need the server only for readiness, a run flag, the
// S-meter value, test audio or the RSID report.
void FSK_main();
void IBP_scan_main();
void NAVTEX_main();
void S_meter_main();
void colormap_main();
void devl_main();
void digi_modes_main();
void iframe_main();
void noise_blank_main();
void noise_filter_main();
void waterfall_main();
// A test recording's setting is a plain file name in the samples directory.
bool ext_test_name_ok(const char *name);

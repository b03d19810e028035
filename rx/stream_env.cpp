#include "rx/stream_env.h"

// Defaults for a server whose configuration layer has not set them.
__attribute__((weak)) double bandwidth = 30e6;
__attribute__((weak)) double freq_offset = 0;
__attribute__((weak)) int S_meter_cal = -13;
__attribute__((weak)) int overload_mute = -15;
__attribute__((weak)) u1_t drm_enable = 1;
__attribute__((weak)) u1_t spectral_inversion = 0;
__attribute__((weak)) bool dbgUs = false;

__attribute__((weak)) bool rx_common_cmd(int, conn_t *, char *) { return false; }

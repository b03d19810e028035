#include <csignal>
#include <cstdio>
#include <cstring>

#include "extensions/DRM/DRM.h"
#include "init/globals.h"
#include "support/log.h"
#include "support/shmem.h"

drm_info_t drm_info;

// The DRM receiver is built separately; until then the child returns at once.
__attribute__((weak)) void DRM_child_main(int, int) {}

void DRM_main() {
    drm_info.drm_chan = DRM_MAX_RX;
    int fps = drm_frames_per_slot(audio_rate);
    if (fps < 0) {
        // A DRM frame at this rate would not fit an audio slot of the ring.
        log_printf("DRM: not available at audio rate %d Hz (%d frames per slot, ring slots hold %d)\n", audio_rate,
                   2 * audio_rate / 5, N_DRM_OSAMPS);
        drm_info.drm_chan = 0;
        return;
    }
    check(shmem != nullptr);
    for (int c = 0; c < DRM_MAX_RX; c++) {
        drm_shmem_t *d = &shmem->drm_shmem[c];
        memset((void *) d, 0, sizeof(*d));
        d->magic_head = DRM_MAGIC_HEAD;
        d->magic_tail = DRM_MAGIC_TAIL;
        d->rx_chan = c;
        d->info = &drm_info;
        char name[16];
        snprintf(name, sizeof(name), "sondrel.drm-%02d", c);
        shmem_ipc_setup(name, DRM_SIG(c), DRM_child_main);
        d->test_played = 0;
    }
}

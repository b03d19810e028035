#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "extensions/DRM/DRM.h"
#include "extensions/DRM/drm_audio_out.h"
#include "rx/mode.h"
#include "rx/snd/snd.h"
#include "rx/ext/ext.h"
#include "init/cfg.h"
#include "init/globals.h"
#include "support/board.h"
#include "support/log.h"
#include "support/shmem.h"

drm_info_t drm_info;

// A DRM channel's audio is the child's decoded audio, unless the child asked for the I/Q:
// 512 stereo frames from its ring, near-silence while masked or short.
static bool drm_audio(int ch, int mode, bool masked, bool little, u1_t *out, int n) {
    if (mode != MODE_IDX_DRM || ch < 0 || ch >= DRM_MAX_RX || (shmem && drm_shmem_rec(ch)->send_iq)) return false;
    if (!out) return true;
    drm_stereo_t f[512];
    drm_audio_ring_t *r = shmem ? drm_audio_ring(ch) : nullptr;
    if (masked || !r || n != 512) {
        for (drm_stereo_t &x : f) x = {1, 1};
    } else {
        drm_audio_ring_take(r, f, &drm_shmem_rec(ch)->audio_underruns);
    }
    for (int i = 0; i < n; i++) {
        s2_t lr[2] = {1, 1};
        if (i < 512) lr[0] = f[i].left, lr[1] = f[i].right;
        snd_store_pcm(out + 4 * i, lr, 2, little);
    }
    return true;
}

static ext_t drm_ext = {"DRM",   DRM_main, DRM_close, DRM_receive_msgs, EXT_MAGIC, 0,   DRM_poll,
                        nullptr, nullptr,  nullptr,   drm_audio,        nullptr};

ext_t *DRM_ext_row() { return &drm_ext; }

// Once per registry: start-up runs again in tests.
static void register_drm() {
    if (ext_find("DRM") != &drm_ext) ext_register(&drm_ext);
}

const u2_t *DRM_mmap(const char *path, int *words) {
    log_printf("DRM: mmap %s\n", path);
    int fd = open(board_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_printf("DRM: open failed\n");
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) panic("drm fstat");
    log_printf("DRM: size=%d\n", (int) st.st_size);
    void *p = st.st_size > 0 ? mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (p == MAP_FAILED) {
        log_printf("DRM: mmap failed\n");
        return nullptr;
    }
    *words = (int) (st.st_size / 2);
    return (const u2_t *) p;
}

// Test recording `n` (0, 1) named by the configuration; false when it is not loaded.
static bool map_test_file(int n, const char *key) {
    char *name = cfg_string(cfg, key);
    bool ok = false;
    if (name && *name) {
        // The name is a file in the samples folder, never a way out of it.
        if (strchr(name, '/') || strcmp(name, "..") == 0) {
            log_printf("DRM: %s: not a file name: %s\n", key, name);
        } else {
            std::string path = std::string("/media/mmcblk0p1/config/samples") + "/" + name;
            int words = 0;
            const u2_t *p = DRM_mmap(path.c_str(), &words);
            if (p) {
                drm_info.tsamp_s[n] = p;
                drm_info.tsamp_e[n] = p + words;
                drm_info.tsamp_pairs[n] = words / 2;
                ok = true;
            }
        }
    }
    cfg_string_free(cfg, name);
    return ok;
}

void DRM_main() {
    drm_info.drm_chan = DRM_MAX_RX;
    int fps = drm_frames_per_slot(audio_rate);
    if (fps < 0) {
        // A DRM frame at this rate would not fit an audio slot of the ring.
        log_printf("DRM: not available at audio rate %d Hz (%d frames per slot, ring slots hold %d)\n", audio_rate,
                   2 * audio_rate / 5, N_DRM_OSAMPS);
        drm_info.drm_chan = 0;
        register_drm();
        return;
    }
    check(shmem != nullptr);
    for (int c = 0; c < DRM_MAX_RX; c++) {
        drm_shmem_t *d = drm_shmem_rec(c);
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
    register_drm();
    if (map_test_file(0, "DRM.test_file1")) map_test_file(1, "DRM.test_file2");
}

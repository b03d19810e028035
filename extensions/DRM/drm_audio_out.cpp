/*
 * Passes decoded stereo from a DRM child to the audio stream through a ring of slots, without a
 * lock. Init() empties the ring and sets the frame length, Write() copies a frame into the slot at
 * wr_slot and then advances it, and drm_audio_ring_take() copies 512 stereo frames from rd_slot
 * and rd_pos and then advances those. After Init() each index is written by one side, with a
 * release store that follows the copy.
 */
#include "extensions/DRM/drm_audio_out.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "extensions/DRM/drm_msg.h"
#include "extensions/DRM/duzaz/tx/TransmitData.h"
#include "extensions/DRM/duzaz/util/Modul.h"
#include "rx/ext/ext.h"
#include "init/globals.h"
#include "support/log.h"

namespace {
s4_t ld(const s4_t &w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
void st(s4_t &w, s4_t v) { __atomic_store_n(&w, v, __ATOMIC_RELEASE); }

// The transmit chain's sound output is the channel's audio ring too.
[[maybe_unused]] const bool kTxSoundOut =
    (CTransmitData::pMakeSoundOut = []() -> CSoundOutInterface * { return new CSoundOutNorva; }, true);
}  // namespace

drm_audio_ring_t *CSoundOutNorva::ring() { return pRing ? pRing : drm_audio_ring(drm_child_chan()); }

CSoundOutNorva::~CSoundOutNorva() {
    bChanged = true;
    printf("play close\n");
}

void CSoundOutNorva::SetDeviceName(const std::string &s) {
    if (s == strDevice) return;
    strDevice = s;
    bChanged = true;
}

bool CSoundOutNorva::Init(int iSampleRate, int iNewBufferSize, bool bNewBlocking) {
    // A frame that no slot holds is a set-up error the child reports, not a crash at the
    // first write.
    if (2 * audio_rate / 5 > N_DRM_OSAMPS || iNewBufferSize / 2 > N_DRM_OSAMPS)
        throw CGenErr("CSoundOutNorva::Init: a 0.4 s frame at " + std::to_string(iSampleRate) +
                      " Hz does not fit an audio ring slot");
    drm_audio_ring_t *r = ring();
    // The positions restart even when the settings are unchanged and false is returned. At 12000
    // Hz a slot holds 4800 stereo frames.
    st(r->wr_slot, 0);
    st(r->rd_slot, 0);
    st(r->rd_pos, 0);
    st(r->frames_per_slot, 2 * audio_rate / 5);
    if (!bChanged && (double) iSampleRate == rSampleRate) return false;
    rSampleRate = ext_sample_rate(drm_child_chan());
    bChanged = false;
    iFramesPerBuffer = 256;
    bBlocking = bNewBlocking;
    iBufferSize = iNewBufferSize;
    return true;
}

bool CSoundOutNorva::Write(CVector<short> &data) {
    drm_audio_ring_t *r = ring();
    const int n = data.Size(), fps = ld(r->frames_per_slot);
    // The size counts shorts, two per stereo frame, so 4800 frames need 9600.
    if (n / 2 != fps || fps > N_DRM_OSAMPS) {
        log_printf("CSoundOutNorva::Write mono=%d stereo=%d out_samps=%d N_DRM_OSAMPS=%d\n", n, n / 2, fps,
                   N_DRM_OSAMPS);
        panic("drm_norvaaudio");
    }
    const int w = ld(r->wr_slot);
    memcpy(r->slots[w], data.data(), (size_t) n * sizeof(short));
    // Advanced after the copy, so that a slot counts as filled once its samples are there; the
    // mask needs N_DRM_OBUF to be a power of two.
    st(r->wr_slot, (w + 1) & (N_DRM_OBUF - 1));
    bChanged = false;
    return false;
}

void CSoundOutNorva::Close() {
    bChanged = true;
    printf("play close\n");
    fflush(stdout);
}

bool drm_audio_ring_take(drm_audio_ring_t *r, drm_stereo_t out[512], u4_t *underruns) {
    const int fps = ld(r->frames_per_slot);
    int rs = ld(r->rd_slot), pos = ld(r->rd_pos);
    const int full = (ld(r->wr_slot) - rs) & (N_DRM_OBUF - 1);
    // One filled slot of 4800 read up to 4400 leaves 400, too few: the positions stay, so those
    // frames go out on a later call.
    if (fps <= 0 || full == 0 || full * fps - pos < 512) {
        (*underruns)++;
        for (int i = 0; i < 512; i++) out[i] = {1, 1};
        return false;
    }
    // A block may cross slots: from 4500 of 4800 it takes 300 frames, then 212 of the next slot.
    for (int i = 0; i < 512; i++) {
        out[i] = r->slots[rs][pos];
        if (++pos >= fps) {
            pos = 0;
            rs = (rs + 1) & (N_DRM_OBUF - 1);
        }
    }
    st(r->rd_slot, rs);
    st(r->rd_pos, pos);
    return true;
}

// DRM audio ring: one frame per slot, the reader's 512-frame packets, loss of a full ring.
#include <gtest/gtest.h>

#include "extensions/DRM/drm_audio_out.h"
#include "init/globals.h"
#include "support/shmem.h"

namespace {

CVector<short> frame_of(int frames, int base) {
    CVector<short> v(2 * frames);
    for (int i = 0; i < frames; i++) {
        v[2 * i] = (short) (base + i);
        v[2 * i + 1] = (short) -(base + i);
    }
    return v;
}

TEST(ExtensionsDrmAudioOut, SlotsPacketsAndAFullRing) {
    shmem_init();
    const int saved = audio_rate;
    audio_rate = 12000;
    drm_audio_ring_t *r = drm_audio_ring(1);
    CSoundOutNorva out(r);
    EXPECT_TRUE(out.Init(12000, 9600, true));
    EXPECT_EQ(r->frames_per_slot, 4800);
    drm_stereo_t pkt[512];
    u4_t under = 0;
    EXPECT_FALSE(drm_audio_ring_take(r, pkt, &under));  // empty: near-silence
    EXPECT_EQ(under, 1u);
    EXPECT_EQ(pkt[0].left, 1);
    for (int k = 0; k < 2; k++) {
        CVector<short> f = frame_of(4800, 10000 * k);
        EXPECT_FALSE(out.Write(f));
    }
    EXPECT_EQ(r->wr_slot, 2);
    // Ten packets cross into the second slot: 10 * 512 = 5120 frames.
    for (int p = 0; p < 10; p++) ASSERT_TRUE(drm_audio_ring_take(r, pkt, &under)) << p;
    EXPECT_EQ(r->rd_slot, 1);
    EXPECT_EQ(r->rd_pos, 5120 - 4800);
    EXPECT_EQ(pkt[511].left, 10000 + 319);
    EXPECT_EQ(pkt[511].right, -(10000 + 319));
    // 4480 frames left: eight packets, then an underrun.
    for (int p = 0; p < 8; p++) ASSERT_TRUE(drm_audio_ring_take(r, pkt, &under)) << p;
    EXPECT_FALSE(drm_audio_ring_take(r, pkt, &under));
    EXPECT_EQ(under, 2u);
    // A re-initialisation empties the ring on both sides; 32 writes unread look empty.
    out.Init(12000, 9600, true);
    EXPECT_EQ(r->rd_slot + r->rd_pos + r->wr_slot, 0);
    CVector<short> f = frame_of(4800, 0);
    for (int k = 0; k < 32; k++) out.Write(f);
    EXPECT_FALSE(drm_audio_ring_take(r, pkt, &under));
    out.SetDeviceName(out.GetDeviceName());  // the same name: nothing changed
    EXPECT_FALSE(out.bChanged);
    out.SetDeviceName("other");
    EXPECT_TRUE(out.bChanged);
    audio_rate = saved;
}

TEST(ExtensionsDrmAudioOut, WrongBlockLengthStopsTheChild) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            shmem_init();
            audio_rate = 24000;
            CSoundOutNorva out(drm_audio_ring(0));
            out.Init(24000, 19200, true);
            CVector<short> f = frame_of(4800, 0);
            out.Write(f);
        },
        testing::ExitedWithCode(255), "CSoundOutNorva::Write mono=9600 stereo=4800 out_samps=9600 N_DRM_OSAMPS=9600");
}

}  // namespace

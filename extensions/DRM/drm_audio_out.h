#pragma once
// The DRM child's sound output: one DRM frame of decoded stereo per slot of its channel's
// audio ring, which the channel's audio stream reads.
#include <string>

#include "extensions/DRM/drm_shmem.h"
#include "extensions/DRM/duzaz/sound/SoundInterface.h"

class CSoundOutNorva : public CSoundOutInterface {
  public:
    // ring: null for the calling child's own channel.
    explicit CSoundOutNorva(drm_audio_ring_t *ring = nullptr) : pRing(ring) {}
    ~CSoundOutNorva() override;
    void SetDeviceName(const std::string &s) override;
    bool Init(int iSampleRate, int iBufferSize, bool bBlocking) override;
    bool Write(CVector<short> &data) override;
    void Close() override;
    std::string GetVersion() const override { return "norvaaudio out"; }

    bool bBlocking = false;
    bool bChanged = true;
    int iFramesPerBuffer = 0;
    int iBufferSize = 0;
    double rSampleRate = 0;

  private:
    drm_audio_ring_t *ring();
    drm_audio_ring_t *pRing;
};

// Reader side (the channel's audio stream): 512 stereo frames when that many are ready,
// else false and one more underrun.
bool drm_audio_ring_take(drm_audio_ring_t *r, drm_stereo_t out[512], u4_t *underruns);

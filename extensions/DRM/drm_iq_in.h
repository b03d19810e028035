#pragma once
// The DRM child's sound input: the receiver channel's passband I/Q from its shared-memory
// ring ("*.dat"), or raw 16-bit sample files; resampled to the rate the signal input asks
// for and paced to real time.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "extensions/DRM/drm_shmem.h"
#include "extensions/DRM/duzaz/sound/SoundInterface.h"
#include "support/dsp/resample.h"

class CAudioFileIn : public CSoundInInterface {
  public:
    enum EKind { KIND_TEXT = 0, KIND_PCM = 1, KIND_IQ = 2, KIND_OTHER = 3, KIND_RING = 4 };

    // rec: the control record whose channel's ring is read.
    explicit CAudioFileIn(drm_shmem_t *rec = nullptr) : pRecord(rec) {}
    ~CAudioFileIn() override { Close(); }
    void SetFileName(const std::string &name);
    int GetSampleRate() const override { return iStandardRate; }
    bool Init(int iSampleRate, int iBufferSize, bool bBlocking) override;
    bool Read(CVector<short> &data) override;
    void Close() override;
    std::string GetVersion() const override { return "Duzaz Audio File Reader"; }

    // Ring waits longer than this end the read as a failure (0: wait for ever), so a child
    // on a channel that stopped streaming still sees its run flag.
    int iRingTimeoutMs = 1000;

    std::string strFileName;
    int iWorkChannels = 0;
    CVector<float> vecIn, vecOut;
    int eKind = KIND_OTHER;
    FILE *pFile = nullptr;
    int iRequestedRate = 0;
    int iStandardRate = 0;
    int iBufferSize = 0;
    int iFileRate = 0;
    int iChannels = 1;
    std::unique_ptr<CPacer> pPacer;
    std::unique_ptr<CAudioResample> pResample[2];
    std::vector<short> vecBlock;
    int iFramesPerBlock = 0;

  private:
    bool take_ring(int n);
    bool take_file(int n);
    drm_shmem_t *pRecord;
};

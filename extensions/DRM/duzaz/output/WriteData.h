#pragma once
// The audio sink of the receiver: output channel selection and mute, the sound output (the
// channel's audio ring), a WAV recording of what was decoded, a half-second history.
#include <cstdio>
#include <string>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/sound/SoundInterface.h"
#include "extensions/DRM/duzaz/util/Modul.h"

// 16-bit stereo PCM with a 44-byte header whose sizes are right after every written block,
// so that a recording cut short by the end of the process still reads.
class CWaveFile {
  public:
    virtual ~CWaveFile() { Close(); }
    bool Open(const std::string &name, int iRate);
    // Interleaved stereo, then the header's sizes rewritten.
    void Write(const CVector<short> &v, int n);
    void Close();
    bool IsOpen() const { return pFile != nullptr; }
    FILE *pFile = nullptr;
    long iBytesWritten = 0;

  private:
    void PatchSizes();
};

class CWriteData : public CReceiverModul<short, short> {
  public:
    enum EOutChanSel { CS_BOTH_BOTH = 0, CS_LEFT_LEFT, CS_RIGHT_RIGHT, CS_LEFT_MIX, CS_RIGHT_MIX };
    ~CWriteData() override { WaveFile.Close(); }
    // The caller keeps the device (it lives outside the receiver library).
    void SetSoundDevice(CSoundOutInterface *p) { pSound = p; }
    void CloseOutput();
    // Records the decoded audio unless a recording runs; the rate is that of the last
    // initialisation unless one is given. False when no file could be made (recording
    // stays on, writing nothing).
    bool StartWaveRecording(const std::string &name, int iRate = 0);
    void StopWaveRecording();

    CWaveFile WaveFile;
    bool bRecording = false;
    CSoundOutInterface *pSound = nullptr;
    int eOutChanSel = CS_BOTH_BOTH;
    bool bMuteAudio = false;
    bool bBlockingRequested = false, bBlocking = false;
    std::string strOutName;
    CVector<short> vecsOut;
    CShiftRegister<short> vecsHistory;
    int iAudRate = 0;
    static constexpr float MIX = 0.70710677f;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;
};

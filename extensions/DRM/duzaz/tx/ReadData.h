#pragma once
// The transmit chain's audio source: 400 ms of stereo 16-bit samples per block from a sound
// input, with the signal level of what it read.
#include <memory>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/sound/SoundInterface.h"
#include "extensions/DRM/duzaz/util/Modul.h"
#include "extensions/DRM/duzaz/util/Utilities.h"

class CReadData : public CTransmitterModul<short, short> {
  public:
    // Takes ownership; null goes back to the null input.
    void SetSoundInterface(CSoundInInterface *p) { pSound.reset(p); }
    // With the null input the list gets "(File or Network)", else the input lists its own.
    void ListDevices(std::vector<std::string> &names, std::vector<std::string> &descs);
    CSoundInInterface *SoundIn();
    float GetLevelMeter() const { return SignalLevelMeter.LevelDb(); }

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    std::unique_ptr<CSoundInInterface> pSound;
    CVector<short> vecsSoundBuffer;
    CSignalLevelMeter SignalLevelMeter;
};

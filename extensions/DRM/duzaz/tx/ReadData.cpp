#include "extensions/DRM/duzaz/tx/ReadData.h"

#include "extensions/DRM/duzaz/Parameter.h"

CSoundInInterface *CReadData::SoundIn() {
    if (!pSound) pSound = std::make_unique<CSoundInNull>();
    return pSound.get();
}

void CReadData::ListDevices(std::vector<std::string> &names, std::vector<std::string> &descs) {
    SoundIn()->ListDevices(names, descs);
}

void CReadData::InitInternal(CParameter &P) {
    // Rate x 0.8 in single precision, truncated: 400 ms of interleaved stereo.
    iOutBlockSize = int(float(P.iAudSampleRate) * 0.8f);
    vecsSoundBuffer.Init(iOutBlockSize);
    for (int i = 0; i < iOutBlockSize; i++) vecsSoundBuffer[i] = 0;
    SoundIn()->Init(P.iAudSampleRate, iOutBlockSize, true);
}

void CReadData::ProcessBlock(CParameter &) {
    // A failed read leaves silence rather than the previous block.
    if (SoundIn()->Read(vecsSoundBuffer))
        for (int i = 0; i < iOutBlockSize; i++) vecsSoundBuffer[i] = 0;
    for (int i = 0; i < iOutBlockSize; i++) (*pOutputVector)[i] = vecsSoundBuffer[i];
    SignalLevelMeter.UpdateInt16(vecsSoundBuffer);
}

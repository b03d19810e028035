#pragma once
// Re-encoding of the AM and FM audio for the distribution output: one audio super frame of
// MSC stream 0 per 0.4 s of stereo audio, by the audio source encoder.
#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/audio/AudioSourceEncoder.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CAudioSourceEncoderRx : public CReceiverModul<short, unsigned char> {
  public:
    CAudioSourceEncoderImplementation AudioSourceEncoderImpl;

  protected:
    void InitInternal(CParameter &P) override {
        AudioSourceEncoderImpl.InitForReceiver(P, &iInBlockSize, &iOutBlockSize);
    }
    void ProcessBlock(CParameter &P) override {
        AudioSourceEncoderImpl.ProcessBlock(P, pInputVector, pOutputVector, &iInBlockSize, &iOutBlockSize);
    }
};

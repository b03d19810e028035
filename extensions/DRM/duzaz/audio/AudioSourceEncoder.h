#pragma once
// The audio source encoder: 16-bit stereo in, resampled to the encoder's rate, encoded frame
// by frame by the registry's codec and laid out as an AAC audio super frame, with the text
// message's four bytes at its end. libfdk-aac makes no DRM AAC frames, so with it the super
// frames carry empty audio frames; the encoder says so once rather than pretend otherwise.
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/audio/AudioCodec.h"
#include "extensions/DRM/duzaz/audio/TextMessage.h"
#include "support/dsp/resample.h"

class CAudioSourceEncoderImplementation {
  public:
    CAudioSourceEncoderImplementation();
    ~CAudioSourceEncoderImplementation();
    CAudioSourceEncoderImplementation(const CAudioSourceEncoderImplementation &) = delete;
    CAudioSourceEncoderImplementation &operator=(const CAudioSourceEncoderImplementation &) = delete;

    // Stream 0 of the parameter record, the first service's audio description.
    void InitForReceiver(CParameter &P, int *piInputBlockSize, int *piOutputBlockSize);
    void ProcessBlock(CParameter &P, CVectorEx<short> *pIn, CVectorEx<unsigned char> *pOut, int *piInputBlockSize,
                      int *piOutputBlockSize);
    void SetTextMessage(const std::string &s);
    void ClearTextMessages();
    void Close();

    // True when the last super frame carried encoded audio.
    bool bAudioEncoded = false;
    int iFrames = 0, iHeaderBytes = 0, iPayloadBytes = 0, iHigherPerFrame = 0;
    std::vector<std::vector<unsigned char>> vecFrames;  // the last super frame's frames
    std::vector<unsigned char> vecCrcs;

  private:
    CAudioCodec *codec = nullptr;
    CTextMessageEncoder TextEncoder;
    bool textMessageOn = false;
    int iTotalBits = 0, iChannels = 1, iEncoderRate = 24000, iSamplesPerFrame = 1, iMaxOutBytes = 1;
    int iAudRate = 0;
    bool bSaidNoAudio = false;
    CAudioResample Resample[2];
    std::vector<float> vecIn[2], vecAtEncoder[2];
};

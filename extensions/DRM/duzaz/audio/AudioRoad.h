#pragma once
// The audio half of the receiver for callers that hold decoded MSC multiplex frames (the
// file tool, tests, benchmarks): the demultiplexer and the audio source decoder, set up
// again whenever the streams or the service's audio description change.
#include <vector>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/audio/AudioSourceDecoder.h"
#include "extensions/DRM/duzaz/audio/MSCDemultiplexer.h"
#include "extensions/DRM/duzaz/util/Buffer.h"

class CAudioRoad {
  public:
    CAudioRoad();
    // One multiplex frame; the decoded stereo (interleaved) is appended to Audio.
    void Process(CParameter &P, const CVector<unsigned char> &frame);

    CMSCDemultiplexer Demux;
    CAudioSourceDecoder Decoder;
    std::vector<short> Audio;
    long long iFrames = 0;

  private:
    std::vector<int> Key(const CParameter &P) const;
    std::vector<int> vecKey;
    CSingleBuffer<unsigned char> MSCBuf;
    CMSCDemultiplexer::OutVec Streams = CMSCDemultiplexer::OutVec(4);
    CCyclicBuffer<short> AudioBuf;
};

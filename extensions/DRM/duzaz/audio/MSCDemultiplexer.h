#pragma once
// Cuts one decoded MSC multiplex frame into its up to four streams: each output is a
// stream's higher-protected bits followed by its lower-protected bits.
#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/util/Modul.h"

class CMSCDemultiplexer : public CReceiverModul<unsigned char, unsigned char> {
  public:
    struct StreamSlice {
        int lowerOffset = 0, higherOffset = 0, lowerLength = 0, higherLength = 0;
    };
    StreamSlice streamSlices[4];
    static StreamSlice Slice(const CParameter &P, int iStream);

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;
};

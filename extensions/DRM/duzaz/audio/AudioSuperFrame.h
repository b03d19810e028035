#pragma once
// Audio super frames: the block of an audio service's MSC stream cut into its audio frames.
// AAC keeps the borders in a header and interleaves each frame's higher-protected bytes with
// its CRC byte; xHE-AAC keeps them in a directory at the end, and frames may run on into the
// next super frame.
#include <deque>
#include <vector>

#include "extensions/DRM/duzaz/standin/Standins.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class AudioSuperFrame {
  public:
    virtual ~AudioSuperFrame() = default;
    // Reads one super frame from the bits (read position 0) into frames; false when unusable.
    virtual bool Decompose(CVector<unsigned char> &bits) = 0;
    virtual int NumFrames() const = 0;
    virtual int DurationMs() const = 0;
    virtual void CopyFrame(std::vector<unsigned char> &frame, unsigned char &crc, int i) const = 0;

    std::vector<std::vector<unsigned char>> frames;
};

class AACSuperFrame : public AudioSuperFrame {
  public:
    void Configure(const CAudioParam &p, int iRobMode, int iHigherBytes, int iLowerBytes);
    bool Decompose(CVector<unsigned char> &bits) override;
    int NumFrames() const override { return int(frames.size()); }
    int DurationMs() const override { return durationMs; }
    void CopyFrame(std::vector<unsigned char> &frame, unsigned char &crc, int i) const override;

    int higherBytes = 0, lowerBytes = 0;
    int durationMs = 0;
    int headerBytes = 0;
    std::vector<unsigned char> frameCrcs;
    int lastFrameBytes = 0;
};

class XHEAACSuperFrame : public AudioSuperFrame {
  public:
    void Configure(const CAudioParam &p, int iSuperFrameBytes);
    bool Decompose(CVector<unsigned char> &bits) override;
    int NumFrames() const override { return int(borderPositions.size()); }
    int DurationMs() const override { return 0; }
    void CopyFrame(std::vector<unsigned char> &frame, unsigned char &crc, int i) const override;

    // A damaged directory must not let the queue grow without end: about two super frames.
    size_t MaxQueue() const { return size_t(2 * superFrameBytes); }

    int headerBytes = 2;
    int superFrameBytes = 0;
    std::deque<unsigned char> payloadQueue;
    std::vector<int> frameLengths;
    std::vector<int> borderPositions;
    bool headerCrcOk = true;
};

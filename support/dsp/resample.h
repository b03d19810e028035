#pragma once
// Fixed-ratio polyphase sample-rate converter: 10 phases of 12 taps of one interpolating
// low-pass (flat to 0.3, -3 dB near 0.45 and below -35 dB from 0.6 cycles per input
// sample). A block of iInputBlockSize samples in gives iOutputBlockSize samples out; the
// history carries the last 12 input samples across blocks.
#include <span>
#include <vector>

class CAudioResample {
  public:
    CAudioResample() = default;
    virtual ~CAudioResample() = default;

    // Block sizes from the two rates: the input block is the output block at the input
    // rate, rounded; the ratio then follows from the rounded sizes. Logs the rate they imply.
    void Init(int iNewOutputBlockSize, int inputRate, int outputRate);
    // Input block and ratio (output rate / input rate) given; output block truncated.
    void InitWithRatio(int iNewInputBlockSize, float ratio);
    void Reset();
    int GetInputBlockSize() const { return iInputBlockSize; }
    int GetOutputBlockSize() const { return iOutputBlockSize; }
    // input: iInputBlockSize samples; output: room for iOutputBlockSize samples.
    void Resample(std::span<const float> input, std::span<float> output);

    float rRatio = 0;
    int iInputBlockSize = 0;
    int iOutputBlockSize = 0;

  private:
    std::vector<float> history;  // iInputBlockSize + 12 samples, oldest first
};

// Coefficient k of phase p (p 0..9, k 0..11): tap k weighs the sample k places before the
// newest of the 12-sample window.
float audio_resample_coef(int p, int k);

// Resampler that follows a ratio given with every block (output rate / input rate) and
// returns a varying number of samples; the same polyphase table, interpolated linearly
// between neighbouring phases. The read position is carried across blocks.
class CResample {
  public:
    CResample() = default;
    virtual ~CResample() = default;
    void Init(int iNewInputBlockSize);
    // input: iInputBlockSize samples; output: room for the most the ratio allows. Returns
    // the number written (at least one).
    int Resample(std::span<const float> input, std::span<float> output, float ratio);

    float rTStep = 0;
    float rtOut = 0;
    float rBlockDuration = 0;
    int iHistorySize = 13;
    int iInputBlockSize = 0;

  private:
    std::vector<float> history;  // iInputBlockSize + 13 samples
};

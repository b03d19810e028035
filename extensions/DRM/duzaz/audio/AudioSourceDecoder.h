#pragma once
// The audio source decoder: one audio super frame of the selected service's MSC stream in,
// its frames decoded, low-passed and resampled to the output rate, concealed where they
// failed, out as interleaved 16-bit stereo; the text message bytes go to their decoder.
#include <memory>
#include <string>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/audio/AudioCodec.h"
#include "extensions/DRM/duzaz/audio/AudioSuperFrame.h"
#include "extensions/DRM/duzaz/audio/DropoutConcealment.h"
#include "extensions/DRM/duzaz/audio/TextMessage.h"
#include "support/dsp/resample.h"
#include "extensions/DRM/duzaz/util/Modul.h"

// Kaiser-windowed sinc low-pass (9..97 taps) applied in place, its delay line kept.
class CAudioLowPass {
  public:
    int DesignLowPass(float rAstopDb, float rPassHz, float rStopHz, float rFs);
    void Process(CVector<float> &v);
    int NumTaps() const { return int(taps.size()); }

  private:
    std::vector<float> taps, delay;
    size_t pos = 0;
};

class CAudioSourceDecoder : public CReceiverModul<unsigned char, short> {
  public:
    CAudioSourceDecoder();
    ~CAudioSourceDecoder() override;
    CAudioSourceDecoder(const CAudioSourceDecoder &) = delete;
    CAudioSourceDecoder &operator=(const CAudioSourceDecoder &) = delete;

    int TakeGoodFrameCount() {
        const int n = goodFrameCount;
        goodFrameCount = 0;
        return n;
    }

    // The channel's low-pass setting and the developer's override (attenuation, pass and
    // stop, 0 for the default), copied in by the child from its control record.
    int iLpfControl = 0;
    bool bDevOverride = false;
    int iDevParam[3] = {};

    bool bReverb = true;  // the reverberation tail through drop-outs

    // What the status shows: frames since the decoder was set up, the codec in use.
    long long iGoodFrames = 0, iBadFrames = 0;
    // Super frames decoded since set-up whose first good frame came; -1 before any.
    long long iSuperFrames = 0, iFirstGoodSuperFrame = -1;
    CAudioCodec *GetCodec() const { return codec; }
    int GetDecoderRate() const { return decoderRate; }
    const AudioSuperFrame *GetSuperFrame() const { return superFrame.get(); }
    // Each frame handed to the codec in the last super frame (CRC byte first for AAC), for
    // inspection.
    std::vector<std::vector<unsigned char>> vecLastFrames;
    bool bKeepFrames = false;
    // The concealment's status of each frame of the last super frame (3, 2 or 1).
    std::vector<int> vecLastStatus;

  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;

  private:
    void CheckLowPass(int iFrames);
    void WriteBlock(const CVector<float> &l, const CVector<float> &r);

    std::unique_ptr<AudioSuperFrame> superFrame;
    CAudioCodec *codec = nullptr;
    std::string codecDescription;
    int currentCoding = CAudioParam::AC_NONE;
    bool notAudio = true;
    bool textMessageOn = false;
    CVector<unsigned char> textMessageBits;
    CTextMessageDecoder textMessageDecoder;
    int goodFrameCount = 0;
    int decoderRate = 0, outputRate = 0;
    CVector<float> decodedLeft, decodedRight, outputLeft, outputRight;
    CAudioResample leftResampler, rightResampler;
    CAudioLowPass leftFilter, rightFilter;
    int lpfSetting = 0;
    bool lpfRedesign = false, lpfOn = false;
    CDropoutConcealment concealment;
};

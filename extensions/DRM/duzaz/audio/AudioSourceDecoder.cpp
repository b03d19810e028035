/*
 * Decodes one super frame of the selected service per call: the text bytes are split off, the
 * super frame is cut into codec frames, and each is decoded, filtered and resampled if the rates
 * differ, passed through concealment and appended as interleaved stereo. InitInternal picks the
 * layout and codec and must have run before ProcessBlock. Block sizes derive from the rate the
 * codec reports, and are corrected later if it delivers another length. The left and right filters
 * and resamplers are set up in pairs so that both channels stay aligned.
 */
#include "extensions/DRM/duzaz/audio/AudioSourceDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "extensions/DRM/duzaz/matlib/MatlibSigProToolbox.h"

// Estimates the tap count from the attenuation and the transition width, then windows an ideal
// sinc. For 20 dB, 8000 to 10125 Hz at 24000 Hz the estimate is 10.4, so 10 taps, and beta is 0
// because 20 is below 21. Unusable frequencies leave the present taps and delay line as they are.
int CAudioLowPass::DesignLowPass(float rAstop, float rPass, float rStop, float rFs) {
    if (!(rFs > 0) || !(rStop > rPass) || rPass < 0) return NumTaps();
    int n = int(1 + (rAstop - 8) * 0.06965205f / (rStop - rPass) * rFs);
    n = std::clamp(n, 9, 97);
    const double fc = 0.5 * (rPass + rStop) / rFs;  // cycles per sample
    const float beta = rAstop > 50 ? 0.1102f * (rAstop - 8.7f)
                       : rAstop >= 21 ? 0.5842f * std::pow(rAstop - 21, 0.4f) + 0.07886f * (rAstop - 21)
                                      : 0.0f;
    const CRealVector w = KaiserWindow(n, beta);
    taps.assign(size_t(n), 0.0f);
    const double m = 0.5 * (n - 1);
    for (int k = 0; k < n; k++) {
        const double x = k - m;
        // The sinc's limit at its centre is 2 * fc; the centre falls on a tap only for an odd n,
        // and there the general formula would divide zero by zero.
        const double s = x == 0 ? 2 * fc : std::sin(2 * M_PI * fc * x) / (M_PI * x);
        taps[size_t(k)] = float(s) * w[k];
    }
    delay.assign(size_t(n), 0.0f);
    pos = 0;
    return n;
}

// The delay line is a ring: pos holds the newest sample and j walks back through older ones,
// wrapping at 0. As it survives between calls, consecutive blocks filter as one continuous signal.
// Without a design the samples pass unchanged.
void CAudioLowPass::Process(CVector<float> &v) {
    const size_t n = taps.size();
    if (n == 0) return;
    for (int i = 0; i < v.Size(); i++) {
        delay[pos] = v[i];
        float y = 0;
        size_t j = pos;
        for (size_t k = 0; k < n; k++) {
            y += taps[k] * delay[j];
            j = j == 0 ? n - 1 : j - 1;
        }
        v[i] = y;
        pos = pos + 1 == n ? 0 : pos + 1;
    }
}

CAudioSourceDecoder::CAudioSourceDecoder() { CAudioCodec::InitRegistry(); }

// The codec belongs to the registry, so it is closed here but not deleted, and this must happen
// before the registry is released.
CAudioSourceDecoder::~CAudioSourceDecoder() {
    if (codec) codec->DecClose();
    superFrame.reset();
    CAudioCodec::ReleaseRegistry();
}

void CAudioSourceDecoder::InitInternal(CParameter &P) {
    if (codec) codec->DecClose();
    iOutBlockSize = 0;
    notAudio = false;
    codecDescription.clear();
    goodFrameCount = 0;
    iGoodFrames = iBadFrames = iSuperFrames = 0;
    iFirstGoodSuperFrame = -1;
    const int iService = std::clamp(P.iCurSelAudioService, 0, 3);
    const CServiceRecord &s = P.Service[size_t(iService)];
    const CAudioParam a = s.AudioParam;
    const int iStream = a.iStreamID;
    iInBlockSize = 8 * P.GetStreamLength(iStream);
    currentCoding = a.eAudioCoding;
    // For a data service or an invalid stream, notAudio makes ProcessBlock return before it
    // touches the layout or the codec.
    if (s.eAudDataFlag != 0 || iStream < 0 || iStream > 3) {
        notAudio = true;
        iOutBlockSize = 0;
        iMaxOutBlockSize = 0;
        return;
    }
    const int iHigher = P.Stream[size_t(iStream)].iLenPartA, iLower = P.Stream[size_t(iStream)].iLenPartB;
    const int iTotal = iHigher + iLower;
    textMessageOn = a.bTextflag != 0;
    if (textMessageOn) {
        textMessageDecoder.Init(&P.Service[size_t(iService)].AudioParam.strTextMessage);
        textMessageBits.Init(32);
    }
    if (currentCoding == CAudioParam::AC_xHE_AAC) {
        auto x = std::make_unique<XHEAACSuperFrame>();
        // The text message occupies the last four bytes of the stream, so the payload is reckoned
        // without them.
        x->Configure(a, textMessageOn ? iTotal - 4 : iTotal);
        superFrame = std::move(x);
    } else {
        auto f = std::make_unique<AACSuperFrame>();
        f->Configure(a, P.eRobustnessMode, iHigher, iLower);
        superFrame = std::move(f);
    }
    codec = CAudioCodec::GetDecoder(currentCoding);
    if (codec->CanDecode(currentCoding)) codecDescription = codec->DecGetVersion();
    codec->CloseRawFrameFile();
    codec->DecPrepare(a, iInBlockSize);
    decoderRate = 0;
    // DecOpen fills in decoderRate, on which the sizes, ratios and filter design below depend, so
    // nothing that uses the rate may move above it.
    codec->DecOpen(a, decoderRate);
    fprintf(stderr, "DecOpen sample rate %d\n", decoderRate);
    P.sSpare1 = codecDescription;
    outputRate = P.GetAudSampleRate();
    const int f = superFrame->NumFrames();
    // Samples per channel in one frame: 400 ms at 24000 Hz is 9600, and over 10 frames gives 960.
    // With no frame count yet this is 0, and ProcessBlock sizes the output after the first decode.
    const int samples = f > 0 ? int(unsigned(superFrame->DurationMs() * decoderRate) / 1000u) / f : 0;
    // Room for 3.2 seconds of stereo, 307200 values at 48000 Hz. WriteBlock checks against this
    // limit, and the caller's output buffer has to hold as much.
    iMaxOutBlockSize = 8 * int(outputRate * 0.8);
    if (outputRate != decoderRate) {
        if (samples == 0)
            printf("DRM iLenDecOutPerChan == 0: numFrames=%d iLenDecOutPerChan=%d inputSampleRate=%d "
                   "outputSampleRate=%d\n",
                   f, 0, decoderRate, outputRate);
        const float ratio = decoderRate > 0 ? float(outputRate) / float(decoderRate) : 1.0f;
        leftResampler.InitWithRatio(samples, ratio);
        rightResampler.InitWithRatio(samples, ratio);
        lpfRedesign = true;
    }
    const int r = decoderRate > 0 ? samples * outputRate / decoderRate : samples;
    decodedLeft.Init(samples);
    decodedRight.Init(samples);
    outputLeft.Init(r);
    outputRight.Init(r);
    concealment.Init(outputRate, bReverb);
}

// Redesigns the filters only after a rate or length change or a new iLpfControl value, so changed
// developer figures wait for one of those. The design uses decoderRate because the filters run
// ahead of the resamplers. Turning the filter off still goes through here, once, to clear lpfOn.
void CAudioSourceDecoder::CheckLowPass(int iFrames) {
    if (!lpfRedesign && iLpfControl == lpfSetting) return;
    int astop = 20, pass = outputRate <= 12000 ? 5000 : 8000, stop = outputRate <= 12000 ? 6000 : 10125;
    if (bDevOverride) {
        if (iDevParam[0]) astop = iDevParam[0];
        if (iDevParam[1]) pass = iDevParam[1];
        if (iDevParam[2]) stop = iDevParam[2];
    }
    leftFilter.DesignLowPass(float(astop), float(pass), float(stop), float(decoderRate));
    rightFilter.DesignLowPass(float(astop), float(pass), float(stop), float(decoderRate));
    lpfSetting = iLpfControl;
    if (lpfSetting != 0 && astop >= 2) {
        lpfOn = true;
        printf("DRM LPF #frames=%d size=%d sr=%d|%d %d|%d|%d #taps=%d\n", iFrames, decodedLeft.Size(), decoderRate,
               outputRate, astop, pass, stop, leftFilter.NumTaps());
    } else {
        lpfOn = false;
        printf("DRM LPF OFF\n");
    }
    lpfRedesign = false;
}

namespace {
// Clips symmetrically to plus or minus 32767 and drops the fraction towards zero. Clipping comes
// first because converting an out-of-range float to short is undefined.
short ToShort(float v) {
    if (v < -32767.0f) return -32767;
    if (v > 32767.0f) return 32767;
    return short(v);
}
}  // namespace

// A block that does not fit is dropped whole, so left and right stay paired and iOutBlockSize
// remains the count of valid values.
void CAudioSourceDecoder::WriteBlock(const CVector<float> &l, const CVector<float> &r) {
    const int n = std::min(l.Size(), r.Size());
    if (iOutBlockSize + 2 * n > iMaxOutBlockSize) return;  // never past the buffer's room
    if (n <= 0) return;
    // Raw pointers: a polymorphic vector's element access costs a type check per sample in the
    // sanitizer builds.
    const float *pl = &l[0], *pr = &r[0];
    short *o = &(*pOutputVector)[iOutBlockSize];
    for (int k = 0; k < n; k++) {
        o[2 * k] = ToShort(pl[k]);
        o[2 * k + 1] = ToShort(pr[k]);
    }
    iOutBlockSize += 2 * n;
}

void CAudioSourceDecoder::ProcessBlock(CParameter &P) {
    // Emptied up front so that a return without audio does not leave the previous super frame's
    // statuses behind.
    P.vecbiAudioFrameStatus.Init(0);
    iOutBlockSize = 0;
    if (notAudio || !superFrame) return;
    CVectorEx<unsigned char> &in = *pInputVector;
    const int n = iInBlockSize;
    // A stream too short to hold the four text bytes carries none.
    if (textMessageOn && n >= 32) {
        // The input holds one bit per element, so the last 32 elements are the four text bytes.
        for (int i = 0; i < 32; i++) textMessageBits[i] = in[n - 32 + i];
        textMessageDecoder.Decode(textMessageBits);
    }
    in.ResetBitPosition();
    bool bOk;
    // A parse that throws counts as a damaged super frame; its frames then go to concealment and
    // the receiver keeps running.
    try {
        bOk = superFrame->Decompose(in);
    } catch (const std::exception &e) {
        printf("DRM SuperFrame parse EXCEPTION %s\n", e.what());
        bOk = false;
    }
    // Asked for after Decompose, because an xHE-AAC super frame states its own number of frames.
    const int f = superFrame->NumFrames();
    std::vector<unsigned char> frame;
    unsigned char crc = 0;
    std::vector<unsigned char> status;
    if (bKeepFrames) vecLastFrames.clear();
    vecLastStatus.clear();
    bool bAnyGood = false;
    const int iService = std::clamp(P.iCurSelAudioService, 0, 3);
    for (int j = 0; j < f; j++) {
        bool bGood = false;
        if (bOk) {
            superFrame->CopyFrame(frame, crc, j);
            if (bKeepFrames) {
                std::vector<unsigned char> k;
                if (currentCoding != CAudioParam::AC_xHE_AAC) k.push_back(crc);
                k.insert(k.end(), frame.begin(), frame.end());
                vecLastFrames.push_back(std::move(k));
            }
            // At equal rates the codec writes straight into the output vectors, bypassing both
            // low-pass and resampler.
            if (decoderRate == outputRate) {
                bGood = codec->Decode(frame, crc, outputLeft, outputRight) == CAudioCodec::DECODE_OK;
            } else if (codec->Decode(frame, crc, decodedLeft, decodedRight) == CAudioCodec::DECODE_OK) {
                // Sized from what the codec really returned: 1024 samples from 24000 to 48000 Hz
                // become 2048. The product is taken in 64 bits so that it can't overflow an int. A
                // new length means new resamplers and a new filter design.
                const int r = int((long long) outputRate * decodedLeft.Size() / std::max(1, decoderRate));
                if (r != outputLeft.Size()) {
                    outputLeft.Init(r);
                    outputRight.Init(r);
                    const float ratio = float(outputRate) / float(std::max(1, decoderRate));
                    leftResampler.InitWithRatio(decodedLeft.Size(), ratio);
                    rightResampler.InitWithRatio(decodedLeft.Size(), ratio);
                    lpfRedesign = true;
                }
                // The low-pass has to come before the resampler, as its cut-off is designed for
                // the decoder's rate.
                CheckLowPass(f);
                if (lpfOn) {
                    leftFilter.Process(decodedLeft);
                    rightFilter.Process(decodedRight);
                }
                leftResampler.Resample(decodedLeft, outputLeft);
                rightResampler.Resample(decodedRight, outputRight);
                bGood = true;
            }
            codec->DecUpdate(P.Service[size_t(iService)].AudioParam);
        }
        // A frame the codec could not decode leaves its output as it was: the concealment
        // gets a full block of the size in force either way.
        status.push_back(bGood ? 0 : 1);
        if (!bGood && outputLeft.Size() == 0 && decodedLeft.Size() > 0) {
            outputLeft.Init(decodedLeft.Size());
            outputRight.Init(decodedLeft.Size());
        }
        // Good frames pass through here as well as bad ones, and the output vectors are written
        // out afterwards in either case.
        const int st = concealment.Process(bGood, outputLeft, outputRight);
        vecLastStatus.push_back(st);
        P.AudioStatus.SetStatus(st);
        P.AudioStatus2.SetStatus(st);
        P.AudioComponentStatus[size_t(iService)].SetStatus(st);
        if (bGood) {
            goodFrameCount++;
            iGoodFrames++;
            bAnyGood = true;
        } else {
            iBadFrames++;
        }
        WriteBlock(outputLeft, outputRight);
    }
    // An AAC layout that knows no frame count (a sampling-rate code it has no table row for)
    // still stands for 400 ms of programme: one bad frame, concealed, rather than nothing.
    if (f == 0 && currentCoding != CAudioParam::AC_xHE_AAC) {
        // Two fifths of a second per channel, for instance 19200 samples at 48000 Hz.
        const int n = outputRate * 2 / 5;
        CVector<float> l(n), r(n);
        const int st = concealment.Process(false, l, r);
        vecLastStatus.push_back(st);
        status.push_back(1);
        P.AudioStatus.SetStatus(st);
        P.AudioStatus2.SetStatus(st);
        P.AudioComponentStatus[size_t(iService)].SetStatus(st);
        iBadFrames++;
        WriteBlock(l, r);
    }
    // Stored before the increment, so a good frame in the very first super frame gives 0.
    if (bAnyGood && iFirstGoodSuperFrame < 0) iFirstGoodSuperFrame = iSuperFrames;
    iSuperFrames++;
    P.vecbiAudioFrameStatus.Init(int(status.size()));
    for (size_t i = 0; i < status.size(); i++) P.vecbiAudioFrameStatus[int(i)] = status[i];
}

/*
 * Hands out shared codec objects by coding number and wraps one decoder and one encoder handle of
 * the FDK library. InitRegistry fills the list that GetDecoder and GetEncoder search, and the
 * pointers they return last until the final ReleaseRegistry. For reception, DecOpen configures the
 * library and settles the output rate, then each Decode feeds one frame and splits the PCM into
 * left and right. Decode can also copy its input to a raw file; DecOpen begins with DecClose,
 * which shuts that file, so OpenRawFrameFile belongs after DecOpen.
 */
#include "extensions/DRM/duzaz/audio/AudioCodec.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <cstring>

#include "extensions/DRM/duzaz/Parameter.h"

CAudioCodec::~CAudioCodec() { CloseRawFrameFile(); }

// An empty name, the base class default, means the codec records nothing. If fopen fails the
// pointer stays null and WriteRawFrame does nothing. An existing file of the same name is
// overwritten.
void CAudioCodec::OpenRawFrameFile(const CParameter &P) {
    CloseRawFrameFile();
    const std::string name = RawFrameFileName(P);
    if (!name.empty()) rawFrameFile = fopen(name.c_str(), "wb");
}

void CAudioCodec::CloseRawFrameFile() {
    if (rawFrameFile) fclose(rawFrameFile);
    rawFrameFile = nullptr;
}

void CAudioCodec::WriteRawFrame(const std::vector<unsigned char> &frame, unsigned char crc) {
    // The length is four bytes in the machine's own byte order and counts the CRC byte: a 100-byte
    // frame gives the length 101 and takes 105 bytes in the file.
    if (!rawFrameFile) return;
    // The record is what the decoder is given: the CRC byte, then the frame.
    const uint32_t n = uint32_t(frame.size() + 1);
    fwrite(&n, sizeof n, 1, rawFrameFile);
    fwrite(&crc, 1, 1, rawFrameFile);
    if (!frame.empty()) fwrite(frame.data(), 1, frame.size(), rawFrameFile);
    // Flushed per frame, so the records written so far reach the file even if the program ends
    // abruptly.
    fflush(rawFrameFile);
}

namespace {
// Number of InitRegistry calls not yet matched by a ReleaseRegistry.
int gRefs = 0;
}  // namespace

// The list is built on first use, so it can be called during static initialisation too. The
// registry owns its entries: ReleaseRegistry deletes them, so whatever is added must come from
// new.
std::vector<CAudioCodec *> &CAudioCodec::Registry() {
    static std::vector<CAudioCodec *> list;
    return list;
}

void CAudioCodec::InitRegistry() {
    if (Registry().empty()) {
        // The null codec must be entry 0: the lookups start at 1 and use entry 0 as their
        // fallback.
        Registry().push_back(new NullCodec);
        Registry().push_back(new FdkAacCodec);
    }
    gRefs++;
}

void CAudioCodec::ReleaseRegistry() {
    // With two users the first release only lowers the count from 2 to 1; the second deletes the
    // codecs. A release without a matching init is ignored.
    if (gRefs <= 0 || --gRefs > 0) return;
    auto &r = Registry();
    while (!r.empty()) {
        delete r.back();
        r.pop_back();
    }
}

// The first match in list order wins. The result is shared and must not be deleted by the caller;
// a second DecOpen on it closes the stream opened before. Without a match the null codec is
// returned, or nullptr if bNoFallback is set or the list is empty.
CAudioCodec *CAudioCodec::GetDecoder(int eCoding, bool bNoFallback) {
    auto &r = Registry();
    for (size_t i = 1; i < r.size(); i++)
        if (r[i]->CanDecode(eCoding)) return r[i];
    return bNoFallback || r.empty() ? nullptr : r[0];
}

// Same search as GetDecoder, but asking CanEncode, which for the FDK codec may leave an encoder
// handle open.
CAudioCodec *CAudioCodec::GetEncoder(int eCoding, bool bNoFallback) {
    auto &r = Registry();
    for (size_t i = 1; i < r.size(); i++)
        if (r[i]->CanEncode(eCoding)) return r[i];
    return bNoFallback || r.empty() ? nullptr : r[0];
}

// Reports failure yet still sets a usable rate, so the caller has one to run on: code 3 gives
// 19200, and a code outside 0 to 7 gives 24000.
bool NullCodec::DecOpen(const CAudioParam &p, int &iOutputRate) {
    static const int kRates[8] = {9600, 12000, 16000, 19200, 24000, 32000, 38400, 48000};
    iOutputRate = p.eAudioSamplRate >= 0 && p.eAudioSamplRate <= 7 ? kRates[p.eAudioSamplRate] : 24000;
    return false;
}

namespace {
// The result points into the caller's array and is valid only as long as that array. The table is
// cleared first because the library looks for a free slot to put its entry in.
const LIB_INFO *DecoderModule(LIB_INFO info[FDK_MODULE_LAST]) {
    std::memset(info, 0, sizeof(LIB_INFO) * FDK_MODULE_LAST);
    FDKinitLibInfo(info);
    if (aacDecoder_GetLibInfo(info) != 0) return nullptr;
    for (int i = 0; i < FDK_MODULE_LAST; i++)
        if (info[i].module_id == FDK_AACDEC) return &info[i];
    return nullptr;
}
HANDLE_AACDECODER Dec(void *p) { return static_cast<HANDLE_AACDECODER>(p); }
HANDLE_AACENCODER Enc(void *p) { return static_cast<HANDLE_AACENCODER>(p); }
}  // namespace

FdkAacCodec::~FdkAacCodec() {
    DecClose();
    EncClose();
}

std::string FdkAacCodec::DecGetVersion() {
    LIB_INFO info[FDK_MODULE_LAST];
    const LIB_INFO *m = DecoderModule(info);
    if (!m) return "";
    // Title and build date may be null pointers, which std::string cannot take, so they become
    // empty text.
    return std::string(m->title ? m->title : "") + " version " + m->versionStr + " " + (m->build_date ? m->build_date : "") +
           "\n";
}

bool FdkAacCodec::CanDecode(int eCoding) {
    LIB_INFO info[FDK_MODULE_LAST];
    const LIB_INFO *m = DecoderModule(info);
    if (!m) return false;
    // AAC needs all three capability bits together: flags of 0x4004 are refused because 0x0040 is
    // missing.
    if (eCoding == CAudioParam::AC_AAC)
        return (m->flags & 0x4000) && (m->flags & 0x0004) && (m->flags & 0x0040);
    if (eCoding == CAudioParam::AC_xHE_AAC) return (m->flags & 0x200000) != 0;
    return false;
}

// Returns false only when no decoder handle could be made. If the configuration is refused or no
// stream info comes back, it returns true with the default rate and keeps the handle, so Decode
// can still be called.
bool FdkAacCodec::DecOpen(const CAudioParam &p, int &iOutputRate) {
    DecClose();
    decoder = aacDecoder_Open(TT_DRM, 3);
    // Rate to report when the library gives none. SBR doubles the core rate: code 4 gives 24000
    // without it and 48000 with it, other codes 12000 and 24000.
    const int iDefault = p.eSBRFlag ? (p.eAudioSamplRate == 4 ? 48000 : 24000) : (p.eAudioSamplRate == 4 ? 24000 : 12000);
    iAot = iChannels = iFlags = iCoreRate = iOutRate = 0;
    if (!decoder) {
        iOutputRate = iDefault;
        return false;
    }
    // The library's own concealment by interpolation holds every frame back by one, so that
    // a frame's audio would no longer be the frame whose status it reports: spectral muting
    // keeps them in step, and the drop-out concealment behind does the rest.
    aacDecoder_SetParam(Dec(decoder), AAC_CONCEAL_METHOD, 0);
    lastConfig = p.GetDecoderConfigBytes();
    UCHAR *conf[1] = {lastConfig.data()};
    const UINT len[1] = {UINT(lastConfig.size())};
    if (aacDecoder_ConfigRaw(Dec(decoder), conf, len) != AAC_DEC_OK) {
        iOutputRate = iDefault;
        return true;
    }
    const CStreamInfo *si = aacDecoder_GetStreamInfo(Dec(decoder));
    if (!si) {
        fprintf(stderr, "FDK DecOpen No stream info\n");
        iOutputRate = iDefault;
        return true;
    }
    std::string line = "FDK DecOpen";
    switch (si->aot) {
        case 42:
        case 147: line += " xHE-AAC"; break;
        case 143: line += " AAC"; break;
        case 144: line += " AAC+SBR"; break;
        case 145: line += " AAC+SBR+PS"; break;
        case 146: line += " AAC+Surround"; break;
        default: line += "unknown object type";
    }
    if (si->extAot == 5) line += "+SBR";
    static const std::pair<int, const char *> kFlags[] = {{0x100, "+USAC"},  {0x8000, "+SBR"}, {0x10000, "+SBR-CRC"},
                                                          {0x20000, "+PS"},  {0x40000, "+MPS"}, {0x100000, " (independent)"}};
    for (const auto &[bit, text] : kFlags)
        if (si->flags & bit) line += text;
    char buf[512];
    snprintf(buf, sizeof buf,
             " channels_coded=%d coded_sample_rate=%d channels=%d channel_config=%d sample_rate=%d "
             "extended_sample_rate=%d samples_per_frame=%d decoded_audio_frame_size=%d flags=%x",
             si->aacNumChannels, si->aacSampleRate, si->numChannels, si->channelConfig, si->sampleRate,
             si->extSamplingRate, si->aacSamplesPerFrame, si->frameSize, unsigned(si->flags));
    line += buf;
    for (int c = 0; c < std::min(2, int(si->numChannels)); c++)
        if (si->pChannelType && si->pChannelIndices) {
            snprintf(buf, sizeof buf, " channel_%d_type=%d index=%d", c, int(si->pChannelType[c]),
                     int(si->pChannelIndices[c]));
            line += buf;
        }
    fprintf(stderr, "%s\n", line.c_str());
    // With SBR the extended rate is the one that comes out: core 12000 and extended 24000 give
    // 24000. An extended rate of 0 means the core rate applies.
    iOutputRate = si->extSamplingRate ? si->extSamplingRate : si->aacSampleRate;
    if (iOutputRate == 0) {
        fprintf(stderr, "FDK DecOpen codec returned sample rate = 0?\n");
        iOutputRate = iDefault;
    }
    // Decode uses this to choose whether the CRC byte goes in front of the frame.
    isXHEAAC = si->aot == 42 || si->aot == 147;
    iAot = si->aot;
    iFlags = int(si->flags);
    iCoreRate = si->aacSampleRate;
    iOutRate = iOutputRate;
    return true;
}

// Every failure returns before left and right are touched, so they keep their former content and
// size.
int FdkAacCodec::Decode(const std::vector<unsigned char> &frame, unsigned char crc, CVector<float> &left,
                        CVector<float> &right) {
    if (!decoder) return DECODE_FAILED;
    WriteRawFrame(frame, crc);
    std::vector<unsigned char> in;
    in.reserve(frame.size() + 1);
    // Only the non-xHE-AAC streams get the CRC byte ahead of the frame; the raw file record holds
    // it either way.
    if (!isXHEAAC) in.push_back(crc);
    in.insert(in.end(), frame.begin(), frame.end());
    UCHAR *buf[1] = {in.data()};
    const UINT size[1] = {UINT(in.size())};
    // In and out: the library lowers it to the number of bytes it did not take, so anything above
    // 0 afterwards means the frame did not fit its input buffer.
    UINT valid = UINT(in.size());
    const AAC_DECODER_ERROR e = aacDecoder_Fill(Dec(decoder), buf, size, &valid);
    if (e != AAC_DEC_OK) {
        fprintf(stderr, "FDK fill failed %d\n", int(e));
        return DECODE_FAILED;
    }
    const CStreamInfo *si = aacDecoder_GetStreamInfo(Dec(decoder));
    if (!si) {
        fprintf(stderr, "FDK No stream info\n");
        return DECODE_FAILED;
    }
    if (si->aacNumChannels == 0) fprintf(stderr, "FDK zero output coded channels: err=%d\n", 0);
    if (valid > 0) {
        fprintf(stderr, "FDK Unable to feed all %d input bytes, bytes left %d\n", int(in.size()), int(valid));
        return DECODE_FAILED;
    }
    // Before the first decoded frame the stream knows no frame size yet: the decoder gets the
    // whole buffer, and the size it reports is checked after.
    const AAC_DECODER_ERROR d = aacDecoder_DecodeFrame(Dec(decoder), pcmBuffer, PCM_SAMPLES, 0);
    if (d == AAC_DEC_OK) {
        // Fetched again because decoding is what fills in the real channel count and frame size.
        si = aacDecoder_GetStreamInfo(Dec(decoder));
        const int ch = si ? si->numChannels : 0, fs = si ? si->frameSize : 0;
        if (ch == 0) fprintf(stderr, "FDK zero output channels: err=%d\n", 0);
        // PCM_SAMPLES counts samples over all channels: 2 channels of 960 need 1920 and pass, 8 of
        // 2048 need 16384 and are refused.
        if (ch <= 0 || fs <= 0 || ch * fs > PCM_SAMPLES) {
            fprintf(stderr, "FDK can't fit output into decoder buffer\n");
            return DECODE_FAILED;
        }
        iAot = si->aot;
        iChannels = ch;
        iFlags = int(si->flags);
        left.Init(fs, 0.0f);
        right.Init(fs, 0.0f);
        // Mono goes to both sides at half level, so 20000 becomes 10000 in each and their sum
        // restores it. Values stay on the 16-bit scale, not -1 to 1.
        if (ch == 1) {
            for (int k = 0; k < fs; k++) left[k] = right[k] = 0.5f * float(pcmBuffer[k]);
        } else {
            // Samples are interleaved with a stride of ch; with more than two channels only the
            // first two are used.
            for (int k = 0; k < fs; k++) {
                left[k] = float(pcmBuffer[ch * k]);
                right[k] = float(pcmBuffer[ch * k + 1]);
            }
        }
        return DECODE_OK;
    }
    // The first two codes are reported to the caller as a failed frame but not logged.
    switch (int(d)) {
        case 0x4002:
        case 0x4005: break;
        case 0x200C: fprintf(stderr, "FDK The provided output buffer is too small.\n"); break;
        case 0x0002: fprintf(stderr, "FDK Heap returned NULL pointer. Output buffer is invalid.\n"); break;
        case 0x0005:
            fprintf(stderr, "FDK Error condition is of unknown reason, or from a another module. Output buffer is "
                            "invalid.\n");
            break;
        default: fprintf(stderr, "FDK Other error %x\n", unsigned(d));
    }
    return DECODE_FAILED;
}

void FdkAacCodec::DecClose() {
    CloseRawFrameFile();
    if (decoder) aacDecoder_Close(Dec(decoder));
    decoder = nullptr;
}

// Rate code 1, mode 2 and SBR give "aac_12kHz_stereo_sbr.dat". Services with the same settings
// share a name, so a later recording replaces the earlier. The selected service must be a valid
// index.
std::string FdkAacCodec::RawFrameFileName(const CParameter &P) {
    const CAudioParam &a = P.Service[size_t(P.iCurSelAudioService)].AudioParam;
    std::string s = "aac_";
    s += a.eAudioSamplRate == 1 ? "12kHz_" : "24kHz_";
    if (a.eAudioMode == 0) s += "mono";
    else if (a.eAudioMode == 1) s += "pstereo";
    else if (a.eAudioMode == 2) s += "stereo";
    if (a.eSBRFlag) s += "_sbr";
    return s + ".dat";
}

bool FdkAacCodec::CanEncode(int eCoding) {
    if (eCoding != CAudioParam::AC_AAC) return false;
    // An open encoder is asked directly, without making a second one.
    if (encoder) {
        const UINT aot = aacEncoder_GetParam(Enc(encoder), AACENC_AOT);
        return aot >= 143 && aot <= 145;
    }
    HANDLE_AACENCODER h = nullptr;
    if (aacEncOpen(&h, 15, 0) != AACENC_OK) return false;
    const UINT aot = aacEncoder_GetParam(h, AACENC_AOT);
    // If a new encoder already starts in a DRM object type it is kept as the open handle; EncOpen
    // or EncClose releases it later. Otherwise the type is only tried, put back and the handle
    // closed.
    if (aot >= 143 && aot <= 145) {
        encoder = h;
        return true;
    }
    const bool ok = aacEncoder_SetParam(h, AACENC_AOT, 144) == AACENC_OK;
    aacEncoder_SetParam(h, AACENC_AOT, aot);
    aacEncClose(&h);
    return ok;
}

// The handle is stored in encoder only after every step has succeeded. On failure encoder stays
// null and the two output counts are left as they were.
bool FdkAacCodec::EncOpen(const CAudioParam &p, int &iInputSamples, int &iMaxOutputBytes) {
    EncClose();
    HANDLE_AACENCODER h = nullptr;
    AACENC_ERROR e = aacEncOpen(&h, 15, 0);
    // Captures by reference, so it prints the code of the step that just failed and closes
    // whatever handle exists by then.
    auto fail = [&](const char *what) {
        fprintf(stderr, "%s%d\n", what, int(e));
        if (h) aacEncClose(&h);
        return false;
    };
    if (e != AACENC_OK) return fail("error opening encoder ");
    // Parametric stereo (mode 1) gives 145, plain mono without SBR 143. Parametric stereo still
    // takes two input channels, hence MODE_2 below for any mode but 0.
    const int aot = p.eAudioMode == 1 ? 145 : (p.eAudioMode == 2 || p.eSBRFlag) ? 144 : 143;
    if ((e = aacEncoder_SetParam(h, AACENC_AOT, UINT(aot))) != AACENC_OK)
        return fail(e == 35 ? "invalid config setting DRM mode" : "error setting DRM mode");
    if ((e = aacEncoder_SetParam(h, AACENC_SAMPLERATE, p.eAudioSamplRate == 1 ? 12000 : 24000)) != AACENC_OK)
        return fail("error setting sample rate ");
    if ((e = aacEncoder_SetParam(h, AACENC_CHANNELMODE, p.eAudioMode == 0 ? MODE_1 : MODE_2)) != AACENC_OK)
        return fail("error setting channel mode ");
    if ((e = aacEncoder_SetParam(h, AACENC_TRANSMUX, TT_DRM)) != AACENC_OK) return fail("error setting transport type ");
    if ((e = aacEncoder_SetParam(h, AACENC_BITRATE, 19200)) != AACENC_OK) return fail("error setting bitrate ");
    if ((e = aacEncoder_SetParam(h, AACENC_GRANULE_LENGTH, 960)) != AACENC_OK) return fail("error setting frame length ");
    // A call with null arguments makes the library apply the parameters set above; it has to
    // precede aacEncInfo, which reports the resulting setup.
    if ((e = aacEncEncode(h, nullptr, nullptr, nullptr, nullptr)) != AACENC_OK) return fail("error initialising encoder ");
    AACENC_InfoStruct info{};
    if ((e = aacEncInfo(h, &info)) != AACENC_OK) return fail("error getting encoder info ");
    fprintf(stderr, "maxOutBufBytes %u\nmaxAncBytes %u\ninputChannels %u\nframeLength %u\nmaxAncBytes %u\n",
            info.maxOutBufBytes, info.maxAncBytes, info.inputChannels, info.frameLength, info.maxAncBytes);
    // Both sizes are fixed; the values in info are only logged.
    iInputSamples = 960;
    iMaxOutputBytes = 769;
    encoder = h;
    return true;
}

void FdkAacCodec::EncClose() {
    if (!encoder) return;
    // The library wants the address of a typed handle, so a local copy is passed and the member
    // cleared by hand. Repeated calls do nothing.
    HANDLE_AACENCODER h = Enc(encoder);
    aacEncClose(&h);
    encoder = nullptr;
}

// Without an open encoder the value is dropped, and EncOpen sets 19200 itself, so call this after
// EncOpen.
void FdkAacCodec::EncSetBitrate(int iBitRate) {
    if (encoder) aacEncoder_SetParam(Enc(encoder), AACENC_BITRATE, UINT(iBitRate));
}

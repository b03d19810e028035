// Receives a DRM recording from a WAV file with no hint of its parameters and prints what was
// found as one JSON object: I/Q stereo (carrier 0 at 0 Hz) or a real IF signal (mono).
//
//   drm_rx IN.wav [--msc FILE] [--audio OUT.wav]
//
// --msc writes the bits of each decoded MSC multiplex frame, one byte (0 or 1) per bit, frame
// after frame; "msc_bits_per_frame" gives the frame length. --audio writes the decoded
// programme as the child plays it: 16-bit stereo at the server's audio rate (12 kHz).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/demodulation/WavReader.h"
#include "extensions/DRM/duzaz/audio/AudioRoad.h"
#include "extensions/DRM/duzaz/output/WriteData.h"

namespace {
// The result includes its surrounding quotes, so the format strings below use a bare %s for it.
std::string Json(const std::string &s) {
    std::string o = "\"";
    // The bytes must be unsigned: as negative chars, those from 0x80 up would pass the < 0x20 test
    // and be escaped, while now UTF-8 text goes through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') o += '\\', o += char(c);
        else if (c < 0x20) {
            // The escape is a backslash, u and four digits; with the terminator that makes 7 of
            // the 8 bytes.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else o += char(c);
    }
    return o + "\"";
}
const char *MSCName(int s) {
    switch (s) {
        case CS_1_SM: return "16-QAM";
        case CS_2_SM: return "64-QAM";
        case CS_3_HMSYM: return "64-QAM HMsym";
        case CS_3_HMMIX: return "64-QAM HMmix";
        default: return "none";
    }
}
constexpr int kAudioRate = 12000;

// A block of the new output above -60 dBFS.
bool Audible(const std::vector<short> &a, size_t from) {
    // This compares mean squares, so no root or logarithm is needed: -60 dB is a factor of 1e-6 in
    // power, and the limit is about 1074, an RMS of about 33 in 16-bit steps.
    double e = 0;
    for (size_t i = from; i < a.size(); i++) e += double(a[i]) * a[i];
    const size_t n = a.size() - from;
    // An empty block counts as silent, and the n > 0 test comes first to avoid dividing by zero.
    // The caller must keep from within a.size(), since the unsigned difference would wrap.
    return n > 0 && e / double(n) > 32767.0 * 32767.0 * 1e-6;
}

void PrintAudio(const CParameter &P, const CAudioRoad &aud, double firstAudio) {
    const CAudioSourceDecoder &d = aud.Decoder;
    const CAudioParam &a = P.Service[size_t(P.iCurSelAudioService)].AudioParam;
    // The cast gives null when there is no codec or it is of another type, and the channel count
    // and object type are then printed as 0.
    const auto *fdk = dynamic_cast<const FdkAacCodec *>(d.GetCodec());
    std::string cfg;
    for (uint8_t b : a.GetDecoderConfigBytes()) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x", b);
        cfg += h;
    }
    std::printf(" \"audio\": {\"codec\": %s, \"config_bytes\": \"%s\", \"sbr\": %d, \"audio_mode\": %d, "
                "\"decoder_rate\": %d, \"output_rate\": %d, \"channels\": %d, \"object_type\": %d,\n",
                Json(CAudioParam::CodingName(a.eAudioCoding)).c_str(), cfg.c_str(), a.eSBRFlag, a.eAudioMode,
                d.GetDecoderRate(), P.iAudSampleRate, fdk ? fdk->iChannels : 0, fdk ? fdk->iAot : 0);
    std::printf("  \"super_frames\": %lld, \"good_frames\": %lld, \"bad_frames\": %lld, \"first_good_super_frame\": %lld,\n",
                d.iSuperFrames, d.iGoodFrames, d.iBadFrames, d.iFirstGoodSuperFrame);
    // The second brace closes the whole JSON object, so nothing may be printed to stdout after
    // this. Audio holds interleaved stereo, hence half its size as the sample count.
    std::printf("  \"text_message\": %s, \"first_audio_s\": %.3f, \"samples\": %zu}}\n", Json(a.strTextMessage).c_str(),
                firstAudio, aud.Audio.size() / 2);
}
}  // namespace

int main(int argc, char **argv) {
    // A leading dash is refused so that an option given first isn't taken for the recording's
    // name. Usage errors exit with 2, file and start-up failures with 1.
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: drm_rx IN.wav [--msc FILE] [--audio OUT.wav]\n");
        return 2;
    }
    std::string msc, audio;
    for (int i = 2; i < argc; i++) {
        // An option that comes last without its value fails the i + 1 test and ends in the usage
        // message.
        if (std::strcmp(argv[i], "--msc") == 0 && i + 1 < argc) msc = argv[++i];
        else if (std::strcmp(argv[i], "--audio") == 0 && i + 1 < argc) audio = argv[++i];
        else {
            std::fprintf(stderr, "usage: drm_rx IN.wav [--msc FILE] [--audio OUT.wav]\n");
            return 2;
        }
    }
    CWavReader wav;
    if (!wav.Open(argv[1])) {
        std::fprintf(stderr, "drm_rx: %s: %s\n", argv[1], wav.strError.c_str());
        return 1;
    }
    FILE *fm = nullptr;
    // Both outputs are opened before decoding, so a path that can't be written fails at once and
    // not after a long recording.
    if (!msc.empty() && !(fm = std::fopen(msc.c_str(), "wb"))) {
        std::fprintf(stderr, "drm_rx: cannot write %s\n", msc.c_str());
        return 1;
    }
    CWaveFile out;
    if (!audio.empty() && !out.Open(audio, kAudioRate)) {
        std::fprintf(stderr, "drm_rx: cannot write %s\n", audio.c_str());
        return 1;
    }
    CParameter P;
    P.iSigSampleRate = wav.iRate;
    P.iAudSampleRate = kAudioRate;
    CAudioRoad aud;
    double firstAudio = -1;
    // Mode B is only a starting value, set before Restart receives P. The mode reported at the end
    // is read back from P.
    P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
    CReceiveRoad road;
    if (!road.Restart(P)) {
        std::fprintf(stderr, "drm_rx: %s\n", road.strError.c_str());
        return 1;
    }
    std::vector<float> blk;
    int bitsPerFrame = 0;
    bool bWriteFailed = false;
    while (wav.ReadReal(blk, 4800) > 0) {
        road.Process(P, blk.data(), int(blk.size()));
        // One input block may complete no frame or several, so the queue is drained each time. f
        // refers to the front element, so pop_front must stay the last step.
        while (!road.MSCFrames.empty()) {
            const auto &f = road.MSCFrames.front();
            bitsPerFrame = f.Size();
            // A short write is only noted here; decoding runs on, and the failure is reported
            // after the loop in place of the JSON.
            if (fm && std::fwrite(f.data(), 1, size_t(f.Size()), fm) != size_t(f.Size())) bWriteFailed = true;
            // The size before Process marks where this frame's audio starts, so Audible judges the
            // new samples alone.
            const size_t before = aud.Audio.size();
            aud.Process(P, f);
            // The time is a position in the recording, taken from the road's input count, not in
            // the decoded audio. It stays -1 if nothing audible comes.
            if (firstAudio < 0 && Audible(aud.Audio, before)) firstAudio = double(road.iSamples) / wav.iRate;
            road.MSCFrames.pop_front();
        }
    }
    // fclose is called first so that the file is closed even after a failed write, and because
    // flushing the last buffered bytes can itself fail.
    if (fm && (std::fclose(fm) != 0 || bWriteFailed)) {
        std::fprintf(stderr, "drm_rx: cannot write %s\n", msc.c_str());
        return 1;
    }
    // A single good FAC counts as synchronised. Without one the mode prints as "-" and the
    // occupancy as -1, and the exit status is still 0.
    const bool sync = road.iFACOk > 0;
    const double fs = wav.iRate;
    std::printf("{\"file\": %s, \"sample_rate\": %d, \"iq\": %s, \"seconds\": %.3f,\n", Json(argv[1]).c_str(), wav.iRate,
                wav.iChannels == 2 ? "true" : "false", double(road.iSamples) / fs);
    std::printf(" \"synchronised\": %s, \"robustness_mode\": \"%c\", \"spectrum_occupancy\": %d,\n",
                sync ? "true" : "false", sync ? 'A' + P.eRobustnessMode : '-', sync ? P.eSpectOccup : -1);
    std::printf(" \"interleaving\": \"%s\", \"msc_mapping\": \"%s\", \"sdc_mapping\": \"%s\",\n",
                P.eSymbolInterlMode ? "short" : "long", MSCName(P.eMSCCodingScheme),
                P.eSDCCodingScheme == SDC_4QAM ? "4-QAM" : "16-QAM");
    std::printf(" \"msc_protection\": [%d, %d, %d], \"stream0_bytes\": [%d, %d],\n", P.MSCPrLe[0], P.MSCPrLe[1],
                P.MSCPrLe[2], P.Stream[0].iLenPartA, P.Stream[0].iLenPartB);
    // The -1 for "not seen" is kept out of the division: -1 / 48000 would print as -0.000 and look
    // like a time.
    std::printf(" \"first_fac_s\": %.3f, \"first_sdc_s\": %.3f,\n", road.iFirstFAC < 0 ? -1.0 : road.iFirstFAC / fs,
                road.iFirstSDC < 0 ? -1.0 : road.iFirstSDC / fs);
    std::printf(" \"fac_ok\": %d, \"fac_crc_errors\": %d, \"fac_errors_after_first\": %d,\n", road.iFACOk,
                road.iFACBad, road.iFACBadAfterFirst);
    std::printf(" \"sdc_ok\": %d, \"sdc_errors\": %d, \"sdc_errors_after_first\": %d,\n", road.iSDCOk, road.iSDCBad,
                road.iSDCBadAfterFirst);
    // For I/Q input 6000 Hz is taken off the carrier, so one found at 6012.5 Hz prints as 12.5. A
    // mono file's carrier is printed as found.
    std::printf(" \"sync_sample\": %lld, \"sync_frame\": %d, \"carrier_hz\": %.3f, \"sample_rate_offset_ppm\": %.3f,\n",
                road.iSyncSample, road.iSyncFrame, road.rCarrierHz - (wav.iChannels == 2 ? 6000.0 : 0.0),
                road.rSROppm);
    std::printf(" \"mer_db\": %.2f, \"wmer_db\": %.2f, \"fac_mer_db\": %.2f, \"snr_db\": %.2f,\n", road.rMER, road.rWMER,
                road.rMERFAC, road.rSNR);
    std::printf(" \"services\": [");
    bool first = true;
    for (int i = 0; i < 4; i++) {
        const CServiceRecord &s = P.Service[size_t(i)];
        if (s.iServiceID == SERV_ID_NONE) continue;
        const CAudioParam &a = s.AudioParam;
        static const int rates[8] = {9600, 12000, 16000, 19200, 24000, 32000, 38400, 48000};
        // The rate index is checked against the table's eight entries: 3 gives 19200, and a value
        // outside 0 to 7 prints 0.
        std::printf("%s\n  {\"short_id\": %d, \"service_id\": \"0x%06X\", \"label\": %s, \"language\": %s, \"country\": %s, "
                    "\"audio\": %s, \"audio_coding\": %s, \"sbr\": %d, \"audio_mode\": %d, \"audio_sample_rate\": %d, "
                    "\"text_flag\": %d, \"stream\": %d}",
                    first ? "" : ",", i, unsigned(s.iServiceID), Json(s.strLabel).c_str(),
                    Json(s.strLanguageCode).c_str(), Json(s.strCountryCode).c_str(),
                    s.eAudDataFlag == 0 ? "true" : "false", Json(CAudioParam::CodingName(a.eAudioCoding)).c_str(),
                    a.eSBRFlag, a.eAudioMode, a.eAudioSamplRate >= 0 && a.eAudioSamplRate < 8 ? rates[a.eAudioSamplRate] : 0,
                    a.bTextflag, a.iStreamID);
        first = false;
    }
    std::printf("],\n \"msc_frames\": %d, \"msc_bits_per_frame\": %d, \"acquisition_restarts\": %d,\n", road.iMSCFrames,
                bitsPerFrame, road.iRestarts);
    PrintAudio(P, aud, firstAudio);
    if (out.IsOpen()) {
        // The audio has been gathered in memory for the whole recording and is written in one go;
        // v.Size() counts the samples of both channels.
        CVector<short> v(int(aud.Audio.size()));
        for (size_t i = 0; i < aud.Audio.size(); i++) v[int(i)] = aud.Audio[i];
        out.Write(v, v.Size());
        out.Close();
    }
    return 0;
}

// The DRM audio road. The audio source decoder per super frame on the real AAC frames of a
// reference recording (AAC 12 kHz mono; the recordings hold no 24 kHz nor SBR stereo
// service, and libfdk-aac makes no DRM frames to build one); the decoded-audio output per
// 0.4 s block; the whole receiver (receive road and audio) per second of a recording's
// signal, with core_pct the per cent of one core it takes in real time; and the time from
// a super frame's last multiplex frame to its audio (latency_ms), the decode the road adds
// behind the last cell.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/audio/AudioRoad.h"
#include "extensions/DRM/duzaz/demodulation/ReceiveRoad.h"
#include "extensions/DRM/duzaz/demodulation/WavReader.h"
#include "extensions/DRM/duzaz/output/WriteData.h"
#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"
#include "extensions/DRM/duzaz/util/Buffer.h"

namespace {
double CpuSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string Recording(const char *name) {
    struct stat st;
    for (const std::string d : {std::string("/work/shared/ref/drm/signals/"), std::string("../shared/ref/drm/signals/"),
                                std::string("../../shared/ref/drm/signals/")})
        if (stat((d + name).c_str(), &st) == 0) return d + name;
    return "";
}

struct Received {
    CParameter P;
    std::vector<CVector<unsigned char>> frames;  // MSC multiplex frames
    std::vector<float> signal;
    int rate = 0;
};

// The recording through the receive road once.
const Received &Receive(const char *name) {
    static std::map<std::string, Received> cache;
    Received &r = cache[name];
    if (!r.frames.empty()) return r;
    CWavReader wav;
    if (!wav.Open(Recording(name))) return r;
    r.rate = wav.iRate;
    r.P.iSigSampleRate = wav.iRate;
    r.P.iAudSampleRate = 12000;
    r.P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
    CReceiveRoad road;
    road.Restart(r.P);
    std::vector<float> blk;
    while (wav.ReadReal(blk, 4800) > 0) {
        r.signal.insert(r.signal.end(), blk.begin(), blk.end());
        road.Process(r.P, blk.data(), int(blk.size()));
        for (; !road.MSCFrames.empty(); road.MSCFrames.pop_front()) r.frames.push_back(road.MSCFrames.front());
    }
    return r;
}

void BM_DrmAudioDecoderPerSuperFrame(benchmark::State &st) {
    const Received &r = Receive("drm_A_so3_16qam_p1_speech_iq.wav");
    if (r.frames.size() < 20) {
        st.SkipWithError("no reference recording");
        return;
    }
    CParameter P = r.P;
    CAudioRoad aud;
    size_t i = 8;
    for (auto _ : st) {
        aud.Process(P, r.frames[i]);
        if (++i == r.frames.size()) i = 8;
        if (aud.Audio.size() > 1 << 20) aud.Audio.clear();
    }
    st.counters["bad_frames"] = double(aud.Decoder.iBadFrames);
}
BENCHMARK(BM_DrmAudioDecoderPerSuperFrame)->Unit(benchmark::kMicrosecond);

void BM_DrmAudioOutputPerBlock(benchmark::State &st) {
    CParameter P;
    P.iAudSampleRate = 12000;
    CSoundOutNull out;
    CWriteData w;
    w.SetSoundDevice(&out);
    w.eOutChanSel = CWriteData::CS_LEFT_MIX;
    w.SetInitFlag();
    CCyclicBuffer<short> in;
    in.Init(2 * 9600);
    for (auto _ : st) {
        CVectorEx<short> &v = *in.GetWriteBuffer();
        for (int k = 0; k < 9600; k++) v[k] = short(k * 7);
        in.Put(9600);
        benchmark::DoNotOptimize(w.WriteData(P, in));
    }
}
BENCHMARK(BM_DrmAudioOutputPerBlock)->Unit(benchmark::kMicrosecond);

// Our own transmitter's mode B 64-QAM signal at the child's 24 kHz (real 6 kHz IF), 20 s: its
// MSC is no audio, so every frame the audio decoder gets fails and is concealed.
const Received &Generated64Qam() {
    static Received r;
    if (!r.signal.empty()) return r;
    CDRMTxConfig c;
    c.iMode = 1, c.iMSCScheme = 2, c.iSampleRate = 24000, c.bIQ = false;
    CDRMTransmitter tx(c);
    const std::vector<int16_t> x = tx.Render(17);
    r.signal.assign(x.begin(), x.end());
    for (float &v : r.signal) v *= 1.0f / 32768.0f;
    r.rate = 24000;
    return r;
}

// A second of signal through the receive road and the audio road, as the child runs them:
// the tone recording (mode B, 16-QAM, AAC at 48 kHz input), or the generated 64-QAM signal.
void BM_DrmReceiverWithAudioPerSecond(benchmark::State &st) {
    const Received &r = st.range(0) ? Generated64Qam() : Receive("drm_B_so3_16qam_p0_tone_iq.wav");
    if (r.signal.empty()) {
        st.SkipWithError("no reference recording");
        return;
    }
    double seconds = 0, latency = 0, cpu = 0;
    long long superFrames = 0, good = 0;
    for (auto _ : st) {
        const double c0 = CpuSeconds();
        CParameter P;
        P.iSigSampleRate = r.rate;
        P.iAudSampleRate = 12000;
        P.SetModeAndOccupancy(RM_ROBUSTNESS_MODE_B, SO_3);
        CReceiveRoad road;
        road.Restart(P);
        CAudioRoad aud;
        const size_t blk = 4800;
        for (size_t k = 0; k + blk <= r.signal.size(); k += blk) {
            road.Process(P, r.signal.data() + k, int(blk));
            if (road.MSCFrames.empty()) continue;
            const auto t0 = std::chrono::steady_clock::now();
            for (; !road.MSCFrames.empty(); road.MSCFrames.pop_front()) aud.Process(P, road.MSCFrames.front());
            latency = std::max(latency, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            superFrames++;
        }
        seconds += double(r.signal.size()) / r.rate;
        cpu += CpuSeconds() - c0;
        good = aud.Decoder.iGoodFrames;
    }
    st.counters["cpu_ms_per_signal_s"] = 1000.0 * cpu / seconds;
    st.counters["core_pct"] = 100.0 * cpu / seconds;
    st.counters["latency_ms"] = latency;
    st.counters["good_frames"] = double(good);
}
BENCHMARK(BM_DrmReceiverWithAudioPerSecond)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
}  // namespace

// The DRM data services per super frame (1.2 s) of data, against the child's budget: a 500 kB
// picture sent gzip'd as a MOT slide-show object, and a Journaline service whose carousel
// fills the news cache (252 objects), each through the data decoder packet by packet from
// our transmitter's data encoder; the news pages the status step asks for once a second are
// built beside them. core_pct is the per cent of one core the decoding takes in real time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "extensions/DRM/duzaz/datadecoding/DataDecoder.h"
#include "extensions/DRM/duzaz/datadecoding/DataEncoder.h"

namespace {
constexpr int kPacketLen = 42, kFrameBytes = 540;  // 12 packets of 45 bytes a frame

double CpuSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string TempDir() {
    char t[] = "/tmp/drm_data_bench.XXXXXX";
    return mkdtemp(t) ? t : "/tmp";
}

// Frames of the data stream as the demultiplexer hands them on, one bit per element.
std::vector<CVector<unsigned char>> Frames(CDataEncoder &enc, int n) {
    CParameter T;
    CDataServiceParam d;
    d.iPacketLen = kPacketLen, d.iPacketID = 0;
    T.SetDataParam(0, d);
    enc.Init(T);
    std::vector<CVector<unsigned char>> out;
    for (int f = 0; f < n; f++) {
        CVector<unsigned char> frame(8 * kFrameBytes);
        int at = 0;
        for (int k = 0; k < kFrameBytes / (kPacketLen + 3); k++) {
            CVector<unsigned char> p;
            enc.GeneratePacket(p);
            for (int i = 0; i < p.Size(); i++) frame[at++] = p[i];
        }
        out.push_back(frame);
    }
    return out;
}

// Frames that carry this many bytes of data groups, and two more.
int FramesFor(size_t bytes) { return int(bytes / size_t(kFrameBytes / (kPacketLen + 3) * (kPacketLen - 1))) + 2; }

// One decoding pass over the frames, timed on this thread's CPU clock.
template <class F>
double Timed(F &&f) {
    const double t0 = CpuSeconds();
    f();
    return CpuSeconds() - t0;
}

struct Receiver {
    CParameter P;
    CDataDecoder dd;
    explicit Receiver(int userApp, const std::string &dir) {
        CServiceRecord s;
        s.iServiceID = 0x5A3C01;
        s.DataParam.iStreamID = 1, s.DataParam.ePacketModInd = 1, s.DataParam.iPacketLen = kPacketLen;
        s.DataParam.eAppDomain = 1, s.DataParam.iUserAppIdent = userApp, s.DataParam.iPacketID = userApp == 2 ? 0 : 1;
        P.SetServiceParameters(0, s);
        P.iCurSelDataService = 0;
        P.iNumDataDecoderBits = 8 * kFrameBytes;
        dd.SetOutput(dir, 0, [](int, const char *, const char *) {});
        dd.Setup(P);
    }
};

void Report(benchmark::State &st, double cpu, long frames) {
    const double perSuperFrame = cpu / double(frames) * 3.0;
    st.counters["frames"] = double(frames);
    st.counters["us_per_superframe"] = perSuperFrame * 1e6;
    st.counters["core_pct"] = 100.0 * perSuperFrame / 1.2;
}

// One 500 kB picture (a photograph-like mix of smooth areas and noise), gzip'd, as one MOT
// object: every frame until the receiver has written it, then the next object.
void BM_DrmDataMotGzip500k(benchmark::State &st) {
    const std::string dir = TempDir();
    std::vector<uint8_t> pic(500000);
    std::mt19937 rng(7);
    for (size_t i = 0; i < pic.size(); i++) pic[i] = uint8_t((i / 700) * 3 + (i % 700) / 9 + (rng() % 24));
    uLongf zlen = compressBound(uLong(pic.size())) + 64;
    std::vector<uint8_t> gz(zlen);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    z.next_in = pic.data(), z.avail_in = unsigned(pic.size()), z.next_out = gz.data(), z.avail_out = unsigned(gz.size());
    deflate(&z, Z_FINISH);
    gz.resize(gz.size() - z.avail_out);
    deflateEnd(&z);
    const std::string src = dir + "/photo.jpg";
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(gz.data()), long(gz.size()));
    CDataEncoder enc;
    enc.GetSliShowEnc().AddFileName(src, "jpg");
    const size_t segs = (gz.size() + CMOTDABEnc::SEGMENT - 1) / CMOTDABEnc::SEGMENT;
    // The object's data groups fill this many frames, plus the next header's start.
    const int n = FramesFor(gz.size() + segs * 16 + 64);
    const std::vector<CVector<unsigned char>> frames = Frames(enc, n);
    double cpu = 0;
    long decoded = 0;
    for (auto _ : st) {
        Receiver r(2, dir);
        cpu += Timed([&] {
            for (const auto &f : frames) r.dd.Decode(r.P, f);
        });
        decoded += long(frames.size());
        struct stat s{};
        if (stat((dir + "/drm.ch0_photo.jpg").c_str(), &s) != 0 || s.st_size != long(pic.size()))
            st.SkipWithError("the picture was not written whole");
    }
    st.counters["gzip_bytes"] = double(gz.size());
    Report(st, cpu, decoded);
}
BENCHMARK(BM_DrmDataMotGzip500k)->Unit(benchmark::kMillisecond);

// A Journaline carousel of 252 objects (a menu and 251 articles of about 1 kB, the cache
// full), round once; the status step's two page builds (the menu and an article) once a second.
void BM_DrmDataJournalineFullCache(benchmark::State &st) {
    const std::string dir = TempDir();
    CJournalineEncoder::CPage root;
    root.strTitle = "Sondrel News";
    for (int i = 0; i < 251; i++) {
        CJournalineEncoder::CPage a;
        a.strTitle = "Article " + std::to_string(i);
        for (int k = 0; a.strText.size() < 1000; k++) a.strText += "Word " + std::to_string(k * 31 + i) + " ";
        root.vecChildren.push_back(a);
    }
    CDataEncoder enc;
    enc.bSlideShow = false;
    enc.iJournalinePacketID = 1;
    enc.GetJournalineEnc().SetPages(root);
    size_t bytes = 0;
    for (const auto &o : enc.GetJournalineEnc().Objects()) bytes += o.size() + 4;
    const int n = FramesFor(bytes);
    const std::vector<CVector<unsigned char>> frames = Frames(enc, n);
    double cpu = 0;
    long decoded = 0;
    for (auto _ : st) {
        Receiver r(0x44A, dir);
        cpu += Timed([&] {
            for (size_t f = 0; f < frames.size(); f++) {
                r.dd.Decode(r.P, frames[f]);
                if (f % 3 == 2) {  // once a super frame: about the status step's once a second
                    CNews menu, article;
                    r.dd.GetJournalineNews(0, menu);
                    r.dd.GetJournalineNews(int(1 + f % 251), article);
                    benchmark::DoNotOptimize(article.vecItem.size());
                }
            }
        });
        decoded += long(frames.size());
        CNews menu;
        r.dd.GetJournalineNews(0, menu);
        if (menu.vecItem.size() != 251) st.SkipWithError("the menu did not arrive whole");
    }
    st.counters["objects"] = double(enc.GetJournalineEnc().Objects().size());
    Report(st, cpu, decoded);
}
BENCHMARK(BM_DrmDataJournalineFullCache)->Unit(benchmark::kMillisecond);
}  // namespace

// Writes a DRM test transmission to WAV: real 6 kHz IF (mono) or I/Q with carrier 0 at 0 Hz
// (stereo, I left), for the simulated board's scene ("kind": "file") and for receiver tests.
//
//   drm_tx OUT.wav [--mode A|B|C|D] [--occ 0-5] [--msc 16|64|hmsym|hmmix] [--pl 0-3]
//          [--parta BYTES] [--sdc 4|16] [--depth long|short] [--rate 24000|48000] [--iq]
//          [--delay S] [--foff HZ] [--sro PPM] [--seconds S] [--seed N] [--label TEXT]
//          [--slides DIR] [--news FILE.json] [--data BYTES] [--packet BYTES] [--slide-paths]
// --slides sends the folder's pictures (gif, jpg, png, bmp; in name order) as the audio
// service's MOT slide show; --news a Journaline service from a tree of pages:
//   {"title": "News", "items": [{"title": "Sport", "text": "..."}, {"title": "More", "items": [...]}]}
// --slide-paths names each picture by its path as given (a receiver test: names with folders).
// Both share one packet-mode stream of about BYTES a frame (default: half the multiplex frame).
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/DRM/duzaz/tx/DRMTransmitter.h"

namespace {
int Usage() {
    std::fprintf(stderr,
                 "usage: drm_tx OUT.wav [--mode A|B|C|D] [--occ 0-5] [--msc 16|64|hmsym|hmmix] [--pl 0-3]\n"
                 "       [--parta BYTES] [--sdc 4|16] [--depth long|short] [--rate 24000|48000] [--iq]\n"
                 "       [--delay S] [--foff HZ] [--sro PPM] [--seconds S] [--seed N] [--label TEXT]\n"
                 "       [--slides DIR] [--news FILE.json] [--data BYTES] [--packet BYTES] [--slide-paths]\n");
    return 2;
}
// The folder's pictures by name, with the format their extension names.
bool Slides(const std::string &dir, std::vector<std::pair<std::string, std::string>> &out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    for (dirent *e; (e = readdir(d));) {
        const std::string n = e->d_name;
        const size_t dot = n.rfind('.');
        if (n[0] == '.' || dot == std::string::npos) continue;
        std::string ext = n.substr(dot + 1);
        for (char &c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext == "gif" || ext == "jpg" || ext == "jpeg" || ext == "jfif" || ext == "png" || ext == "bmp")
            out.emplace_back(dir + "/" + n, ext);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return !out.empty();
}
bool Page(const nlohmann::json &j, CJournalineEncoder::CPage &p, int depth) {
    if (!j.is_object() || depth > 8) return false;
    p.strTitle = j.value("title", "");
    p.strText = j.value("text", "");
    if (j.contains("items")) {
        if (!j["items"].is_array()) return false;
        for (const auto &c : j["items"]) {
            p.vecChildren.emplace_back();
            if (!Page(c, p.vecChildren.back(), depth + 1)) return false;
        }
    }
    return true;
}
bool Num(const char *s, double lo, double hi, double &v) {
    char *e = nullptr;
    v = std::strtod(s, &e);
    return e && *e == 0 && e != s && v >= lo && v <= hi;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argv[1][0] == '-') return Usage();
    CDRMTxConfig c;
    double seconds = 10, v = 0;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        const char *n = i + 1 < argc ? argv[i + 1] : nullptr;
        auto bad = [&]() {
            std::fprintf(stderr, "drm_tx: bad value for %s\n", a.c_str());
            return 2;
        };
        if (a == "--iq") {
            c.bIQ = true;
            continue;
        }
        if (a == "--slide-paths") {
            c.bSlidePaths = true;
            continue;
        }
        if (!n) return Usage();
        i++;
        const std::string s = n;
        if (a == "--mode") {
            if (s.size() != 1 || s[0] < 'A' || s[0] > 'D') return bad();
            c.iMode = s[0] - 'A';
        } else if (a == "--occ") {
            if (!Num(n, 0, 5, v)) return bad();
            c.iOccupancy = int(v);
        } else if (a == "--msc") {
            if (s == "16") c.iMSCScheme = 1;
            else if (s == "64") c.iMSCScheme = 2;
            else if (s == "hmsym") c.iMSCScheme = 3;
            else if (s == "hmmix") c.iMSCScheme = 4;
            else return bad();
        } else if (a == "--pl") {
            if (!Num(n, 0, 3, v)) return bad();
            c.iProtection = int(v);
        } else if (a == "--parta") {
            if (!Num(n, 0, 4095, v)) return bad();
            c.iLenPartA = int(v);
        } else if (a == "--sdc") {
            if (s != "4" && s != "16") return bad();
            c.iSDCScheme = s == "16";
        } else if (a == "--depth") {
            if (s != "long" && s != "short") return bad();
            c.iInterleaverDepth = s == "short";
        } else if (a == "--rate") {
            if (s != "24000" && s != "48000") return bad();
            c.iSampleRate = std::atoi(n);
        } else if (a == "--delay") {
            if (!Num(n, 0, 60, c.rStartDelaySec)) return bad();
        } else if (a == "--foff") {
            if (!Num(n, -1000, 1000, c.rFreqOffsetHz)) return bad();
        } else if (a == "--sro") {
            if (!Num(n, -1000, 1000, c.rSampleRateOffsetPpm)) return bad();
        } else if (a == "--seconds") {
            if (!Num(n, 1.2, 3600, seconds)) return bad();
        } else if (a == "--seed") {
            if (!Num(n, 0, 4294967295.0, v)) return bad();
            c.uSeed = uint32_t(v);
        } else if (a == "--label") {
            c.sLabel = s;
        } else if (a == "--slides") {
            if (!Slides(s, c.vecSlides)) {
                std::fprintf(stderr, "drm_tx: no pictures in %s\n", n);
                return 2;
            }
        } else if (a == "--news") {
            std::ifstream f(s);
            const nlohmann::json j = nlohmann::json::parse(f, nullptr, false);
            if (!f || j.is_discarded() || !Page(j, c.News, 0)) {
                std::fprintf(stderr, "drm_tx: %s is not a news tree\n", n);
                return 2;
            }
            c.bNews = true;
        } else if (a == "--data") {
            if (!Num(n, 1, 4095, v)) return bad();
            c.iDataBytes = int(v);
        } else if (a == "--packet") {
            if (!Num(n, 1, 255, v)) return bad();
            c.iPacketLen = int(v);
        } else {
            return Usage();
        }
    }
    if ((c.iMode >= 2) && c.iOccupancy != 3 && c.iOccupancy != 5) {
        std::fprintf(stderr, "drm_tx: modes C and D have occupancies 3 and 5 only\n");
        return 2;
    }
    if (c.iMSCScheme == 1 && c.iProtection > 1) {
        std::fprintf(stderr, "drm_tx: 16-QAM has protection levels 0 and 1\n");
        return 2;
    }
    CDRMTransmitter tx(c);
    const int nsf = int(std::ceil(seconds / 1.2));
    if (!CDRMTransmitter::WriteWav(argv[1], tx.Render(nsf), c.bIQ ? 2 : 1, c.iSampleRate)) {
        std::fprintf(stderr, "drm_tx: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: mode %c, occupancy %d, %d MSC bits per frame, %d super frames, %s at %d Hz\n", argv[1],
                'A' + c.iMode, c.iOccupancy, tx.P.iNumDecodedBitsMSC, nsf, c.bIQ ? "I/Q" : "6 kHz IF",
                c.iSampleRate);
    if (tx.bData)
        std::printf("%s: data stream of %d bytes a frame in packets of %d bytes:%s%s\n", argv[1],
                    tx.P.Stream[1].iLenPartB, c.iPacketLen + 3,
                    c.vecSlides.empty() ? "" : (" slide show of " + std::to_string(c.vecSlides.size()) + " pictures").c_str(),
                    c.bNews ? (" news of " + std::to_string(tx.DataEnc.GetJournalineEnc().Objects().size()) + " objects").c_str() : "");
    else if (!c.vecSlides.empty() || c.bNews)
        std::fprintf(stderr, "drm_tx: no room for a data stream with this MSC\n");
    // No DRM AAC encoder is at hand (libfdk-aac makes no DRM frames): say so, claim nothing.
    std::printf("%s: no audio: the MSC carries a pseudo-random payload, not encoded audio (for audio, the reference "
                "recordings carry real DRM AAC)\n",
                argv[1]);
    return 0;
}

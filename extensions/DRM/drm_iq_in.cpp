#include "extensions/DRM/drm_iq_in.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "init/globals.h"
#include "support/shmem.h"
#include "support/timer.h"

namespace {
int standard_rate(int r) { return r <= 24000 ? 24000 : r <= 48000 ? 48000 : r <= 96000 ? 96000 : 192000; }

// Truncation toward zero; the ring is on the 16-bit scale.
short to16(float v) {
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return (short) v;
}
short clip16(float v) {
    if (v >= 32767.0f) return 32767;
    if (v <= -32767.0f) return -32767;
    return (short) v;
}
long long mono_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long) t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
u4_t ld(const u4_t &w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
s4_t ld(const s4_t &w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
}  // namespace

void CAudioFileIn::SetFileName(const std::string &name) {
    Close();
    strFileName = name;
    eKind = KIND_OTHER;
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "x" : name.substr(dot + 1);
    const char *mode = "rb";
    if (ext == "txt" || ext == "TXT") {
        eKind = KIND_TEXT, iChannels = 1, iFileRate = 48000, mode = "r";
    } else if (ext.size() >= 2 && (ext.compare(0, 2, "iq") == 0 || ext.compare(0, 2, "IQ") == 0 ||
                                   ext.compare(0, 2, "if") == 0 || ext.compare(0, 2, "IF") == 0 ||
                                   ext.compare(0, 2, "be") == 0)) {
        eKind = KIND_IQ, iChannels = 2;
        iFileRate = (ext.size() == 4 || ext.size() == 5) ? 1000 * atoi(ext.c_str() + 2) : 48000;
    } else if (ext.compare(0, 3, "dat") == 0) {
        eKind = KIND_RING, iChannels = 2, iFileRate = audio_rate;
        if (pRecord) {
            pRecord->iq_rd_slot = N_RX_SHMEM_BUF - 1;
            pRecord->iq_rd_pos = 0;
            pRecord->iq_rd_left = 0;
        }
    } else if (ext == "pcm" || ext == "PCM") {
        eKind = KIND_PCM, iChannels = 1, iFileRate = 48000;
    } else {
        iChannels = 1;
        iFileRate = (ext.size() == 5 || ext.size() == 6) ? 1000 * atoi(ext.c_str() + 3) : 48000;
    }
    if (eKind != KIND_RING) pFile = fopen(name.c_str(), mode);
    iStandardRate = standard_rate(iFileRate);
}

bool CAudioFileIn::Init(int iSampleRate, int iNewBufferSize, bool bBlocking) {
    pPacer.reset();
    if (bBlocking && iSampleRate > 0)
        pPacer = std::make_unique<CPacer>((unsigned long long) ((double) (iNewBufferSize / 2) / iSampleRate * 1e9));
    if (!pFile && eKind != KIND_RING) return true;
    bool changed = false;
    if (iSampleRate != iRequestedRate) {
        iRequestedRate = iSampleRate;
        changed = true;
    } else if (iNewBufferSize == iBufferSize) {
        return false;
    }
    iBufferSize = iNewBufferSize;
    vecBlock.clear();
    if (iSampleRate == iFileRate) {
        pResample[0].reset();
        pResample[1].reset();
        vecBlock.assign(iBufferSize * 2, 0);
        return changed;
    }
    iFramesPerBlock = iBufferSize / 2;
    for (int c = 0; c < iChannels; c++) {
        if (!pResample[c]) pResample[c] = std::make_unique<CAudioResample>();
        pResample[c]->Init(iFramesPerBlock, iFileRate, iSampleRate);
    }
    iWorkChannels = 1;
    vecIn.Init(pResample[0]->iInputBlockSize);
    vecOut.Init(iFramesPerBlock);
    vecBlock.assign(2 * pResample[0]->iInputBlockSize, 0);
    if (!changed) return false;
    for (auto &r : pResample)
        if (r) r->Reset();
    return true;
}

bool CAudioFileIn::take_ring(int n) {
    drm_shmem_t *d = pRecord;
    const rx_shmem_t *ring = &shmem->rx_shmem[d->rx_chan];
    for (int i = 0; i < n; i++) {
        if (d->iq_rd_left <= 0) {
            const int slot = (d->iq_rd_slot + 1) & (N_RX_SHMEM_BUF - 1);
            d->iq_rd_slot = slot;
            if ((int) ld(ring->wr_pos) == slot) {
                d->iq_underruns++;
                const long long start = iRingTimeoutMs > 0 ? mono_ms() : 0;
                for (int waits = 0; (int) ld(ring->wr_pos) == slot; waits++) {
                    // Bit 0 holds the reader here, sleeping rather than spinning, and for no
                    // longer than the time-out: a word left set by a listener who has gone
                    // must neither pin a core nor hide the run flag from the child.
                    const int dbg = ld(d->debug);
                    if (dbg & 1) sleep_us(10000);
                    else if (dbg & 2) sleep_us(1);
                    else if (dbg & 4) sleep_us(100);
                    // A channel silent for 50 ms is idle: waking 100 times a second is enough.
                    else sleep_us(waits < 50 ? 1000 : 10000);
                    if (iRingTimeoutMs > 0 && mono_ms() - start > iRingTimeoutMs) {
                        // Leaves the slot to be read again next time.
                        d->iq_rd_slot = (slot - 1) & (N_RX_SHMEM_BUF - 1);
                        memset(vecBlock.data() + 2 * i, 0, (size_t) (n - i) * 2 * sizeof(short));
                        return true;
                    }
                }
            }
            d->iq_rd_pos = 0;
            d->iq_rd_left = N_RX_SHMEM_SAMPS;
        }
        const iq_f32_t &s = ring->bufs[d->iq_rd_slot][d->iq_rd_pos];
        vecBlock[2 * i] = to16(s.re);
        vecBlock[2 * i + 1] = to16(s.im);
        d->iq_rd_pos++;
        d->iq_rd_left--;
        d->iq_samples[0]++;
        d->iq_samples[1]++;
    }
    return false;
}

bool CAudioFileIn::take_file(int n) {
    const size_t want = (size_t) n * iChannels;
    size_t got = 0;
    bool rewound = false;
    while (got < want) {
        const size_t r = fread(vecBlock.data() + got, sizeof(short), want - got, pFile);
        got += r;
        if (got == want) break;
        // End of file: play it again, unless it holds nothing or fails.
        if (ferror(pFile) || fseek(pFile, 0, SEEK_SET) != 0 || (r == 0 && rewound)) {
            memset(vecBlock.data() + got, 0, (want - got) * sizeof(short));
            return true;
        }
        rewound = r == 0;
    }
    return false;
}

bool CAudioFileIn::Read(CVector<short> &data) {
    if (pPacer) pPacer->Wait();
    if (!pFile && eKind != KIND_RING) return true;
    if (eKind == KIND_RING && !pRecord) return true;
    if (iBufferSize > data.Size()) return true;
    const int n = pResample[0] ? pResample[0]->iInputBlockSize : iBufferSize / 2;
    if ((int) vecBlock.size() < n * iChannels) vecBlock.assign((size_t) n * 2, 0);
    const bool failed = eKind == KIND_RING ? take_ring(n) : take_file(n);
    if (!pResample[0]) {
        for (int i = 0; i < n; i++) {
            data[2 * i] = vecBlock[iChannels == 2 ? 2 * i : i];
            data[2 * i + 1] = vecBlock[iChannels == 2 ? 2 * i + 1 : i];
        }
        return failed;
    }
    for (int c = 0; c < iChannels; c++) {
        for (int i = 0; i < n; i++) vecIn[i] = vecBlock[iChannels * i + c];
        pResample[c]->Resample(std::span<const float>(vecIn.data(), n), std::span<float>(vecOut.data(), iFramesPerBlock));
        for (int i = 0; i < iFramesPerBlock; i++) {
            const short v = clip16(vecOut[i]);
            if (iChannels == 2) {
                data[2 * i + c] = v;
            } else {
                data[2 * i] = data[2 * i + 1] = v;
            }
        }
    }
    return failed;
}

void CAudioFileIn::Close() {
    if (pFile) fclose(pFile);
    pFile = nullptr;
    vecBlock.clear();
    pPacer.reset();
    pResample[0].reset();
    pResample[1].reset();
    vecIn.Init(0);
    vecOut.Init(0);
    iRequestedRate = iBufferSize = 0;
}

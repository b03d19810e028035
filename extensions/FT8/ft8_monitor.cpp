// Spectrum monitor (oversampled magnitude map of one slot) and the Costas sync search.
#include <cmath>
#include <cstring>

#include "extensions/FT8/ft8_core.h"
#include "rx/dsp/dsp_prims.h"
#include "support/fft_rigor.h"

// Turns a slot's audio into a map of magnitudes and finds where in it messages may start.
// ft8_monitor_process adds one symbol block per call, and its write order (block, time sub-step,
// frequency sub-step, bin) is the layout that ft8_sync_score indexes, so the two must change
// together. ft8_find_candidates scores the start positions in its search range against the Costas
// tones and returns the best in falling order, which ft8_distinct_candidates relies on to keep the
// strongest of each cluster. A monitor goes through init, then reset and process for each slot,
// then free.
const uint8_t kFt8Costas[7] = {3, 1, 4, 0, 6, 5, 2};
const uint8_t kFt4Costas[4][4] = {{0, 1, 3, 2}, {1, 0, 2, 3}, {2, 3, 1, 0}, {3, 2, 0, 1}};
const uint8_t kFt8Gray[8] = {0, 1, 3, 2, 5, 6, 4, 7};
const uint8_t kFt4Gray[4] = {0, 1, 3, 2};
const uint8_t kFt4Scramble[10] = {0x4A, 0x5E, 0x89, 0xB4, 0xB0, 0x8A, 0x79, 0x55, 0xBE, 0x28};

// Clearing the struct first lets ft8_monitor_free run on a half-built monitor when an allocation
// or the plan fails. It also drops any pointers already there, so a monitor in use must be freed
// before it is set up again.
bool ft8_monitor_init(ft8_monitor_t *me, const ft8_monitor_cfg_t *cfg) {
    memset(me, 0, sizeof(*me));
    bool ft8 = cfg->protocol == FTX_PROTOCOL_FT8;
    me->protocol = cfg->protocol;
    me->symbol_period = ft8 ? 0.16f : 0.048f;
    me->min_bin = (int) (me->symbol_period * cfg->f_min);
    // max_bin is exclusive, hence the one added: at 0.16 s per symbol, 200 to 3000 Hz gives bins
    // 32 up to 481, which is 449 bins.
    me->max_bin = (int) (me->symbol_period * cfg->f_max) + 1;
    me->block_size = (int) (cfg->sample_rate * me->symbol_period);
    me->subblock_size = me->block_size / cfg->time_osr;
    me->nfft = me->block_size * cfg->freq_osr;
    me->fft_norm = 2.0f / me->nfft;
    me->window = (float *) fftwf_malloc(sizeof(float) * me->nfft);
    me->last_frame = (float *) fftwf_malloc(sizeof(float) * me->nfft);
    me->fft_in = (float *) fftwf_malloc(sizeof(float) * me->nfft);
    me->fft_out = (fftwf_complex *) fftwf_malloc(sizeof(fftwf_complex) * (me->nfft / 2 + 1));
    ft8_waterfall_t &wf = me->wf;
    // Only whole symbols that fit a slot are stored: 93 x 0.16 s = 14.88 s of 15 s, and 156 x
    // 0.048 s = 7.488 s of 7.5 s.
    wf.max_blocks = ft8 ? 93 : 156;
    wf.num_bins = me->max_bin - me->min_bin;
    wf.time_osr = cfg->time_osr;
    wf.freq_osr = cfg->freq_osr;
    wf.block_stride = wf.time_osr * wf.freq_osr * wf.num_bins;
    wf.protocol = cfg->protocol;
    wf.mag = (uint8_t *) malloc((size_t) wf.max_blocks * wf.block_stride);
    if (!me->window || !me->last_frame || !me->fft_in || !me->fft_out || !wf.mag) {
        ft8_monitor_free(me);
        return false;
    }
    for (int i = 0; i < me->nfft; i++) {
        float s = sinf((float) M_PI * i / me->nfft);
        // The window is a squared sine (Hann) with the FFT scaling folded in, so process needs one
        // multiplication per sample for both.
        me->window[i] = s * s * me->fft_norm;
    }
    memset(me->last_frame, 0, sizeof(float) * me->nfft);
    // Channels plan from their own tasks.
    fft_planner_thread_safe();
    // Planning may overwrite its arrays, depending on the rigor; that does no harm here because
    // process fills fft_in anew before each transform.
    me->plan = fftwf_plan_dft_r2c_1d(me->nfft, me->fft_in, me->fft_out, fft_plan_rigor());
    if (!me->plan) {
        ft8_monitor_free(me);
        return false;
    }
    ft8_monitor_reset(me);
    return true;
}

// The final clearing makes a second call harmless: the plan is then null and is skipped, and the
// buffers are null as well.
void ft8_monitor_free(ft8_monitor_t *me) {
    if (me->plan) fftwf_destroy_plan(me->plan);
    fftwf_free(me->window);
    fftwf_free(me->last_frame);
    fftwf_free(me->fft_in);
    fftwf_free(me->fft_out);
    free(me->wf.mag);
    memset(me, 0, sizeof(*me));
}

// Only the fill count and the peak start again. Old magnitudes stay in the map but lie beyond
// num_blocks, and last_frame carries its audio history into the next block.
void ft8_monitor_reset(ft8_monitor_t *me) {
    me->wf.num_blocks = 0;
    me->max_mag = -120.0f;
}

// The frame must hold time_osr * subblock_size samples. Each sub-step slides the nfft-long history
// on by one subblock, so successive spectra overlap; blocks that come after the map is full are
// ignored.
void ft8_monitor_process(ft8_monitor_t *me, const float *frame) {
    ft8_waterfall_t &wf = me->wf;
    if (wf.num_blocks >= wf.max_blocks) return;
    uint8_t *out = wf.mag + (size_t) wf.num_blocks * wf.block_stride;
    int keep = me->nfft - me->subblock_size;
    for (int t = 0; t < wf.time_osr; t++) {
        memmove(me->last_frame, me->last_frame + me->subblock_size, sizeof(float) * keep);
        memcpy(me->last_frame + keep, frame + t * me->subblock_size, sizeof(float) * me->subblock_size);
        for (int i = 0; i < me->nfft; i++) me->fft_in[i] = me->last_frame[i] * me->window[i];
        fftwf_execute(me->plan);
        for (int f = 0; f < wf.freq_osr; f++) {
            for (int k = me->min_bin; k < me->max_bin; k++) {
                const fftwf_complex &c = me->fft_out[k * wf.freq_osr + f];
                float power = c[0] * c[0] + c[1] * c[1];
                float db = 10.0f * log10f(1e-12f + power);
                // Magnitudes are stored in half-dB steps from -120 dB: -40 dB becomes 160, and
                // anything from +7.5 dB up is held at 255.
                int v = (int) (2.0f * db + 240.0f);
                *out++ = (uint8_t) (v < 0 ? 0 : v > 255 ? 255 : v);
                if (db > me->max_mag) me->max_mag = db;
            }
        }
    }
    wf.num_blocks++;
}

// Scores the mean contrast between each expected sync tone and its neighbours in frequency and
// time, in half dB. A tone of 160 among neighbours of 120 gives 40, that is 20 dB. The caller must
// keep freq_offset plus the number of tones within num_bins, as nothing here checks it.
int ft8_sync_score(const ft8_waterfall_t *wf, const ft8_candidate_t *cand) {
    bool ft8 = wf->protocol == FTX_PROTOCOL_FT8;
    int n_arrays = ft8 ? 3 : 4, len = ft8 ? 7 : 4, max_tone = ft8 ? 7 : 3;
    static const int ft8_off[3] = {0, 36, 72}, ft4_off[4] = {1, 34, 67, 100};
    // Stride of one symbol block at the candidate's sub-steps.
    int stride = wf->block_stride;
    const uint8_t *base =
        wf->mag + (cand->time_sub * wf->freq_osr + cand->freq_sub) * wf->num_bins + cand->freq_offset;
    int sum = 0, count = 0;
    for (int m = 0; m < n_arrays; m++) {
        for (int k = 0; k < len; k++) {
            int block = (ft8 ? ft8_off[m] : ft4_off[m]) + k + cand->time_offset;
            // A start before the recording loses only its early symbols, so the rest still count;
            // past the end, the later symbols of the array are missing too, hence the break.
            if (block < 0) continue;
            if (block >= wf->num_blocks) break;
            int sm = ft8 ? kFt8Costas[k] : kFt4Costas[m][k];
            const uint8_t *p = base + (ptrdiff_t) block * stride;
            int v = p[sm];
            if (sm > 0) sum += v - p[sm - 1], count++;
            if (sm < max_tone) sum += v - p[sm + 1], count++;
            // Time neighbours are taken only inside the array, where a tone never occurs twice, so
            // the same bin one symbol away should be quiet.
            if (k > 0 && block > 0) sum += v - p[sm - stride], count++;
            if (k + 1 < len && block + 1 < wf->num_blocks) sum += v - p[sm + stride], count++;
        }
    }
    return count ? sum / count : 0;
}

namespace {
// The heap keeps its lowest score at index 0, so the weakest candidate is the one at hand for
// replacement.
void heapify_down(ft8_candidate_t *heap, int heap_size) {
    int current = 0;
    for (;;) {
        int left = 2 * current + 1, right = left + 1, smallest = current;
        if (left < heap_size && heap[left].score < heap[smallest].score) smallest = left;
        if (right < heap_size && heap[right].score < heap[smallest].score) smallest = right;
        if (smallest == current) break;
        ft8_candidate_t tmp = heap[smallest];
        heap[smallest] = heap[current];
        heap[current] = tmp;
        current = smallest;
    }
}

void heapify_up(ft8_candidate_t *heap, int heap_size) {
    int current = heap_size - 1;
    while (current > 0) {
        int parent = (current - 1) / 2;
        if (!(heap[current].score < heap[parent].score)) break;
        ft8_candidate_t tmp = heap[parent];
        heap[parent] = heap[current];
        heap[current] = tmp;
        current = parent;
    }
}
}  // namespace

int ft8_find_candidates(const ft8_waterfall_t *wf, int max_candidates, ft8_candidate_t *cands, int min_score) {
    bool ft8 = wf->protocol == FTX_PROTOCOL_FT8;
    int tones = ft8 ? 8 : 4;
    // Start times from 1.6 s before to 3 s after the collection's start for FT8; FT4's symbols
    // are a third as long, so it looks 2 s after (1.1 s of DT) rather than 0.9 s.
    int time_end = ft8 ? 20 : 41;
    int heap_size = 0;
    ft8_candidate_t c;
    if (max_candidates <= 0) return 0;
    for (c.time_sub = 0; c.time_sub < wf->time_osr; c.time_sub++) {
        for (c.freq_sub = 0; c.freq_sub < wf->freq_osr; c.freq_sub++) {
            for (c.time_offset = -10; c.time_offset < time_end; c.time_offset++) {
                for (c.freq_offset = 0; c.freq_offset + tones <= wf->num_bins; c.freq_offset++) {
                    c.score = (int16_t) ft8_sync_score(wf, &c);
                    if (c.score < min_score) continue;
                    if (heap_size == max_candidates) {
                        // Once full, a newcomer must beat the weakest; a tie keeps the earlier
                        // one. The root is removed by moving the last entry there and sinking it,
                        // and the freed last place takes the newcomer.
                        if (c.score <= cands[0].score) continue;
                        cands[0] = cands[heap_size - 1];
                        heapify_down(cands, heap_size - 1);
                        cands[heap_size - 1] = c;
                        heapify_up(cands, heap_size);
                    } else {
                        cands[heap_size++] = c;
                        heapify_up(cands, heap_size);
                    }
                }
            }
        }
    }
    // Each step moves the weakest remaining candidate to the end, which leaves the list in falling
    // order of score.
    for (int len = heap_size; len > 1; len--) {
        ft8_candidate_t tmp = cands[len - 1];
        cands[len - 1] = cands[0];
        cands[0] = tmp;
        heapify_down(cands, len - 1);
    }
    return heap_size;
}

// Thins the list in place; kept never passes i, so no unread candidate is overwritten. The input
// must be sorted best first.
int ft8_distinct_candidates(const ft8_waterfall_t *wf, ft8_candidate_t *cands, int n, int max_out) {
    int kept = 0;
    for (int i = 0; i < n && kept < max_out; i++) {
        const ft8_candidate_t &c = cands[i];
        // Whole and sub-steps are joined into one fine scale so that neighbours compare across a
        // symbol border: with time_osr 2, offset 3 sub 1 is 7 and offset 4 sub 0 is 8, one step
        // apart.
        int t = c.time_offset * wf->time_osr + c.time_sub, f = c.freq_offset * wf->freq_osr + c.freq_sub;
        bool near = false;
        for (int j = 0; j < kept && !near; j++) {
            int dt = cands[j].time_offset * wf->time_osr + cands[j].time_sub - t;
            int df = cands[j].freq_offset * wf->freq_osr + cands[j].freq_sub - f;
            // Both distances must be under one symbol and one tone; candidates at the same time
            // but a full tone apart are both kept.
            near = abs(dt) < wf->time_osr && abs(df) < wf->freq_osr;
        }
        if (!near) cands[kept++] = c;
    }
    return kept;
}

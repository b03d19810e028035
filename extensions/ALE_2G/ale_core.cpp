// ALE 2G decoder core: Golay tables, the 8-FSK modem and the word protocol.
#include "extensions/ALE_2G/ale_core.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/audio_rate.h"
#include "support/dsp/resample.h"

namespace ale {

const u2_t GOLAY_ROWS[12] = {0x5c7, 0xb8d, 0x2de, 0x5bc, 0xb78, 0x337, 0x66d, 0xcd9, 0xc76, 0xd2b, 0xf92, 0xae3};

namespace {

struct golay_tables_t {
    std::array<u2_t, 4096> P{}, D{};
    golay_tables_t() {
        for (int d = 0; d < 4096; d++) {
            u2_t p = 0;
            for (int j = 0; j < 12; j++)
                if (d >> j & 1) p ^= GOLAY_ROWS[j];
            P[d] = p;
        }
        D.fill(4 << 12);
        // Every pattern of up to three errors has a syndrome of its own (the distance is 8).
        auto put = [&](u4_t e, int w) {
            u2_t s = (u2_t) ((e & 0xfff) ^ P[e >> 12]);
            D[s] = (u2_t) ((e >> 12) | w << 12);
        };
        put(0, 0);
        for (int a = 0; a < 24; a++) {
            put(1u << a, 1);
            for (int b = a + 1; b < 24; b++) {
                put(1u << a | 1u << b, 2);
                for (int c = b + 1; c < 24; c++) put(1u << a | 1u << b | 1u << c, 3);
            }
        }
    }
};
const golay_tables_t &tables() {
    static const golay_tables_t t;
    return t;
}

// Bins 1..15 of the 125 Hz DFT: tones 0..7 two bins apart, in Gray order.
constexpr int TONE_BIN[16] = {8, 0, 1, 1, 3, 3, 2, 2, 6, 6, 7, 7, 5, 5, 4, 4};
constexpr int ROW_OFFSET_STEP = 2;  // samples between the sampling instants of neighbouring rows
constexpr int QUIET_SAMPLES = 15999;
constexpr int MIN_MAG = 64;        // 5 x |X| of a tone below one step of the 16-bit audio
constexpr int MIN_CHANGES = 8;     // of 48: a random word has about 42
constexpr int BREAK_MARGIN = 12;   // Golay errors x 8 + vote errors
constexpr int SHIFT_MARGIN = 8;    // vote errors

const char *const ESC_CALL = "\x1b[92m", *const ESC_SOUND = "\x1b[96m", *const ESC_CMD = "\x1b[97m\x1b[105m",
                  *const ESC_RESET = "\x1b[m";

bool same3(const char *a, const char *b) { return strncmp(a, b, 3) == 0; }

const char *char_name(int c, char *buf) {
    static const char *const ctl[33] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",
                                        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",  "SP"};
    c &= 0x7f;
    if (c <= 32) return ctl[c];
    if (c == 127) return "DEL";
    buf[0] = (char) c;
    buf[1] = 0;
    return buf;
}

}  // namespace

const char *const STATE_NAMES[8] = {"S_START", "S_TO", "S_TWAS", "S_TIS", "S_FROM", "S_CALL_EST", "S_CMD", "S_END"};
const char *const PREAMBLE_NAMES[8] = {"[DATA]", "[THRU]", "[TO]", "[TWAS]", "[FROM]", "[TIS]", "[CMD]", "[REP]"};
const char *const CMD_NAMES[18] = {"[AMD]",
                                   "[DTM]",
                                   "[LQA]",
                                   "[Freq]",
                                   "[CRC]",
                                   "[OTH]",
                                   "[Advanced LQA]",
                                   "[DBA]",
                                   "[Channels]",
                                   "[Mode selection]",
                                   "[Noise report]",
                                   "[Data Block Analysis]",
                                   "[Power control]",
                                   "[LQA report]",
                                   "[Scheduling]",
                                   "[Versions/capabilities]",
                                   "[User functions]",
                                   "[Time exchange]"};

u2_t golay_parity(u2_t data12) { return tables().P[data12 & 0xfff]; }
u2_t golay_syndrome(u2_t s) { return tables().D[s & 0xfff]; }

golay_t golay_decode(u4_t w) {
    u2_t data = (u2_t) (w >> 12 & 0xfff);
    u2_t e = tables().D[(w & 0xfff) ^ tables().P[data]];
    return {(u2_t) (data ^ (e & 0xfff)), e >> 12};
}

int tribit_of_bin(int b) { return b >= 1 && b < 16 ? TONE_BIN[b] : 8; }

int char_class(int c) {
    c &= 0x7f;
    if ((c >= '0' && c <= '9') || c == '?' || c == '@' || (c >= 'A' && c <= 'Z')) return 1;
    if ((c >= 32 && c <= 47) || (c >= 58 && c <= 62) || (c >= 91 && c <= 95)) return 3;
    if (c == 10 || c == 13) return 4;
    return 0;
}

vote_t vote_window(const u1_t *h, int start) {
    u4_t a = 0, b = 0;
    int ber = 0;
    for (int i = 0; i < 48; i++) {
        u1_t x = h[(start + i) % 147], y = h[(start + i + 49) % 147], z = h[(start + i + 98) % 147];
        int ones = (x == 1) + (y == 1) + (z == 1);
        if (!(x == y && y == z && x != 2)) ber++;
        u4_t bit = ones >= 2;
        if (i & 1)
            b = b << 1 | bit;
        else
            a = a << 1 | bit;
    }
    golay_t ga = golay_decode(a), gb = golay_decode(b ^ 0xffffff);
    return {(u4_t) ga.data << 12 | gb.data, ber, std::max(ga.errors, gb.errors)};
}

AleDecoder::AleDecoder() {
    for (int k = 0; k < 32; k++) tw[k] = std::polar(1.0, 2 * M_PI * k / 64);
    tw[0] = 1;
    reset_modem();
    reset_protocol();
}

AleDecoder::~AleDecoder() = default;

void AleDecoder::reset_modem() {
    frame_fill = 0;
    std::fill(std::begin(X), std::end(X), 0);
    std::fill(std::begin(hist64), std::end(hist64), 0.f);
    hpos = 0;
    std::fill(std::begin(acc), std::end(acc), 0);
    acc_best = 0;
    phase = symcount = 0;
    for (row_t &r : rows) {
        r = row_t{};
        std::fill(std::begin(r.hist), std::end(r.hist), 2);
        r.symbol = r.prev_symbol = 8;
    }
    bestpos = -1;
    bestber = MAX_BER;
    symbol_index = 0;
    last_word_sym = -1000;
    last_golay = last_ber = 0;
    pending = {};
    samples = 0;
    elapsed = 0;
    quiet = 0;
    active = false;
    n_words = 0;
    rs_fill = 0;
}

void AleDecoder::reset_protocol() {
    cur_pre = -1;
    state = S_START;
    stage = 0;
    prev_called[0] = prev_caller[0] = 0;
    addr[0] = addr2[0] = 0;
    addr_len = addr2_len = 0;
    his_ber = cur_ber = 0;
    prev_data[0] = 0;
    in_cmd = false;
    freq_digits_next = false;
    n_cmds = 0;
    saved[0] = 0;
    saved_pending = false;
}

void AleDecoder::init(bool new_resampler, int block, double sample_rate, bool is_live, events_t &) {
    reset_modem();
    reset_protocol();
    live = is_live;
    frequency = 0;
    freq_locked = false;
    resampler.reset();
    rs_in.clear();
    rs_out.clear();
    if (!new_resampler) return;
    if (block <= 0) block = 512;
    if (!(sample_rate > 0)) sample_rate = AUDIO_RATE_NOMINAL;
    // The ratio from the nominal rate (a whole multiple of 12 kHz; the measured clock is a few
    // ppm off), and blocks of whole output samples: 512 inputs would give 341.33 outputs, and
    // each block's lost third of a sample would drift the symbol timing.
    double nominal = std::max(1.0, std::round(sample_rate / AUDIO_RATE_NOMINAL)) * AUDIO_RATE_NOMINAL;
    if (std::fabs(nominal / sample_rate - 1) > 0.01) nominal = sample_rate;
    int in = block;
    for (int k = 1; k <= 16; k++) {
        double out = block * k * 8000.0 / nominal;
        if (std::fabs(out - std::round(out)) < 1e-6) {
            in = block * k;
            break;
        }
    }
    resampler = std::make_unique<CAudioResample>();
    resampler->InitWithRatio(in, (float) (8000.0 / nominal));
    // The float ratio may truncate the last sample: the block sizes come from the rates.
    resampler->iOutputBlockSize = (int) std::lround(in * 8000.0 / nominal);
    rs_in.assign(resampler->GetInputBlockSize(), 0.f);
    rs_out.assign(resampler->GetOutputBlockSize(), 0.f);
    resampler->Reset();
}

void AleDecoder::set_freq(double khz) {
    if (!freq_locked) frequency = khz;
}

void AleDecoder::set_display(int mode) { display_mode = std::clamp(mode, 0, 3); }

void AleDecoder::input_block(const s2_t *s, int n, double utc, events_t &ev) {
    now_utc = utc;
    if (!resampler) {
        // Without a resampler the samples are taken to be at 8000 Hz already.
        for (int i = 0; i < n; i++) {
            float x = s[i];
            input_floats(&x, 1, utc, ev);
        }
        return;
    }
    if (n <= 0) {
        input_floats(nullptr, 0, utc, ev);
        return;
    }
    const int in = (int) rs_in.size();
    for (int i = 0; i < n; i++) {
        rs_in[rs_fill++] = s[i];
        if (rs_fill < in) continue;
        rs_fill = 0;
        resampler->Resample(rs_in, rs_out);
        input_floats(rs_out.data(), (int) rs_out.size(), utc, ev);
    }
}

void AleDecoder::input_floats(const float *x, int n, double utc, events_t &ev) {
    now_utc = utc;
    if (n <= 0) {
        flush(true, ev);
        return;
    }
    for (int i = 0; i < n; i++) {
        sample(x[i], ev);
        if (++frame_fill == FRAME) {
            frame_fill = 0;
            samples += FRAME;
            elapsed = samples / 8000.0;
        }
    }
}

void AleDecoder::sample(float x, events_t &ev) {
    // Sliding 64-point DFT: bins 125 Hz apart.
    double d = (double) x - hist64[hpos];
    hist64[hpos] = x;
    hpos = (hpos + 1) & (SYM - 1);
    // The strongest bin of 1..27 (the first of equals) on squared magnitudes; only its
    // magnitude is taken (std::abs goes through hypot, several times the cost).
    int best = 1;
    double pbest = -1;
    for (int k = 0; k < 28; k++) {
        // Written out: the operator's NaN handling is a library call per product.
        double a = X[k].real() + d, b = X[k].imag(), c = tw[k].real(), e = tw[k].imag();
        double re = a * c - b * e, im = a * e + b * c;
        X[k] = {re, im};
        double p = re * re + im * im;
        if (k > 0 && p > pbest) pbest = p, best = k;
    }
    int mbest = (int) (5 * std::sqrt(pbest));
    // Silence (a squelch, a test playback not tuned in) holds no symbol.
    int tribit = mbest < MIN_MAG ? 8 : tribit_of_bin(best);
    acc[phase] += mbest;
    if (acc[phase] > acc[acc_best] || (acc[phase] == acc[acc_best] && phase < acc_best)) acc_best = phase;
    for (int r = 0; r < ROWS; r++) {
        row_t &w = rows[r];
        if (!w.sync) w.best_phase = (acc_best + (r - ROWS / 2) * ROW_OFFSET_STEP) & (SYM - 1);
        if (phase == w.best_phase) w.symbol = tribit;
    }
    if (phase == 0) symbol_step(ev);
    phase = (phase + 1) & (SYM - 1);
    if (phase == 0 && ++symcount == WORD_SYMS) {
        symcount = 0;
        std::fill(std::begin(acc), std::end(acc), 0);
        acc_best = 0;
    }
}

int AleDecoder::word_decode(int tribit, row_t &r) {
    // Tone changes among the window's symbols: a word has dozens.
    u1_t changed = tribit != r.prev_symbol;
    r.changes += changed - r.changed[r.wpos / 3];
    r.changed[r.wpos / 3] = changed;
    r.prev_symbol = tribit;
    for (int b = 2; b >= 0; b--) {
        r.hist[r.wpos] = tribit > 7 ? 2 : (u1_t) (tribit >> b & 1);
        r.wpos = (r.wpos + 1) % HIST;
    }
    r.last = vote_window(r.hist, r.wpos);
    // A steady carrier repeats one tone: its windows vote unanimously and may be code words.
    if (r.changes < MIN_CHANGES) {
        r.sync = false;
        return 0;
    }
    const int q = r.last.golay * 64 + r.last.ber;
    if (r.sync) {
        // Within a transmission only the word boundary counts; a word that fails there ends
        // it. Until a second word confirms the boundary, a better window a symbol or two
        // later takes it over (a window shifted by a symbol shares most of its bits). One
        // further off must be far better: a word repeated (TO TO) holds shifted copies that
        // vote as cleanly and can decode, while a window that began in the noise before a
        // transmission votes poorly.
        if (r.wpos != r.expect) {
            const bool near = (r.wpos - r.expect + HIST) % HIST <= 6;
            const int score = r.last.golay * 8 + r.last.ber, held = r.quality / 64 * 8 + r.quality % 64;
            if (r.confirmed || !acquires(r.last) || q >= r.quality || (!near && score + BREAK_MARGIN >= held)) return 0;
            r.expect = r.wpos;
            r.quality = q;
            return 1;
        }
        if (r.last.golay <= 3 && r.last.ber < MAX_BER) {
            r.confirmed = true;
            return 2;
        }
        r.sync = false;
        return 0;
    }
    if (acquires(r.last)) {
        r.sync = true;
        r.confirmed = false;
        r.expect = r.wpos;
        r.quality = q;
        return 1;
    }
    return 0;
}

void AleDecoder::symbol_step(events_t &ev) {
    // The best window of this symbol among the rows that produced a word (the lowest vote
    // error count); a word seen by a single row is ignored.
    int produced = 0, cand = -1;
    bestber = MAX_BER;
    for (int r = 0; r < ROWS; r++) {
        if (!word_decode(rows[r].symbol, rows[r])) continue;
        produced++;
        if (rows[r].last.ber < bestber || (cand >= 0 && rows[r].last.ber == bestber && rows[r].last.golay < rows[cand].last.golay)) {
            cand = r;
            bestber = rows[r].last.ber;
        }
    }
    symbol_index++;
    // Words follow each other 49 symbols apart: inside a stream of words a window elsewhere
    // is a shifted copy (a repeated word shifted by one bit still holds a whole code word).
    // A window a symbol before or after a word shares most of its bits, so the best of three
    // neighbouring symbols is taken; rows a symbol apart hand over the same word once.
    // A far better window ends a stream that noise began.
    long long since = symbol_index - last_word_sym;
    bool in_stream = since <= WORD_SYMS + 1, on_time = since >= WORD_SYMS - 1;
    if (produced >= 2 && cand >= 0) {
        const vote_t &v = rows[cand].last;
        int q = v.golay * 64 + v.ber;
        // In a stream the boundary is known: a window a symbol off it is a shifted copy,
        // which at a transmission's end (noise after it) can vote as cleanly and still decode.
        if (in_stream && since != WORD_SYMS) q += SHIFT_MARGIN;
        bool take = !in_stream || on_time || v.golay * 8 + v.ber + BREAK_MARGIN < last_golay * 8 + last_ber;
        if (take && (!pending.valid || q < pending.quality))
            pending = {true, v, q, symbol_index, rows[cand].wpos};
    }
    if (pending.valid && symbol_index - pending.sym >= 2) {
        pending.valid = false;
        // Rows locked on another boundary follow a shifted copy.
        for (row_t &r : rows)
            if (r.sync && r.expect != pending.wpos) r.sync = false;
        bestpos = cand;
        // Only a word the protocol takes is activity and starts or carries a stream: noise
        // gives few of those.
        size_t at = ev.size();
        if (protocol_word(pending.v.word, pending.v.ber, ev)) {
            if (!active) ev.insert(ev.begin() + (long) at, {event_t::ACTIVE, {}, frequency});
            active = true;
            last_word_sym = pending.sym;
            last_golay = pending.v.golay;
            last_ber = pending.v.ber;
            quiet = 0;
            n_words++;
            return;
        }
    }
    if (pending.valid) return;
    quiet += SYM;
    if (quiet > QUIET_SAMPLES) {
        quiet = 0;
        if (active) {
            flush(false, ev);
            active = false;
            bestpos = -1;
            ev.push_back({event_t::INACTIVE, {}, 0});
        }
    }
}

// ---- Word protocol ----

bool AleDecoder::word_parse(u4_t w, events_t &ev) {
    int pre = (int) (w >> 21 & 7);
    int c[3] = {(int) (w >> 14 & 0x7f), (int) (w >> 7 & 0x7f), (int) (w & 0x7f)};
    all_basic = all64 = true;
    for (int x : c) {
        int k = char_class(x);
        all_basic &= k == 1;
        all64 &= k != 0;
    }
    for (int i = 0; i < 3; i++) cur_text[i] = (char) (c[i] ? c[i] : ' ');
    cur_text[3] = 0;
    cur_pre = -1;
    bool take = false;
    switch (pre) {
        case P_CMD: take = true; break;
        case P_TO:
        case P_TWAS:
        case P_FROM:
        case P_TIS: take = all_basic; break;
        case P_THRU: break;
        default:
            // A frequency command's digits are numbers, not characters.
            take = all_basic || (in_cmd && (all64 || freq_digits_next));
            if (!take) in_cmd = false;
    }
    if (take) cur_pre = pre;
    if (pre == P_CMD && (debug_flags & 1)) debug_line(ev, "%scmd=1 %s%s\n", ESC_CMD, cur_text, ESC_RESET);
    return take;
}

void AleDecoder::append(char *dst, int &len, int cap, const char *src, int n) {
    int k = std::min(n, cap - 1 - len);
    if (k <= 0) return;
    memcpy(dst + len, src, k);
    len += k;
    dst[len] = 0;
}

bool AleDecoder::protocol_word(u4_t w, int ber, events_t &ev) {
    cur_ber = ber;
    cur_word = w;
    if (!word_parse(w, ev)) return false;
    step(ev);
    return true;
}

void AleDecoder::step(events_t &ev) {
    const char *t = cur_text;
    auto set_addr = [&] {
        addr_len = 0;
        addr[0] = 0;
        append(addr, addr_len, MAX_ADDR, t, 3);
        prev_data[0] = 0;
        in_cmd = false;
        freq_digits_next = false;
    };
    switch (cur_pre) {
        case P_TO:
            if (state > S_TO) log_event("S_TO", ev);
            set_addr();
            debug_line(ev, "To: %s <%s>\n", t, addr);
            state = S_TO;
            break;
        case P_TWAS:
            // A sounding repeats its address: one event for it.
            if (state == S_TWAS && same3(addr, t)) break;
            if (state != S_START) log_event("S_TWAS", ev);
            set_addr();
            debug_line(ev, "TWAS: %s <%s>\n", t, addr);
            state = S_TWAS;
            break;
        case P_TIS: {
            if ((state == S_TIS || state == S_CALL_EST) && same3(addr, t)) break;
            if (state != S_START && state != S_TO) log_event("S_TIS", ev);
            debug_line(ev, "TIS: %s\n", t);
            if (state == S_TO) {
                char called[4] = {}, caller[4] = {};
                memcpy(called, addr, 3);
                memcpy(caller, t, 3);
                if ((stage == 1 || stage == 2) && same3(caller, prev_called) && same3(called, prev_caller)) {
                    stage++;
                    debug_line(ev, "stage=%d tis=%s, s2=%s, current=%s, s1=%s\n", stage, caller, prev_caller, called,
                               prev_called);
                } else {
                    stage = 1;
                }
                memcpy(prev_called, called, 4);
                memcpy(prev_caller, caller, 4);
                addr2_len = 0;
                addr2[0] = 0;
                append(addr2, addr2_len, MAX_ADDR, addr, addr_len);
                state = S_CALL_EST;
            } else {
                state = S_TIS;
            }
            set_addr();
            break;
        }
        case P_FROM:
            if (state != S_START && state != S_FROM) log_event("S_FROM", ev);
            set_addr();
            debug_line(ev, "From: %s <%s>\n", t, addr);
            state = S_FROM;
            break;
        case P_DATA:
        case P_REP: {
            bool rep = cur_pre == P_REP;
            if (!rep) {
                debug_line(ev, "%sidata2: CMP prev_data2=<%s> data2=<%s>%s\n", ESC_CMD, prev_data, t, ESC_RESET);
                if (same3(prev_data, t)) {
                    debug_line(ev, "%sidata2: SKIP DUP%s\n", ESC_CMD, ESC_RESET);
                    break;
                }
                debug_line(ev, "%sidata2: ADD DATA%s\n", ESC_CMD, ESC_RESET);
                memcpy(prev_data, t, 4);
            }
            debug_line(ev, "%s: %s ic%d a64=%d <%s>\n", rep ? "Rep" : "Data", t, in_cmd, all64, addr);
            if (in_cmd && n_cmds > 0) {
                cmd_msg_t &m = cmds[n_cmds - 1];
                if (freq_digits_next) {
                    m.extra = cur_word & 0x1fffff;
                    m.has_extra = true;
                    freq_digits_next = false;
                } else {
                    append(m.text, m.len, MAX_TEXT, t, 3);
                }
            } else if (state >= S_TO && state <= S_CMD) {
                append(addr, addr_len, MAX_ADDR, t, 3);
            }
            break;
        }
        case P_CMD: {
            in_cmd = true;
            freq_digits_next = false;
            debug_line(ev, "CMD: state=%s\n", STATE_NAMES[state]);
            if (n_cmds == MAX_CMDS) break;  // a longer list keeps its first commands
            cmd_msg_t &m = cmds[n_cmds++];
            m = cmd_msg_t{};
            u4_t v = cur_word & 0x1fffff;
            int c1 = (int) (v >> 14);
            if (all64) {
                m.type = 0;
                append(m.text, m.len, MAX_TEXT, t, 3);
                debug_line(ev, "CMD: %s %s %s %s\n", CMD_NAMES[0], t, STATE_NAMES[state], addr);
                break;
            }
            m.value = v;
            switch (c1) {
                case 0x22: m.type = 6; break;
                case 0x61: m.type = 2; break;
                case 0x62: m.type = 11; break;
                case 0x63: m.type = 8; break;
                case 0x64: m.type = 1; break;
                case 0x66:
                    m.type = 3;
                    freq_digits_next = true;
                    break;
                case 0x6d: m.type = 9; break;
                case 0x6e: m.type = 10; break;
                case 0x70: m.type = 12; break;
                case 0x72: m.type = 13; break;
                case 0x74: m.type = 14; break;
                case 0x76: m.type = 15; break;
                case 0x78:
                case 0x79:
                case 0x7a:
                case 0x7b: m.type = 4; break;
                case 0x7c: m.type = 16; break;
                case 0x7e: m.type = 17; break;
                default: m.type = 5;
            }
            debug_line(ev, "CMD: %s\n", CMD_NAMES[m.type]);
            break;
        }
    }
    his_ber = cur_ber;
}

void AleDecoder::log_event(const char *reason, events_t &ev) {
    debug_line(ev, "LOG from state=%s stage_num=%d from=%s ic%d\n", reason, stage, addr, in_cmd);
    if (char *p = strchr(addr, '@')) *p = 0;
    if (char *p = strchr(addr2, '@')) *p = 0;
    char line[MAX_LINE];
    bool shown = true;
    switch (state) {
        case S_TO:
            snprintf(line, sizeof(line), "%s[To: %s] [His BER: %d]%s\n", ESC_CALL, addr, his_ber, ESC_RESET);
            log_line(2, line, ev);
            ev.push_back({event_t::CALL_EST_TEST, {}, 0});
            break;
        case S_TWAS:
        case S_TIS:
            snprintf(line, sizeof(line), "%s[Sounding THIS %s] [From: %s] [His BER: %d]%s\n", ESC_SOUND,
                     state == S_TWAS ? "WAS" : "IS", addr, his_ber, ESC_RESET);
            log_line(2, line, ev);
            break;
        case S_CALL_EST: {
            static const char *const names[4] = {"", "Call", "Call ACK", "Call EST"};
            snprintf(line, sizeof(line), "%s[%s] [From: %.200s] [To: %.200s] [His BER: %d]%s\n", ESC_CALL,
                     names[std::clamp(stage, 1, 3)], addr, addr2, his_ber, ESC_RESET);
            log_line(2, line, ev);
            if (stage == 3) ev.push_back({event_t::CALL_EST, {}, 0});
            break;
        }
        default:
            shown = false;
            if (state != S_START || n_cmds > 0)
                debug_line(ev, "LOG called from unhandled state %s?\n", STATE_NAMES[state]);
    }
    if (shown) ev.push_back({event_t::EVENT, {}, 0});

    bool notable = false;
    for (int i = 0; i < n_cmds; i++) {
        const cmd_msg_t &m = cmds[i];
        char body[MAX_TEXT + 64];
        const char *group = "CMD";
        int kind = 1;
        u4_t v = m.value & 0x3fff;
        if (m.type == 0 || (m.type == 1 && m.len > 0)) {
            snprintf(body, sizeof(body), "%s: \"%s\"", m.type == 0 ? "AMD" : "DTM", m.text);
            group = "MSG";
            kind = 0;
            notable = true;
        } else if (m.type == 1) {
            snprintf(body, sizeof(body), "DTM: kd=0x%x dc=0x%x", v >> 7, v & 0x7f);
            notable = true;
        } else if (m.type == 2) {
            snprintf(body, sizeof(body), "LQA: reply=%u MP=%u SINAD=%u BER=%u", v >> 13 & 1, v >> 10 & 7, v >> 5 & 31,
                     v & 31);
            notable = true;
        } else if (m.type == 3) {
            // Control bit, a zero bit, then BCD digits: tens of MHz to 100 kHz in the command
            // word, 10 kHz to 10 Hz in the word after it.
            u4_t x = m.has_extra ? m.extra : 0;
            snprintf(body, sizeof(body), "Freq: con=%d b4(0)=%d %d_%d_%d_%d_%d.%d_%d", v >> 13 & 1, v >> 12 & 1,
                     v >> 8 & 15, v >> 4 & 15, v & 15, x >> 17 & 15, x >> 13 & 15, x >> 9 & 15, x >> 5 & 15);
            notable = true;
        } else if (m.type == 4) {
            snprintf(body, sizeof(body), "CRC");
        } else {
            char b1[2], b2[2], b3[2];
            int c1 = m.value >> 14 & 0x7f, c2 = m.value >> 7 & 0x7f, c3 = m.value & 0x7f;
            snprintf(body, sizeof(body), "Other: %s(%02x) %s(%02x) %s(%02x)", char_name(c1, b1), c1, char_name(c2, b2),
                     c2, char_name(c3, b3), c3);
        }
        snprintf(line, sizeof(line), "%s[%s] [%s] [His BER: %d]%s\n", ESC_CMD, group, body, his_ber, ESC_RESET);
        log_line(kind, line, ev);
    }
    if (notable) ev.push_back({event_t::EVENT, {}, 0});
    n_cmds = 0;
    addr[0] = addr2[0] = 0;
    addr_len = addr2_len = 0;
    prev_data[0] = 0;
    in_cmd = false;
    freq_digits_next = false;
    state = S_START;
}

void AleDecoder::prefix(char *out, int cap, const char *text) const {
    if (live) {
        time_t t = (time_t) now_utc;
        struct tm tm;
        gmtime_r(&t, &tm);
        snprintf(out, cap, "[%d-%02d-%02d %02d:%02d:%02d %.2f] %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, frequency, text);
    } else {
        int s = (int) elapsed;
        snprintf(out, cap, "[%02d:%02d:%02d] %s", s / 3600, s / 60 % 60, s % 60, text);
    }
}

void AleDecoder::emit(const char *line, events_t &ev) { ev.push_back({event_t::CHARS, line, 0}); }

void AleDecoder::log_line(int kind, const char *text, events_t &ev) {
    char full[sizeof(saved)];
    if (kind != 4) prefix(full, sizeof(full), text);
    if (display_mode >= 2) {
        if (kind != 4) emit(full, ev);
        return;
    }
    switch (kind) {
        case 0:
        case 1:
            if (kind == 1 && display_mode == 0) return;
            // A message shows the call that carried it first: a newer line must not hide it.
            if (saved_pending) emit(saved, ev);
            saved_pending = false;
            emit(full, ev);
            break;
        case 2:
            memcpy(saved, full, sizeof(saved));
            saved_pending = true;
            break;
        case 4:
            if (saved_pending) emit(saved, ev);
            saved_pending = false;
            break;
    }
}

void AleDecoder::debug_line(events_t &ev, const char *fmt, ...) {
    if (display_mode != 3) return;
    char text[MAX_LINE], line[MAX_LINE], full[sizeof(saved)];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    snprintf(line, sizeof(line), "debug: %s %.480s", STATE_NAMES[state], text);
    prefix(full, sizeof(full), line);
    emit(full, ev);
}

void AleDecoder::flush(bool eof, events_t &ev) {
    log_event(eof ? "EOF" : "QUIET", ev);
    if (display_mode <= 1) log_line(4, "", ev);
    debug_line(ev, eof ? "--- EOF ---\n" : "--- QUIET ---\n");
}

}  // namespace ale

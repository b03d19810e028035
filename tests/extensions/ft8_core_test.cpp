// FT8/FT4 core against Debian's wsjtx tools: CRC, parity and tones against ft8code/ft4code,
// unpacking against ft8code's decoded text, LDPC and OSD on damaged words, the monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "extensions/FT8/ft8_core.h"
#include "tests/extensions/ft8_util.h"

using namespace ft8test;

namespace {

const char *const kMessages[] = {
    "TNX BOB 73 GL",
    "K1ABC RR73; W9XYZ <KH1/KH7Z> -08",
    "K1ABC W9XYZ 6A WI",
    "123456789ABCDEF012",
    "CQ K1ABC FN42",
    "K1ABC W9XYZ EN37",
    "W9XYZ K1ABC -11",
    "K1ABC W9XYZ R-09",
    "W9XYZ K1ABC RRR",
    "K1ABC W9XYZ 73",
    "K1ABC W9XYZ RR73",
    "CQ FD K1ABC FN42",
    "CQ 123 K1ABC FN42",
    "K1ABC/R W9XYZ EN37",
    "W9XYZ K1ABC/R R FN42",
    "W9XYZ <PJ4/K1ABC> -11",
    "CQ G4ABC/P IO91",
    "PA9XYZ G4ABC/P RR73",
    "K1ABC W9XYZ 579 WI",
    "CQ KH1/KH7Z",
    "PJ4/K1ABC <W9XYZ>",
    "<W9XYZ> PJ4/K1ABC RRR",
    "YW18FIFA <W9XYZ> 73",
    "CQ 3DA0XYZ KG53",
    "3XA1B W9XYZ R+05",
    "QRZ W9XYZ EN37",
    "DE W9XYZ R-30",
};

#define NEED_TOOL(t) \
    if (!have(t)) GTEST_SKIP() << t " is not installed (Debian package wsjtx)"

// A hash table of calls, as the driver keeps one.
struct hash_table_t {
    std::map<uint32_t, std::string> calls;
    static bool lookup(void *ctx, int type, uint32_t hash, char call[12]) {
        for (auto &[h, c] : ((hash_table_t *) ctx)->calls)
            if ((h >> (type == 0 ? 0 : type == 1 ? 10 : 12)) == hash) {
                snprintf(call, 12, "%s", c.c_str());
                return true;
            }
        return false;
    }
    static void save(void *ctx, const char *call, uint32_t h, int *idx) {
        ((hash_table_t *) ctx)->calls[h] = call;
        if (idx) *idx = 7;
    }
    ft8_hash_if_t iface() { return {this, lookup, save}; }
};

std::string bits_str(const uint8_t *bits, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += bits[i] ? '1' : '0';
    return s;
}

}  // namespace

TEST(ExtensionsFt8Core, CrcParityAndTonesMatchFt8codeAndFt4code) {
    NEED_TOOL("ft8code");
    NEED_TOOL("ft4code");
    for (const char *m : kMessages) {
        SCOPED_TRACE(m);
        code_t c8 = ftcode(m, false);
        ASSERT_EQ(c8.payload.size(), 77u);
        uint8_t payload[10], a91[12], code[FTX_LDPC_N], tones[FT4_NN];
        bits_to_payload(c8.payload, payload);
        ft8_add_crc(payload, a91);
        ft8_ldpc_encode(a91, code);
        EXPECT_EQ(bits_str(code + 77, 14), c8.crc);
        EXPECT_EQ(bits_str(code + 91, 83), c8.parity);
        EXPECT_TRUE(ft8_check_crc(code));
        ft8_encode_tones(payload, tones);
        std::string t;
        for (int i = 0; i < FT8_NN; i++) t += (char) ('0' + tones[i]);
        EXPECT_EQ(t, c8.tones);

        code_t c4 = ftcode(m, true);
        ASSERT_EQ(c4.payload, c8.payload);
        ft4_encode_tones(payload, tones);
        t.clear();
        for (int i = 0; i < FT4_NN; i++) t += (char) ('0' + tones[i]);
        EXPECT_EQ(t, c4.tones);
    }
}

TEST(ExtensionsFt8Core, UnpackMatchesFt8codeText) {
    NEED_TOOL("ft8code");
    for (const char *m : kMessages) {
        SCOPED_TRACE(m);
        code_t c = ftcode(m, false);
        uint8_t payload[10];
        bits_to_payload(c.payload, payload);
        hash_table_t table;
        // The stations of <...> fields have been heard before.
        std::string s = c.decoded;
        for (size_t a; (a = s.find('<')) != std::string::npos;) {
            size_t b = s.find('>', a);
            std::string call = s.substr(a + 1, b - a - 1);
            uint32_t h;
            ASSERT_TRUE(ft8_hash22(call.c_str(), &h));
            table.calls[h] = call;
            s = s.substr(b + 1);
        }
        ft8_hash_if_t hif = table.iface();
        char text[FT8_TEXT_MAX];
        int idx;
        int rc = ft8_message_unpack(payload, &hif, text, &idx);
        int i3 = (payload[9] >> 3) & 7, n3 = ((payload[8] & 1) << 2) | (payload[9] >> 6);
        if (i3 == 3 || (i3 == 0 && (n3 == 2 || n3 == 3 || n3 == 4))) {
            EXPECT_EQ(rc, FT8_UNPACK_UNSUPPORTED);
            EXPECT_STREQ(text, "Unsupported message type");
            continue;
        }
        EXPECT_TRUE(rc == FT8_UNPACK_OK || rc == FT8_UNPACK_GRID) << rc;
        EXPECT_EQ(squeeze(unescape(text)), c.decoded);
    }
}

TEST(ExtensionsFt8Core, UnpackResultCodesAndHashes) {
    NEED_TOOL("ft8code");
    struct {
        const char *msg;
        int rc;
        const char *text;  // with an empty hash table
    } cases[] = {
        {"CQ K1ABC FN42", FT8_UNPACK_GRID, "CQ K1ABC FN42"},
        {"K1ABC W9XYZ R EN37", FT8_UNPACK_GRID, "K1ABC W9XYZ R EN37"},
        {"K1ABC W9XYZ -11", FT8_UNPACK_OK, "K1ABC W9XYZ -11"},
        {"K1ABC <PJ4/W9XYZ> EN37", FT8_UNPACK_OK, "K1ABC &lt;...&gt; EN37"},
        {"K1ABC W9XYZ 579 WI", FT8_UNPACK_UNSUPPORTED, "Unsupported message type"},
        {"W9XYZ K1ABC R 17B EMA", FT8_UNPACK_UNSUPPORTED, "Unsupported message type"},
        {"K1ABC W9XYZ 6A WI", FT8_UNPACK_UNSUPPORTED, "Unsupported message type"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        uint8_t payload[10];
        bits_to_payload(ftcode(c.msg, false).payload, payload);
        hash_table_t table;
        ft8_hash_if_t hif = table.iface();
        char text[FT8_TEXT_MAX];
        int idx = -1;
        EXPECT_EQ(ft8_message_unpack(payload, &hif, text, &idx), c.rc);
        EXPECT_STREQ(text, c.text);
        if (c.rc == FT8_UNPACK_GRID) {
            EXPECT_EQ(idx, 7);
        }
    }
    // i3 = 5 and a 28-bit field in the unused range.
    uint8_t p[10] = {};
    p[9] = 5 << 3;
    char text[FT8_TEXT_MAX];
    EXPECT_EQ(ft8_message_unpack(p, nullptr, text, nullptr), FT8_UNPACK_UNSUPPORTED);
    memset(p, 0, sizeof(p));
    uint32_t bad = 532444;  // between the CQ forms and the hashes
    for (int i = 0; i < 28; i++)
        if (bad >> (27 - i) & 1) p[i / 8] |= (uint8_t) (0x80 >> (i % 8));
    p[9] = 1 << 3;
    EXPECT_EQ(ft8_message_unpack(p, nullptr, text, nullptr), FT8_UNPACK_BAD_CALL1);
    // A standard call's six places (prefix, digit, three letters): a space between letters
    // ("7Y4 EA") is no call, the right-aligned " K1ABC" is one.
    auto n28 = [](const char c[6]) {
        uint32_t n = (uint32_t) (strchr(" 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", c[0]) - " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        n = n * 36 + (uint32_t) (strchr("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", c[1]) - "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        n = n * 10 + (uint32_t) (c[2] - '0');
        for (int i = 3; i < 6; i++) n = n * 27 + (c[i] == ' ' ? 0 : (uint32_t) (c[i] - 'A' + 1));
        return n + 2063592 + 4194304;
    };
    const struct {
        const char *call2;
        int rc;
    } calls[] = {{" K1ABC", FT8_UNPACK_GRID}, {"7Y4 EA", FT8_UNPACK_BAD_CALL2}, {"W9X YZ", FT8_UNPACK_BAD_CALL2}};
    for (auto &c : calls) {
        memset(p, 0, sizeof(p));
        auto put = [&](int at, int len, uint32_t v) {
            for (int i = 0; i < len; i++)
                if (v >> (len - 1 - i) & 1) p[(at + i) / 8] |= (uint8_t) (0x80 >> ((at + i) % 8));
        };
        put(0, 28, 2);  // CQ
        put(29, 28, n28(c.call2));
        put(59, 15, 1000);  // a grid
        put(74, 3, 1);      // i3
        EXPECT_EQ(ft8_message_unpack(p, nullptr, text, nullptr), c.rc) << c.call2 << ": " << text;
    }
}

namespace {
// The 174 code bits of a random 77-bit message.
void random_code_word(std::mt19937 &rng, uint8_t code[FTX_LDPC_N]) {
    uint8_t payload[10], a91[12];
    for (auto &b : payload) b = (uint8_t) rng();
    payload[9] &= 0xf8;
    ft8_add_crc(payload, a91);
    ft8_ldpc_encode(a91, code);
}
}  // namespace

TEST(ExtensionsFt8Core, BeliefPropagationAndOsdOnDamagedWords) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0, 1);
    int bp_ok = 0, bp_wrong = 0, osd_ok = 0, osd_tried = 0;
    for (int trial = 0; trial < 200; trial++) {
        uint8_t code[FTX_LDPC_N], out[FTX_LDPC_N];
        random_code_word(rng, code);
        float llr[FTX_LDPC_N];
        // Noise strong enough that BP often stops short; OSD then finds the word.
        float sigma = 0.55f + 0.0015f * trial;
        for (int i = 0; i < FTX_LDPC_N; i++) llr[i] = (code[i] ? 1.0f : -1.0f) * 2 / (sigma * sigma) * (1 + sigma * noise(rng));
        int errors = ft8_bp_decode(llr, 25, out);
        if (errors == 0) {
            // A different code word is a possible (rare) outcome at this noise.
            (memcmp(out, code, FTX_LDPC_N) == 0 ? bp_ok : bp_wrong)++;
            continue;
        }
        if (errors <= 25) {
            int pattern;
            osd_tried++;
            if (ft8_osd_decode(llr, 6, out, &pattern)) {
                EXPECT_TRUE(ft8_check_crc(out));
                EXPECT_EQ(memcmp(out, code, FTX_LDPC_N), 0) << "trial " << trial;
                osd_ok++;
            }
        }
    }
    EXPECT_GT(bp_ok, 50);
    EXPECT_LE(bp_wrong, 2);
    EXPECT_GT(osd_tried, 5);
    EXPECT_GT(osd_ok, 0);
}

TEST(ExtensionsFt8Core, AllZeroWordIsNeverAccepted) {
    // Every bit leaning to 0: the nearest code word is all zero, and its CRC holds.
    float llr[FTX_LDPC_N];
    for (int i = 0; i < FTX_LDPC_N; i++) llr[i] = -3.0f - (i % 5);
    uint8_t out[FTX_LDPC_N];
    EXPECT_GT(ft8_bp_decode(llr, 25, out), 25);
    int pattern;
    EXPECT_FALSE(ft8_osd_decode(llr, 6, out, &pattern));
    // A single flip away from zero still lands on zero or nowhere.
    llr[3] = 4.0f;
    EXPECT_FALSE(ft8_osd_decode(llr, 6, out, &pattern));
}

TEST(ExtensionsFt8Core, MonitorLevelsAndBlockLimit) {
    struct {
        int protocol, max_blocks, block_size, min_bin, bins;
    } cases[] = {{FTX_PROTOCOL_FT8, 93, 1920, 16, 481}, {FTX_PROTOCOL_FT4, 156, 576, 4, 145}};
    for (auto &c : cases) {
        ft8_monitor_t mon;
        ft8_monitor_cfg_t cfg = {100, 3100, 12000, 4, 2, c.protocol};
        ASSERT_TRUE(ft8_monitor_init(&mon, &cfg));
        EXPECT_EQ(mon.block_size, c.block_size);
        EXPECT_EQ(mon.min_bin, c.min_bin);
        EXPECT_EQ(mon.wf.num_bins, c.bins);
        std::vector<float> silent(mon.block_size, 0.0f), sine(mon.block_size);
        for (int b = 0; b < c.max_blocks + 5; b++) ft8_monitor_process(&mon, silent.data());
        EXPECT_EQ(mon.wf.num_blocks, c.max_blocks);
        size_t total = (size_t) c.max_blocks * mon.wf.block_stride;
        EXPECT_EQ(std::count(mon.wf.mag, mon.wf.mag + total, 0), (long) total);
        // A full-scale sine at a tone-bin centre: half its amplitude in the bin, -6.02 dB.
        ft8_monitor_reset(&mon);
        int k = 100;
        double f = k / mon.symbol_period;
        for (int b = 0; b < 4; b++) {
            for (int i = 0; i < mon.block_size; i++) sine[i] = (float) sin(2 * M_PI * f * (b * mon.block_size + i) / 12000);
            ft8_monitor_process(&mon, sine.data());
        }
        const uint8_t *last = mon.wf.mag + 3 * mon.wf.block_stride + (3 * 2 + 0) * mon.wf.num_bins;
        EXPECT_NEAR(last[k - mon.min_bin], 228, 1);
        EXPECT_NEAR(mon.max_mag, -6.02, 0.1);
        ft8_monitor_free(&mon);
    }
}

// A clean signal made from ft8code's channel symbols (continuous-phase 8-FSK, 1920 samples a
// symbol) decodes at its best candidate; afterwards its tones are erased and the same
// candidate has no sync left and decodes no more.
TEST(ExtensionsFt8Core, DecodedSignalIsErased) {
    NEED_TOOL("ft8code");
    code_t c = ftcode("CQ K1ABC FN42", false);
    ASSERT_EQ(c.tones.size(), 79u);
    ft8_monitor_t mon;
    ft8_monitor_cfg_t cfg = {100, 3100, 12000, 4, 2, FTX_PROTOCOL_FT8};
    ASSERT_TRUE(ft8_monitor_init(&mon, &cfg));
    std::vector<float> audio(93 * 1920, 0.0f);
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0, 0.01f);
    double phase = 0, f0 = 1500;
    for (size_t i = 0; i < audio.size(); i++) {
        int sym = ((int) i - 6000) / 1920;
        if ((int) i >= 6000 && sym < 79) {
            phase += 2 * M_PI * (f0 + 6.25 * (c.tones[sym] - '0')) / 12000;
            audio[i] = 0.3f * (float) sin(phase);
        }
        audio[i] += noise(rng);
    }
    for (int b = 0; b < 93; b++) ft8_monitor_process(&mon, &audio[b * 1920]);
    ft8_candidate_t cands[20];
    int n = ft8_find_candidates(&mon.wf, 20, cands, 10);
    ASSERT_GT(n, 0);
    for (int i = 1; i < n; i++) EXPECT_GE(cands[i - 1].score, cands[i].score);
    ft8_candidate_t best = cands[0];
    EXPECT_NEAR((mon.min_bin + best.freq_offset + best.freq_sub / 2.0) / 0.16, f0, 3.2);
    ft8_message_t msg;
    ft8_decode_status_t st;
    ASSERT_TRUE(ft8_decode_candidate(&mon, &best, 25, &msg, &st));
    EXPECT_EQ(st.ldpc_errors, 0);
    char text[FT8_TEXT_MAX];
    ft8_message_unpack(msg.payload, nullptr, text, nullptr);
    EXPECT_STREQ(text, "CQ K1ABC FN42");
    EXPECT_GT(msg.snr, 20);
    EXPECT_LE(ft8_sync_score(&mon.wf, &best), 0);
    EXPECT_FALSE(ft8_decode_candidate(&mon, &best, 25, &msg, &st));
    ft8_monitor_free(&mon);
}

// Sync tones 50 dB over a flat map, starting before the slot: only the symbols inside it are
// scored (each term is 100 steps), and the search puts that candidate first.
TEST(ExtensionsFt8Core, SyncScoreBeforeTheSlotStart) {
    static const int ft8_at[] = {0, 36, 72}, ft4_at[] = {1, 34, 67, 100};
    struct {
        int protocol, time_offset, len, n_arrays;
        const int *at;
    } cases[] = {
        {FTX_PROTOCOL_FT8, -3, 7, 3, ft8_at},
        {FTX_PROTOCOL_FT8, 5, 7, 3, ft8_at},
        {FTX_PROTOCOL_FT4, -2, 4, 4, ft4_at},
    };
    for (auto &c : cases) {
        ft8_waterfall_t wf = {};
        wf.protocol = c.protocol;
        wf.max_blocks = wf.num_blocks = c.protocol == FTX_PROTOCOL_FT8 ? 93 : 156;
        wf.num_bins = 120;
        wf.time_osr = 4;
        wf.freq_osr = 2;
        wf.block_stride = wf.time_osr * wf.freq_osr * wf.num_bins;
        std::vector<uint8_t> mag((size_t) wf.max_blocks * wf.block_stride, 100);
        wf.mag = mag.data();
        const int bin = 50, tsub = 1, fsub = 1;
        for (int m = 0; m < c.n_arrays; m++)
            for (int k = 0; k < c.len; k++) {
                int block = c.at[m] + k + c.time_offset;
                if (block < 0 || block >= wf.num_blocks) continue;
                int tone = c.protocol == FTX_PROTOCOL_FT8 ? kFt8Costas[k] : kFt4Costas[m][k];
                mag[(size_t) block * wf.block_stride + (tsub * 2 + fsub) * wf.num_bins + bin + tone] = 200;
            }
        ft8_candidate_t want = {0, (int16_t) c.time_offset, bin, tsub, fsub};
        EXPECT_EQ(ft8_sync_score(&wf, &want), 100);
        ft8_candidate_t cands[5];
        ASSERT_EQ(ft8_find_candidates(&wf, 5, cands, 10), 5);
        EXPECT_EQ(cands[0].score, 100);
        EXPECT_EQ(cands[0].time_offset, c.time_offset);
        EXPECT_EQ(cands[0].freq_offset, bin);
        EXPECT_EQ(cands[0].time_sub, tsub);
        EXPECT_EQ(cands[0].freq_sub, fsub);
        for (int i = 1; i < 5; i++) EXPECT_GE(cands[i - 1].score, cands[i].score);
    }
}

// Two wrong bits among the reliable ones the search builds on: no single flip mends both, the
// pairs among the least reliable of them do. (A wrong bit whose column depends on the ones
// before falls outside the basis, and a single flip mends the other.)
TEST(ExtensionsFt8Core, OsdPairsMendTwoErrorsInTheReliableBits) {
    std::mt19937 rng(11);
    int single_ok = 0, pairs = 0;
    for (int trial = 0; trial < 20; trial++) {
        uint8_t code[FTX_LDPC_N], out[FTX_LDPC_N];
        random_code_word(rng, code);
        int rank[FTX_LDPC_N];
        for (int i = 0; i < FTX_LDPC_N; i++) rank[i] = i;
        std::shuffle(rank, rank + FTX_LDPC_N, rng);
        float llr[FTX_LDPC_N];
        for (int i = 0; i < FTX_LDPC_N; i++) {
            // Reliability falls with rank; ranks 70 and 80 (of the 91 reliable) read wrong.
            float mag = 10.0f - 0.05f * rank[i];
            bool wrong = rank[i] == 70 || rank[i] == 80;
            llr[i] = (code[i] != wrong ? 1.0f : -1.0f) * mag;
        }
        int pattern;
        single_ok += ft8_osd_decode(llr, 0, out, &pattern) && memcmp(out, code, FTX_LDPC_N) == 0;
        ASSERT_TRUE(ft8_osd_decode(llr, 30, out, &pattern)) << "trial " << trial;
        EXPECT_EQ(memcmp(out, code, FTX_LDPC_N), 0) << "trial " << trial;
        pairs += pattern == 2;
    }
    EXPECT_LE(single_ok, 5);
    EXPECT_EQ(pairs, 20 - single_ok);
}

// Of sorted candidates, those within a symbol and a bin of a better one go; the rest stay in
// order, up to the limit.
TEST(ExtensionsFt8Core, DistinctCandidatesKeepTheBestOfEachCluster) {
    ft8_waterfall_t wf = {};
    wf.time_osr = 4;
    wf.freq_osr = 2;
    // score, time_offset, freq_offset, time_sub, freq_sub
    ft8_candidate_t in[] = {
        {90, 5, 100, 1, 0},  // kept
        {80, 5, 100, 2, 1},  // a sub-step from the first: same signal
        {70, 4, 100, 2, 0},  // three time sub-steps before: same signal
        {60, 6, 100, 1, 0},  // a whole symbol later: kept
        {50, 5, 101, 1, 0},  // a whole bin up: kept
        {40, 5, 99, 1, 1},   // half a bin down: same signal
        {30, 20, 50, 0, 0},  // elsewhere: kept
        {20, 30, 50, 0, 0},  // beyond the limit
    };
    const int want[] = {90, 60, 50, 30};
    int n = ft8_distinct_candidates(&wf, in, 8, 4);
    ASSERT_EQ(n, 4);
    for (int i = 0; i < n; i++) EXPECT_EQ(in[i].score, want[i]);
    EXPECT_EQ(ft8_distinct_candidates(&wf, in, 0, 4), 0);
}

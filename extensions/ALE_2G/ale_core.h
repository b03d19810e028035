#pragma once
// ALE 2G decoder core, one object per channel: the 8-FSK 125-baud modem (8000 Hz audio, a
// sliding 64-point DFT, symbol timing over 17 sampling rows, three-fold majority vote, two
// extended Golay words per ALE word) and the word protocol that follows calls, soundings and
// commands and writes one event line per finished transmission. It sends nothing: each call
// appends what happened to an event list that the caller passes on.
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "support/types.h"

class CAudioResample;

namespace ale {

// Extended (24,12) Golay code: parity rows of data bits 0..11.
extern const u2_t GOLAY_ROWS[12];
// The 12 parity bits of a 12-bit data word (the table P).
u2_t golay_parity(u2_t data12);
// Syndrome table D: bits 0-11 the data half's error pattern, bits 12-15 the number of bit
// errors (0..3), or 4 when the syndrome is not correctable.
u2_t golay_syndrome(u2_t s);
struct golay_t {
    u2_t data;
    int errors;  // 0..3 corrected, 4 uncorrectable
};
// A 24-bit code word: data in the high 12 bits, parity in the low 12.
golay_t golay_decode(u4_t word24);
inline u4_t golay_encode(u2_t data12) { return (u4_t) (data12 & 0xfff) << 12 | golay_parity(data12 & 0xfff); }

enum preamble_e { P_DATA, P_THRU, P_TO, P_TWAS, P_FROM, P_TIS, P_CMD, P_REP };
enum state_e { S_START, S_TO, S_TWAS, S_TIS, S_FROM, S_CALL_EST, S_CMD, S_END };
extern const char *const STATE_NAMES[8];
extern const char *const PREAMBLE_NAMES[8];
extern const char *const CMD_NAMES[18];

// Tri-bit of the strongest DFT bin b (1..27); 8: no symbol.
int tribit_of_bin(int b);
// Class of a 7-bit character: 1 basic (0-9 ? @ A-Z), 3 other of the 64-character set, 4 line
// end, 0 anything else.
int char_class(int c);

struct event_t {
    enum kind_e : u1_t {
        CHARS,          // text: an event or debug line for the browser
        ACTIVE,         // khz: words are being received
        INACTIVE,       // two seconds without a word
        EVENT,          // a call, sounding or message was shown
        CALL_EST,       // a call handshake was completed
        CALL_EST_TEST,  // a call whose caller was not heard
    } kind;
    std::string text;
    double khz;
};
using events_t = std::vector<event_t>;

// One voted and Golay-decoded word window (what the word decoder computes).
struct vote_t {
    u4_t word;   // 24-bit ALE word
    int ber;     // votes that were not unanimous (0..48)
    int golay;   // the larger Golay error count of the two halves (0..4)
};
// Votes a 147-position history (0, 1, or 2 for a lost bit) whose oldest bit is at `start`.
vote_t vote_window(const u1_t *hist147, int start);

class AleDecoder {
  public:
    static constexpr int ROWS = 17, SYM = 64, WORD_SYMS = 49, HIST = 147, FRAME = 32;
    static constexpr int MAX_ADDR = 256, MAX_TEXT = 264, MAX_LINE = 512, MAX_CMDS = 16;
    static constexpr int MAX_BER = 26;

    AleDecoder();
    ~AleDecoder();

    // Starts again. new_resampler: audio at sample_rate (Hz) is converted to 8000 Hz with the
    // polyphase resampler; otherwise the caller gives 8000 Hz samples (input_floats). live:
    // event lines carry the UTC date and time, else the time since the start.
    void init(bool new_resampler, int block, double sample_rate, bool live, events_t &ev);
    // Frequency of the events (kHz); ignored while locked.
    void set_freq(double khz);
    void lock_freq(bool on) { freq_locked = on; }
    // 0: calls at the end and messages; 1: also commands; 2: every event; 3: with debug lines.
    void set_display(int mode);
    // Bit 0: trace command words in the debug lines.
    void set_debug(int flags) { debug_flags = flags; }
    // n samples of the channel's audio; utc: the wall clock (s since 1970) for live stamps.
    void input_block(const s2_t *samps, int n, double utc, events_t &ev);
    // n samples at 8000 Hz; n = 0 ends the input (the open sequence is logged, "EOF").
    void input_floats(const float *x, int n, double utc, events_t &ev);

    double freq() const { return frequency; }
    int display() const { return display_mode; }
    double seconds() const { return elapsed; }
    bool resampling() const { return resampler != nullptr; }
    long long words_handed() const { return n_words; }

    // Whether a row out of word sync takes this window as a word's start.
    static bool acquires(const vote_t &v) { return v.ber < MAX_BER && v.golay <= 1; }

    // The word protocol on its own (tests): a word as the modem hands it over; false when
    // the word is passed over (its preamble or characters do not fit).
    bool protocol_word(u4_t word, int ber, events_t &ev);
    // End of input or two quiet seconds.
    void flush(bool eof, events_t &ev);

  private:
    struct row_t {
        u1_t hist[HIST];
        int wpos;
        bool sync, confirmed;
        int expect;
        int quality;  // of the window that set the boundary: Golay errors x 64 + vote errors
        int best_phase;
        int symbol;
        int prev_symbol;
        u1_t changed[WORD_SYMS];  // whether each symbol of the window differs from the one before
        int changes;
        vote_t last;
    };
    struct cmd_msg_t {
        int type;
        u4_t value;
        char text[MAX_TEXT];
        int len;
        u4_t extra;  // the digits word of a frequency command
        bool has_extra;
    };

    void reset_modem();
    void reset_protocol();
    void demod(events_t &ev);
    void sample(float x, events_t &ev);
    void symbol_step(events_t &ev);
    int word_decode(int tribit, row_t &r);
    bool word_parse(u4_t w, events_t &ev);
    void step(events_t &ev);
    void log_event(const char *reason, events_t &ev);
    void log_line(int kind, const char *text, events_t &ev);
    void debug_line(events_t &ev, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void emit(const char *line, events_t &ev);
    void prefix(char *out, int cap, const char *text) const;
    void append(char *dst, int &len, int cap, const char *src, int n);

    // Modem.
    float frame[FRAME] = {};
    int frame_fill = 0;
    std::complex<double> tw[32];
    std::complex<double> X[32];
    float hist64[SYM] = {};
    int hpos = 0;
    int acc[SYM] = {};
    int acc_best = 0;
    int phase = 0, symcount = 0;
    row_t rows[ROWS];
    int bestpos = -1, bestber = MAX_BER;
    struct pending_t {
        bool valid;
        vote_t v;
        int quality;
        long long sym;
        int wpos;
    } pending{};
    long long symbol_index = 0, last_word_sym = -1000;
    int last_golay = 0, last_ber = 0;  // of the last word that carried the stream
    long long samples = 0;
    double elapsed = 0;
    int quiet = 0;
    bool active = false;
    long long n_words = 0;
    double frequency = 0;
    bool freq_locked = false;
    bool live = true;
    double now_utc = 0;
    std::unique_ptr<CAudioResample> resampler;
    std::vector<float> rs_in, rs_out;
    int rs_fill = 0;

    // Protocol.
    int cur_pre = -1;
    u4_t cur_word = 0;
    char cur_text[4] = {};
    bool all_basic = false, all64 = false;
    int cur_ber = 0;
    int state = S_START;
    int stage = 0;
    char prev_called[4] = {}, prev_caller[4] = {};
    char addr[MAX_ADDR] = {}, addr2[MAX_ADDR] = {};
    int addr_len = 0, addr2_len = 0;
    int his_ber = 0;
    char prev_data[4] = {};
    bool in_cmd = false;
    bool freq_digits_next = false;
    cmd_msg_t cmds[MAX_CMDS];
    int n_cmds = 0;
    char saved[MAX_LINE + 64] = {};
    bool saved_pending = false;
    int display_mode = 0;
    int debug_flags = 0;
};

}  // namespace ale

/*
 * Turns envelope samples into Morse text. Each process() call takes one block from the reader
 * ring, reduces it to a mean level, decides key down or up against the tracked levels and hands
 * that state with a millisecond time to timing(). Debounced edges there become lengths: marks add
 * elements to code_, spaces close it into a character for the writer ring. The dit, dah and gap
 * lengths adapt meanwhile, and text is held back during learning. The private steps run under the
 * lock that process() holds.
 */
#include "extensions/CW_skimmer/cws_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
struct entry_t {
    unsigned char code;
    char c;
};
// A leading 1 marks where the elements begin, so dits at the start are not lost: A, a dit then a
// dah, goes 1, 11, 110 = 6.
constexpr entry_t entries[] = {
    {2, 'T'},   {3, 'E'},   {4, 'M'},   {5, 'N'},   {6, 'A'},   {7, 'I'},   {8, 'O'},   {9, 'G'},   {10, 'K'},
    {11, 'D'},  {12, 'W'},  {13, 'R'},  {14, 'U'},  {15, 'S'},  {18, 'Q'},  {19, 'Z'},  {20, 'Y'},  {21, 'C'},
    {22, 'X'},  {23, 'B'},  {24, 'J'},  {25, 'P'},  {27, 'L'},  {29, 'F'},  {30, 'V'},  {31, 'H'},  {32, '0'},
    {33, '9'},  {35, '8'},  {37, '<'},  {39, '7'},  {41, '('},  {45, '/'},  {46, '-'},  {47, '6'},  {48, '1'},
    {55, '&'},  {56, '2'},  {60, '3'},  {62, '4'},  {63, '5'},  {71, ':'},  {76, ','},  {82, ')'},  {84, '!'},
    {85, ';'},  {94, '-'},  {97, '\''}, {101, '@'}, {106, '.'}, {115, '?'}, {122, '{'}, {246, '$'},
};
struct table_t {
    char c[256];
    table_t() {
        for (char &x : c) x = '_';
        for (const entry_t &e : entries) c[e.code] = e.c;
    }
};
const table_t table;
}  // namespace

char CwDecoder::character(unsigned code) { return code < 256 ? table.c[code] : '_'; }

CwDecoder::CwDecoder(unsigned sample_rate, bool show_elements)
    : sample_rate_(sample_rate), show_elements_(show_elements), block_(sample_rate * 5 / 1000) {
    // Below 200 Hz the division gives 0, which process() would use as a divisor; 12000 Hz gives
    // 60.
    if (block_ == 0) block_ = 1;
}

bool CwDecoder::canProcess() {
    std::lock_guard<std::mutex> g(lock_);
    return reader_ && reader_->available() >= block_;
}

void CwDecoder::reset() {
    std::lock_guard<std::mutex> g(lock_);
    min_level_ = max_level_ = 0.5;
    last_state_ = committed_ = 0;
    last_change_ms_ = key_down_ms_ = key_up_ms_ = 0;
    dit_ms_ = 50;
    dah_ms_ = 100;
    gap_ms_ = 50;
    code_ = 1;
    wpm_ = 0;
    n_learned_ = learned_marks_ = n_held_ = 0;
    learning_ = true;
}

// One character at a time; dropped when the output is full, never overwriting unread text.
void CwDecoder::put(char c) {
    if (!learning_) {
        if (writer_) writer_->push((unsigned char) c);
    } else if (n_held_ < (int) sizeof(held_)) {
        held_[n_held_++] = c;
    }
}

void CwDecoder::space(int gap) {
    // With gap_ms_ at 50, 125 ms ends the character and 250 ms also ends the word. An empty code
    // writes nothing, so a word already closed in timing() is not written twice.
    if (code_ > 1 && gap >= 2.5 * gap_ms_) {
        put(character(code_));
        if (gap >= 5 * gap_ms_) put(' ');
        code_ = 1;
    }
}

void CwDecoder::mark(int d, bool timed) {
    // The starting lengths 50 and 100 put the border at 75 ms: 26 to 75 is a dit, 76 to 299 a dah,
    // and shorter or longer marks add no element.
    if (d <= (dit_ms_ + dah_ms_) / 2) {
        if (d > dit_ms_ / 2) {
            code_ = 2 * code_ + 1;
            if (show_elements_) put('.');
        }
    } else if (d < 3 * dah_ms_) {
        code_ = 2 * code_;
        // A 100 ms dah counts as 36 and is averaged with the last value: 0, 18, 27.
        if (timed) wpm_ = (wpm_ + (unsigned) (3600 / d)) / 2;
        if (show_elements_) put('-');
    }
}

void CwDecoder::settle(bool learned) {
    // Cleared first, because put() would otherwise store the characters in held_ again.
    learning_ = false;
    if (learned) {
        // The kept marks and spaces are read again with the lengths they taught.
        code_ = 1;
        for (int i = 0; i < n_learned_; i++)
            if (learned_[i] > 0)
                mark(learned_[i], false);
            else
                space(-learned_[i]);
    } else {
        // Too few marks to learn from: what they gave goes out, and the next ones learn.
        for (int i = 0; i < n_held_; i++) put(held_[i]);
        learning_ = true;
    }
    n_held_ = n_learned_ = learned_marks_ = 0;
}

void CwDecoder::process() {
    std::lock_guard<std::mutex> g(lock_);
    if (!reader_ || reader_->available() < block_) return;
    const float *a, *b;
    size_t na, nb;
    reader_->runs(a, na, b, nb);
    if (na > block_) na = block_;
    nb = block_ - na;
    double sum = 0;
    for (size_t i = 0; i < na; i++) sum += std::fabs(a[i]);
    for (size_t i = 0; i < nb; i++) sum += std::fabs(b[i]);
    reader_->commit_read(block_);
    double level = sum / block_;

    double mn = min_level_, mx = max_level_;
    unsigned char s = last_state_;
    // Between the two thresholds the old state stays, so a wavering level does not chatter: with
    // tracked levels 0 and 1 the key goes down above 0.7 and up below 0.5.
    if (level > mn + 0.7 * (mx - mn))
        s = 1;
    else if (level < mn + 0.5 * (mx - mn))
        s = 0;
    if (mn > level)
        min_level_ += (level - mn) * attack_;
    else
        min_level_ += (mx - mn) * decay_;
    if (level > mx)
        max_level_ += (level - mx) * attack_;
    else
        max_level_ += (mn - mx) * decay_;

    int now = (int) ((unsigned long long) time_samples_ * 1000 / sample_rate_ + (unsigned long long) time_s_ * 1000);
    timing(s, now);
    time_samples_ += block_;
    while (time_samples_ >= sample_rate_) time_samples_ -= sample_rate_, time_s_++;
}

void CwDecoder::timing(unsigned char s, int now) {
    // A change counts once it has held for more than 20 ms. With 5 ms blocks both edges are
    // committed 25 ms late, so the length between them stays right.
    if (s != last_state_) {
        last_change_ms_ = now;
    } else if (now - last_change_ms_ > (int) debounce_ms_ && s != committed_) {
        if (s) {
            key_down_ms_ = now;
            int gap = now - key_up_ms_;
            space(gap);
            if (gap > 20 && gap > 0.6 * dit_ms_ && gap < 1.5 * dit_ms_) gap_ms_ += (gap - gap_ms_) * 0.25;
            if (learning_ && n_learned_ > 0) learned_[n_learned_++] = -gap;
        } else {
            key_up_ms_ = now;
            int d = now - key_down_ms_;
            mark(d, true);
            // Lengths move a quarter of the way, after mark() has judged d by the old ones: a 150
            // ms dah takes dah_ms_ from 100 to 112.5.
            if (d > 20 && d < 0.4 * dah_ms_) dit_ms_ += (d - dit_ms_) * 0.25;
            if (d <= 499 && d > 2.5 * dit_ms_) dah_ms_ += (d - dah_ms_) * 0.25;
            if (learning_) {
                learned_[n_learned_++] = d;
                if (++learned_marks_ == LEARN_MARKS) settle(true);
            }
        }
        committed_ = s;
    }
    // Silence closes the last word here, without waiting for another mark.
    if (!committed_ && code_ >= 2 && now - key_up_ms_ > 5 * gap_ms_) {
        put(character(code_));
        put(' ');
        code_ = 1;
    }
    if (learning_ && learned_marks_ > 0 && !committed_ && now - key_up_ms_ > std::max(5 * gap_ms_, (double) PAUSE_MS))
        settle(false);
    if (stats_ms_ > 0 && now - last_stats_ms_ >= (int) stats_ms_) {
        last_stats_ms_ = now;
        char line[96];
        int n = snprintf(line, sizeof(line), "[%d-%d .%ld -%ld _%ldms WPM%d]\n", (int) min_level_, (int) max_level_,
                         (long) dit_ms_, (long) dah_ms_, (long) gap_ms_, (int) wpm_);
        if (writer_ && n > 0 && (size_t) n < sizeof(line) && writer_->space() >= (size_t) n)
            for (int i = 0; i < n; i++) writer_->push((unsigned char) line[i]);
    }
    last_state_ = s;
}

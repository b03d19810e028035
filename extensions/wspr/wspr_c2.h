#pragma once
// .c2 capture files (as wsprsim writes and wsprd reads them): a 14-byte name, a 32-bit
// type (2), the dial frequency in MHz as a double, then 45000 pairs of 32-bit floats.
#include <string>
#include <vector>

struct wspr_c2_t {
    double dial_MHz = 0;
    std::vector<float> i, q;  // 45000 each
};

// The file keeps the conjugate (a signal above the band centre turns clockwise); i and q
// are the samples as the receiver delivers them, offsets above the centre at positive
// frequencies. A short file reads as zeros past its end; false (err says why) when it is
// no .c2 file or holds a sample that is not a finite number.
bool wspr_c2_read(const std::string &path, wspr_c2_t *out, std::string *err = nullptr);
bool wspr_c2_write(const std::string &path, const wspr_c2_t &c);

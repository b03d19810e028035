#pragma once
// Runs the Python reference (numpy, scipy, crcmod, datetime) on argument rows and returns
// the numbers it prints, one vector per output line.
#include <complex>
#include <string>
#include <vector>

namespace drmref {

using Row = std::vector<double>;

std::vector<Row> run(const std::string &op, const std::vector<Row> &args);
// Several requests of one op in one run (one Python start).
std::vector<std::vector<Row>> runs(const std::string &op, const std::vector<std::vector<Row>> &requests);
// The same, each answer's numbers in one vector.
std::vector<Row> flats(const std::string &op, const std::vector<std::vector<Row>> &requests);
// All numbers of the answer in one vector.
Row flat(const std::string &op, const std::vector<Row> &args);
// Interleaved re, im.
Row interleave(const std::vector<std::complex<float>> &v);

}  // namespace drmref

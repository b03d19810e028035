#pragma once
// Runs py/chancod_ref.py (numpy encoders written from the standard's polynomials) on request
// lines and returns one vector of integers per answer line.
#include <string>
#include <vector>

namespace chancodref {
std::vector<std::vector<int>> run(const std::string &op, const std::vector<std::vector<int>> &requests);
}

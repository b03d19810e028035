#pragma once
// Command inputs: one command per line; "SET " is put in front unless the line starts with
// '!' (then the rest goes as it is, e.g. "SERVER DE CLIENT ..."). The first byte chooses
// options of the run (see each target).
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_env.h"

namespace fuzz {

inline std::vector<std::string> commands(const uint8_t *data, size_t size) {
    std::vector<std::string> out;
    for (std::string &l : lines(data, size, 2040)) {
        if (!l.empty() && l[0] == '!')
            out.push_back(l.substr(1));
        else
            out.push_back("SET " + l);
    }
    return out;
}

}  // namespace fuzz

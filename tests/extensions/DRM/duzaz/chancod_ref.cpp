/*
 * Hands batches of integers to a Python reference script through a temporary text file, one
 * request per line, and parses the text it prints into one row per request. Results match requests
 * by position only.
 */
#include "tests/extensions/DRM/duzaz/chancod_ref.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/test_util.h"

namespace chancodref {
std::vector<std::vector<int>> run(const std::string &op, const std::vector<std::vector<int>> &requests) {
    static int n = 0;
    const std::string path = testutil::run_tmp_dir() + "/chancod_ref_" + std::to_string(n++) + ".txt";
    {
        // The enclosing block closes the stream, so the file is fully written before the script
        // opens it.
        std::ofstream f(path);
        for (const auto &r : requests) {
            for (int x : r) f << x << ' ';
            f << '\n';
        }
    }
    int rc = -1;
    const std::string text = testutil::run("/usr/bin/python3 " + testutil::source_dir() +
                                               "/tests/extensions/DRM/duzaz/py/chancod_ref.py " + op + " " + path,
                                           &rc);
    EXPECT_EQ(rc, 0) << op;
    std::vector<std::vector<int>> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream is(line);
        std::vector<int> r;
        for (int x; is >> x;) r.push_back(x);
        out.push_back(r);
    }
    EXPECT_EQ(out.size(), requests.size()) << op;
    // EXPECT_EQ does not stop the run, so this keeps indexing by request within bounds after a
    // failure.
    out.resize(requests.size());
    return out;
}
}  // namespace chancodref

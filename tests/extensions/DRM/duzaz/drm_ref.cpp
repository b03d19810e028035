/*
 * Hands numeric rows to a Python script through a numbered text file and parses its printed output
 * back into rows. The other calls that reach Python go through runs(), which starts one process
 * per call, so batching requests saves startups.
 */
#include "tests/extensions/DRM/duzaz/drm_ref.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/test_util.h"

namespace drmref {

std::vector<std::vector<Row>> runs(const std::string &op, const std::vector<std::vector<Row>> &requests) {
    static int n = 0;
    const std::string path = testutil::run_tmp_dir() + "/drm_ref_" + std::to_string(n++) + ".txt";
    {
        // The inner scope closes and flushes the file before Python opens it.
        std::ofstream f(path);
        // Nine significant digits round-trip a float but not a double: 1/3 is written as
        // 0.333333333.
        f.precision(9);
        for (size_t i = 0; i < requests.size(); i++) {
            if (i) f << "--\n";
            for (const Row &r : requests[i]) {
                for (double x : r) f << x << ' ';
                f << '\n';
            }
        }
    }
    int rc = -1;
    const std::string text = testutil::run(
        "/usr/bin/python3 " + testutil::source_dir() + "/tests/extensions/DRM/duzaz/py/drm_ref.py " + op + " " + path,
        &rc);
    EXPECT_EQ(rc, 0) << op;
    // Starts with one group because "--" only separates: two answers contain one separator.
    std::vector<std::vector<Row>> out(1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line == "--") {
            out.emplace_back();
            continue;
        }
        std::istringstream is(line);
        Row r;
        for (double x; is >> x;) r.push_back(x);
        out.back().push_back(r);
    }
    EXPECT_EQ(out.size(), requests.size()) << op;
    // EXPECT_EQ does not stop the test, so this keeps one entry per request and run() can index
    // [0] even after a failure.
    out.resize(requests.size());
    return out;
}

std::vector<Row> run(const std::string &op, const std::vector<Row> &args) { return runs(op, {args})[0]; }

std::vector<Row> flats(const std::string &op, const std::vector<std::vector<Row>> &requests) {
    std::vector<Row> all;
    for (const std::vector<Row> &answer : runs(op, requests)) {
        Row r;
        for (const Row &line : answer) r.insert(r.end(), line.begin(), line.end());
        // An empty answer still adds an empty row, keeping results aligned with requests.
        all.push_back(r);
    }
    return all;
}

Row flat(const std::string &op, const std::vector<Row> &args) {
    Row all;
    for (const Row &r : run(op, args)) all.insert(all.end(), r.begin(), r.end());
    return all;
}

Row interleave(const std::vector<std::complex<float>> &v) {
    Row r;
    for (auto c : v) r.push_back(c.real()), r.push_back(c.imag());
    return r;
}

}  // namespace drmref

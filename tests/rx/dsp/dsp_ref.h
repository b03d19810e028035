#pragma once
// Runs the numpy/scipy reference script on files in a private temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace dspref {

class Ref {
  public:
    Ref() {
        char tmpl[] = "/tmp/sondrel_dsp_XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~Ref() {
        if (!dir_.empty()) testutil::run("rm -rf '" + dir_ + "'");
    }
    template <typename T>
    void put(const std::string &name, const std::vector<T> &v) const {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "wb");
        ASSERT_TRUE(f);
        if (!v.empty()) fwrite(v.data(), sizeof(T), v.size(), f);
        fclose(f);
    }
    template <typename T = double>
    std::vector<T> get(const std::string &name = "y") const {
        std::vector<T> v;
        FILE *f = fopen((dir_ + "/" + name).c_str(), "rb");
        if (!f) return v;
        T x;
        while (fread(&x, sizeof(T), 1, f) == 1) v.push_back(x);
        fclose(f);
        return v;
    }
    // Runs a reference command; the result lands in "y". Returns false (and records a failure) on error.
    bool run(const std::string &cmd, const std::string &args = "") const {
        int rc = -1;
        std::string out = testutil::run("/usr/bin/python3 " + testutil::source_dir() + "/tests/rx/dsp/py/dsp_ref.py " +
                                            cmd + " " + dir_ + " " + args + " 2>&1",
                                        &rc);
        EXPECT_EQ(rc, 0) << out;
        return rc == 0;
    }

  private:
    std::string dir_;
};

// Deterministic white noise in [-1, 1).
struct Lcg {
    uint32_t s;
    explicit Lcg(uint32_t seed = 1) : s(seed) {}
    float next() {
        s = s * 1664525u + 1013904223u;
        return (float) ((s >> 8) * (1.0 / 8388608.0) - 1.0);
    }
    // Approximately Gaussian (sum of four uniforms), unit variance.
    float gauss() { return (next() + next() + next() + next()) * 0.8660254f; }
};

}  // namespace dspref

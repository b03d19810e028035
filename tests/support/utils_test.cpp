// Utilities: medians, files, PGM, locators (against an integer-grid reference), numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "support/board.h"
#include "support/mem.h"
#include "support/utils.h"
#include "tests/test_util.h"

namespace {
// Death tests match their pattern against stderr, so descriptor 1 is pointed there to let messages
// printed to stdout be matched. The flush comes first; otherwise text still buffered would come
// out on stderr too.
void log_to_stderr() {
    fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Reference locator arithmetic on whole cells: longitude in 1/12 degree steps, latitude in
// 1/24 degree steps, so every level is an integer division.
std::string ref_grid(double lat, double lon) {
    // For 48.52, 11.54: ulon = floor(191.54 * 12) = 2298 and ulat = floor(138.52 * 24) = 3324.
    // Then 2298 / 240 = 9 (J), 2298 / 24 = 95 (digit 5), 2298 % 24 = 18 (s), and likewise N, 8, m
    // for latitude, giving JN58sm. The divisor 240 is one field: 20 degrees of longitude or 10 of
    // latitude.
    long ulon = (long) std::floor((lon + 180) * 12), ulat = (long) std::floor((lat + 90) * 24);
    std::string g(6, ' ');
    g[0] = (char) ('A' + ulon / 240), g[1] = (char) ('A' + ulat / 240);
    g[2] = (char) ('0' + (ulon / 24) % 10), g[3] = (char) ('0' + (ulat / 24) % 10);
    g[4] = (char) ('a' + ulon % 24), g[5] = (char) ('a' + ulat % 24);
    return g;
}

// Centre of a locator in the same integer units (half a cell = one unit of the finer grid).
void ref_centre(const std::string &g, double *lat, double *lon) {
    // OR with 0x20 folds upper case to lower, so both cases give the same index. The locator must
    // already be well formed, as nothing is checked here.
    int f0 = (g[0] | 0x20) - 'a', f1 = (g[1] | 0x20) - 'a', q0 = g[2] - '0', q1 = g[3] - '0';
    if (g.size() == 6) {
        int s0 = (g[4] | 0x20) - 'a', s1 = (g[5] | 0x20) - 'a';
        // Doubling and adding one moves from the cell's corner to its middle. JN58sm gives 2298 *
        // 2 + 1 = 4597, and 4597 / 24 - 180 = 11.5417 degrees.
        long ulon = ((f0 * 10L + q0) * 24 + s0) * 2 + 1;  // 1/24 degree
        long ulat = ((f1 * 10L + q1) * 24 + s1) * 2 + 1;  // 1/48 degree
        *lon = ulon / 24.0 - 180, *lat = ulat / 48.0 - 90;
    } else {
        *lon = (f0 * 10 + q0) * 2 + 1 - 180.0, *lat = f1 * 10 + q1 + 0.5 - 90;
    }
}

// The cosine is clamped because rounding can push it just past 1 for nearly equal points, where
// acos would return NaN.
double ref_km(double lat1, double lon1, double lat2, double lon2) {  // radians; law of cosines
    double c = sin(lat1) * sin(lat2) + cos(lat1) * cos(lat2) * cos(lon2 - lon1);
    return acos(std::max(-1.0, std::min(1.0, c))) * 6371.0;
}
}  // namespace

TEST(SupportUtils, Median) {
    int v[] = {5, 1, 3};
    EXPECT_EQ(median_i(v, 3), 3);
    // The median sorts the caller's array in place, so callers must not rely on the old order
    // afterwards.
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 3);
    EXPECT_EQ(v[2], 5);

    float f[10];
    // Descending input, so once sorted each value equals its own index and the expected results
    // below can be read as indexes.
    for (int i = 0; i < 10; i++) f[i] = (float) (9 - i);
    // Both are in-out: a percentage goes in, and the value found at that rank comes back.
    float lo = 10, hi = 95;
    // With an even count the upper of the two middle values is taken, index 10 / 2 = 5, not their
    // average.
    EXPECT_EQ(median_f(f, 10, &lo, &hi), 5.0f);
    EXPECT_EQ(lo, 1.0f);  // index int(0.1 * 10) = 1
    EXPECT_EQ(hi, 9.0f);  // index int(0.95 * 10) = 9
    float hi2 = 100;
    median_f(f, 10, nullptr, &hi2);
    EXPECT_EQ(hi2, 9.0f);  // capped at n - 1

    // No values: a defined result, nothing read.
    int ilo = 50, ihi = 90;
    EXPECT_EQ(median_i(nullptr, 0, &ilo, &ihi), 0);
    EXPECT_EQ(ilo, 0);
    EXPECT_EQ(ihi, 0);
    EXPECT_EQ(median_f(nullptr, 0), 0.0f);

    // These two differ by 4000000000, which does not fit in an int, so a comparison that subtracts
    // would sort them wrongly.
    int big[] = {2000000000, -2000000000, 0};
    median_i(big, 3);
    EXPECT_EQ(big[0], -2000000000);
    EXPECT_EQ(big[2], 2000000000);
}

TEST(SupportUtils, FileReadSizeExists) {
    testutil::TempRoot root;
    root.write("/root/config/x.txt", "hello\n");
    std::string p = board_path("/root/config/x.txt");
    EXPECT_EQ(norva_file_size(p.c_str()), 6);
    EXPECT_EQ(norva_file_exists(p.c_str()), 1);
    char buf[16];
    // With the last argument true the final newline becomes a NUL, yet the result still counts it:
    // 6, not 5.
    EXPECT_EQ(norva_file_read("t", p.c_str(), buf, sizeof(buf), true), 6);
    EXPECT_EQ(memcmp(buf, "hello\0", 6), 0);
    // A file longer than the buffer is cut to the buffer's size, and that is not reported as an
    // error.
    EXPECT_EQ(norva_file_read("t", p.c_str(), buf, 3), 3);

    std::string missing = board_path("/root/config/none");
    EXPECT_EQ(norva_file_size(missing.c_str()), -1);
    EXPECT_EQ(norva_file_exists(missing.c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(norva_file_read("who", missing.c_str(), buf, sizeof(buf)), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("who norva_file_read: \"" + missing + "\" open No such file or directory"), std::string::npos)
        << out;

    std::string w = board_path("/root/config/w.txt");
    // The last argument true appends a newline, which is counted in the result: 3 + 1 = 4.
    EXPECT_EQ(norva_file_write("t", w.c_str(), "abc", 3, true), 4);
    EXPECT_EQ(root.read("/root/config/w.txt"), "abc\n");
}

TEST(SupportUtils, WholeFileReads) {
    testutil::TempRoot root;
    std::string big;
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int k = 0; k < 200000; k++) big += (char) (rng() & 0xff);  // past the read buffer, NULs included
    struct {
        const char *name;
        std::string text;
    } cases[] = {{"empty", ""}, {"line", "hello\n"}, {"no_newline", "a\r\nb"}, {"binary", big}};
    for (const auto &c : cases) {
        std::string path = "/root/config/" + std::string(c.name);
        root.write(path, c.text);
        // Filled beforehand so that a read which appends, or leaves the string alone for an empty
        // file, is noticed.
        std::string out = "left over";
        EXPECT_TRUE(norva_file_read_all(board_path(path.c_str()), out)) << c.name;
        EXPECT_EQ(out.size(), c.text.size()) << c.name;
        EXPECT_TRUE(out == c.text) << c.name;
    }
    // A failed read must leave the caller's string as it was.
    std::string out = "kept";
    EXPECT_FALSE(norva_file_read_all(board_path("/root/config/none"), out));
    EXPECT_EQ(out, "kept");
}

TEST(SupportUtils, PgmAndAuFiles) {
    testutil::TempRoot root;
    // Writing a placeholder creates the folder; opening a PGM does not create missing folders, as
    // the /nodir case below shows.
    root.write("/tmp/norva.data/.keep", "");
    std::string p = board_path("/tmp/norva.data/fax.pgm");
    int hpos = -1;
    FILE *fp = pgm_file_open(p.c_str(), &hpos, 4, 0, 255);
    ASSERT_NE(fp, nullptr);
    // The height field starts right after "P5 4 ", which is five characters, so its offset is 5.
    EXPECT_EQ(hpos, 5);
    fwrite("abcdabcd", 1, 8, fp);
    pgm_file_height(fp, hpos, 2);
    fwrite("wxyz", 1, 4, fp);  // writing continues at the end
    testing::internal::CaptureStdout();
    // The height is overwritten in place in a six-character field. Seven digits would run into the
    // maximum value behind it, hence the limit of 999999.
    pgm_file_height(fp, hpos, 1234567);
    std::string out = testing::internal::GetCapturedStdout();
    fclose(fp);
    EXPECT_NE(out.find("pgm_file_height: height limited to 999999!"), std::string::npos);
    EXPECT_EQ(root.read("/tmp/norva.data/fax.pgm"), std::string("P5 4 999999 255\nabcdabcdwxyz"));
    EXPECT_EQ(pgm_file_open(board_path("/nodir/x.pgm").c_str(), &hpos, 1, 1, 255), nullptr);

    std::string au = board_path("/tmp/norva.data/a.au");
    fp = au_file_open(au.c_str(), 12000, 1);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    std::string h = root.read("/tmp/norva.data/a.au");
    // Big-endian words: data offset 32, size 0xffffffff for unknown, encoding 3 (16-bit linear),
    // rate 0x2ee0 = 12000, one channel. The initialiser leaves the last 8 bytes zero.
    const unsigned char want[32] = {'.', 's', 'n', 'd', 0, 0, 0, 32, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 3,
                                    0, 0, 0x2e, 0xe0, 0, 0, 0, 1};
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(memcmp(h.data(), want, 32), 0);
}

TEST(SupportUtils, GridExamples) {
    latLon_t ll;
    EXPECT_EQ(grid_to_latLon("JN58sm", &ll), 1);
    // The m is index 12, so its south edge lies 12/24 degree into the square; half a subsquare,
    // 1/48, leads to the centre.
    EXPECT_NEAR(ll.lat, 48 + 12 / 24.0 + 1 / 48.0, 1e-4);
    EXPECT_NEAR(ll.lon, 10 + 18 * 2 / 24.0 + 1 / 24.0, 1e-4);
    EXPECT_EQ(grid_to_latLon("jn58", &ll), 1);
    EXPECT_DOUBLE_EQ(ll.lat, 48.5);
    EXPECT_DOUBLE_EQ(ll.lon, 11);
    // In turn: odd length, field letter beyond R, letter in place of a digit, subsquare letter
    // beyond x, empty, too short. Each returns 0 and sets both coordinates to 999.
    for (const char *bad : {"JN5", "SA00", "JNA8", "JN58sz", "", "J"}) {
        EXPECT_EQ(grid_to_latLon(bad, &ll), 0) << bad;
        EXPECT_EQ(ll.lat, 999);
        EXPECT_EQ(ll.lon, 999);
    }
    EXPECT_EQ(grid_to_latLon(nullptr, &ll), 0);

    char g[7] = {};
    latLon_t p{48.52, 11.54};
    EXPECT_EQ(latLon_to_grid(&p, g), 0);
    EXPECT_STREQ(g, "JN58sm");
    // The ranges are half open: latitude 90 and longitude 180 are refused, while -90 and -180 are
    // accepted below. The 999 pair that marks a bad locator is refused as well.
    for (latLon_t out : {latLon_t{0, 180}, latLon_t{90, 0}, latLon_t{0, -180.0001}, latLon_t{-90.1, 0},
                         latLon_t{999, 999}}) {
        EXPECT_EQ(latLon_to_grid(&out, g), -1) << out.lat << "," << out.lon;
    }
    latLon_t corner{-90, -180};
    EXPECT_EQ(latLon_to_grid(&corner, g), 0);
    EXPECT_STREQ(g, "AA00aa");
    // Just inside the upper edges, the result must stay in the last cell and not step to a letter
    // past R or x.
    latLon_t far{89.99999, 179.99999};
    EXPECT_EQ(latLon_to_grid(&far, g), 0);
    EXPECT_STREQ(g, "RR99xx");
}

TEST(SupportUtils, GridAgreesWithReference) {
    // Every square centre.
    for (char a = 'A'; a <= 'R'; a++)
        for (char b = 'A'; b <= 'R'; b++)
            for (char c = '0'; c <= '9'; c++)
                for (char d = '0'; d <= '9'; d++) {
                    std::string g{a, b, c, d};
                    latLon_t ll;
                    ASSERT_EQ(grid_to_latLon(g.c_str(), &ll), 1);
                    double lat, lon;
                    ref_centre(g, &lat, &lon);
                    ASSERT_NEAR(ll.lat, lat, 1e-4) << g;
                    ASSERT_NEAR(ll.lon, lon, 1e-4) << g;
                }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ulat(-90, 90), ulon(-180, 180);
    for (int i = 0; i < 20000; i++) {
        latLon_t p{ulat(rng), ulon(rng)};
        // Stay off cell edges, where the two roundings may part.
        double fl = (p.lat + 90) * 24, fo = (p.lon + 180) * 12;
        if (fl - std::floor(fl) < 1e-6 || fo - std::floor(fo) < 1e-6) continue;
        char g[7] = {};
        ASSERT_EQ(latLon_to_grid(&p, g), 0);
        std::string want = ref_grid(p.lat, p.lon);
        ASSERT_EQ(std::string(g), want) << p.lat << "," << p.lon;
        // And back: the centre of the subsquare is within half a cell.
        latLon_t c;
        ASSERT_EQ(grid_to_latLon(g, &c), 1);
        ASSERT_LE(std::fabs(c.lat - p.lat), 1 / 48.0 + 1e-4);
        ASSERT_LE(std::fabs(c.lon - p.lon), 1 / 24.0 + 1e-4);
        // Lower case is accepted too.
        for (int k = 0; k < 2; k++) g[k] = (char) (g[k] | 0x20);
        latLon_t c2;
        ASSERT_EQ(grid_to_latLon(g, &c2), 1);
        ASSERT_EQ(c2.lat, c.lat);
    }
}

TEST(SupportUtils, GridDistance) {
    // grid_to_distance_km takes the observer's position in radians, unlike the locator functions,
    // which use degrees; k converts.
    const double k = M_PI / 180;
    latLon_t unknown{999, 999};
    // Zero stands for no distance, both for the 999 position and for a malformed locator.
    EXPECT_EQ(grid_to_distance_km(&unknown, "JN58sm"), 0);
    latLon_t munich{48.137 * k, 11.575 * k};
    EXPECT_EQ(grid_to_distance_km(&munich, "JN5"), 0);
    // A four-character locator is measured to its square's centre, here 48.5, 11. That is about 40
    // km north and 42 km west of the observer, roughly 59 km in all.
    int own = grid_to_distance_km(&munich, "JN58");
    EXPECT_GT(own, 0);
    EXPECT_LE(own, 60);

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> ulat(-89, 89), ulon(-180, 180);
    const char *grids[] = {"JN58sm", "FN31pr", "QF56od", "AA00", "RR99", "IO91wm", "PM95"};
    for (int i = 0; i < 200; i++) {
        latLon_t o{ulat(rng) * k, ulon(rng) * k};
        for (const char *g : grids) {
            double lat, lon;
            ref_centre(g, &lat, &lon);
            double want = ref_km(o.lat, o.lon, lat * k, lon * k);
            int got = grid_to_distance_km(&o, g);
            // The result is a whole number, so one kilometre either side of the reference is
            // allowed for rounding.
            EXPECT_GE(got, (int) std::floor(want) - 1) << g;
            EXPECT_LE(got, (int) std::ceil(want) + 1) << g;
        }
    }
}

TEST(SupportUtils, SmallNumbers) {
    // The difference wraps round the ring: 2 - 5 = -3, and -3 + 32 = 29.
    EXPECT_EQ(ring_index_diff(2, 5, 32), 29);
    EXPECT_EQ(ring_index_diff(5, 2, 32), 3);
    EXPECT_EQ(ring_index_diff(4, 4, 32), 0);
    struct {
        u4_t v;
        int bits;
    } bits[] = {{0, 1}, {1, 1}, {2, 2}, {0x1c0, 9}, {0xffff, 16}, {0x7fffffff, 31}, {0x80000000, 32}};
    // Zero still takes one bit; 0x1c0 has its highest set bit at position 8, so it takes 9.
    for (auto &b : bits) EXPECT_EQ(bits_required(b.v), b.bits) << b.v;
    struct {
        int v;
        const char *s;
    } nums[] = {{999, "999"}, {-5, "-5"}, {1000, "1.0k"}, {1500, "1.5k"}, {2500000, "2.5M"},
                {999999999, "1000.0M"}, {1500000000, "1.5G"}};
    // The unit is chosen before rounding: 999999999 is below 1e9, so it stays in M and prints as
    // 1000.0M.
    for (auto &n : nums) EXPECT_STREQ(num_str(n.v, 1), n.s) << n.v;
    // The sign is ignored, so -250 is compared with log10(250). The factor 0.30103 is log10(2),
    // which turns a base-2 error bound into a base-10 one.
    for (float x : {1e-6f, 0.001f, 0.5f, 1.0f, 3.0f, 100.0f, 12345.6f, -250.0f, 1e9f})
        EXPECT_NEAR(fast_log10(x), std::log10(std::fabs(x)), 0.0014 * 0.30103 + 1e-4) << x;
    int a = 1, b = 2;
    EXPECT_LT(qsort_intcomp(&a, &b), 0);
    float fa = 2, fb = 1;
    EXPECT_EQ(qsort_floatcomp(&fa, &fb), 1);
    double da = 1, db = 1;
    EXPECT_EQ(qsort_doublecomp(&da, &db), 0);
}

TEST(SupportUtils, MemoryHelpers) {
    char *s = nullptr;
    norva_strdup_replace(&s, "t", "first");
    norva_strdup_replace(&s, "t", "second");
    EXPECT_STREQ(s, "second");
    free(s);

    int *t = (int *) norva_table_realloc("t", nullptr, 0, 4, sizeof(int));
    for (int i = 0; i < 4; i++) EXPECT_EQ(t[i], 0);
    t[3] = 7;
    // The size arguments are the current count and the number to add: 4 + 4 = 8 elements. Old
    // values are kept and the added ones are zeroed.
    t = (int *) norva_table_realloc("t", t, 4, 4, sizeof(int));
    EXPECT_EQ(t[3], 7);
    for (int i = 4; i < 8; i++) EXPECT_EQ(t[i], 0);
    free(t);
    char *z = (char *) norva_calloc("tokens:x", 16);
    for (int i = 0; i < 16; i++) EXPECT_EQ(z[i], 0);
    free(z);
}

TEST(SupportUtilsDeathTest, MemoryMisuseIsFatal) {
    // 1023 characters plus the terminating NUL make 1024 bytes, a length that must be refused.
    std::string big(1023, 'x');
    EXPECT_DEATH(
        {
            log_to_stderr();
            char *s = nullptr;
            norva_strdup_replace(&s, "t", big.c_str());
        },
        "strdup size");
    // A non-null pointer with a current size of 0 contradicts itself, so the call must end the
    // process. EXPECT_DEATH runs it in a child, which also keeps the redirected stdout out of this
    // process.
    int dummy;
    EXPECT_DEATH(
        {
            log_to_stderr();
            norva_table_realloc("t", &dummy, 0, 1, sizeof(int));
        },
        "INVALID COMBO: cur_size=0 cur_p=0x(.|\n)*norva_table_realloc");
}

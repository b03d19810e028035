/*
 * Collects helpers for order statistics, whole-file reading and writing, image and audio file
 * headers, locator grids, number formatting and min/max reports. Most work only on their
 * arguments; num_str keeps its text in per-thread buffers. The medians sort through the
 * comparators near the end, and the distance calculation decodes its grid with grid_to_latLon. The
 * image header is written in two steps: pgm_file_open reports where the height stands, and
 * pgm_file_height overwrites it once the number of rows is known.
 */
#include "support/utils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "support/log.h"

namespace {
thread_local char num_buf[N_NUM_STR][16];

// Maps a percentage to an index in n sorted values. With n = 10, 50 gives 5, and 100 gives 10,
// which is clamped to 9.
int pct_index(double pct, int n) {
    int i = (int) (pct * 0.01 * n);
    if (i > n - 1) i = n - 1;
    if (i < 0) i = 0;
    return i;
}

// Stores the most significant byte first whatever the byte order of the host.
void put_be32(unsigned char *p, u4_t v) {
    p[0] = (unsigned char) (v >> 24), p[1] = (unsigned char) (v >> 16);
    p[2] = (unsigned char) (v >> 8), p[3] = (unsigned char) v;
}

bool field_letter(char c, char last, int *v) {
    // Setting bit 0x20 folds upper case to lower, so 'R' and 'r' both give 17. The bound last is
    // inclusive and must be lower case; v is written only on success.
    c = (char) (c | 0x20);
    if (c < 'a' || c > last) return false;
    *v = c - 'a';
    return true;
}

// Strict comparisons keep the first index among equal values. The callers turn away empty arrays,
// since the starting index 0 would name no element.
template <typename T>
void min_max_of(const T *data, int n, int *lo, int *hi) {
    *lo = *hi = 0;
    for (int i = 1; i < n; i++) {
        if (data[i] < data[*lo]) *lo = i;
        if (data[i] > data[*hi]) *hi = i;
    }
}
}  // namespace

// Sorts the caller's array in place. pct_lo and pct_hi carry a percentage in and the value at that
// percentile out, so they must be set again before each call. An even count yields the upper
// middle value: n = 4 returns v[2].
float median_f(float *v, int n, float *pct_lo, float *pct_hi) {
    if (n <= 0) {
        if (pct_lo) *pct_lo = 0;
        if (pct_hi) *pct_hi = 0;
        return 0;
    }
    qsort(v, n, sizeof(float), qsort_floatcomp);
    if (pct_lo) *pct_lo = v[pct_index(*pct_lo, n)];
    if (pct_hi) *pct_hi = v[pct_index(*pct_hi, n)];
    return v[n / 2];
}

// Works like median_f, with the percentages passed in as whole numbers.
int median_i(int *v, int n, int *pct_lo, int *pct_hi) {
    if (n <= 0) {
        if (pct_lo) *pct_lo = 0;
        if (pct_hi) *pct_hi = 0;
        return 0;
    }
    qsort(v, n, sizeof(int), qsort_intcomp);
    if (pct_lo) *pct_lo = v[pct_index(*pct_lo, n)];
    if (pct_hi) *pct_hi = v[pct_index(*pct_hi, n)];
    return v[n / 2];
}

s64 norva_file_size(const char *path) {
    struct stat st;
    if (stat(path, &st) < 0) return -1;
    return (s64) st.st_size;
}

int norva_file_exists(const char *path) {
    struct stat st;
    // Anything stat can reach counts, directories included; any stat failure reads as absent.
    return stat(path, &st) == 0 ? 1 : 0;
}

bool norva_file_read_all(const std::string &path, std::string &out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    // The caller's string is replaced only here, so a failed open leaves it as it was.
    out = std::move(text);
    return true;
}

// Returns the number of bytes read, at most size, and adds no terminator of its own. A stripped
// newline becomes a NUL but is still counted: "42\n" returns 3.
int norva_file_read(const char *who, const char *path, char *buf, int size, bool strip_nl) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_printf("%s norva_file_read: \"%s\" open %s\n", who, path, strerror(errno));
        return -1;
    }
    int n = 0;
    // One read may deliver less than asked for, so the loop goes on until the buffer is full or
    // the file ends.
    while (n < size) {
        ssize_t r = read(fd, buf + n, size - n);
        if (r < 0) {
            if (errno == EINTR) continue;
            log_printf("%s norva_file_read: \"%s\" read %s\n", who, path, strerror(errno));
            close(fd);
            return -1;
        }
        if (r == 0) break;
        n += (int) r;
    }
    close(fd);
    if (strip_nl && n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    return n;
}

int norva_file_write(const char *who, const char *path, const char *buf, int size, bool add_nl) {
    FILE *fp = fopen(path, "w");
    if (!fp) {
        log_printf("%s norva_file_write: \"%s\" open %s\n", who, path, strerror(errno));
        return -1;
    }
    size_t n = fwrite(buf, 1, size, fp);
    // The newline follows only a complete body, so the total compared below cannot hide a short
    // write.
    if (add_nl && n == (size_t) size) n += fwrite("\n", 1, 1, fp);
    bool bad = n != (size_t) size + (add_nl ? 1 : 0);
    // Buffered data may reach the file only at close, so an error such as a full disk can first
    // show up here.
    if (fclose(fp) != 0) bad = true;
    if (bad) {
        log_printf("%s norva_file_write: \"%s\" write %s\n", who, path, strerror(errno));
        return -1;
    }
    return (int) n;
}

FILE *pgm_file_open(const char *path, int *height_pos, int width, int height, int maxval) {
    FILE *fp = fopen(path, "wb");
    if (!fp) return nullptr;
    fprintf(fp, "P5 %d ", width);
    *height_pos = (int) ftell(fp);
    // The height is padded to six characters so that a later value fits the same place. With width
    // 1024 the text before it takes 8 bytes, and height_pos is 8.
    fprintf(fp, "%6d %d\n", height, maxval);
    return fp;
}

void pgm_file_height(FILE *fp, int height_pos, int height) {
    // A seventh digit would overwrite the space before maxval.
    if (height > 999999) {
        log_printf("pgm_file_height: height limited to 999999!\n");
        height = 999999;
    }
    long end = ftell(fp);
    fseek(fp, height_pos, SEEK_SET);
    fprintf(fp, "%6d", height);
    // Returns to the former position so that further writes continue after the rows already there.
    fseek(fp, end, SEEK_SET);
}

FILE *au_file_open(const char *path, int sample_rate, int channels) {
    FILE *fp = fopen(path, "wb");
    if (!fp) return nullptr;
    unsigned char h[32] = {'.', 's', 'n', 'd'};
    put_be32(h + 4, 32);
    // In the AU format this marks the data length as unknown, so the header needs no update when
    // the recording ends. The 32 above is the offset of the samples, and encoding 3 is 16-bit
    // linear PCM.
    put_be32(h + 8, 0xffffffff);
    put_be32(h + 12, 3);
    put_be32(h + 16, (u4_t) sample_rate);
    put_be32(h + 20, (u4_t) channels);
    fwrite(h, 1, sizeof(h), fp);
    return fp;
}

int grid_to_latLon(const char *grid, latLon_t *ll) {
    // Every failure below leaves both coordinates unknown, because the results are stored only
    // after all checks pass.
    ll->lat = ll->lon = LATLON_UNKNOWN;
    if (!grid) return 0;
    size_t slen = strlen(grid);
    if (slen < 4) return 0;
    int f0, f1;
    if (!field_letter(grid[0], 'r', &f0) || !field_letter(grid[1], 'r', &f1)) return 0;
    if (grid[2] < '0' || grid[2] > '9' || grid[3] < '0' || grid[3] > '9') return 0;
    // Gives the south-west corner of the square: "JO62" has J = 9 and O = 14, so the longitude is
    // 180 - 180 + 12 = 12 and the latitude 140 - 90 + 2 = 52.
    float lon = (float) (f0 * 20 - 180 + (grid[2] - '0') * 2);
    float lat = (float) (f1 * 10 - 90 + (grid[3] - '0'));
    if (slen == 6) {
        int s0, s1;
        if (!field_letter(grid[4], 'x', &s0) || !field_letter(grid[5], 'x', &s1)) return 0;
        // The last term moves to the middle of the subsquare: "JO62qm" gives about 13.375, 52.521.
        lon += s0 * 2.0f / 24.0f + 1.0f / 24.0f;
        lat += s1 * 1.0f / 24.0f + 1.0f / 48.0f;
    } else {
        // Any length other than 6 uses just the first four characters and yields the middle of the
        // 2 by 1 degree square.
        lon += 1.0f;
        lat += 0.5f;
    }
    ll->lat = lat;
    ll->lon = lon;
    return 1;
}

int latLon_to_grid(const latLon_t *ll, char *grid) {
    double lon = ll->lon, lat = ll->lat;
    // Written as a negated range test so that NaN is rejected too.
    if (!(lon >= -180 && lon < 180 && lat >= -90 && lat < 90)) return -1;
    double L = lon + 180, B = lat + 90;
    int f0 = (int) (L / 20), f1 = (int) (B / 10);
    double rl = L - f0 * 20, rb = B - f1 * 10;
    int q0 = (int) (rl / 2), q1 = (int) rb;
    // A square is 2 degrees wide and 1 high, each split into 24 parts, hence the factors 12 and
    // 24. Longitude 13.375 leaves 1.375, and 1.375 * 12 = 16.5 selects 'q'.
    int s0 = (int) ((rl - q0 * 2) * 12), s1 = (int) ((rb - q1) * 24);
    // Rounding right at a cell edge must not step outside the letter range.
    f0 = MIN(f0, 17), f1 = MIN(f1, 17), q0 = MIN(q0, 9), q1 = MIN(q1, 9), s0 = MIN(s0, 23), s1 = MIN(s1, 23);
    // Exactly six characters are written, with no terminator.
    grid[0] = (char) ('A' + f0);
    grid[1] = (char) ('A' + f1);
    grid[2] = (char) ('0' + q0);
    grid[3] = (char) ('0' + q1);
    grid[4] = (char) ('a' + s0);
    grid[5] = (char) ('a' + s1);
    return 0;
}

// Haversine distance, rounded up to whole kilometres. own must hold radians, unlike the degrees
// grid_to_latLon produces. An unknown own position or an invalid grid gives 0.
int grid_to_distance_km(const latLon_t *own, const char *grid) {
    if (own->lat == LATLON_UNKNOWN) return 0;
    latLon_t g;
    if (!grid_to_latLon(grid, &g)) return 0;
    const double k = M_PI / 180;
    double glat = g.lat * k, glon = g.lon * k;
    double dlat = glat - own->lat, dlon = glon - own->lon;
    double sl = sin(dlat / 2), so = sin(dlon / 2);
    double h = sl * sl + so * so * cos(own->lat) * cos(glat);
    // Rounding may push h just above 1, which would make the second square root NaN.
    if (h > 1) h = 1;
    // 12742 km is twice the mean Earth radius.
    return (int) ceil(atan2(sqrt(h), sqrt(1 - h)) * 12742);
}

// Distance from b forward to a in a ring, both indices within 0 to size - 1: a = 2, b = 14, size =
// 16 gives 4.
int ring_index_diff(int a, int b, int size) { return a >= b ? a - b : a + size - b; }

int bits_required(u4_t v) {
    // Zero still takes one digit, and __builtin_clz is undefined for it. A value of 5 has 29
    // leading zeros and needs 3 bits.
    if (v == 0) return 1;
    if (v & 0x80000000u) return 32;
    return 32 - __builtin_clz(v);
}

// The text lasts until the same thread reuses the same slot, so two numbers in one log line need
// different values of which. 12345 becomes "12.3k"; negative values are printed in full.
char *num_str(int v, int which) {
    check(which >= 0 && which < N_NUM_STR);
    char *b = num_buf[which];
    if (v < 1000)
        snprintf(b, 16, "%d", v);
    else if (v < 1000000)
        snprintf(b, 16, "%.1fk", v * 0.001);
    else if (v <= 999999999)
        snprintf(b, 16, "%.1fM", v * 0.000001);
    else
        snprintf(b, 16, "%.1fG", v * 0.000000001);
    return b;
}

// Splits x into a mantissa from 0.5 up to 1 and an exponent, and approximates the mantissa's
// logarithm with a cubic. For 8 the parts are 0.5 and 4, giving about 3.0013. The sign is ignored,
// and zero gives about -3.13 instead of minus infinity.
float fast_log2(float x) {
    int e;
    float m = frexpf(fabsf(x), &e);
    return (float) e - 3.1339645f + m * (6.0219703f + m * (m * 1.2314959f - 4.118525f));
}

// 0.30103 is log10(2).
float fast_log10(float x) { return fast_log2(x) * 0.30103f; }

int qsort_floatcomp(const void *a, const void *b) {
    float x = *(const float *) a, y = *(const float *) b;
    // A difference cut to int would make 0.7 and 0.2 look equal.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int qsort_intcomp(const void *a, const void *b) {
    int x = *(const int *) a, y = *(const int *) b;
    // The difference, without the overflow of a plain x - y for far-apart values.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int qsort_doublecomp(const void *a, const void *b) {
    double x = *(const double *) a, y = *(const double *) b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

void print_min_max_i(const char *name, const int *data, int n) {
    if (n <= 0) return;
    int lo, hi;
    min_max_of(data, n, &lo, &hi);
    log_printf("min/max %s: %d(%d)..%d(%d)\n", name, data[lo], lo, data[hi], hi);
}

void print_min_max_f(const char *name, const float *data, int n) {
    if (n <= 0) return;
    int lo, hi;
    min_max_of(data, n, &lo, &hi);
    log_printf("min/max %s: %e(%d)..%e(%d)\n", name, data[lo], lo, data[hi], hi);
}

void print_min_max_d(const char *name, const double *data, int n) {
    if (n <= 0) return;
    int lo, hi;
    min_max_of(data, n, &lo, &hi);
    log_printf("min/max %s: %e(%d)..%e(%d)\n", name, data[lo], lo, data[hi], hi);
}

// The record must start with init false and count 0; the first value then sets both ends. Values
// 5, 3, 4 log twice: 4 changes neither end but still uses up an index.
void min_max_track(min_max_t *mm, const char *name, double v) {
    int i = mm->count++;
    bool changed = false;
    if (!mm->init || v < mm->min) mm->min = v, mm->min_idx = i, changed = true;
    if (!mm->init || v > mm->max) mm->max = v, mm->max_idx = i, changed = true;
    mm->init = true;
    if (changed) log_printf("min/max %s: %e(%d)..%e(%d)\n", name, mm->min, mm->min_idx, mm->max, mm->max_idx);
}

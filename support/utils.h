#pragma once
// Small shared helpers: medians, whole-file reads and writes, PGM and .au writers,
// Maidenhead locators and distances, ring indices, compact numbers, fast logarithms.
#include <cstdio>
#include <string>

#include "support/types.h"

// A position in degrees (the distance's own position: radians); 999 in both: unknown.
struct latLon_t {
    double lat, lon;
};
#define LATLON_UNKNOWN 999

// Sort v ascending in place and return v[n/2] (0 for n = 0). Each optional percentile
// argument holds a percentage on entry and receives v[int(pct * 0.01 * n)], at most v[n-1].
float median_f(float *v, int n, float *pct_lo = nullptr, float *pct_hi = nullptr);
int median_i(int *v, int n, int *pct_lo = nullptr, int *pct_hi = nullptr);

// Paths are paths on this machine: callers resolve the system's fixed paths with board_path().
s64 norva_file_size(const char *path);
int norva_file_exists(const char *path);
// Reads up to size bytes (not terminated); strip_nl turns a last newline into a zero byte.
int norva_file_read(const char *who, const char *path, char *buf, int size, bool strip_nl = false);
// The whole file, bytes as they are, into out; false (out untouched) when it cannot be opened.
bool norva_file_read_all(const std::string &path, std::string &out);
// Writes the whole file, optionally with a final newline; bytes written or -1.
int norva_file_write(const char *who, const char *path, const char *buf, int size, bool add_nl = false);

FILE *pgm_file_open(const char *path, int *height_pos, int width, int height, int maxval);
void pgm_file_height(FILE *fp, int height_pos, int height);
// Sun audio file, 16-bit linear PCM, data size left unknown.
FILE *au_file_open(const char *path, int sample_rate, int channels);

// Locator (4 or 6 characters) to the centre of its square; 1 valid, 0 invalid (999, 999).
int grid_to_latLon(const char *grid, latLon_t *ll);
// Position to a 6-character locator (no terminator); 0, or -1 when out of range.
int latLon_to_grid(const latLon_t *ll, char *grid);
// Great-circle distance in whole km (rounded up) from own (radians); 0 when unknown/invalid.
int grid_to_distance_km(const latLon_t *own, const char *grid);

int ring_index_diff(int a, int b, int size);
int bits_required(u4_t v);
#define N_NUM_STR 4
char *num_str(int v, int which = 0);
float fast_log10(float x);
float fast_log2(float x);

int qsort_floatcomp(const void *a, const void *b);
int qsort_intcomp(const void *a, const void *b);
int qsort_doublecomp(const void *a, const void *b);

// Logs the minimum and maximum of an array with their indices.
void print_min_max_i(const char *name, const int *data, int n);
void print_min_max_f(const char *name, const float *data, int n);
void print_min_max_d(const char *name, const double *data, int n);

// Running minimum and maximum of a series of values; logs each new extreme.
struct min_max_t {
    bool init;
    double min, max;
    int min_idx, max_idx, count;
};
void min_max_track(min_max_t *mm, const char *name, double v);

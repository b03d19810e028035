/*
 * Reads the environment once, on the first call, and returns that same planner flag ever after.
 */
#include "support/fft_rigor.h"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>

unsigned fft_plan_rigor() {
    static const unsigned rigor = [] {
        const char *e = getenv("SONDREL_FFTW_ESTIMATE");
        return (e && strcmp(e, "1") == 0) ? unsigned(FFTW_ESTIMATE) : unsigned(FFTW_MEASURE);
    }();
    return rigor;
}

#pragma once
// Sample types shared by the receiver's DSP blocks.
#include <cstdint>

typedef float TYPEREAL;
// One complex sample, laid out as FFTW's fftwf_complex (re, im).
struct TYPECPX {
    float re, im;
};
static_assert(sizeof(TYPECPX) == 2 * sizeof(float));
typedef int16_t TYPEMONO16;

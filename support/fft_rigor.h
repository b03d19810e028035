// How hard FFTW plans: FFTW_MEASURE, unless SONDREL_FFTW_ESTIMATE=1 is in the environment.
// Under an emulator (the armhf test run) measuring each plan takes minutes per process and
// tests nothing a cheaper plan would not; the results are the same transform either way.
#pragma once

unsigned fft_plan_rigor();

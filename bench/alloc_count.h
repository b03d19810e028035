#pragma once
// Heap allocations made by the calling thread since it started (every malloc-family call, also
// those inside FFTW and the C library): the benchmarks read it around their measured loops.
long bench_thread_allocs();

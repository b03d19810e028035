#pragma once
// Time-domain FIR filter (up to 97 taps, circular delay line; Kaiser-window low-pass and high-pass
// designs or loaded coefficients) and biquad sections.
#include <cstdint>

#include "rx/dsp/dsp_types.h"

class CFir {
public:
    static constexpr int MAX_TAPS = 97;

    CFir() = default;

    // Kaiser-window low-pass: stop-band attenuation astop_dB, pass edge fpass_Hz, stop edge fstop_Hz
    // at fs_Hz; ntaps 0 asks for the estimated length (9..97), larger values are held to 97; scale
    // multiplies every tap; dump logs each tap. Returns the taps used, or 0 (design kept) when an
    // input is not finite, fs_Hz <= 0 or an edge is negative or above fs_Hz / 2.
    int DesignLowPass(int ntaps, bool dump, float scale, float astop_dB, float fpass_Hz, float fstop_Hz, float fs_Hz);
    // Kaiser-window high-pass (estimate 3..97, made odd); same refusals.
    int DesignHighPass(int ntaps, float scale, float astop_dB, float fpass_Hz, float fstop_Hz, float fs_Hz);
    // Copies up to 97 coefficients (more are cut); clears the delay lines.
    void LoadCoefficients(int ntaps, const float *coef, float fs);
    void LoadComplexCoefficients(const float *coef_i, const float *coef_q, int ntaps, float fs);
    // Turns a designed low-pass into a complex band-pass centred at f_Hz.
    void ShiftToBandPass(float f_Hz);

    // y[n] = sum_k c[k] x[n - k]; out may equal in.
    void Run(int n, const float *in, float *out);
    void Run(int n, const float *in, TYPEMONO16 *out);       // truncated toward zero
    void Run(int n, const TYPEMONO16 *in, TYPEMONO16 *out);  // truncated toward zero
    void Run(int n, const TYPECPX *in, TYPECPX *out);        // I with coef_i, Q with coef_q

    int ntaps = 1;
    float fs = 0;
    int index = 0;
    float coef[2 * MAX_TAPS] = {};
    float coef_i[2 * MAX_TAPS] = {};
    float coef_q[2 * MAX_TAPS] = {};
    float delay[MAX_TAPS] = {};
    TYPECPX delay_iq[MAX_TAPS] = {};

    // Kaiser helpers, exposed for tests.
    static float KaiserBeta(float astop_dB);
    static int EstimateTaps(float astop_dB, float fpass_Hz, float fstop_Hz, float fs_Hz);
    static double I0(double x);

private:
    bool DesignInputsOk(float astop_dB, float fpass_Hz, float fstop_Hz, float fs_Hz) const;
    void Finish(const float *taps, int n, float fs_Hz);
    float Step(float x);
};

// One biquad section, direct form II, with separate states for a real and an I/Q stream.
class CBiquad {
public:
    CBiquad(float b0 = 1, float b1 = 0, float b2 = 0, float a1 = 0, float a2 = 0);
    // RBJ designs at f Hz, quality Q, rate fs. Return false (kept) for non-finite input, f outside
    // 0 < f < fs / 2, Q <= 0.
    bool DesignLowPass(float f, float Q, float fs);
    bool DesignHighPass(float f, float Q, float fs);
    bool DesignBandPass(float f, float Q, float fs);
    bool DesignNotch(float f, float Q, float fs);
    // Given values divided by a0; false (kept) when a0 is 0 or a value is not finite.
    bool SetCoefficients(float b0, float b1, float b2, float a0, float a1, float a2);
    void Process(int n, const float *in, float *out);
    void Process(int n, const TYPECPX *in, TYPECPX *out);
    void Process(int n, const TYPEMONO16 *in, TYPEMONO16 *out);
    void Reset();

    float b0, b1, b2, a1, a2;
    float z1 = 0, z2 = 0;                    // real stream
    float zi1 = 0, zi2 = 0, zq1 = 0, zq2 = 0;  // I/Q stream

private:
    bool Rbj(float f, float Q, float fs, float &cw, float &alpha, float &g);
};

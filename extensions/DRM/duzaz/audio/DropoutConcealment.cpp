/*
 * Conceals lost audio by playing everything one call late: Process hands out the held pair and
 * keeps the incoming one, so when a bad block arrives the last good one can still be faded. That
 * fading block feeds the reverb, which rings on through further bad calls and is cross-faded with
 * the next good block. The held pair, wasGood and the reverb's lines carry the state from call to
 * call, so blocks must come in playing order, and Init must have sized the lines first.
 */
#include "extensions/DRM/duzaz/audio/DropoutConcealment.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// 1 passes as prime here, so the search in Init ends at length 1 when a very low rate scales a
// base length to nothing.
bool IsPrime(int x) {
    if (x == 2) return true;
    if (x % 2 == 0) return false;
    for (int i = 3; i <= int(std::sqrt(double(x))); i += 2)
        if (x % i == 0) return false;
    return true;
}
const int kBase[7] = {389, 127, 43, 1777, 1847, 1993, 2137};

void Zero(CVector<float> &v) {
    if (v.Size() > 0) memset(&v[0], 0, sizeof(float) * size_t(v.Size()));
}
}  // namespace

void CDropoutReverb::Init(int iSampleRate, float rT60) {
    const float scale = float(iSampleRate) * (1.0f / 44100.0f);
    for (int i = 0; i < 7; i++) {
        int m = kBase[i];
        // Prime lengths keep the lines' echoes from coinciding. At 48000 Hz, 389 scales to 423,
        // and stepping through the odd numbers ends at 431.
        if (scale != 1.0f) {
            m = int(std::floor(float(kBase[i]) * scale));
            if (m % 2 == 0) m++;
            while (!IsPrime(m)) m += 2;
        }
        lines[i].Init(std::max(1, m));
    }
    SetT60(iSampleRate, rT60);
    rAllPass = 0.7f;
    Clear();
}

// Each comb's gain makes its loop fall by 60 dB in rT60 seconds, so the lines must have their
// final lengths first. With 1777 samples at 44100 Hz and one second, the gain is about 0.76.
void CDropoutReverb::SetT60(int iSampleRate, float rT60) {
    for (int k = 0; k < 4; k++)
        rComb[k] = float(std::exp(-3.0 * std::log(10.0) * lines[3 + k].Size() / (double(iSampleRate) * rT60)));
}

void CDropoutReverb::Clear() {
    for (auto &l : lines)
        if (l.Size() > 0) memset(&l[0], 0, sizeof(int) * size_t(l.Size()));
    silent = true;
}

// The channels' mean in and the combs' mean out: at unit gain the tail stays at the level of
// the programme it continues, where the plain sums rang up to eight times louder and clicked.
float CDropoutReverb::Process(float a, float b) {
    float x = 0.5f * (a + b);
    if (silent && x == 0) return 0;
    silent = false;
    for (int k = 0; k < 3; k++) {
        const float e = float(lines[k].Peek());
        const float s = x + rAllPass * e;
        // The lines store ints, so the fraction is cut off and a decaying tail reaches true zero.
        // Samples must therefore be on an integer scale: values between -1 and 1 would be stored
        // as 0.
        lines[k].Step(int(s));
        x = e - rAllPass * s;
    }
    float y = 0;
    for (int k = 0; k < 4; k++) {
        const float e = float(lines[3 + k].Peek());
        const float c = x + rComb[k] * e;
        lines[3 + k].Step(int(c));
        y += c;
    }
    return 0.25f * y;
}

int CDropoutConcealment::Init(int iSampleRate, bool bReverb) {
    reverb.Init(iSampleRate, 1.0f);
    reverb.Clear();
    heldLeft.Init(0);
    heldRight.Init(0);
    reverbOn = bReverb;
    return 0;
}

int CDropoutConcealment::Process(bool bGood, CVector<float> &left, CVector<float> &right) {
    const int n = left.Size();
    bool bReverb = reverbOn;
    if (heldLeft.Size() == 0 && heldRight.Size() == 0) {
        heldLeft.Init(n, 0.0f);
        heldRight.Init(n, 0.0f);
    } else if (heldLeft.Size() != n || heldRight.Size() != n) {
        heldLeft.Init(n, 0.0f);
        heldRight.Init(n, 0.0f);
        bReverb = false;
    }
    // An empty block has no first element to point at, so only the state and the status are
    // updated.
    if (n == 0) {
        if (bGood) {
            wasGood = true;
            return 3;
        }
        if (wasGood) {
            wasGood = false;
            return 2;
        }
        return 1;
    }
    CVector<float> tL = left, tR = right;
    // Raw pointers in the per-sample loops: see CFIFO.
    float *hl = &heldLeft[0], *hr = &heldRight[0], *xl = &tL[0], *xr = &tR[0];
    int status;
    if (bGood) {
        status = 3;
        if (!wasGood) {
            if (bReverb) {
                // The held block plays before the incoming one, so it must draw its part of the
                // tail first; the cross-fade below continues from there.
                for (int i = 0; i < n; i++) hl[i] = hr[i] = reverb.Process(hl[i], hr[i]);
                for (int i = 0; i < n; i++) {
                    const float r = float(i) / float(n);
                    const float y = reverb.Process(0, 0);
                    xl[i] = r * xl[i] + (1 - r) * y;
                    xr[i] = r * xr[i] + (1 - r) * y;
                }
            } else {
                for (int i = 0; i < n; i++) {
                    const float r = float(i) / float(n);
                    xl[i] *= r;
                    xr[i] *= r;
                }
            }
            wasGood = true;
        }
    } else {
        if (wasGood) {
            status = 2;
            for (int i = 0; i < n; i++) {
                const float r = float(i) / float(n);
                hl[i] *= 1 - r;
                hr[i] *= 1 - r;
                if (bReverb) {
                    // hl and hr are already faded here, so the reverb's input is weighted r * (1 -
                    // r): zero at the block's start and a quarter at its middle, which avoids a
                    // sudden onset.
                    const float y = reverb.Process(r * hl[i], r * hr[i]);
                    hl[i] += r * y;
                    hr[i] += r * y;
                }
            }
            wasGood = false;
        } else {
            status = 1;
            if (bReverb && !reverb.silent)
                for (int i = 0; i < n; i++) hl[i] = hr[i] = reverb.Process(0, 0);
            else if (bReverb)
                Zero(heldLeft), Zero(heldRight);
        }
        // The bad block's samples are dropped; the silence held in their place is what the next
        // call fills with the tail.
        Zero(tL), Zero(tR);
    }
    left = heldLeft;
    right = heldRight;
    heldLeft = tL;
    heldRight = tR;
    return status;
}

#pragma once
// Drop-out concealment: every block is held back by one, so that a bad frame can fade the
// held block out into a reverberation tail and the next good one fade back in from it.
#include "extensions/DRM/duzaz/util/Vector.h"

#include <vector>

// A plain class, not a CVector: it is stepped once a sample, and a polymorphic element
// access costs a type check per sample in the sanitizer builds.
template <class T>
class CFIFO {
  public:
    void Init(int n, T v = T()) {
        line.assign(size_t(n > 0 ? n : 0), v);
        iPos = 0;
    }
    int Size() const { return int(line.size()); }
    T &operator[](int i) { return line[size_t(i)]; }
    // The element the line holds here, replaced by x; the position moves on.
    T Step(T x) {
        T &e = line[size_t(iPos)];
        const T old = e;
        e = x;
        if (++iPos >= Size()) iPos = 0;
        return old;
    }
    T Peek() const { return line[size_t(iPos)]; }
    int iPos = 0;

  private:
    std::vector<T> line;
};

// Three all-pass sections in series feeding four parallel combs.
class CDropoutReverb {
  public:
    void Init(int iSampleRate, float rT60);
    void Clear();
    float Process(float a, float b);
    void SetT60(int iSampleRate, float rT60);
    int Length(int i) const { return lines[i].Size(); }
    // Every line holds zeros: silence in gives silence out whatever the lines' positions, so
    // the long runs of concealed silence with no signal cost nothing.
    bool silent = true;

  private:
    CFIFO<int> lines[7];  // all-pass 1..3, comb 1..4
    float rAllPass = 0.7f;
    float rComb[4] = {};
};

class CDropoutConcealment {
  public:
    int Init(int iSampleRate, bool bReverb);
    // Processes one block pair in place; returns 3 (good), 2 (first bad) or 1 (later bad).
    int Process(bool bGood, CVector<float> &left, CVector<float> &right);

    bool wasGood = false;
    bool reverbOn = true;
    CVector<float> heldLeft, heldRight;
    CDropoutReverb reverb;
};

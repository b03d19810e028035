#pragma once
// Windows, filters with carried state, FIR design, Levinson, regression, searches, sorting.
// Single precision throughout; the filters update the state vector they are given.
#include <functional>

#include "extensions/DRM/duzaz/matlib/Matlib.h"

// Symmetric windows (mirrored halves); N below 4 evaluates the formula over all N indices.
CRealVector HannWindow(int iN);
CRealVector HammingWindow(int iN);
CRealVector TriangularWindow(int iN);
CRealVector BartlettWindow(int iN);
CRealVector NuttallWindow(int iN);
CRealVector KaiserWindow(int iN, CReal rBeta);
CReal BesselI0(CReal rX);
CRealVector Randn(int iN);

// Direct-form filter block; z needs max(count(a), count(b)) elements.
CRealVector Filter(const CRealVector &b, const CRealVector &a, const CRealVector &x, CRealVector &z);
// Windowed-sinc low-pass; fc is the two-sided bandwidth normalised to the sample rate.
CRealVector FirLowPass(const CRealVector &w, CReal rFc);
// Complex FIR decimating by D over a stream; z carries the samples of the next window.
CComplexVector DecimatingFir(const CComplexVector &h, const CComplexVector &x, CComplexVector &z, int iD);
// Solves the symmetric Toeplitz system with first column r; count(r) >= 1.
CRealVector Levinson(const CRealVector &r, const CRealVector &b);
CComplexVector LevinsonComplex(const CComplexVector &r, const CComplexVector &b);
CReal RegressionSlope(const CRealVector &x, const CRealVector &y);
CReal Min(const CRealVector &v);
CReal Max(const CRealVector &v);
void MaxWithIndex(CReal &rValue, int &iIndex, const CRealVector &v);
void MinWithIndex(CReal &rValue, int &iIndex, const CRealVector &v);
CRealVector Sort(const CRealVector &v);
CRealVector DominantEigenvector(const CRealMatrix &a, CReal rTol);
// Adaptive Simpson of f over [a, b], absolute tolerance.
CComplex Integral(const std::function<CComplex(CReal)> &f, CReal rA, CReal rB, CReal rTol);

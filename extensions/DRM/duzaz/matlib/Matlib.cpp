/*
 * Builds and transforms whole matrices, each function returning a new one or a scalar and leaving
 * its argument untouched.
 */
#include "extensions/DRM/duzaz/matlib/Matlib.h"

CRealMatrix Eye(int n) {
    CRealMatrix m(n, n);
    for (int i = 0; i < n; i++) m[i][i] = 1.0f;
    return m;
}

CComplexMatrix Diag(const CComplexVector &v) {
    const int n = v.Size();
    CComplexMatrix m(n, n);
    for (int i = 0; i < n; i++) m[i][i] = v[i];
    return m;
}

CReal Trace(const CRealMatrix &m) {
    CReal s = 0;
    for (int i = 0; i < m.NumRows(); i++) s += m[i][i];
    return s;
}

// The vector is the first row, and entries on and below the diagonal are conjugated: for three
// elements the second row is conj(v[1]), conj(v[0]), v[1].
CComplexMatrix Toeplitz(const CComplexVector &v) {
    const int n = v.Size();
    CComplexMatrix m(n, n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) m[i][j] = j <= i ? std::conj(v[i - j]) : v[j - i];
    return m;
}

// Plain transpose, without conjugation.
CComplexMatrix Transp(const CComplexMatrix &m) {
    const int r = m.NumRows(), c = m.NumColumns();
    CComplexMatrix t(r > 0 ? c : 0, r);
    for (int i = 0; i < r; i++)
        for (int j = 0; j < c; j++) t[j][i] = m[i][j];
    return t;
}

static CComplexMatrix ComplexEye(int n) {
    CComplexMatrix m(n, n);
    for (int i = 0; i < n; i++) m[i][i] = 1.0f;
    return m;
}

CComplexMatrix Inv(const CComplexMatrix &m) {
    const int n = m.NumRows();
    CComplexMatrix a(m), b = ComplexEye(n);
    for (int j = 0; j < n; j++) {
        // Rows are exchanged only when the pivot is exactly zero; b follows each row step so that
        // it ends as the inverse once a has become the identity.
        if (a[j][j] == CComplex(0, 0)) {
            int k = j + 1;
            while (k < n && a[k][j] == CComplex(0, 0)) k++;
            if (k == n) {
                fprintf(stderr, "couldn't invert matrix, possibly singular.\n");
                return ComplexEye(n);
            }
            std::swap(a[j], a[k]);
            std::swap(b[j], b[k]);
        }
        // The pivot, like f below, must be a copy: the loop overwrites a[j][j] with 1 and would
        // divide the later columns by that.
        const CComplex p = a[j][j];
        for (int c = 0; c < n; c++) {
            a[j][c] /= p;
            b[j][c] /= p;
        }
        for (int k = 0; k < n; k++) {
            if (k == j) continue;
            const CComplex f = a[k][j];
            for (int c = 0; c < n; c++) {
                a[k][c] -= f * a[j][c];
                b[k][c] -= f * b[j][c];
            }
        }
    }
    return b;
}

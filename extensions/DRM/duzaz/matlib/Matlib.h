/*
 * Holds the vector and matrix templates with their element-wise operators, and declares the matrix
 * functions built on them. A vector owns one array and its count, and its constructors, copies and
 * Init get their memory through Alloc. A matrix is an array of such vectors, so indexing it gives
 * a row that has all vector operations. The operators return new vectors sized by their first
 * vector operand, while the compound assignments work in place.
 */
#pragma once
// Small vector and matrix library of the DRM receiver: heap arrays with value semantics,
// float and complex<float> only. Results move into the receiving vector; assignment copies.
// No operation checks lengths: every length rule is the caller's.
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <type_traits>
#include <utility>

using CReal = float;
using CComplex = std::complex<float>;

constexpr CReal crPi = 3.1415927f;
constexpr CReal crTwoPi = 6.2831855f;

template <class T>
class CMatlibVector {
    // Alloc gets raw memory and Free returns it without running destructors, which is valid only
    // for element types like these.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

  public:
    // For results that are written whole at once (the transforms): no zeroing first.
    struct Uninitialised {};

    explicit CMatlibVector(int iNewSize = 0) { Alloc(iNewSize); }
    CMatlibVector(int iNewSize, Uninitialised) { Alloc(iNewSize, false); }
    CMatlibVector(const CMatlibVector &v) {
        Alloc(v.iVectorSize);
        for (int i = 0; i < iVectorSize; i++) pData[i] = v.pData[i];
    }
    // A moved-from vector is left empty (count 0) so that nothing reads its lost array.
    CMatlibVector(CMatlibVector &&v) noexcept : iVectorSize(v.iVectorSize), pData(std::move(v.pData)) {
        v.iVectorSize = 0;
    }
    CMatlibVector &operator=(const CMatlibVector &v) {
        // Without this test a self-assignment would release the array in Alloc before copying from
        // it.
        if (this != &v) {
            Alloc(v.iVectorSize);
            for (int i = 0; i < iVectorSize; i++) pData[i] = v.pData[i];
        }
        return *this;
    }
    CMatlibVector &operator=(CMatlibVector &&v) noexcept {
        // A vector moved onto itself would otherwise end with its count set to 0.
        if (this != &v) {
            iVectorSize = v.iVectorSize;
            pData = std::move(v.pData);
            v.iVectorSize = 0;
        }
        return *this;
    }
    virtual ~CMatlibVector() = default;

    // Old contents are dropped, even when the size stays the same, and the new elements are zero.
    void Init(int iNewSize) { Alloc(iNewSize); }
    int Size() const { return iVectorSize; }
    T &operator[](int i) { return pData[i]; }
    const T &operator[](int i) const { return pData[i]; }
    T &operator()(int i) { return pData[i]; }
    const T &operator()(int i) const { return pData[i]; }
    // Null for an empty vector.
    T *Data() { return pData.get(); }
    const T *Data() const { return pData.get(); }

    // Range: from >= to gives a[from], a[from-1] ... a[to]; from < to the elements in order.
    CMatlibVector operator()(int iFrom, int iTo) const {
        // Both ends are included, so (3, 1) gives elements 3, 2, 1 and (1, 3) gives 1, 2, 3. Equal
        // ends give one element; an empty range cannot be expressed, since (0, -1) counts as two
        // elements running backwards.
        const bool bRev = iFrom >= iTo;
        const int n = bRev ? iFrom - iTo + 1 : iTo - iFrom + 1;
        CMatlibVector r(n);
        for (int i = 0; i < n; i++) r.pData[i] = pData[bRev ? iFrom - i : iFrom + i];
        return r;
    }

    // The count of this vector rules the loop, so b must have at least as many elements; extra
    // ones are ignored.
    CMatlibVector &operator+=(const CMatlibVector &b) {
        for (int i = 0; i < iVectorSize; i++) pData[i] += b.pData[i];
        return *this;
    }
    CMatlibVector &operator-=(const CMatlibVector &b) {
        for (int i = 0; i < iVectorSize; i++) pData[i] -= b.pData[i];
        return *this;
    }
    // The factor is passed by value, so an element of this same vector can be given and keeps its
    // old value throughout.
    CMatlibVector &operator*=(T s) {
        for (int i = 0; i < iVectorSize; i++) pData[i] *= s;
        return *this;
    }

  private:
    // The array comes from the global operator new[] as raw bytes, so it must go back through the
    // matching operator delete[] and not a plain delete[] expression.
    struct Free {
        void operator()(T *p) const { ::operator delete[](p); }
    };
    // Gives the vector a fresh array of n elements and releases the old one last, through reset. A
    // count of zero or less gets no array. With bZero false the elements hold no defined values,
    // so the caller has to write each one before reading it.
    void Alloc(int n, bool bZero = true) {
        iVectorSize = n;
        T *p = n > 0 ? static_cast<T *>(::operator new[](sizeof(T) * size_t(n))) : nullptr;
        if (p && bZero) std::uninitialized_value_construct_n(p, n);
        pData.reset(p);
    }
    int iVectorSize = 0;
    std::unique_ptr<T[], Free> pData;
};

using CRealVector = CMatlibVector<CReal>;
using CComplexVector = CMatlibVector<CComplex>;

// Element-wise operations; operands of equal count.
template <class T, class F>
CMatlibVector<T> MapVec(const CMatlibVector<T> &a, F f) {
    CMatlibVector<T> r(a.Size());
    for (int i = 0; i < a.Size(); i++) r[i] = f(a[i]);
    return r;
}
// The scalar must have exactly the element type, because T is deduced from both operands: a
// complex vector times a plain float does not compile and needs CComplex(s).
template <class T>
CMatlibVector<T> operator*(const CMatlibVector<T> &a, T s) { return MapVec(a, [s](T x) { return x * s; }); }
template <class T>
CMatlibVector<T> operator*(T s, const CMatlibVector<T> &a) { return a * s; }
template <class T>
CMatlibVector<T> operator-(T s, const CMatlibVector<T> &a) { return MapVec(a, [s](T x) { return s - x; }); }
template <class T>
CMatlibVector<T> operator-(const CMatlibVector<T> &a, T s) { return MapVec(a, [s](T x) { return x - s; }); }
template <class T>
CMatlibVector<T> operator+(const CMatlibVector<T> &a, const CMatlibVector<T> &b) {
    CMatlibVector<T> r(a.Size());
    for (int i = 0; i < a.Size(); i++) r[i] = a[i] + b[i];
    return r;
}
template <class T>
CMatlibVector<T> operator-(const CMatlibVector<T> &a, const CMatlibVector<T> &b) {
    CMatlibVector<T> r(a.Size());
    for (int i = 0; i < a.Size(); i++) r[i] = a[i] - b[i];
    return r;
}
// Multiplies element by element and conjugates nothing; for real vectors, Sum(a * b) gives the dot
// product.
template <class T>
CMatlibVector<T> operator*(const CMatlibVector<T> &a, const CMatlibVector<T> &b) {
    CMatlibVector<T> r(a.Size());
    for (int i = 0; i < a.Size(); i++) r[i] = a[i] * b[i];
    return r;
}

inline CRealVector Cos(const CRealVector &a) { return MapVec(a, [](CReal x) { return cosf(x); }); }
inline CRealVector Abs(const CRealVector &a) { return MapVec(a, [](CReal x) { return fabsf(x); }); }
inline CRealVector Real(const CComplexVector &a) {
    CRealVector r(a.Size());
    for (int i = 0; i < a.Size(); i++) r[i] = a[i].real();
    return r;
}
inline CRealVector Imag(const CComplexVector &a) {
    CRealVector r(a.Size());
    for (int i = 0; i < a.Size(); i++) r[i] = a[i].imag();
    return r;
}
// The result takes its count from re, so im must be at least as long.
inline CComplexVector ToComplex(const CRealVector &re, const CRealVector &im) {
    CComplexVector r(re.Size());
    for (int i = 0; i < re.Size(); i++) r[i] = CComplex(re[i], im[i]);
    return r;
}
inline CReal Sum(const CRealVector &a) {
    CReal s = 0;
    for (int i = 0; i < a.Size(); i++) s += a[i];
    return s;
}
// [a, b]
template <class T>
CMatlibVector<T> Concat(const CMatlibVector<T> &a, const CMatlibVector<T> &b) {
    CMatlibVector<T> r(a.Size() + b.Size());
    for (int i = 0; i < a.Size(); i++) r[i] = a[i];
    for (int i = 0; i < b.Size(); i++) r[a.Size() + i] = b[i];
    return r;
}

// Matrix stored as separately allocated rows, so elements of different rows are not contiguous in
// memory. Nothing forces the rows to equal length: assigning to m[i] can change that row's size,
// and code that uses NumColumns relies on them being equal.
template <class T>
class CMatlibMatrix {
  public:
    explicit CMatlibMatrix(int iRows = 0, int iCols = 0) { Init(iRows, iCols); }
    // Rows are always copied.
    CMatlibMatrix(const CMatlibMatrix &m) {
        // The rows start empty because each assignment below sizes its row from the source.
        Init(m.iRowSize, 0);
        for (int i = 0; i < iRowSize; i++) pRows[i] = m.pRows[i];
    }
    CMatlibMatrix(CMatlibMatrix &&m) noexcept : iRowSize(m.iRowSize), pRows(std::move(m.pRows)) { m.iRowSize = 0; }
    CMatlibMatrix &operator=(const CMatlibMatrix &m) {
        if (this != &m) {
            Init(m.iRowSize, 0);
            for (int i = 0; i < iRowSize; i++) pRows[i] = m.pRows[i];
        }
        return *this;
    }
    CMatlibMatrix &operator=(CMatlibMatrix &&m) noexcept {
        if (this != &m) {
            iRowSize = m.iRowSize;
            pRows = std::move(m.pRows);
            m.iRowSize = 0;
        }
        return *this;
    }
    virtual ~CMatlibMatrix() { Free(); }

    // Discards the old contents and builds zeroed rows. A negative row count is treated as 0.
    void Init(int iRows, int iCols) {
        Free();
        iRowSize = iRows > 0 ? iRows : 0;
        if (iRowSize > 0) {
            pRows.reset(new CMatlibVector<T>[iRowSize]);
            for (int i = 0; i < iRowSize; i++) pRows[i].Init(iCols);
        }
    }
    int NumRows() const { return iRowSize; }
    // Taken from the first row, so a matrix without rows reports 0 columns even after Init(0, 5).
    int NumColumns() const { return iRowSize > 0 ? pRows[0].Size() : 0; }
    CMatlibVector<T> &operator[](int i) { return pRows[i]; }
    const CMatlibVector<T> &operator[](int i) const { return pRows[i]; }

  private:
    // Rows go from the last to the first.
    void Free() {
        // The pointer is null after a move or before the first Init, and then there are no rows to
        // empty.
        if (pRows)
            for (int i = iRowSize - 1; i >= 0; i--) pRows[i].Init(0);
        pRows.reset();
        iRowSize = 0;
    }
    int iRowSize = 0;
    std::unique_ptr<CMatlibVector<T>[]> pRows;
};

using CRealMatrix = CMatlibMatrix<CReal>;
using CComplexMatrix = CMatlibMatrix<CComplex>;

CRealMatrix Eye(int n);
CComplexMatrix Diag(const CComplexVector &v);
CReal Trace(const CRealMatrix &m);
// Hermitian apart from the diagonal, which holds conj(v[0]) and is real only if v[0] is.
CComplexMatrix Toeplitz(const CComplexVector &v);
CComplexMatrix Transp(const CComplexMatrix &m);
// Gauss-Jordan; a singular matrix gives a message on stderr and the identity.
CComplexMatrix Inv(const CComplexMatrix &m);

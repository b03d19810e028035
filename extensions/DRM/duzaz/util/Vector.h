#pragma once
// Containers passed between DRM modules: vectors with a bit cursor, vectors that carry a
// symbol record, matrices of vector rows, delay lines and running sums.
#include <complex>
#include <memory>
#include <vector>

#include "extensions/DRM/duzaz/matlib/Matlib.h"

template <class T>
class CVector : public std::vector<T> {
  public:
    CVector() = default;
    explicit CVector(int iNewSize) { Init(iNewSize); }
    CVector(int iNewSize, T tIniVal) { Init(iNewSize, tIniVal); }
    // Copies own their storage: the cached pointer is the copy's own.
    CVector(const CVector &v) : std::vector<T>(v), iBitPos(v.iBitPos), iSize(v.iSize) { pCache = this->data(); }
    CVector &operator=(const CVector &v) {
        std::vector<T>::operator=(v);
        iBitPos = v.iBitPos;
        iSize = v.iSize;
        pCache = this->data();
        return *this;
    }
    virtual ~CVector() = default;

    // Zeroes (value-initialises) every element, also at the current size; the bit cursor stays.
    virtual void Init(int iNewSize) {
        iSize = iNewSize;
        this->clear();
        this->resize(iNewSize);
        pCache = this->data();
    }
    virtual void Init(int iNewSize, T tIniVal) {
        Init(iNewSize);
        for (int i = 0; i < iSize; i++) pCache[i] = tIniVal;
    }

    int Size() const { return iSize; }
    T &operator[](int i) { return pCache[i]; }
    const T &operator[](int i) const { return pCache[i]; }

    void ResetBitPosition() { iBitPos = 0; }
    int GetBitPosition() const { return iBitPos; }
    void SetBitPosition(int i) { iBitPos = i < 0 ? 0 : (i > iSize ? iSize : i); }

    // n bits, first element most significant; 0 and no advance when they run past the end.
    unsigned int ReadBits(int iNumBits) {
        if (iBitPos + iNumBits > iSize) return 0;
        unsigned int r = 0;
        for (int i = 0; i < iNumBits; i++) r = (r << 1) | (static_cast<unsigned int>(pCache[iBitPos + i]) & 1u);
        iBitPos += iNumBits;
        return r;
    }
    // The writer sizes the vector beforehand; no bound check.
    // A field wider than 32 bits (zero padding) has zeros above the value's bits.
    void WriteBits(unsigned int uiValue, int iNumBits) {
        for (int i = 0; i < iNumBits; i++) {
            const int sh = iNumBits - 1 - i;
            pCache[iBitPos + i] = static_cast<T>(sh < 32 ? (uiValue >> sh) & 1u : 0u);
        }
        iBitPos += iNumBits;
    }

  protected:
    T *pCache = nullptr;
    int iBitPos = 0;
    int iSize = 0;
};

struct CSymbolInfo {
    int iSymbolIndex;
    bool bSymbolIndexChanged;
    int iTimingCorrection;
};

template <class T>
class CVectorEx : public CVector<T> {
  public:
    CVectorEx() = default;
    ~CVectorEx() override = default;
    CSymbolInfo &GetExData() { return sExData; }
    const CSymbolInfo &GetExData() const { return sExData; }

  private:
    // Written by its producer before any reader looks at it.
    CSymbolInfo sExData{};
};

struct CEquSig {
    std::complex<float> cValue;
    float rChanWeight = 0;
};

struct CDistance {
    float rDist0 = 0;
    float rDist1 = 0;
};

template <class T>
class CShiftRegister : public CVector<T> {
  public:
    CShiftRegister() = default;
    explicit CShiftRegister(int iNewSize) : CVector<T>(iNewSize) {}
    void AddEnd(const T tNewD) {
        const int n = this->iSize;
        if (n <= 0) return;
        for (int i = 0; i < n - 1; i++) this->pCache[i] = this->pCache[i + 1];
        this->pCache[n - 1] = tNewD;
    }
};

namespace movingav_detail {
template <class T>
inline void AddTo(T &s, const T &x) { s += x; }
template <class T>
inline void SubFrom(T &s, const T &x) { s -= x; }
// Element-wise over the vector length (a ring slot still empty counts as zeros).
inline void AddTo(CRealVector &s, const CRealVector &x) {
    if (s.Size() < x.Size()) {
        CRealVector g(x.Size());
        for (int i = 0; i < s.Size(); i++) g[i] = s[i];
        s = std::move(g);
    }
    for (int i = 0; i < x.Size(); i++) s[i] += x[i];
}
inline void SubFrom(CRealVector &s, const CRealVector &x) {
    for (int i = 0; i < x.Size() && i < s.Size(); i++) s[i] -= x[i];
}
}  // namespace movingav_detail

template <class T>
class CMovingAv : public CVector<T> {
  public:
    void Init(int iNewSize) override {
        iSlot = 0;
        tSum = T();
        CVector<T>::Init(iNewSize);
    }
    using CVector<T>::Init;
    void Add(const T &tNewD) {
        if (this->iSize <= 0) return;
        movingav_detail::SubFrom(tSum, this->pCache[iSlot]);
        movingav_detail::AddTo(tSum, tNewD);
        this->pCache[iSlot] = tNewD;
        if (++iSlot >= this->iSize) iSlot = 0;
    }
    int GetSlot() const { return iSlot; }

    int iSlot = 0;
    T tSum{};
};

template <class T>
class CMatrix {
  public:
    CMatrix() = default;
    CMatrix(int iNewR, int iNewC) { Init(iNewR, iNewC); }
    CMatrix(const CMatrix &m) { CopyFrom(m); }
    CMatrix &operator=(const CMatrix &m) {
        if (this != &m) CopyFrom(m);
        return *this;
    }
    virtual ~CMatrix() { Free(); }

    void Init(int iNewRow, int iNewColumn) {
        Free();
        if (iNewRow > 0) {
            pRows.reset(new CVector<T>[iNewRow]);
            for (int i = 0; i < iNewRow; i++) pRows[i].Init(iNewColumn);
        }
        iRows = iNewRow > 0 ? iNewRow : 0;
        iCols = iNewColumn;
    }
    CVector<T> &operator[](int i) { return pRows[i]; }
    const CVector<T> &operator[](int i) const { return pRows[i]; }
    int NumRows() const { return iRows; }
    int NumColumns() const { return iCols; }

  private:
    void CopyFrom(const CMatrix &m) {
        Init(m.iRows, m.iCols);
        for (int i = 0; i < iRows; i++) pRows[i] = m.pRows[i];
    }
    // Rows go from the last to the first.
    void Free() {
        if (pRows)
            for (int i = iRows - 1; i >= 0; i--) pRows[i].Init(0);
        pRows.reset();
        iRows = 0;
    }
    std::unique_ptr<CVector<T>[]> pRows;
    int iRows = 0;
    int iCols = 0;
};

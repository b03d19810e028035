/*
 * Passes blocks by handing out vectors and counting elements. A writer fills the vector from
 * GetWriteBuffer and then calls Put with the number written; a reader checks GetFillLevel and then
 * calls Get. Neither buffer class checks that enough elements are there, so that check is the
 * reader's duty. The request flag runs the other way, from a reader short of input to its writer.
 */
#pragma once
// Block buffers between modules, one writer and one reader each: a single block handed over
// within one step, or a ring for writers and readers of different block sizes.
#include <algorithm>

#include "extensions/DRM/duzaz/util/Vector.h"

template <class T>
class CBuffer {
  public:
    virtual ~CBuffer() = default;
    virtual void Init(const int iNewSize) {
        iSize = iNewSize;
        vecStore.Init(iNewSize);
    }
    virtual CVectorEx<T> *Get(const int iRequestedSize) = 0;
    virtual CVectorEx<T> *GetWriteBuffer() = 0;
    virtual void Put(const int iOfferedSize) = 0;
    virtual void Clear() = 0;
    virtual int GetFillLevel() const = 0;

    int GetBufferSize() const { return iSize; }
    void SetRequestFlag(const bool bNew) { bRequest = bNew; }
    bool GetRequestFlag() const { return bRequest; }

  protected:
    CVectorEx<T> vecStore;
    int iSize = 0;
    bool bRequest = false;
};

// Get and GetWriteBuffer return the same vector and only the count moves. After Put(100) and
// Get(40) the level is 60, yet the vector still starts at the first element, so reads and writes
// have to be of equal size.
template <class T>
class CSingleBuffer : public CBuffer<T> {
  public:
    // The same size keeps the block and its fill level.
    void Init(const int iNewSize) override {
        if (iNewSize == this->iSize) return;
        CBuffer<T>::Init(iNewSize);
        iFill = 0;
    }
    CVectorEx<T> *Get(const int iRequestedSize) override {
        iFill -= iRequestedSize;
        return &this->vecStore;
    }
    CVectorEx<T> *GetWriteBuffer() override { return &this->vecStore; }
    void Put(const int iOfferedSize) override { iFill += iOfferedSize; }
    void Clear() override { iFill = 0; }
    int GetFillLevel() const override { return iFill; }

  private:
    int iFill = 0;
};

// Both sides use the one transfer vector, so a block from Get must be used up before the next
// write begins.
template <class T>
class CCyclicBuffer : public CBuffer<T> {
  public:
    enum { FULL = 0, EMPTY = 1 };

    void Init(const int iNewSize) override {
        if (iNewSize == this->iSize) return;
        CBuffer<T>::Init(iNewSize);
        vecTransfer.Init(iNewSize);
        iPutIndex = iGetIndex = 0;
        iState = EMPTY;
    }
    // Copies n ring elements (wrapping) into the transfer vector.
    CVectorEx<T> *Get(const int iRequestedSize) override {
        const int n = iRequestedSize;
        // A length of 0 must not reach the index test: on a full ring the indices are equal and it
        // would be marked empty.
        if (n > 0 && this->iSize > 0) {
            Copy(iGetIndex, n, false);
            iGetIndex = Advance(iGetIndex, n);
            if (iGetIndex == iPutIndex) iState = EMPTY;
        }
        return &vecTransfer;
    }
    CVectorEx<T> *GetWriteBuffer() override { return &vecTransfer; }
    // More than is free overwrites the oldest unread elements.
    void Put(const int iOfferedSize) override {
        const int n = iOfferedSize;
        if (n > 0 && this->iSize > 0) {
            Copy(iPutIndex, n, true);
            iPutIndex = Advance(iPutIndex, n);
            if (iPutIndex == iGetIndex) iState = FULL;
        }
    }
    void Clear() override {
        iPutIndex = iGetIndex = 0;
        iState = EMPTY;
        this->bRequest = false;
    }
    int GetFillLevel() const override {
        const int d = iPutIndex - iGetIndex;
        // Equal indices mean either empty or full, and iState tells which. Otherwise, with size
        // 10, write index 3 and read index 8, d is -5 and the level 5.
        if (d == 0) return iState == EMPTY ? 0 : this->iSize;
        return d < 0 ? d + this->iSize : d;
    }

  private:
    int Advance(int i, int n) const {
        return (i + n) % this->iSize;
    }
    void Copy(int iStart, int n, bool bToRing) {
        T *ring = &this->vecStore[0];
        T *xfer = &vecTransfer[0];
        // Beyond the ring's size would run past both vectors.
        n = std::min(n, this->iSize);
        // With size 10, start 8 and n 5, two elements go at 8 and 9 and three at 0 to 2.
        const int iFirst = std::min(n, this->iSize - iStart);
        for (int i = 0; i < iFirst; i++) {
            if (bToRing) ring[iStart + i] = xfer[i];
            else xfer[i] = ring[iStart + i];
        }
        for (int i = iFirst; i < n; i++) {
            if (bToRing) ring[i - iFirst] = xfer[i];
            else xfer[i] = ring[i - iFirst];
        }
    }

    CVectorEx<T> vecTransfer;
    int iPutIndex = 0;
    int iGetIndex = 0;
    int iState = EMPTY;
};

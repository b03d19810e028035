#pragma once
// The Fast Access Channel: 64 field bits and a CRC-8 carrying the channel parameters and
// one service's description per block.
#include <vector>

#include "extensions/DRM/duzaz/util/CRC.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CParameter;

constexpr int NUM_FAC_BITS_PER_BLOCK = 72;

class CFACReceive {
  public:
    virtual ~CFACReceive() = default;
    // 1 when the CRC held (or the record is permissive) and the fields were stored; 0 stores nothing.
    int DecodeFAC(CVector<unsigned char> &vecbiFACData, CParameter &P);

  private:
    CCRC CRCObject;
};

class CFACTransmit {
  public:
    virtual ~CFACTransmit() = default;
    // Orders the active services into the rotation the FAC announces them in.
    void Init(CParameter &P);
    void EncodeFAC(CVector<unsigned char> &vecbiFACData, CParameter &P);
    const std::vector<int> &Rotation() const { return veciSeqServ; }

  private:
    CCRC CRCObject;
    std::vector<int> veciSeqServ;
    int iCurShortID = 0;
};

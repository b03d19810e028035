#pragma once
// CRCs of DRM and its distribution layers: register preset to ones, MSB first, complemented.
#include <cstdint>

class CCRC {
  public:
    CCRC();
    virtual ~CCRC() = default;
    // Lengths with a polynomial: 1, 2, 3, 5, 6, 8, 16; others fall back to 8 bits.
    void Reset(int iNewDegree);
    void AddByte(uint8_t byNewInput);
    void AddBit(uint8_t biNewInput);
    // Both complement the state: call one of them once per Reset.
    uint32_t GetCRC();
    bool CheckCRC(uint32_t iCRC);

  private:
    int iDegIndex = 7;
    uint32_t iBitOutPosMask = 1u << 8;
    uint32_t iPolynMask[16] = {};
    uint32_t iStateShiftReg = ~0u;
};

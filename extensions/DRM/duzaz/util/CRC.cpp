#include "extensions/DRM/duzaz/util/CRC.h"

CCRC::CCRC() {
    iPolynMask[0] = 0;        // x + 1
    iPolynMask[1] = 1 << 1;   // x^2 + x + 1
    iPolynMask[2] = 1 << 1;   // x^3 + x + 1
    iPolynMask[4] = 0x16;     // x^5 + x^4 + x^2 + x + 1
    iPolynMask[5] = 0x2E;     // x^6 + x^5 + x^3 + x^2 + x + 1
    iPolynMask[7] = 0x1C;     // x^8 + x^4 + x^3 + x^2 + 1
    iPolynMask[15] = 0x1020;  // x^16 + x^12 + x^5 + 1
}

void CCRC::Reset(int iNewDegree) {
    switch (iNewDegree) {
        case 1: case 2: case 3: case 5: case 6: case 8: case 16: break;
        default: iNewDegree = 8;  // no polynomial of that length
    }
    iStateShiftReg = ~0u;
    iDegIndex = iNewDegree - 1;
    iBitOutPosMask = 1u << iNewDegree;
}

void CCRC::AddBit(uint8_t biNewInput) {
    iStateShiftReg <<= 1;
    const bool bFeedback = ((iStateShiftReg & iBitOutPosMask) != 0) != ((biNewInput & 1) != 0);
    if (bFeedback) iStateShiftReg = (iStateShiftReg | 1) ^ iPolynMask[iDegIndex];
}

void CCRC::AddByte(uint8_t byNewInput) {
    for (int i = 7; i >= 0; i--) AddBit((byNewInput >> i) & 1);
}

uint32_t CCRC::GetCRC() {
    iStateShiftReg = ~iStateShiftReg;
    return iStateShiftReg & (iBitOutPosMask - 1);
}

bool CCRC::CheckCRC(uint32_t iCRC) { return iCRC == GetCRC(); }

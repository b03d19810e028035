#pragma once
// The transmitter's SDC block: AFS index, data entities (multiplex description, audio or
// application information, label), zero padding and the CRC-16.
#include <cstddef>
#include <ctime>
#include <vector>

#include "extensions/DRM/duzaz/util/CRC.h"
#include "extensions/DRM/duzaz/util/Vector.h"

class CParameter;

class CSDCTransmit {
  public:
    virtual ~CSDCTransmit() = default;
    // Fills the first N bits (N = the record's SDC bits per block); throws CGenErr on an
    // application domain other than DRM or DAB.
    void BuildBlock(CVector<unsigned char> &vecbiSDC, CParameter &P);

    // The clock the time and date entity reads (seconds since 1970).
    time_t (*pNow)() = [] { return std::time(nullptr); };

  private:
    void Put(const CVector<unsigned char> &ent, int iBits);
    // The time and date entity into vecEntity (false: none this block).
    bool TimeAndDate(CParameter &P);
    CCRC CRCObject;
    CVector<unsigned char> *pBlock = nullptr;
    CVector<unsigned char> vecEntity;
    int iPos = 0;
    int iCapacity = 0;
    int iUsed = 0;
    long long iLastMinute = -1;
    size_t iNextEntity = 0;  // the service entity that opens the next block
};

#include "extensions/DRM/duzaz/fac/FAC.h"
#include "extensions/DRM/duzaz/util/Modul.h"

// The transmit chain's FAC and SDC sources: one block per output request.
class CGenerateFACData : public CTransmitterModul<unsigned char, unsigned char> {
  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;
    CFACTransmit FACTransmit;
};

class CGenerateSDCData : public CTransmitterModul<unsigned char, unsigned char> {
  protected:
    void InitInternal(CParameter &P) override;
    void ProcessBlock(CParameter &P) override;
    CSDCTransmit SDCTransmit;
};

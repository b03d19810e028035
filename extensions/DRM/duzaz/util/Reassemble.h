#pragma once
// Rebuilds one byte object from numbered segments arriving in any order, with repeats.
#include <cstddef>
#include <cstdint>
#include <vector>

class CReassemblerN {
  public:
    // Largest object it assembles; segments that would place bytes beyond it are dropped.
    static constexpr size_t MAX_OBJECT_BYTES = 16u << 20;

    CReassemblerN() = default;
    CReassemblerN(const CReassemblerN &) = default;
    CReassemblerN &operator=(const CReassemblerN &) = default;
    virtual ~CReassemblerN() = default;

    void AddSegment(const std::vector<uint8_t> &vecSeg, int iSegNum, bool bLast);
    bool Ready() const { return bReady; }

    std::vector<uint8_t> vecData;
    std::vector<uint8_t> vecLastSeg;
    int iLastSegNum = -1;
    int iLastSegSize = -1;
    int iSegSize = 0;
    std::vector<bool> vecbRecFlags;
    bool bReady = false;

  protected:
    virtual void PlaceSegment(const std::vector<uint8_t> &vecSeg, size_t iSegNum);
    virtual void HoldLastSegment(const std::vector<uint8_t> &vecSeg, size_t iSegSize);
    virtual void AppendLastSegment();

  private:
    void Complete();
};

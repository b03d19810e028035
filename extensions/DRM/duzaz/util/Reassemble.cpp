/*
 * Collects numbered segments into vecData, where a segment lands at its number times iSegSize, the
 * size of the non-last segments. AddSegment places or holds the bytes and flags the number in
 * vecbRecFlags; Complete then sets bReady once the flags have no gap and the total size adds up. A
 * last segment that comes before that size is known waits in vecLastSeg until Complete appends it.
 */
#include "extensions/DRM/duzaz/util/Reassemble.h"

#include <algorithm>

void CReassemblerN::AddSegment(const std::vector<uint8_t> &vecSeg, int iSegNum, bool bLast) {
    if (iSegNum < 0) return;
    // A number whose bytes could not fit the bound would grow the tables without limit.
    const size_t iSegBytes = std::max<size_t>(std::max<size_t>(vecSeg.size(), size_t(std::max(iSegSize, 0))), 1);
    if (size_t(iSegNum) >= MAX_OBJECT_BYTES / iSegBytes) return;
    if (!bLast) {
        iSegSize = int(vecSeg.size());
        if (size_t(iSegNum) < vecbRecFlags.size() && vecbRecFlags[iSegNum]) {
            Complete();
            return;
        }
        PlaceSegment(vecSeg, size_t(iSegNum));
    } else if (iLastSegNum == -1) {
        iLastSegNum = iSegNum;
        iLastSegSize = int(vecSeg.size());
        // Number 0 starts at offset 0 whatever the size, so it can be placed at once; a later
        // number needs iSegSize for its offset and is held while that is 0.
        if (iSegNum == 0) {
            iSegSize = int(vecSeg.size());
            PlaceSegment(vecSeg, 0);
        } else if (iSegSize != 0) {
            PlaceSegment(vecSeg, size_t(iSegNum));
        } else {
            HoldLastSegment(vecSeg, vecSeg.size());
        }
    }
    if (vecbRecFlags.size() < size_t(iSegNum) + 1) vecbRecFlags.resize(size_t(iSegNum) + 1, false);
    vecbRecFlags[iSegNum] = true;
    Complete();
}

void CReassemblerN::Complete() {
    if (iLastSegSize == -1 || bReady || vecbRecFlags.empty()) return;
    // The flags reach at least to the last number, so a missing segment below it shows as false.
    // With iSegSize 100, last number 2 and last size 40, vecData must hold 2 * 100 + 40 = 240
    // bytes.
    for (bool b : vecbRecFlags)
        if (!b) return;
    if (!vecLastSeg.empty()) AppendLastSegment();
    // An object that grew past the bound (its last segment not placed) never becomes ready.
    if (!vecLastSeg.empty() || vecData.size() != size_t(iLastSegNum) * size_t(iSegSize) + size_t(iLastSegSize)) return;
    bReady = true;
}

void CReassemblerN::PlaceSegment(const std::vector<uint8_t> &vecSeg, size_t iSegNum) {
    const size_t iOffset = iSegNum * size_t(iSegSize);
    if (iOffset + vecSeg.size() > MAX_OBJECT_BYTES) return;
    if (vecData.size() < iOffset + vecSeg.size()) vecData.resize(iOffset + vecSeg.size(), 0);
    std::copy(vecSeg.begin(), vecSeg.end(), vecData.begin() + iOffset);
}

void CReassemblerN::HoldLastSegment(const std::vector<uint8_t> &vecSeg, size_t iSize) {
    vecLastSeg.assign(vecSeg.begin(), vecSeg.begin() + std::min(iSize, vecSeg.size()));
}

void CReassemblerN::AppendLastSegment() {
    const size_t iOffset = size_t(iLastSegNum) * size_t(iSegSize);
    if (iOffset + vecLastSeg.size() > MAX_OBJECT_BYTES) return;
    if (vecData.size() < iOffset + vecLastSeg.size()) vecData.resize(iOffset + vecLastSeg.size(), 0);
    std::copy(vecLastSeg.begin(), vecLastSeg.end(), vecData.begin() + iOffset);
    vecLastSeg.clear();
}

/*
 * Passes symbol-sized blocks through the front of the receiver unchanged, apart from widening real
 * samples to complex ones, until the demodulation step consumes them and declares no output. Block
 * sizes come from the cell mapping table at initialisation.
 */
#include "extensions/DRM/duzaz/standin/StandinModules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "extensions/DRM/duzaz/util/SplitModules.h"

void CFreqSyncAcq::InitInternal(CParameter &P) {
    iInBlockSize = iOutBlockSize = P.CellMappingTable.symbolLength;
    iMaxOutBlockSize = 2 * iInBlockSize;
    // At least 1, since ProcessBlock takes the symbol counter modulo this value.
    iSymPerFrame = std::max(1, P.CellMappingTable.symbolsPerFrame);
}

void CFreqSyncAcq::ProcessBlock(CParameter &) {
    for (int i = 0; i < iInBlockSize; i++) (*pOutputVector)[i] = CCplx((*pInputVector)[i], 0.0f);
    iSymbolCounter = (iSymbolCounter + 1) % iSymPerFrame;
}

void CTimeSync::InitInternal(CParameter &P) {
    iInBlockSize = iOutBlockSize = P.CellMappingTable.symbolLength;
    iMaxOutBlockSize = 2 * iInBlockSize;
}

void CTimeSync::ProcessBlock(CParameter &) {
    for (int i = 0; i < iInBlockSize; i++) (*pOutputVector)[i] = (*pInputVector)[i];
}

void COFDMDemodulation::InitInternal(CParameter &P) {
    iInBlockSize = P.CellMappingTable.symbolLength;
    iOutBlockSize = 0;
}

/*
 * Resamples each symbol by a ratio taken from the current offset estimate, so the number of output
 * samples can change from block to block.
 */
#include "extensions/DRM/duzaz/resample/InputResample.h"

#include <algorithm>

void CInputResample::InitInternal(CParameter &P) {
    const int S = P.CellMappingTable.symbolLength;
    ResampleObj.Init(S);
    iInBlockSize = S;
    // The clipped offset allows at most S * (1 + 1/239) + 1 samples per block.
    iMaxOutBlockSize = 3 * S;
}

void CInputResample::ProcessBlock(CParameter &P) {
    const int S = iInBlockSize;
    if (bBypass) {
        for (int i = 0; i < S; i++) (*pOutputVector)[i] = (*pInputVector)[i];
        iOutBlockSize = S;
        return;
    }
    const float fs = float(P.GetSigSampleRate());
    // At 48000 Hz the limit is 200 Hz, which holds the ratio between 240/241 and 240/239; an
    // offset of 48 Hz gives 48000 / 47952 = 1.001.
    const float lim = fs * 0.0041666664f;
    const float offset = std::clamp(P.rResampleOffset, -lim, lim);
    const float ratio = fs / (fs - offset);
    iOutBlockSize = ResampleObj.Resample(std::span<const float>(&(*pInputVector)[0], S),
                                         std::span<float>(&(*pOutputVector)[0], std::min(iMaxOutBlockSize, pOutputVector->Size())), ratio);
}

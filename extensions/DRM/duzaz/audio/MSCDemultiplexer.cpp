/*
 * Splits a decoded multiplex frame by offsets worked out once at initialisation. Slice turns the
 * stream lengths, given in bytes, into bit ranges, InitInternal stores them and sizes the outputs
 * to match, and ProcessBlock then just copies. A change of stream lengths or coding scheme
 * therefore needs a new initialisation.
 */
#include "extensions/DRM/duzaz/audio/MSCDemultiplexer.h"

#include <set>

CMSCDemultiplexer::StreamSlice CMSCDemultiplexer::Slice(const CParameter &P, int s) {
    StreamSlice r;
    if (s < 0 || s > 3) return r;
    r.lowerLength = 8 * P.Stream[size_t(s)].iLenPartB;
    r.higherLength = 8 * P.Stream[size_t(s)].iLenPartA;
    std::set<int> active;
    P.GetActiveStreams(active);
    // The frame holds the higher parts of all active streams, then all their lower parts. With
    // higher parts of 10 and 20 bytes and lower parts of 30 and 40, stream 1 starts at bit 80 and
    // at bit 480.
    for (int t : active) r.lowerOffset += 8 * P.Stream[size_t(t)].iLenPartA;
    for (int t : active)
        if (t < s) {
            r.higherOffset += 8 * P.Stream[size_t(t)].iLenPartA;
            r.lowerOffset += 8 * P.Stream[size_t(t)].iLenPartB;
        }
    if (P.eMSCCodingScheme == CS_3_HMSYM || P.eMSCCodingScheme == CS_3_HMMIX) {
        const int h = P.iNumBitsHierarchFrameTotal;
        if (s == 0) {
            r.lowerOffset = 0;
        } else {
            // The hierarchical bits lead the frame and carry stream 0's lower part, so the others
            // move up by h, and that part no longer counts among the lower ones.
            r.higherOffset += h;
            r.lowerOffset += h - 8 * P.Stream[0].iLenPartB;
        }
    }
    const int n = P.iNumDecodedBitsMSC;
    // A slice that does not fit the frame becomes empty, so ProcessBlock copies nothing for it.
    if (r.higherOffset + r.higherLength > n || r.lowerOffset + r.lowerLength > n || r.higherOffset < 0 ||
        r.lowerOffset < 0)
        r = StreamSlice();
    return r;
}

void CMSCDemultiplexer::InitInternal(CParameter &P) {
    if (veciOutBlockSize.size() < 4) veciOutBlockSize.resize(4);
    for (int i = 0; i < 4; i++) {
        streamSlices[i] = Slice(P, i);
        veciOutBlockSize[size_t(i)] = streamSlices[i].higherLength + streamSlices[i].lowerLength;
    }
    iInBlockSize = P.iNumDecodedBitsMSC;
}

void CMSCDemultiplexer::ProcessBlock(CParameter &) {
    for (int s = 0; s < 4 && size_t(s) < vecOutputVectors.size(); s++) {
        const StreamSlice &r = streamSlices[s];
        CVectorEx<unsigned char> &out = *vecOutputVectors[size_t(s)];
        for (int i = 0; i < r.higherLength; i++) out[i] = (*pInputVector)[r.higherOffset + i];
        for (int i = 0; i < r.lowerLength; i++) out[r.higherLength + i] = (*pInputVector)[r.lowerOffset + i];
    }
}

/*
 * Cuts super frames into codec frames for the two audio layouts. The AAC layout has a fixed frame
 * count from Configure and is complete in itself, with the start of each frame in a better
 * protected part. The xHE-AAC layout states its count in each header, and its frames may run
 * across super frames, so unused bytes stay queued between calls. CopyFrame gives usable data only
 * after Decompose has returned true.
 */
#include "extensions/DRM/duzaz/audio/AudioSuperFrame.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "extensions/DRM/duzaz/Parameter.h"
#include "extensions/DRM/duzaz/util/CRC.h"

void AACSuperFrame::Configure(const CAudioParam &p, int iRobMode, int iHigherBytes, int iLowerBytes) {
    higherBytes = iHigherBytes;
    lowerBytes = iLowerBytes;
    if (iRobMode > RM_ROBUSTNESS_MODE_E) return;
    const bool bE = iRobMode == RM_ROBUSTNESS_MODE_E;
    durationMs = bE ? 200 : 400;
    int n = 0;
    if (!bE && p.eAudioSamplRate == 1) n = 5;
    else if (!bE && p.eAudioSamplRate == 4) n = 10;
    else if (bE && p.eAudioSamplRate == 4) n = 5;
    else if (bE && p.eAudioSamplRate == 7) n = 10;
    // For a combination with no frame count a new object keeps no frames, and Decompose then
    // returns false at once.
    if (n == 0) return;
    frames.assign(size_t(n), {});
    frameCrcs.assign(size_t(n), 0);
    headerBytes = n == 10 ? 14 : 6;
}

bool AACSuperFrame::Decompose(CVector<unsigned char> &bits) {
    const int n = int(frames.size());
    if (n == 0) return false;
    int iPayload;
    if (n == 10) {
        headerBytes = 14;
        // The 24 bytes are 14 of header and 10 CRCs, one per frame.
        iPayload = higherBytes + lowerBytes - 24;
    } else {
        headerBytes = 12 * (n - 1) / 8;
        iPayload = higherBytes + lowerBytes - n - headerBytes;
    }
    if (iPayload < 0) return false;  // a stream too short for its own header
    int iPrev = 0, iSum = 0;
    bool bBad = false;
    for (int k = 0; k < n - 1; k++) {
        int b = int(bits.ReadBits(12));
        // Borders carry only 12 bits, so a smaller value than the last means a wrap: after 4000, a
        // 100 stands for 4196 and the frame is 196 bytes long.
        if (iPrev > b) b += 4096;
        const int len = b - iPrev;
        iSum += len;
        // A border may close the payload exactly (an empty last frame); past it, none is real.
        if (iSum <= iPayload) {
            frames[size_t(k)].resize(size_t(len));
            iPrev = b;
        } else {
            bBad = true;
        }
    }
    if (n == 10) bits.ReadBits(4);
    // The last frame has no border and takes the remainder: with a payload of 1000 and a last
    // border at 900 it gets 100 bytes.
    lastFrameBytes = iPayload - iPrev;
    if (bBad) return false;
    frames[size_t(n - 1)].resize(size_t(lastFrameBytes));

    // Bytes of each frame in the higher-protected part: 134 bytes less 14 of header and 10 CRCs
    // leave 110, or 11 for each of 10 frames.
    const int p = higherBytes <= 0 ? 0 : std::max(0, (higherBytes - headerBytes - n) / n);
    try {
        for (int i = 0; i < n; i++) {
            auto &f = frames[size_t(i)];
            if (int(f.size()) < p) throw std::length_error("frame shorter than its higher-protected part");
            for (int j = 0; j < p; j++) f[size_t(j)] = (unsigned char) bits.ReadBits(8);
            frameCrcs[size_t(i)] = (unsigned char) bits.ReadBits(8);
        }
    } catch (const std::exception &) {
        int iPrinted = 0;
        for (int i = 0; i < n; i++) {
            const int len = i == n - 1 ? lastFrameBytes : int(frames[size_t(i)].size());
            printf("%d:%d ", i, len);
            iPrinted += len;
        }
        printf(" sum=%d(%d)\n", iPrinted, iPayload);
        return false;
    }
    // The rest of the frames follows only after all the protected starts and CRCs, so this needs a
    // second pass.
    for (auto &f : frames)
        for (size_t j = size_t(p); j < f.size(); j++) f[j] = (unsigned char) bits.ReadBits(8);
    return true;
}

void AACSuperFrame::CopyFrame(std::vector<unsigned char> &frame, unsigned char &crc, int i) const {
    frame = frames[size_t(i)];
    crc = frameCrcs[size_t(i)];
}

void XHEAACSuperFrame::Configure(const CAudioParam &, int iSuperFrameBytes) {
    fprintf(stderr, "DRM xHE-AAC init\n");
    headerBytes = 2;
    superFrameBytes = iSuperFrameBytes;
    payloadQueue.clear();
    borderPositions.clear();
    frameLengths.clear();
    frames.clear();
}

// Appends this super frame's payload to the queue, reads the directory behind it, then takes
// complete frames off the front. Bytes after the last border remain for the next call.
bool XHEAACSuperFrame::Decompose(CVector<unsigned char> &bits) {
    const int f = int(bits.ReadBits(4));
    const int level = int(bits.ReadBits(4));
    CCRC crc;
    crc.Reset(8);
    crc.AddByte(uint8_t(f << 4 | level));
    headerCrcOk = crc.CheckCRC(bits.ReadBits(8));
    // A damaged header gives a wrong border count and payload size: what is queued can no
    // longer be placed, so the next super frame starts afresh.
    if (!headerCrcOk) {
        payloadQueue.clear();
        borderPositions.clear();
        return false;
    }
    while (payloadQueue.size() > MaxQueue()) payloadQueue.pop_front();
    // Taken before the new payload is added: the count of carried-over bytes, which shifts the
    // borders from payload positions to queue positions.
    const int c = int(payloadQueue.size());
    // Each directory entry takes two bytes: a stream of 500 bytes with 2 frames has 500 - 4 - 2 =
    // 494 bytes of payload.
    const int iPayload = superFrameBytes - 2 * f - headerBytes;
    for (int i = 0; i < iPayload; i++) {
        if (bits.GetBitPosition() >= bits.Size()) {
            fprintf(stderr, "DRM xHE-AAC asf UNDERRUN 1\n");
            return false;
        }
        payloadQueue.push_back((unsigned char) bits.ReadBits(8));
    }
    borderPositions.assign(size_t(f), 0);
    frameLengths.assign(size_t(f), 0);
    // With no border in this super frame the payload stays queued, as part of a frame that ends
    // later.
    if (f == 0) {
        frames.clear();
        return true;
    }
    bool bBad = false;
    // The directory is stored last border first. Each entry repeats the frame count, and a
    // mismatch rejects the super frame.
    for (int i = f - 1; i >= 0; i--) {
        if (bits.GetBitPosition() >= bits.Size()) {
            fprintf(stderr, "DRM xHE-AAC asf UNDERRUN 2\n");
            return false;
        }
        borderPositions[size_t(i)] = int(bits.ReadBits(12));
        if (bits.Size() - bits.GetBitPosition() < 4 || int(bits.ReadBits(4)) != f) bBad = true;
    }
    if (bBad) return false;
    const int b0 = borderPositions[0];
    int pos;
    // The two top values place the first border 2 or 1 bytes before this payload, inside the
    // carried-over bytes, so that many must be queued.
    if (b0 == 4094) {
        if (c < 2) return false;
        pos = c - 2;
    } else if (b0 == 4095) {
        if (c == 0) return false;
        pos = c - 1;
    } else {
        pos = c + b0;
    }
    frameLengths[0] = pos;
    // With 10 bytes carried over and borders at 50 and 120, the lengths are 60 and 70.
    for (int k = 1; k < f; k++) {
        const int p = c + borderPositions[size_t(k)];
        frameLengths[size_t(k)] = p - pos;
        pos = p;
    }
    frames.assign(size_t(f), {});
    for (int j = 0; j < f; j++) {
        auto &fr = frames[size_t(j)];
        // A length of 0 or less takes bytes until the queue runs dry, as a damaged
        // directory would; the queue's bound keeps that finite.
        do {
            if (payloadQueue.empty()) {
                fprintf(stderr, "DRM xHE-AAC payload UNDERRUN\n");
                return false;
            }
            fr.push_back(payloadQueue.front());
            payloadQueue.pop_front();
        } while (int(fr.size()) != frameLengths[size_t(j)]);
    }
    return true;
}

// This layout supplies no frame CRC, so the caller's crc keeps its value.
void XHEAACSuperFrame::CopyFrame(std::vector<unsigned char> &frame, unsigned char &, int i) const {
    frame = frames[size_t(i)];
}

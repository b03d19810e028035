/*
 * Encodes one block of stereo PCM into an AAC super frame, stored one bit per output element.
 * InitForReceiver must run first: it derives the frame count, byte budget and buffer sizes from
 * the parameters, and ProcessBlock relies on them. Each block is resampled, encoded frame by
 * frame, then written as borders, higher-protected parts with CRCs, and the remaining bytes. Text
 * bytes take the end of the block, so switching text on or off calls for a new set-up to correct
 * the budget.
 */
#include "extensions/DRM/duzaz/audio/AudioSourceEncoder.h"

#include <algorithm>
#include <cstdio>

#include "extensions/DRM/duzaz/util/SplitModules.h"

CAudioSourceEncoderImplementation::CAudioSourceEncoderImplementation() { CAudioCodec::InitRegistry(); }

CAudioSourceEncoderImplementation::~CAudioSourceEncoderImplementation() {
    Close();
    CAudioCodec::ReleaseRegistry();
}

void CAudioSourceEncoderImplementation::Close() {
    if (codec) codec->EncClose();
}

void CAudioSourceEncoderImplementation::SetTextMessage(const std::string &s) {
    TextEncoder.SetMessage(s);
    textMessageOn = true;
}

void CAudioSourceEncoderImplementation::ClearTextMessages() {
    TextEncoder.ClearAll();
    textMessageOn = false;
}

void CAudioSourceEncoderImplementation::InitForReceiver(CParameter &P, int *piIn, int *piOut) {
    Close();
    iAudRate = std::max(1, P.GetAudSampleRate());
    *piIn = StereoFrameSamples(P);
    iTotalBits = 8 * P.GetStreamLength(0);
    *piOut = iTotalBits;
    CAudioParam &a = P.Service[0].AudioParam;
    codec = CAudioCodec::GetEncoder(a.eAudioCoding);
    int header = 0;
    if (a.eAudioCoding == CAudioParam::AC_AAC) {
        iChannels = a.eAudioMode != 0 ? 2 : 1;
        // The header holds a 12-bit border for each frame but the last, padded to whole bytes: 4
        // borders make 48 bits or 6 bytes, 9 make 108 bits plus 4 of padding, or 14 bytes.
        if (a.eAudioSamplRate == 1) iFrames = 5, header = 6, iEncoderRate = 12000;
        else if (a.eAudioSamplRate == 4) iFrames = 10, header = 14, iEncoderRate = 24000;
        else header = iFrames > 0 ? (12 * iFrames - 5) / 8 : 0;
        const int bytes = iTotalBits / 8 - (textMessageOn ? 4 : 0);
        // Each frame also costs one CRC byte, hence the second subtraction.
        iPayloadBytes = std::max(0, bytes - header - iFrames);
        const int la = P.Stream[0].iLenPartA;
        // Must agree with the split that AACSuperFrame::Decompose computes, or the receiver reads
        // the CRCs from the wrong places.
        iHigherPerFrame = la > 0 && iFrames > 0 ? std::max(0, (la - header - iFrames) / iFrames) : 0;
        iSamplesPerFrame = 1, iMaxOutBytes = 1;
        if (codec->EncOpen(a, iSamplesPerFrame, iMaxOutBytes)) {
            // EncOpen counts samples over all channels; from here on the figure is per channel.
            iSamplesPerFrame /= iChannels;
            const int ms = a.eAudioSamplRate == 1 ? 80 : 40;
            // With 1000 payload bytes, 10 frames and 960 samples in 40 ms, this gives 100 * 7680 /
            // 960 / 40 = 20, so 20000 bit/s. Integer division rounds down to whole kilobits.
            if (iFrames > 0 && iSamplesPerFrame > 0)
                codec->EncSetBitrate(1000 * (iPayloadBytes / iFrames * 7680 / iSamplesPerFrame / ms));
        }
    } else {
        iEncoderRate = a.eAudioCoding == CAudioParam::AC_OPUS ? 48000 : 12000;
        iChannels = a.eAudioCoding == CAudioParam::AC_OPUS ? 2 : 1;
        iFrames = a.eAudioCoding == CAudioParam::AC_OPUS ? 20 : 1;
        iPayloadBytes = 0;
    }
    iHeaderBytes = header;
    a.eAudioMode = iChannels == 2 ? 2 : 0;
    vecFrames.assign(size_t(std::max(0, iFrames)), {});
    vecCrcs.assign(vecFrames.size(), 0);
    const int n = *piIn / 2;
    // Block length at the encoder's rate: 19200 samples at 48000 Hz become 9600 at 24000 Hz.
    const int m = std::max(1, int((long long) n * iEncoderRate / iAudRate));
    for (int c = 0; c < 2; c++) {
        vecIn[c].assign(size_t(n), 0.0f);
        vecAtEncoder[c].assign(size_t(m), 0.0f);
        Resample[c].Init(m, iAudRate, iEncoderRate);
    }
    bAudioEncoded = false;
}

void CAudioSourceEncoderImplementation::ProcessBlock(CParameter &, CVectorEx<short> *pIn, CVectorEx<unsigned char> *pOut,
                                                     int *piIn, int *piOut) {
    const int n = *piIn / 2;
    for (int i = 0; i < n; i++) vecIn[0][size_t(i)] = (*pIn)[2 * i], vecIn[1][size_t(i)] = (*pIn)[2 * i + 1];
    for (int c = 0; c < iChannels; c++) {
        if (iAudRate == iEncoderRate) vecAtEncoder[c] = vecIn[c];
        else Resample[c].Resample(vecIn[c], vecAtEncoder[c]);
    }
    bAudioEncoded = false;
    const size_t per = size_t(std::max(1, iSamplesPerFrame));
    std::vector<short> pcm(per * size_t(iChannels));
    std::vector<unsigned char> bytes(size_t(std::max(1, iMaxOutBytes)));
    for (size_t f = 0; f < vecFrames.size(); f++) {
        for (size_t k = 0; k < per; k++)
            for (int c = 0; c < iChannels; c++) {
                const size_t at = f * per + k;
                // If the frames need more samples than the block has, the rest is silence.
                const float v = at < vecAtEncoder[c].size() ? vecAtEncoder[c][at] : 0.0f;
                pcm[k * size_t(iChannels) + size_t(c)] = short(std::clamp(v, -32768.0f, 32767.0f));
            }
        const int got = codec ? codec->Encode(pcm, bytes) : 0;
        // The codec's first byte is the frame's CRC and the audio follows it, so a result of one
        // byte or less counts as an empty frame.
        vecCrcs[f] = got > 0 ? bytes[0] : 0;
        vecFrames[f].assign(bytes.begin() + (got > 1 ? 1 : 0), bytes.begin() + std::max(1, got));
        if (got <= 1) vecFrames[f].clear();
        bAudioEncoded |= got > 1;
    }
    if (!bAudioEncoded && !bSaidNoAudio) {
        fprintf(stderr, "DRM audio encoder: no DRM AAC encoder here (libfdk-aac makes no DRM frames): the super frames "
                        "carry no audio\n");
        bSaidNoAudio = true;
    }
    // The AAC layout: borders, each frame's higher-protected bytes and CRC, then the rest.
    CVectorEx<unsigned char> &o = *pOut;
    o.ResetBitPosition();
    for (int i = 0; i < *piOut; i++) o[i] = 0;
    const int limit = iTotalBits - (textMessageOn ? 32 : 0);
    // A field that would run into the text bytes or past the stream's end is dropped whole.
    auto put = [&](unsigned v, int bits) {
        if (o.GetBitPosition() + bits <= limit) o.WriteBits(v, bits);
    };
    if (!vecFrames.empty() && iHeaderBytes > 0) {
        int end = 0;
        for (size_t f = 0; f + 1 < vecFrames.size(); f++) {
            end += int(vecFrames[f].size());
            // Borders are running end positions modulo 4096: frames of 2000 and 2500 bytes give
            // 2000 and 404, and the reader adds the 4096 back when a border falls below the one
            // before.
            put(unsigned(end % 4096), 12);
        }
        if ((vecFrames.size() - 1) % 2) put(0, 4);
        const int p = iHigherPerFrame;
        // Every frame gives exactly p bytes here, zero-filled if shorter, so that the CRCs sit at
        // fixed positions.
        for (size_t f = 0; f < vecFrames.size(); f++) {
            for (int j = 0; j < p; j++) put(j < int(vecFrames[f].size()) ? vecFrames[f][size_t(j)] : 0, 8);
            put(vecCrcs[f], 8);
        }
        for (size_t f = 0; f < vecFrames.size(); f++)
            for (size_t j = size_t(p); j < vecFrames[f].size(); j++) put(vecFrames[f][j], 8);
    }
    // Written by index, most significant bit first, so the text sits at the end however far the
    // audio reached.
    if (textMessageOn && iTotalBits >= 32) {
        unsigned char t[4];
        TextEncoder.Encode(t);
        CVector<unsigned char> &w = o;
        for (int b = 0; b < 4; b++)
            for (int k = 0; k < 8; k++) w[iTotalBits - 32 + 8 * b + k] = (t[b] >> (7 - k)) & 1;
    }
}

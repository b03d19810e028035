/*
 * Receives MDI/RSCI packets from a file or a socket, queues them, and decodes them into receiver
 * parameters and FAC, SDC and stream buffers. The source delivers packets through SendPacket,
 * which reassembles PFT fragments and fills a bounded queue; ProcessBlock takes one packet at a
 * time from it and expands it to bits. CDecodeRSIMDI::Decode then parses such a bit block, filters
 * repeated frames and loads the buffers for the later stages. Control packets for frequency and
 * mode travel the other way through the subscriber once a destination is set.
 */
#include "extensions/DRM/duzaz/mdi/UpstreamDI.h"

#include <poll.h>

#include <algorithm>
#include <iostream>

CUpstreamDI::CUpstreamDI() {
    // This item never changes, so it is filled once and reused in each control packet.
    TagItemGeneratorProTyRSCI.Fill();
    iMaxOutBlockSize = int(CPft::MAX_AF_BYTES) * 8;
}

bool CUpstreamDI::OpenSource(const std::string &origin) {
    CloseSource();
    strOrigin = origin;
    auto file = std::make_unique<CPacketSourceFile>();
    // The file source is tried first, and an origin it refuses goes to the socket. pFile and
    // pSocket only point into the object Source owns, and at most one of them is set.
    if (file->SetOrigin(origin)) {
        pFile = file.get();
        Source = std::move(file);
    } else {
        auto sock = std::make_unique<CPacketSocketNative>();
        if (!sock->SetOrigin(origin)) return false;
        pSocket = sock.get();
        Source = std::move(sock);
    }
    Source->SetPacketSink(this);
    return true;
}

void CUpstreamDI::CloseSource() {
    // The raw pointers refer to the object destroyed here, so they are reset with it. Clearing the
    // queue keeps packets of the old source from reaching the next one.
    Source.reset();
    pSocket = nullptr;
    pFile = nullptr;
    queue.clear();
}

void CUpstreamDI::Flush() {
    // A file has no backlog to discard, so a replay keeps its queued packets. For a socket, one
    // poll fetches what has arrived before the queue is emptied.
    if (!pSocket) return;
    pSocket->poll();
    queue.clear();
}

void CUpstreamDI::WaitForInput(int ms) {
    // Waits only when there is nothing queued to process. The result is ignored because TakePacket
    // polls the source anyway.
    if (!pSocket || pSocket->Handle() < 0 || !queue.empty() || ms <= 0) return;
    pollfd p{pSocket->Handle(), POLLIN, 0};
    (void)::poll(&p, 1, ms);
}

void CUpstreamDI::SetReplayPace(unsigned long long ns) {
    if (pFile) pFile->SetPace(ns);
}

bool CUpstreamDI::SetDestination(const std::string &str) {
    bControlOutput = ControlSubscriber.SetDestination(str);
    return bControlOutput;
}

void CUpstreamDI::SendPacket(const std::vector<uint8_t> &v, uint32_t, uint16_t) {
    if (v.empty()) return;
    std::vector<uint8_t> af;
    if (v[0] == 'P') {
        // A fragment that does not yet yield an AF packet ends here; af is filled once the decoder
        // reports success.
        if (!Pft.DecodePFTPacket(v, af)) return;
    } else {
        af = v;
    }
    // Larger packets would exceed the output block size announced in iMaxOutBlockSize.
    if (af.size() > CPft::MAX_AF_BYTES) {
        std::cerr << "MDI packet of " << af.size() << " bytes dropped" << std::endl;
        ulDropped++;
        return;
    }
    // When the queue is full the oldest packet gives way, which keeps the delay bounded. Both
    // kinds of drop count in ulDropped.
    if (queue.size() >= MAX_QUEUE) {
        queue.pop_front();
        ulDropped++;
    }
    queue.push_back(std::move(af));
}

void CUpstreamDI::SendControl(CTagItemGenerator &g) {
    if (!bControlOutput) return;
    // Removes the pointers of the previous control packet; g must stay alive until the
    // transmission below returns.
    TagPacketGenerator.Reset();
    TagPacketGenerator.AddTagItem(&TagItemGeneratorProTyRSCI);
    TagPacketGenerator.AddTagItem(&g);
    ControlSubscriber.TransmitPacket(TagPacketGenerator);
}

void CUpstreamDI::SendFrequencyControl(int iFrequencykHz) {
    TagItemGeneratorCfre.Fill(iFrequencykHz);
    SendControl(TagItemGeneratorCfre);
}

void CUpstreamDI::SendModeControl(int eMode) {
    TagItemGeneratorCdmo.Fill(eMode);
    SendControl(TagItemGeneratorCdmo);
}

bool CUpstreamDI::TakePacket(std::vector<uint8_t> &out) {
    // Polling comes first, so a packet that arrives during this call can be returned by it.
    if (Source) Source->poll();
    if (queue.empty()) return false;
    out = std::move(queue.front());
    queue.pop_front();
    return true;
}

void CUpstreamDI::InitInternal(CParameter &) {
    iMaxOutBlockSize = int(CPft::MAX_AF_BYTES) * 8;
    iInBlockSize = 1;
    iOutBlockSize = 0;
}

void CUpstreamDI::ProcessBlock(CParameter &) {
    std::vector<uint8_t> pkt;
    // A size of 0 tells the next stage that no packet was available.
    iOutBlockSize = 0;
    if (!TakePacket(pkt)) return;
    CVectorEx<unsigned char> &o = *pOutputVector;
    const int n = int(pkt.size()) * 8;
    if (o.Size() < n) o.Init(n);
    for (size_t i = 0; i < pkt.size(); i++)
        for (int k = 0; k < 8; k++) o[int(i) * 8 + k] = (pkt[i] >> (7 - k)) & 1;
    iOutBlockSize = n;
}

// Starting above the limit of 2 means SDC is reported as not present until the first block
// arrives.
void CDecodeRSIMDI::InitInternal(CParameter &) { iFramesSinceSDC = 3; }

// A block of bits into a single buffer when it fits; its size becomes the buffer's fill.
static bool PutBits(const CBitVector &from, CSingleBuffer<unsigned char> &to) {
    const int n = from.Size();
    CVectorEx<unsigned char> *w = to.GetWriteBuffer();
    // A block that is too long is refused whole, not cut.
    if (n > w->Size()) return false;
    for (int i = 0; i < n; i++) (*w)[i] = from[i];
    to.Clear();
    to.Put(n);
    return true;
}

bool CDecodeRSIMDI::Decode(CParameter &P, CBitVector &v, CSingleBuffer<unsigned char> &FACData,
                           CSingleBuffer<unsigned char> &SDCData, std::vector<CSingleBuffer<unsigned char>> &MSCData) {
    CTagPacketDecoderMDI &D = TagPacketDecoderMDI;
    D.SetParameter(&P);
    // Any result other than 0 is reported as a CRC error, including a packet that is truncated or
    // carries no tags.
    if (D.DecodeAFPacket(v) != 0) {
        P.InputStatus.SetStatus(CRC_ERROR);
        return false;
    }
    if (D.TagItemDecoderLoFrCnt.Ready()) {
        const uint32_t c = D.TagItemDecoderLoFrCnt.iFrameCount, L = iLastFrameCount;
        // Counts up to 9 behind the last one are treated as repeated or late; a larger step back
        // is taken as a restarted sender. After 100, counts 91 to 100 are refused while 90 is
        // accepted.
        if (c > L || L - c > 9) {
            // Gaps of up to 9 frames count as loss, so going from 100 to 104 adds 3. A larger jump
            // is not counted.
            if (bHaveFrameCount && c > L + 1 && c - L - 1 <= 9) ulFramesLost += c - L - 1;
            iLastFrameCount = c;
            bHaveFrameCount = true;
        } else if (c != 0) {
            return false;  // a repeated or late packet
        }
    }
    P.InputStatus.SetStatus(RX_OK);
    if (D.TagItemDecoderRobMod.Ready()) P.SetRobustnessMode(D.TagItemDecoderRobMod.eRobMode);
    FACData.Init(72);
    FACData.Clear();
    // An empty or odd-sized item counts as no FAC, leaving the buffer empty.
    if (D.TagItemDecoderFAC.Ready() && D.TagItemDecoderFAC.vecbidata.Size() == 72) {
        PutBits(D.TagItemDecoderFAC.vecbidata, FACData);
    } else {
        P.FACStatus.SetStatus(NOT_PRESENT);
    }
    SDCData.Init(MAX_SDC_BITS);
    SDCData.Clear();
    const int nsdc = D.TagItemDecoderSDC.vecbidata.Size();
    if (D.TagItemDecoderSDC.Ready() && nsdc > 0 && nsdc <= MAX_SDC_BITS) {
        P.SetNumDecodedBitsSDC(nsdc);
        PutBits(D.TagItemDecoderSDC.vecbidata, SDCData);
        iFramesSinceSDC = 0;
    } else if (iFramesSinceSDC <= 2) {
        // SDC does not come in every frame, so three frames in a row without it are tolerated; the
        // fourth marks it as not present.
        iFramesSinceSDC++;
    } else {
        P.SDCStatus.SetStatus(NOT_PRESENT);
    }
    const bool bAM = D.TagItemDecoderRxDemodMode.Ready() && D.TagItemDecoderRxDemodMode.eMode == RM_AM &&
                     D.TagItemDecoderAMAudio.Ready();
    if (bAM) {
        const CBitVector &a = D.TagItemDecoderAMAudio.vecbidata;
        P.SetAudioParam(0, D.TagItemDecoderAMAudio.AudioParams);
        // The AM audio block is described as stream 0 with everything in part B, in bytes. This
        // has to come before the loop below, which sizes the buffers from the stream lengths.
        P.SetStreamLength(0, 0, std::min(a.Size(), MAX_STREAM_BITS) / 8);
        P.SetNumServices(1, 0);
        P.SetCurrentAudioService(0);
        P.SetNumDecodedBitsMSC(a.Size());
        P.Service[0].iServiceID = 0;
        P.Service[0].eCAIndication = 0;
        P.Service[0].iLanguage = 0;
        P.Service[0].strLabel.clear();
        P.Service[0].strCountryCode.clear();
        P.Service[0].strLanguageCode.clear();
    }
    // Each stream's block is as long as the record says (the sdci item set it just now).
    for (size_t i = 0; i < MSCData.size(); i++) {
        MSCData[i].Init(std::clamp(8 * P.GetStreamLength(int(i)), 0, MAX_STREAM_BITS));
        const CBitVector *b = bAM && i == 0 ? &D.TagItemDecoderAMAudio.vecbidata
                              : i < D.TagItemDecoderStr.size() ? &D.TagItemDecoderStr[i].vecbidata
                                                               : nullptr;
        // PutBits refuses an item longer than the stream length in the parameters, so the block
        // never outgrows its buffer.
        if (b && b->Size() > 0) PutBits(*b, MSCData[i]);
    }
    return true;
}

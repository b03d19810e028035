/*
 * Packs and unpacks the FAC block, whose CRC covers the first eight bytes. DecodeFAC checks the
 * CRC, then rereads the block from its start and stores the fields in the parameter record. For
 * sending, Init builds the service order and each EncodeFAC call describes the next service in it,
 * so several services take several blocks. Both directions must agree on field order, widths and
 * codes.
 */
#include "extensions/DRM/duzaz/fac/FAC.h"

#include "extensions/DRM/duzaz/Parameter.h"

namespace {
// Number-of-services code per audio x 5 + data (-1: no code).
constexpr int kServCode[5][5] = {
    {-1, 1, 2, 3, 15}, {4, 5, 6, 7, -1}, {8, 9, 10, -1, -1}, {12, 13, -1, -1, -1}, {0, -1, -1, -1, -1}};
}  // namespace

int CFACReceive::DecodeFAC(CVector<unsigned char> &v, CParameter &P) {
    if (v.Size() < NUM_FAC_BITS_PER_BLOCK) return 0;
    CRCObject.Reset(8);
    v.ResetBitPosition();
    for (int i = 0; i < 8; i++) CRCObject.AddByte(static_cast<uint8_t>(v.ReadBits(8)));
    // A lenient record skips this read altogether, so the bit position differs between the two
    // paths until the reset below.
    if (!P.lenient_RSCI && !CRCObject.CheckCRC(v.ReadBits(8))) return 0;

    v.ResetBitPosition();
    v.ReadBits(1);  // base/enhancement
    const int id = int(v.ReadBits(2));
    // EncodeFAC sends frame 0 as 3, so both 0 and 3 are stored as 0.
    P.iFrameIDReceiv = static_cast<uint8_t>(id == 3 ? 0 : id);
    const int occ = int(v.ReadBits(4));
    // The top bit is the flag EncodeFAC writes as 0; when set, the value is 8 or more and the old
    // occupancy stays, as it does for 6 and 7.
    if (occ <= 5) P.SetSpectrumOccupancy(occ);
    P.SetInterleaverDepth(int(v.ReadBits(1)));
    static const int msc[4] = {2, 4, 3, 1};
    P.SetMSCCodingScheme(msc[v.ReadBits(2)]);
    P.SetSDCCodingScheme(v.ReadBits(1) ? 0 : 1);
    const int code = int(v.ReadBits(4));
    // Each code stands once in the table, so at most one pair matches: 5 gives one audio and one
    // data service. Codes 11 and 14 match nothing and leave the counts unchanged.
    for (int a = 0; a < 5; a++)
        for (int d = 0; d < 5; d++)
            if (kServCode[a][d] == code) P.SetNumServices(a, d);
    v.ReadBits(3);  // reconfiguration index
    v.ReadBits(1);  // toggle
    v.ReadBits(1);  // reserved
    const uint32_t sid = v.ReadBits(24);
    const int sh = int(v.ReadBits(2));
    P.SetServiceID(sh, sid);
    CServiceRecord &s = P.Service[sh];
    s.eCAIndication = v.ReadBits(1) ? 0 : 1;
    s.iLanguage = int(v.ReadBits(4));
    P.SetAudioDataFlag(sh, int(v.ReadBits(1)));
    s.iServiceDescr = int(v.ReadBits(5));
    return 1;
}

void CFACTransmit::Init(CParameter &P) {
    std::vector<int> audio, data;
    for (int i = 0; i < 4; i++) {
        if (P.Service[i].iServiceID == SERV_ID_NONE) continue;
        (P.Service[i].eAudDataFlag == 0 ? audio : data).push_back(i);
    }
    veciSeqServ.clear();
    if (audio.empty() || data.empty()) {
        for (int i : audio) veciSeqServ.push_back(i);
        for (int i : data) veciSeqServ.push_back(i);
    } else {
        // Each data service follows a run of audio entries: four (A A A A D, A0 A1 A0 A1 D),
        // or both rounds of three audio services (A0 A1 A2 A0 A1 A2 D).
        const size_t run = audio.size() == 3 ? 6 : 4;
        // The run is a multiple of the audio count, so the audio services get equal turns: audio 0
        // and 1 with data 2 give 0 1 0 1 2.
        for (int d : data) {
            for (size_t k = 0; k < run; k++) veciSeqServ.push_back(audio[k % audio.size()]);
            veciSeqServ.push_back(d);
        }
    }
    if (veciSeqServ.empty()) veciSeqServ.push_back(0);
    iCurShortID = 0;
}

void CFACTransmit::EncodeFAC(CVector<unsigned char> &v, CParameter &P) {
    if (v.Size() < NUM_FAC_BITS_PER_BLOCK) v.Init(NUM_FAC_BITS_PER_BLOCK);
    v.ResetBitPosition();
    v.WriteBits(0, 1);
    const int fid = P.iFrameIDTransm;
    v.WriteBits(fid == 0 ? 3u : unsigned(fid), 2);
    v.WriteBits(0, 1);  // robustness-mode flag: A to D
    v.WriteBits(unsigned(P.eSpectOccup), 3);
    v.WriteBits(unsigned(P.eSymbolInterlMode & 1), 1);
    static const int msc[5] = {3, 3, 0, 2, 1};  // scheme -> MSC mode
    v.WriteBits(unsigned(msc[(P.eMSCCodingScheme >= 0 && P.eMSCCodingScheme <= 4) ? P.eMSCCodingScheme : 1]), 2);
    v.WriteBits(P.eSDCCodingScheme == 0 ? 1u : 0u, 1);
    const int na = P.iNumAudioService, nd = P.iNumDataService;
    const int code = (na >= 0 && na < 5 && nd >= 0 && nd < 5) ? kServCode[na][nd] : -1;
    // A pair of counts without a code is sent as 4, one audio service and no data service.
    v.WriteBits(code < 0 ? 4u : unsigned(code), 4);
    v.WriteBits(0, 3);
    v.WriteBits(0, 1);
    v.WriteBits(0, 1);
    const int sh = veciSeqServ.empty() ? 0 : veciSeqServ[iCurShortID % veciSeqServ.size()];
    iCurShortID = int((iCurShortID + 1) % (veciSeqServ.empty() ? 1 : veciSeqServ.size()));
    const CServiceRecord &s = P.Service[sh];
    v.WriteBits(s.iServiceID & 0xFFFFFFu, 24);
    v.WriteBits(unsigned(sh), 2);
    v.WriteBits(s.eCAIndication ? 0u : 1u, 1);
    v.WriteBits(unsigned(s.iLanguage) & 15u, 4);
    v.WriteBits(unsigned(s.eAudDataFlag) & 1u, 1);
    v.WriteBits(unsigned(s.iServiceDescr) & 31u, 5);
    v.WriteBits(0, 1);
    v.WriteBits(0, 6);
    CRCObject.Reset(8);
    // Reading back the 64 field bits also leaves the position at bit 64, where the CRC has to be
    // written.
    v.ResetBitPosition();
    for (int i = 0; i < 8; i++) CRCObject.AddByte(static_cast<uint8_t>(v.ReadBits(8)));
    v.WriteBits(CRCObject.GetCRC(), 8);
}

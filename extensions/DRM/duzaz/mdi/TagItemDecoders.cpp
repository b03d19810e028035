/*
 * Each Decode is given the bits at an item's content and the content's length n in bits, and most
 * check n before they read. Multiplex decoders store what they read and set bReady, measurement
 * decoders write into the CParameter they were given, and control decoders call the receiver or
 * subscriber straight away. The packet decoders at the end of each group register the item
 * decoders and pass on those pointers. A decoder whose pointer is still null drops its item.
 */
#include "extensions/DRM/duzaz/mdi/TagItemDecoders.h"

#include <algorithm>
#include <iostream>

#include "extensions/DRM/duzaz/DRMReceiver.h"
#include "extensions/DRM/duzaz/mdi/RSISubscriber.h"

// Lower case is folded first: 'b' (98) less 32 gives 'B' (66), while a digit or a path character
// fails the range test and gives 0.
char ProfileLetter(int c) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    return c >= 'A' && c <= 'Z' ? char(c) : 0;
}

void CTagItemDecoderNamed::TakeBits(CBitVector &from, int n, CBitVector &v) {
    // A negative n gives an empty vector. Each element holds one bit, and the final rewind lets
    // the next reader start at bit 0.
    v.Init(std::max(n, 0));
    for (int i = 0; i < n; i++) v[i] = static_cast<unsigned char>(from.ReadBits(1));
    v.ResetBitPosition();
}

static std::string ReadChars(CBitVector &v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += static_cast<char>(v.ReadBits(8));
    return s;
}

void CTagItemDecoderProTy::Decode(CBitVector &v, int n) {
    if (n != 64) return;
    ReadChars(v, 4);
    // Four characters and two 16-bit numbers make up the 64 bits; they are read only to move past
    // them.
    v.ReadBits(16), v.ReadBits(16);
    bReady = true;
}

void CTagItemDecoderLoFrCnt::Decode(CBitVector &v, int n) {
    if (n != 32) return;
    iFrameCount = v.ReadBits(32);
    bReady = true;
}

void CTagItemDecoderFAC::Decode(CBitVector &v, int n) {
    if (n != 72) return;
    TakeBits(v, 72, vecbidata);
    bReady = true;
}

void CTagItemDecoderSDC::Decode(CBitVector &v, int n) {
    if (n <= 4) return;
    v.ReadBits(4);
    // An SDC block is at most about a thousand bits; more is not an SDC.
    if (n - 4 > MAX_BITS) return;
    TakeBits(v, n - 4, vecbidata);
    bReady = true;
}

void CTagItemDecoderRobMod::Decode(CBitVector &v, int n) {
    if (n != 8) return;
    const unsigned m = v.ReadBits(8);
    // A value above 3 leaves the former mode in place.
    if (m <= 3) eRobMode = int(m);
    bReady = true;
}

std::string CTagItemDecoderStr::TagName() const {
    return iStreamNumber >= 0 && iStreamNumber <= 3 ? "str" + std::to_string(iStreamNumber) : "str?";
}

void CTagItemDecoderStr::Decode(CBitVector &v, int n) {
    // Only whole bytes are kept: n = 20 gives 16 bits. An empty item gives an empty vector and
    // still counts as ready.
    TakeBits(v, 8 * (n / 8), vecbidata);
    bReady = true;
}

void CTagItemDecoderInfo::Decode(CBitVector &v, int n) {
    strInfo = ReadChars(v, n / 8);
    bReady = true;
}

void CTagItemDecoderRxDemodMode::Decode(CBitVector &v, int n) {
    const std::string s = ReadChars(v, n / 8);
    eMode = s == "drm_" ? RM_DRM : s == "fm__" ? RM_FM : RM_AM;
    bReady = true;
}

void CTagItemDecoderAMAudio::Decode(CBitVector &v, int n) {
    // The header fields take 2 + 1 + 2 + 3 + 8 = 16 bits, and audio follows in whole bytes: n = 40
    // leaves 24 bits of it.
    AudioParams.eAudioCoding = static_cast<CAudioParam::EAudCod>(v.ReadBits(2));
    AudioParams.eSBRFlag = int(v.ReadBits(1));
    const int mode = int(v.ReadBits(2));
    AudioParams.eAudioMode = mode == 1 || mode == 2 ? mode : 0;
    AMAudioRateFromCode(int(v.ReadBits(3)), AudioParams);
    v.ReadBits(8);
    TakeBits(v, n > 16 ? 8 * ((n - 16) / 8) : 0, vecbidata);
    bReady = true;
}

void CTagItemDecoderSDCChanInf::Decode(CBitVector &v, int n) {
    if (n == 0 || !pParameter) return;
    v.ReadBits(8);
    // Eight bits come first, then 24 for each stream: n = 56 gives (56 - 8) / 24 = 2 streams. The
    // cap of 4 holds however long the item is.
    const int groups = std::min((n - 8) / 24, 4);
    for (int i = 0; i < groups; i++) {
        const int a = int(v.ReadBits(12)), b = int(v.ReadBits(12));
        // A pair of zeros leaves the length already stored for that stream alone.
        if (a != 0 || b != 0) pParameter->SetStreamLength(i, a, b);
    }
    bReady = true;
}

void CTagItemDecoderMERValue::Decode(CBitVector &v, int n) {
    if (n != 16 || !pParameter) return;
    pParameter->*pTarget = float(tagfmt::GetMER(v));
}

void CTagItemDecoderRdbv::Decode(CBitVector &v, int n) {
    if (n != 16 || !pParameter) return;
    const float x = float(tagfmt::GetMER(v));
    // The same sample feeds the running statistics and the current value.
    pParameter->SigStrstat.AddSample(x);
    pParameter->SetSignalStrength(x);
}

void CTagItemDecoderRpsd::Decode(CBitVector &v, int n) {
    // One byte per value, so the two lengths accepted give 85 or 139 values. Bytes count half
    // steps downwards: 100 becomes -50.
    if ((n != 680 && n != 1112) || !pParameter) return;
    pParameter->vecrPSD.Init(n / 8);
    for (int i = 0; i < n / 8; i++) pParameter->vecrPSD[i] = -0.5f * float(v.ReadBits(8));
}

void CTagItemDecoderRpir::Decode(CBitVector &v, int n) {
    if (!pParameter) return;
    CParameter &P = *pParameter;
    // Below 32 bits there is no room for both the start and the end, so the response is emptied
    // rather than left over from an earlier packet.
    if (n < 32) {
        if (n >= 16) P.rPIRStart = float(tagfmt::GetS16x256(v));
        P.vecrPIR.Init(0);
        return;
    }
    P.rPIRStart = float(tagfmt::GetS16x256(v));
    P.rPIREnd = float(tagfmt::GetS16x256(v));
    // The start and end take four bytes, the rest is one value each: n = 48 gives 2 values, and a
    // byte of 20 becomes 60 - 10 = 50.
    const int m = n / 8 - 4;
    P.vecrPIR.Init(m);
    for (int i = 0; i < m; i++) {
        const int left = v.Size() - v.GetBitPosition();
        P.vecrPIR[i] = left >= 8 ? 60.0f - 0.5f * float(v.ReadBits(8)) : 60.0f;
    }
}

void CTagItemDecoderRdel::Decode(CBitVector &v, int n) {
    if (!pParameter) return;
    // Each entry is an 8-bit threshold and a 16-bit value, so n = 72 gives 3 entries. Both vectors
    // are sized alike and share an index.
    const int m = std::max(n / 24, 0);
    pParameter->vecrRdel.Init(m);
    pParameter->vecrRdelThresholds.Init(m);
    for (int i = 0; i < m; i++) {
        pParameter->vecrRdelThresholds[i] = float(v.ReadBits(8));
        pParameter->vecrRdel[i] = float(tagfmt::GetMER(v));
    }
}

// Seconds since 1970 of a UTC date and time, without touching the process's time zone.
static double UtcSeconds(int y, int mo, int d, int h, int mi, int s) {
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year, so the day formulas need no leap test.
    y -= mo <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1 January 1970, era is 4 and doe is 135080: 584388 + 135080 - 719468 = 0 days.
    const long days = long(era) * 146097 + doe - 719468;
    return double(days) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
}

void CTagItemDecoderRgps::Decode(CBitVector &v, int n) {
    if (n != 208 || !pParameter) return;
    CGPSRecord &g = pParameter->gps_data;
    // Cleared first, so the mask marks only what this item brings; values it lacks stay in the
    // record without their bit.
    g.iMask = 0;
    const unsigned src = v.ReadBits(8);
    if (src == 1 || src == 2) g.iFix = int(src), g.iMask |= CGPSRecord::MASK_FIX;
    else if (src == 3) g.iFix = 0, g.iMask |= CGPSRecord::MASK_FIX;
    else if (src == 255) g.iFix = 0;
    else if (src != 0) std::cerr << "error decoding rgps" << std::endl;
    const unsigned sats = v.ReadBits(8);
    if (sats != 255) g.iSatellites = int(sats), g.iMask |= CGPSRecord::MASK_SATS;
    // Fields are read even when they turn out to be marked absent, since those behind them must
    // stay aligned.
    const int latd = tagfmt::GetS16(v);
    const unsigned latm = v.ReadBits(8), latf = v.ReadBits(16);
    const int lond = tagfmt::GetS16(v);
    const unsigned lonm = v.ReadBits(8), lonf = v.ReadBits(16);
    // The latitude minutes decide for both coordinates. With 52 degrees, 30 minutes and a fraction
    // of 32768 the latitude is 52 + 30.5 / 60, about 52.508.
    if (latm != 255) {
        g.dLatitude = latd + (latm + latf / 65536.0) / 60.0;
        g.dLongitude = lond + (lonm + lonf / 65536.0) / 60.0;
        g.iMask |= CGPSRecord::MASK_LATLON;
    }
    const unsigned alt = v.ReadBits(16), altf = v.ReadBits(8);
    // The absent mark is tested before the cast, which would turn 0xFFFF into -1.
    if (alt != 0xFFFF) g.dAltitude = int16_t(alt) + altf / 256.0, g.iMask |= CGPSRecord::MASK_ALT;
    const unsigned h = v.ReadBits(8), mi = v.ReadBits(8), s = v.ReadBits(8), y = v.ReadBits(16), mo = v.ReadBits(8),
                   d = v.ReadBits(8);
    // An hour of 255 drops the whole date and time.
    if (h != 255) {
        g.dTime = UtcSeconds(int(y), int(mo), int(d), int(h), int(mi), int(s));
        g.iMask |= CGPSRecord::MASK_TIME;
    }
    const unsigned speed = v.ReadBits(16), head = v.ReadBits(16);
    // Speed comes in tenths: 125 is stored as 12.5.
    if (speed != 0xFFFF) g.dSpeed = speed * 0.1, g.iMask |= CGPSRecord::MASK_SPEED;
    if (head != 0xFFFF) g.dHeading = head, g.iMask |= CGPSRecord::MASK_HEADING;
}

void CTagItemDecoderRsta::Decode(CBitVector &v, int n) {
    if (n != 32 || !pParameter) return;
    CParameter &P = *pParameter;
    const int audio = std::clamp(P.GetCurSelAudioService(), 0, 3);
    for (CReceiveStatus *r : {&P.TimeSyncStatus, &P.FACStatus, &P.SDCStatus, &P.AudioComponentStatus[size_t(audio)]})
        r->SetStatus(v.ReadBits(8) ? CRC_ERROR : RX_OK);
}

CTagPacketDecoderMDI::CTagPacketDecoderMDI() {
    // Numbered before they are registered, so that TagName already tells the four streams apart.
    for (int i = 0; i < 4; i++) TagItemDecoderStr[size_t(i)].iStreamNumber = i;
    for (CTagItemDecoder *d : std::initializer_list<CTagItemDecoder *>{
             &TagItemDecoderProTy, &TagItemDecoderLoFrCnt, &TagItemDecoderFAC, &TagItemDecoderSDC,
             &TagItemDecoderRobMod, &TagItemDecoderStr[0], &TagItemDecoderStr[1], &TagItemDecoderStr[2],
             &TagItemDecoderStr[3], &TagItemDecoderSDCChanInf, &TagItemDecoderInfo, &TagItemDecoderRxDemodMode,
             &TagItemDecoderAMAudio, &TagItemDecoderRmer, &TagItemDecoderRwmf, &TagItemDecoderRwmm,
             &TagItemDecoderRdbv, &TagItemDecoderRpsd, &TagItemDecoderRpir, &TagItemDecoderRdop,
             &TagItemDecoderRdel, &TagItemDecoderRgps})
        AddDecoder(d);
}

void CTagPacketDecoderMDI::SetParameter(CParameter *p) {
    for (CTagItemDecoderRSI *d : std::initializer_list<CTagItemDecoderRSI *>{
             &TagItemDecoderSDCChanInf, &TagItemDecoderRmer, &TagItemDecoderRwmf, &TagItemDecoderRwmm,
             &TagItemDecoderRdbv, &TagItemDecoderRpsd, &TagItemDecoderRpir, &TagItemDecoderRdop,
             &TagItemDecoderRdel, &TagItemDecoderRgps})
        d->SetParameter(p);
}

void CTagPacketDecoderMDI::DecodeTags(CBitVector &v, int iPayloadLenBytes) {
    // All this must come before the base class decodes: a packet without one of these items then
    // shows an empty vector, not the data of the packet before.
    ClearReadyFlags();
    for (auto &s : TagItemDecoderStr) s.vecbidata.Init(0);
    TagItemDecoderFAC.vecbidata.Init(0);
    TagItemDecoderSDC.vecbidata.Init(0);
    TagItemDecoderAMAudio.vecbidata.Init(0);
    CTagPacketDecoder::DecodeTags(v, iPayloadLenBytes);
}

void CTagItemDecoderCact::Decode(CBitVector &v, int n) {
    if (n == 8) v.ReadBits(8);
}

void CTagItemDecoderCfre::Decode(CBitVector &v, int n) {
    if (n != 32 || !pReceiver) return;
    // The fraction is dropped: 6095500 is passed on as 6095.
    pReceiver->SetFrequency(int(v.ReadBits(32) / 1000));
}

void CTagItemDecoderCdmo::Decode(CBitVector &v, int n) {
    if (n != 32) return;
    const std::string s = ReadChars(v, 4);
    if (!pReceiver) return;
    if (s == "drm_") pReceiver->SetReceiverMode(RM_DRM);
    else if (s == "am__") pReceiver->SetReceiverMode(RM_AM);
    else if (s == "fm__") pReceiver->SetReceiverMode(RM_FM);
}

void CTagItemDecoderCrec::Decode(CBitVector &v, int n) {
    if (n != 32) return;
    // Two characters of kind, a profile and a switch: "stA1" starts the recording of profile A and
    // "stA0" stops it. Any switch other than '1' means stop, and "iq" ignores the profile.
    const std::string kind = ReadChars(v, 2);
    const int profile = int(v.ReadBits(8));
    const bool start = v.ReadBits(8) == '1';
    if (!pReceiver) return;
    if (kind == "st") {
        const char p = ProfileLetter(profile);
        if (p) pReceiver->SetRSIRecording(start, p);
    } else if (kind == "iq") {
        pReceiver->SetIQRecording(start);
    }
}

void CTagItemDecoderCpro::Decode(CBitVector &v, int n) {
    if (n != 8) return;
    const char p = ProfileLetter(int(v.ReadBits(8)));
    // Anything but a letter leaves the subscriber's profile as it was.
    if (pRSISubscriber && p) pRSISubscriber->SetProfile(p);
}

CTagPacketDecoderRSCIControl::CTagPacketDecoderRSCIControl() {
    for (CTagItemDecoder *d : std::initializer_list<CTagItemDecoder *>{
             &TagItemDecoderCact, &TagItemDecoderCfre, &TagItemDecoderCdmo, &TagItemDecoderCrec, &TagItemDecoderCpro})
        AddDecoder(d);
}

void CTagPacketDecoderRSCIControl::SetReceiver(CDRMReceiver *p) {
    pReceiver = p;
    // The "cpro" decoder is left out, since it works on the subscriber that SetSubscriber names.
    for (CTagItemDecoderRCI *d : std::initializer_list<CTagItemDecoderRCI *>{
             &TagItemDecoderCact, &TagItemDecoderCfre, &TagItemDecoderCdmo, &TagItemDecoderCrec})
        d->SetReceiver(p);
}

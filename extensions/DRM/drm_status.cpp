#include "extensions/DRM/drm_status.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "extensions/DRM/drm_msg.h"
#include "support/kstr.h"
#include "support/str.h"

namespace {
bool monotonic_ms(int64_t *ms) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *ms = (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    return true;
}

std::string encoded(const std::string &s) {
    char *e = str_encode(s.c_str());
    std::string r = e ? e : "";
    free(e);
    return r;
}

std::string html_escaped(const std::string &s) {
    std::string copy = s;
    char *e = str_html_escape(copy.data());
    std::string r = e ? e : copy.c_str();
    free(e);
    return r;
}

// A broadcast text inside the Journaline JSON: HTML-escaped (quotes included), and its
// backslashes doubled so that they stay text.
std::string news_text(const std::string &s) {
    const std::string h = html_escaped(s);
    std::string r;
    for (char c : h) {
        if (c == '\\') r += '\\';
        r += c;
    }
    return r;
}

// -1.5..+1.5 onto 0..255; beyond it clamped.
uint8_t coord(float v) {
    const float b = (v + 1.5f) * 85.0f;
    return b <= 0 ? 0 : b >= 255 ? 255 : (uint8_t) b;
}
}  // namespace

int CStatusIO::StatusCode(int e) {
    switch (e) {
        case RX_OK: return 0;
        case CRC_ERROR: return 1;
        case DATA_ERROR: return 2;
        default: return 3;
    }
}

void CStatusIO::Enter(CDRMReceiver *pRx) {
    pReceiver = pRx;
    pDataDecoder = pRx->GetDataDecoder();
    pTextMessage = nullptr;
}

void CStatusIO::Leave() {
    free(pTextMessage);
    pTextMessage = nullptr;
}

std::string CStatusIO::ConstellationBytes() {
    pReceiver->GetFACMLC()->GetConstellationPoints(vecFAC);
    pReceiver->GetSDCMLC()->GetConstellationPoints(vecSDC);
    pReceiver->GetMSCMLC()->GetConstellationPoints(vecMSC);
    if (vecFAC.Size() == 0 || vecSDC.Size() == 0 || vecMSC.Size() == 0) return "";
    const int nf = std::min(vecFAC.Size(), 64), ns = std::min(vecSDC.Size(), 255), nm = std::min(vecMSC.Size(), 2048);
    std::string b;
    b.reserve(4 + 2 * (nf + ns + nm));
    b += (char) nf;
    b += (char) ns;
    b += (char) (nm & 0xff);
    b += (char) (nm >> 8);
    for (const auto &[v, n] : {std::pair{&vecFAC, nf}, {&vecSDC, ns}, {&vecMSC, nm}})
        for (int i = 0; i < n; i++) {
            b += (char) coord((*v)[i].real());
            b += (char) coord((*v)[i].imag());
        }
    return b;
}

std::string CStatusIO::LightsAndLabels() {
    CParameter &P = *pReceiver->GetParameters();
    std::string s;
    for (const CReceiveStatus *c : {&P.TimeSyncStatus, &P.FrameSyncStatus, &P.FACStatus, &P.SDCStatus, &P.AudioStatus})
        s += char('0' + StatusCode(c->GetStatus()));
    for (const CServiceRecord &v : P.Service) s += '\n' + v.strLabel;
    return s;
}

std::string CStatusIO::StatusText(drm_shmem_t *d) {
    CParameter &P = *pReceiver->GetParameters();
    const int in = P.InputStatus.GetStatus(), out = P.OutputStatus.GetStatus();
    const int io = (out != 0 && (in == 0 || in == RX_OK)) ? out : in;
    std::string t = strf("{\"io\":%d,\"time\":%d,\"frame\":%d,\"FAC\":%d,\"SDC\":%d,\"MSC\":%d,\"if\":%.1f", StatusCode(io),
                        StatusCode(P.TimeSyncStatus.GetStatus()), StatusCode(P.FrameSyncStatus.GetStatus()),
                        StatusCode(P.FACStatus.GetStatus()), StatusCode(P.SDCStatus.GetStatus()),
                        StatusCode(P.AudioStatus.GetStatus()), P.GetSignalStrength());
    const bool synced = P.eAcquiState == 1;
    if (synced)
        t += strf(",\"snr\":%.1f,\"mod\":%d,\"occ\":%d,\"ilv\":%d,\"sdc\":%d,\"msc\":%d,\"plb\":%d,\"pla\":%d,\"nas\":%d,"
                 "\"nds\":%d,\"epg\":%d",
                 P.GetSNR(), P.eRobustnessMode, P.eSpectOccup, P.eSymbolInterlMode, P.eSDCCodingScheme,
                 P.eMSCCodingScheme, P.MSCPrLe[1], P.MSCPrLe[0], P.iNumAudioService, P.iNumDataService,
                 pDataDecoder ? pDataDecoder->GetEPGService() : -1);
    if (synced) {
        const CReceiveRoad &R = pReceiver->Road;
        t += strf(",\"mer\":%.1f,\"wmer\":%.1f,\"dop\":%.2f,\"dly\":%.2f,\"foff\":%.2f,\"sro\":%.2f", R.rMER, R.rWMER,
                 R.rDopplerHz, R.rDelayMs, R.rCarrierHz - 6000.0, R.rSROppm);
    }
    t += ",\"svc\":[";
    if (d->svc >= 0 && d->svc <= 3 && d->svc != P.iCurSelAudioService) {
        P.SetCurrentAudioService(d->svc);
        P.SetCurrentDataService(d->svc);
    }
    const int A = P.iCurSelAudioService, D = P.iCurSelDataService;
    const int dat = StatusCode(P.DataComponentStatus[D].GetStatus());
    for (int i = 0; i < 4; i++) {
        t += i ? ",{" : "{";
        const CServiceRecord &s = P.Service[i];
        if (s.iServiceID != SERV_ID_NONE) {
            if (i == A && s.AudioParam.bTextflag) {
                free(pTextMessage);
                pTextMessage = str_encode(s.AudioParam.strTextMessage.c_str());
            }
            const bool data = s.eAudDataFlag != 0;
            t += strf("\"cur\":%d,\"dat\":%d,\"ac\":%d,\"id\":\"%X\",\"lbl\":\"%s\",\"ep\":%.1f,\"ad\":%d,\"br\":%.2f",
                     i == A, i == D ? dat : -1, (int) s.AudioParam.eAudioCoding, s.iServiceID,
                     encoded(s.strLabel).c_str(), 100.0f * P.GetProtectedPartRatio(i),
                     !data && s.DataParam.iStreamID == STREAM_ID_NONE, P.GetBitRateKbps(i, false));
            t += strf(",\"lang\":\"%s\",\"ctry\":\"%s\",\"fl\":%d", encoded(s.strLanguageCode).c_str(),
                     encoded(s.strCountryCode).c_str(), s.iLanguage);
        }
        t += "}";
    }
    t += "]";
    if (synced && pTextMessage) t += strf(",\"msg\":\"%s\"", pTextMessage);
    if (synced && A >= 0 && A <= 3 && P.Service[A].iServiceID != SERV_ID_NONE) {
        const CAudioSourceDecoder &ad = pReceiver->AudioSourceDecoder;
        const CAudioParam &a = P.Service[A].AudioParam;
        t += strf(",\"aud\":{\"ac\":%d,\"sbr\":%d,\"mode\":%d,\"rate\":%d,\"br\":%.2f,\"good\":%lld,\"bad\":%lld}",
                 (int) a.eAudioCoding, a.eSBRFlag, a.eAudioMode, ad.GetDecoderRate(), P.GetBitRateKbps(A, false),
                 ad.iGoodFrames, ad.iBadFrames);
    }
    t += "}";
    return t;
}

bool CStatusIO::JournalineText(drm_shmem_t *d, std::string &out) {
    bool force = false;
    if (d->journaline_req) {
        iLastItems = iLastLinks = 0;
        if (d->journaline_id < 0) {
            if (pDataDecoder) pDataDecoder->Journaline.Reset();
            d->journaline_id = 0;
            force = true;
        }
        d->journaline_req = 0;
    }
    CNews news;
    if (pDataDecoder) pDataDecoder->GetJournalineNews(d->journaline_id, news);
    const int count = (int) news.vecItem.size();
    int links = 0;
    for (const auto &it : news.vecItem) links += it.iLink != -1 && it.iLink != -2;
    if (count == iLastItems && links == iLastLinks && !force) return false;
    iLastItems = count;
    iLastLinks = links;
    std::string title;
    int l;
    if (!news.sTitle.empty()) {
        title = news_text(news.sTitle);
        l = d->journaline_id;
    } else if (count) {
        l = d->journaline_id;
    } else {
        d->journaline_id = 0;
        l = 0;
    }
    out = strf("{\"l\":%d,\"t\":\"%s\",\"a\":[", l, title.c_str());
    for (int j = 0; j < count; j++) {
        std::string s = news.vecItem[j].sText;
        for (char &c : s)
            if (c == '\n') c = ' ';
        out += strf("%s{\"i\":%d,\"l\":%d,\"s\":\"%s\"}", j ? "," : "", j, news.vecItem[j].iLink,
                   news_text(s).c_str());
    }
    out += "]}";
    return true;
}

int CStatusIO::Update(drm_shmem_t *d) {
    int64_t now;
    if (!(clock_ms ? clock_ms : monotonic_ms)(&now)) return 1;
    if (now - iLastIQ >= 500) {
        iLastIQ = now;
        if (d->send_iq) {
            const std::string b = ConstellationBytes();
            if (!b.empty() && drm_post_data(d, 0, b.data(), (int) b.size())) usleep(iPostPauseUs);
        }
    }
    // A light or a label that changed is shown at once, not up to a second late.
    const std::string shown = LightsAndLabels();
    if (now - iLastStatus < (shown != strLastShown ? 200 : 1000)) return 1;
    iLastStatus = now;
    strLastShown = shown;
    drm_post_msg(d, DRM_MSG_STATUS, "drm_status_cb", StatusText(d).c_str());
    usleep(iPostPauseUs);
    std::string j;
    if (JournalineText(d, j)) {
        drm_post_msg(d, DRM_MSG_JOURNALINE, "drm_journaline_cb", j.c_str());
        usleep(iPostPauseUs);
    }
    return 1;
}

/*
 * Writes reception logs as text from the receiver's parameter record. The base class opens and
 * closes the file, detects a change of station or place, and formats times and coordinates, while
 * the two derived classes produce their own headers, lines and trailers. Writing a line also
 * clears the counters it reports, so the next line covers a new interval.
 */
#include "extensions/DRM/duzaz/ReceptLog.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "extensions/DRM/duzaz/Parameter.h"

namespace {
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char b[256];
    va_list ap;
    va_start(ap, f);
    // Output longer than 255 characters is cut off, not overrun, so long text such as a service
    // label is streamed separately.
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}
struct tm utc(time_t t) {
    struct tm g;
    // The reentrant call fills a local struct, so no static buffer is shared between threads.
    gmtime_r(&t, &g);
    return g;
}
}  // namespace

// The starting frequency and position become the baseline for PositionOrFrequencyChanged, so its
// first call does not report a change by itself.
CReceptLog::CReceptLog(CParameter &p)
    : pParams(&p), iFrequency(p.iFrequency), dLatitude(p.gps_data.dLatitude), dLongitude(p.gps_data.dLongitude) {}

void CReceptLog::Open(const std::string &name) {
    // Append mode keeps earlier sessions in the file; each opening adds another header.
    File.open(name, std::ios::out | std::ios::app);
    if (File.is_open()) {
        bLogActivated = true;
        AppendHeader();
    }
    // Runs even when opening failed, so the counters start from zero either way.
    ResetCounts();
}

void CReceptLog::Close() {
    if (!bLogActivated) return;
    AppendTrailer();
    File.close();
    bLogActivated = false;
}

// Compares with the values last accepted and moves that baseline when something differs. Positions
// are cut to whole degrees: 51.1 to 51.9 counts as unchanged, 51.9 to 52.0 as a change. Position
// is ignored unless its logging is enabled.
bool CReceptLog::PositionOrFrequencyChanged() {
    const CParameter &P = *pParams;
    bool same = P.iFrequency == iFrequency;
    if (same && bPositionEnabled)
        same = int(P.gps_data.dLatitude) == int(dLatitude) && int(P.gps_data.dLongitude) == int(dLongitude);
    if (same) return false;
    iFrequency = P.iFrequency;
    dLatitude = P.gps_data.dLatitude;
    dLongitude = P.gps_data.dLongitude;
    return true;
}

char CReceptLog::ModeLetter() const {
    const int m = pParams->eRobustnessMode;
    return (m >= 0 && m <= 4) ? char('A' + m) : 'X';
}

std::string CReceptLog::DateText(time_t t) {
    const struct tm g = utc(t);
    return fmt("%04d-%02d-%02d", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday);
}

std::string CReceptLog::TimeText(time_t t) {
    const struct tm g = utc(t);
    return fmt("%02d:%02d:%02d", g.tm_hour, g.tm_min, g.tm_sec);
}

std::string CReceptLog::CoordinateText(double v, char pos, char neg) {
    const double a = std::fabs(v);
    const double deg = std::floor(a);
    const double m = std::floor((a - deg) * 1000000);
    // The small addition stops a value just short of a whole minute from being cut down: 12.49999
    // gives 30 minutes where plain truncation would give 29. The sign is expressed by the letter
    // alone.
    const int minutes = int(std::floor((m * 1e-6 + 0.00005) * 60));
    // 0xB0 is the degree sign as a single Latin-1 byte, so the text is not UTF-8.
    return fmt("%d", int(deg)) + "\xB0" + fmt("%02d", minutes) + "'" + (v >= 0 ? pos : neg);
}

void CShortLog::ResetCounts() {
    pParams->FACStatus.iNumUpdates = pParams->FACStatus.iNumOK = 0;
    pParams->AudioStatus.iNumUpdates = pParams->AudioStatus.iNumOK = 0;
    iCount = 0;
}

void CShortLog::AppendHeader() {
    CParameter &P = *pParams;
    const time_t now = time(nullptr);
    File << "\n>>>>\nDuzaz\nSoftware Version 2.2.1\n";
    File << "Starttime (UTC)  " << DateText(now) << " " << TimeText(now) << "\n";
    if (P.iFrequency != 0) File << "Frequency        " << P.iFrequency << " kHz\n";
    if (P.gps_data.iMask & CGPSRecord::MASK_LATLON) {
        File << "Latitude         " << CoordinateText(P.gps_data.dLatitude, 'N', 'S') << "\n";
        File << "Longitude        " << CoordinateText(P.gps_data.dLongitude, 'E', 'W') << "\n";
    }
    const int s = P.iCurSelAudioService;
    // Service details are left out when the selected slot carries no service.
    if (P.Service[s].iServiceID != SERV_ID_NONE) {
        File << "Label            " << P.Service[s].strLabel << "\n";
        File << "Bitrate          " << fmt("%.2f", P.GetBitRateKbps(s, false)) << " kbps\n";
        File << "Mode             " << ModeLetter() << "\n";
        File << "Bandwidth        " << OccupancyText(P.eSpectOccup) << "\n";
    }
    File << "\nMINUTE  SNR     SYNC    AUDIO     TYPE" << (bRxlEnabled ? "      RXL" : "") << "\n";
    // Minute numbering starts again at 0 below every header.
    iCount = 0;
}

void CShortLog::AppendLine() {
    CParameter &P = *pParams;
    const float snr = P.SNRstat.TakeMean();
    const int sync = P.FACStatus.iNumOK, audio = P.AudioStatus.iNumOK;
    // Counters are cleared, and the minute advanced, before the check for an open file, so an
    // interval without a file does not spill into the next line.
    P.FACStatus.iNumUpdates = P.FACStatus.iNumOK = 0;
    P.AudioStatus.iNumUpdates = P.AudioStatus.iNumOK = 0;
    // The reception type is shown from 15 good FAC updates upward; with 14 or fewer the column
    // reads 00.
    const int type = sync > 14 ? P.iReceptionType : 0;
    int rxl = 0;
    // Adds the same 34 as the long log and rounds to nearest: a mean of -10.2 gives 24.
    if (bRxlEnabled) rxl = int(std::floor(P.SigStrstat.TakeMean() + 34.5f));
    const int minute = iCount++;
    if (!File.is_open()) return;
    File << fmt("  %04d%5d%9d%6d/%02d      0", minute, int(std::floor(snr + 0.5f)), sync, audio, type);
    if (bRxlEnabled) File << fmt("%10d", rxl);
    File << "\n";
}

void CShortLog::AppendTrailer() {
    CParameter &P = *pParams;
    float mn, mx;
    P.SNRstat.TakeMinMax(mn, mx);
    File << "\n" << fmt("SNR min: %.1f, max: %.1f", mn, mx) << "\n";
    if (bRxlEnabled) {
        float rn, rx;
        P.SigStrstat.TakeMinMax(rn, rx);
        File << fmt("RXL min: %4.1f, max: %.1f", rn + 34, rx + 34) << "\n";
    }
    File << "CRC: \n<<<<\n\n";
}

// This log has its own audio counters, AudioStatus2, so it and the short log can run together
// without clearing each other's counts.
void CLongLog::ResetCounts() { pParams->AudioStatus2.iNumUpdates = pParams->AudioStatus2.iNumOK = 0; }

void CLongLog::AppendHeader() {
    File << "FREQ/MODE/QAM PL:ABH,       DATE,       TIME,    SNR, SYNC, FAC, MSC, AUDIO, AUDIOOK, DOPPLER, DELAY";
    if (bRxlEnabled) File << ",     RXL";
    if (bPositionEnabled) File << ",  LATITUDE, LONGITUDE";
    File << "\n";
}

void CLongLog::AppendLine() {
    CParameter &P = *pParams;
    // This also moves the baseline of PositionOrFrequencyChanged, so a later call sees no change
    // from the frequency logged here.
    iFrequency = P.iFrequency;
    const bool synced = P.eAcquiState == 1;
    const float doppler = synced ? P.rSigmaEstimate : 0, delay = synced ? P.rMinDelay : 0;
    int qam = 0, pl[3] = {0, 0, 0};
    if (P.FACStatus.GetStatus() == RX_OK) {
        const int c = P.eMSCCodingScheme;
        // Maps the coding scheme to the log's digit: 3 becomes 2, 4 becomes 1, 1 becomes 3 and
        // others 0. Without a good FAC, this digit and the three protection levels all stay 0.
        qam = c == 3 ? 2 : c == 4 ? 1 : c == 1 ? 3 : 0;
        for (int i = 0; i < 3; i++) pl[i] = P.MSCPrLe[i];
    }
    const int sync = P.FrameSyncStatus.GetStatus(), fac = P.FACStatus.GetStatus(),
              msc = P.AudioStatus2.GetStatus(), updates = P.AudioStatus2.iNumUpdates, ok = P.AudioStatus2.iNumOK;
    P.AudioStatus2.iNumUpdates = P.AudioStatus2.iNumOK = 0;
    if (!File.is_open()) return;
    try {
        const time_t now = time(nullptr);
        std::string line = fmt("%5d/%c%d%d%d%d         , ", iFrequency, ModeLetter(), qam, pl[0], pl[1], pl[2]);
        // The time has whole-second resolution, so the tenths digit is a constant.
        line += DateText(now) + ", " + TimeText(now) + ".0,";
        line += fmt("%7.2f,%5d,%4d,%4d,%6d,%8d,  %6.2f,%6.2f", P.SNRstat.GetLast(), sync == RX_OK, fac == RX_OK,
                    msc == RX_OK, updates, ok, doppler, delay);
        if (bRxlEnabled) line += fmt(",%8.2f", P.SigStrstat.GetLast() + 34);
        if (bPositionEnabled) {
            const bool have = P.gps_data.iMask & CGPSRecord::MASK_LATLON;
            // Without a position fix zeros are written, so the number of columns still matches the
            // header.
            line += fmt(",%10.4f,%10.4f", have ? P.gps_data.dLatitude : 0.0, have ? P.gps_data.dLongitude : 0.0);
        }
        File << line << "\n";
    } catch (...) {
        // The line is abandoned; the log stays open for the next one.
    }
}

void CLongLog::AppendTrailer() { File << "\n\n"; }

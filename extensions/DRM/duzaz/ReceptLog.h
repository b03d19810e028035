/*
 * Separates the life of a log file from its format. Open writes the header and resets the
 * counters, AppendIfOpen adds lines while the log is active, and Close writes the trailer; the
 * derived classes fill in those steps.
 */
#pragma once
// Reception quality logs: one line per minute (short) or per call (long, comma-separated).
#include <ctime>
#include <fstream>
#include <string>

class CParameter;

class CReceptLog {
  public:
    explicit CReceptLog(CParameter &p);
    virtual ~CReceptLog() = default;
    virtual void ResetCounts() = 0;
    virtual void AppendLine() = 0;
    virtual void AppendHeader() = 0;
    virtual void AppendTrailer() = 0;

    void Open(const std::string &strFileName);
    void Close();
    // Does nothing before a successful Open or after Close, so callers can call it
    // unconditionally.
    void AppendIfOpen() {
        if (bLogActivated) AppendLine();
    }
    bool PositionOrFrequencyChanged();
    // The header and lines test this flag separately, so set it before Open to keep the columns
    // aligned; the same goes for SetLogPosition.
    void SetLogSignalLevel(bool b) { bRxlEnabled = b; }
    void SetLogPosition(bool b) { bPositionEnabled = b; }
    bool Active() const { return bLogActivated; }
    bool Failed() const { return File.fail(); }

    char ModeLetter() const;
    static std::string DateText(time_t t);
    static std::string TimeText(time_t t);
    static std::string CoordinateText(double v, char pos, char neg);

  protected:
    // Not owned, and must outlive the log. Writing lines changes it too, as the counters there are
    // cleared.
    CParameter *pParams;
    std::ofstream File;
    bool bLogActivated = false;
    bool bSpare = false;
    bool bRxlEnabled = false;
    bool bPositionEnabled = false;
    int iSpare = 0;
    int iFrequency;
    double dLatitude, dLongitude;
};

class CShortLog : public CReceptLog {
  public:
    using CReceptLog::CReceptLog;
    void ResetCounts() override;
    void AppendLine() override;
    void AppendHeader() override;
    void AppendTrailer() override;

  protected:
    // Minute number printed on the next line.
    int iCount = 0;
};

class CLongLog : public CReceptLog {
  public:
    using CReceptLog::CReceptLog;
    void ResetCounts() override;
    void AppendLine() override;
    void AppendHeader() override;
    void AppendTrailer() override;
};

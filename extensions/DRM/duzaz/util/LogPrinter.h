#pragma once
// Chain of message sinks for status, warning and error texts; each new printer goes in front.
#include <cstdio>

class CLogPrinter {
  public:
    virtual ~CLogPrinter() = default;
    virtual void Status(const char *s) = 0;
    virtual void Warning(const char *s) = 0;
    virtual void Error(const char *s) = 0;
};

class CNullLogPrinter : public CLogPrinter {
  public:
    void Status(const char *) override {}
    void Warning(const char *) override {}
    void Error(const char *) override {}
};

class CChainingLogPrinter : public CLogPrinter {
  public:
    CChainingLogPrinter();
    void Status(const char *s) override;
    void Warning(const char *s) override;
    void Error(const char *s) override;
    void SetNext(CLogPrinter *p) { pNext = p; }

  protected:
    virtual void EmitStatus(const char *s) = 0;
    virtual void EmitWarning(const char *s) = 0;
    virtual void EmitError(const char *s) = 0;

  private:
    CLogPrinter *pNext = nullptr;
};

class CFileLogPrinter : public CChainingLogPrinter {
  public:
    // Appends to "DebugLog.txt" in the working directory; a file that cannot be opened drops the texts.
    CFileLogPrinter();

  protected:
    void EmitStatus(const char *s) override;
    void EmitWarning(const char *s) override;
    void EmitError(const char *s) override;

  private:
    void Emit(const char *kind, const char *s);
    FILE *pFile = nullptr;
};

class CPrintfLogPrinter : public CChainingLogPrinter {
  protected:
    void EmitStatus(const char *s) override;
    void EmitWarning(const char *s) override;
    void EmitError(const char *s) override;
};

// Texts are cut to 255 characters.
void ReportStatus(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ReportWarning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ReportError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
CLogPrinter *GetCurrentLogPrinter();
CLogPrinter *GetNullLogPrinter();
void ChainLogPrinter(CChainingLogPrinter *p);
void InstallFileLogPrinter();
void InstallPrintfLogPrinter();

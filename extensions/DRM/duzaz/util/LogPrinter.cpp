/*
 * Formats a message once and passes the text down a linked chain of printers. Constructing a
 * chaining printer puts it at the front, so the newest one emits first, and the null printer ends
 * the chain. The printers made here are created on first need and kept for the life of the
 * program.
 */
#include "extensions/DRM/duzaz/util/LogPrinter.h"

#include <cstdarg>

namespace {
CLogPrinter *pCurrent = nullptr;
CLogPrinter *pNull = nullptr;
CFileLogPrinter *pFilePrinter = nullptr;
CPrintfLogPrinter *pPrintfPrinter = nullptr;

// Op picks the method at compile time, so one body serves all three levels.
template <void (CLogPrinter::*Op)(const char *)>
void Report(const char *fmt, va_list ap) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    (GetCurrentLogPrinter()->*Op)(buf);
}
}  // namespace

CLogPrinter *GetNullLogPrinter() {
    if (pNull == nullptr) pNull = new CNullLogPrinter;
    return pNull;
}

CLogPrinter *GetCurrentLogPrinter() {
    if (pCurrent == nullptr) pCurrent = GetNullLogPrinter();
    return pCurrent;
}

void ChainLogPrinter(CChainingLogPrinter *p) {
    // The link is set before p becomes current; the other way round p would point to itself and
    // recurse without end.
    p->SetNext(GetCurrentLogPrinter());
    pCurrent = p;
}

void InstallFileLogPrinter() {
    // The constructor does the chaining; the test keeps a second call from printing each text
    // twice.
    if (pFilePrinter == nullptr) pFilePrinter = new CFileLogPrinter;
}

void InstallPrintfLogPrinter() {
    if (pPrintfPrinter == nullptr) pPrintfPrinter = new CPrintfLogPrinter;
}

#define REPORT(name, op)                \
    void name(const char *fmt, ...) {   \
        va_list ap;                     \
        va_start(ap, fmt);              \
        Report<&CLogPrinter::op>(fmt, ap); \
        va_end(ap);                     \
    }
REPORT(ReportStatus, Status)
REPORT(ReportWarning, Warning)
REPORT(ReportError, Error)
#undef REPORT

CChainingLogPrinter::CChainingLogPrinter() { ChainLogPrinter(this); }

void CChainingLogPrinter::Status(const char *s) {
    EmitStatus(s);
    if (pNext) pNext->Status(s);
}
void CChainingLogPrinter::Warning(const char *s) {
    EmitWarning(s);
    if (pNext) pNext->Warning(s);
}
void CChainingLogPrinter::Error(const char *s) {
    EmitError(s);
    if (pNext) pNext->Error(s);
}

CFileLogPrinter::CFileLogPrinter() {
    pFile = fopen("DebugLog.txt", "a");
    if (pFile) {
        fputs("Start of logfile\n", pFile);
        fflush(pFile);
    }
}

void CFileLogPrinter::Emit(const char *kind, const char *s) {
    if (pFile == nullptr) return;
    fprintf(pFile, "%s: %s\n", kind, s);
    // Flushing each line keeps it even if the program crashes right after.
    fflush(pFile);
}
void CFileLogPrinter::EmitStatus(const char *s) { Emit("STATUS", s); }
void CFileLogPrinter::EmitWarning(const char *s) { Emit("WARNING", s); }
void CFileLogPrinter::EmitError(const char *s) { Emit("ERROR", s); }

void CPrintfLogPrinter::EmitStatus(const char *s) { fprintf(stderr, "STATUS: %s\n", s), fflush(stderr); }
void CPrintfLogPrinter::EmitWarning(const char *s) { fprintf(stderr, "WARNING: %s\n", s), fflush(stderr); }
void CPrintfLogPrinter::EmitError(const char *s) { fprintf(stderr, "ERROR: %s\n", s), fflush(stderr); }

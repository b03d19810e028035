/*
 * Classifies an input by extension, then as a named pipe, and last by its leading magic bytes.
 */
#include "extensions/DRM/duzaz/util/FileTyper.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

FileType GetFileType(const std::string &strName) {
    const size_t iDot = strName.rfind('.');
    const std::string strExt = iDot == std::string::npos ? std::string() : strName.substr(iDot + 1);
    // Only the first three characters count, so "a.dat#2" matches as well.
    if (strExt.compare(0, 3, "dat") == 0 && strExt.size() >= 3) return FILE_AUDIO;

    const std::string strPath = strName.substr(0, strName.rfind('#'));
    struct stat st;
    // Tested before fopen, since opening a pipe for reading can block until a writer appears, and
    // reading would consume data.
    if (stat(strPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return FILE_PIPE;

    FILE *f = fopen(strPath.c_str(), "rb");
    if (f == nullptr) return FILE_UNKNOWN;
    char buf[4] = {};
    // A shorter file answers from the bytes it has.
    const size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    if (n == 4 && memcmp(buf, "fio_", 4) == 0) return FILE_FRAMING;
    if (n == 4 && memcmp(buf, "RIFF", 4) == 0) return FILE_AUDIO;
    if (n >= 2 && memcmp(buf, "AF", 2) == 0) return FILE_AF;
    if (n >= 2 && memcmp(buf, "PF", 2) == 0) return FILE_PF;
    return FILE_UNKNOWN;
}

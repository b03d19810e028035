/*
 * Joins a date and an ID into plain text names and leaves the disk alone, except for the directory
 * maker, which works apart from the rest.
 */
#include "extensions/DRM/duzaz/datadecoding/EPGName.h"

#include <sys/stat.h>

#include <cstdio>

static std::string Date(const CEPGDate &d) {
    char b[16];
    snprintf(b, sizeof b, "%04u%02u%02u", unsigned(d.year), unsigned(d.month), unsigned(d.day));
    return b;
}

// The digit count is a minimum: 0x1a with 4 digits gives "001a", while 0x12345 stays "12345".
static std::string Hex(uint32_t id, int digits) {
    char b[16];
    snprintf(b, sizeof b, "%0*x", digits, unsigned(id));
    return b;
}

std::string EPG_file_name(const CEPGDate &date, uint32_t service_id, int kind, bool advanced) {
    std::string s = Date(date) + Hex(service_id, 4);
    if (kind >= 0 && kind <= 2) s += "SPG"[kind];
    return s + (advanced ? ".EHA" : ".EHB");
}

std::string EPG_file_name_w4(const CEPGDate &date, uint32_t id, bool advanced) {
    return "w" + Date(date) + "d" + Hex(id, 4) + (advanced ? ".EHA" : ".EHB");
}

std::string EPG_file_name_w6(const CEPGDate &date, uint32_t id, bool advanced) {
    return "w" + Date(date) + "d" + Hex(id, 6) + (advanced ? ".EHA" : ".EHB");
}

void make_directories(const std::string &path) {
    const size_t last = path.rfind('/');
    if (last == std::string::npos) return;
    // Parents come first because mkdir makes one level: "/a/b/c.txt" makes "/a", then "/a/b". A
    // failing mkdir, as for an existing folder, is ignored.
    for (size_t i = path.find('/'); i != std::string::npos && i <= last; i = path.find('/', i + 1))
        if (i > 0) mkdir(path.substr(0, i).c_str(), 0775);
}

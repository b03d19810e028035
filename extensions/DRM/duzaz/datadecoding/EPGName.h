#pragma once
// File names of binary-encoded EPG objects, and a maker of every folder along a path.
#include <cstdint>
#include <string>

struct CEPGDate {
    uint16_t year = 0;
    uint8_t month = 0, day = 0;
};

// YYYYMMDD, the service ID in hex (at least 4 digits), S/P/G for kinds 0/1/2, ".EHA"/".EHB".
std::string EPG_file_name(const CEPGDate &date, uint32_t service_id, int kind, bool advanced);
std::string EPG_file_name_w4(const CEPGDate &date, uint32_t id, bool advanced);
std::string EPG_file_name_w6(const CEPGDate &date, uint32_t id, bool advanced);
void make_directories(const std::string &path);

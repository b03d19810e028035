#pragma once
// Display texts of DRM signalling: language and programme-type codes of the service
// description, CIRAF target zones.
#include <string>

// Index = the 4-bit language code.
extern const std::string LanguageNames[16];
// Index = the 5-bit programme type.
extern const std::string ProgrammeTypeNames[32];
// Index 1..85 the CIRAF zones; 0 is empty.
extern const std::string CirafZoneNames[86];

#pragma once
// The build's time and host, in the compiler's __DATE__ and __TIME__ forms (written by
// cmake/build_info.cmake into the build folder).
extern const char build_date[];  // "Mmm dd yyyy"
extern const char build_time[];  // "hh:mm:ss"
extern const char build_host[];

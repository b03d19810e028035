#pragma once
// The board root: every fixed path of the system ("/root/config", "/dev/brindo",
// "/etc/alpine-release", ...) is resolved under one directory. On the board it is "/";
// SONDREL_ROOT=DIR moves it (the simulated board, tests). SONDREL_BOARD=sim selects
// the simulated board.
#include <string>

// Absolute path as the system names it -> path on this machine.
std::string board_path(const char *abs_path);
inline std::string board_path(const std::string &p) { return board_path(p.c_str()); }

// "" on the real board, else the root directory without a trailing '/'.
const std::string &board_root();
bool board_is_sim();

// The SD card's partition is remounted writable while at least one user holds it: rw
// takes a hold, !rw releases one (an unbalanced release is ignored).
void sd_card_rw(bool rw);
int sd_card_users();

// Tests point the root elsewhere between cases.
void board_set_root(const char *dir, bool sim);

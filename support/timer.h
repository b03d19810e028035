#pragma once
// Time since server start from the monotonic clock (never disturbed by setting the
// wall clock), wall-clock helpers for what people read, and short waits.
#include <ctime>

#include "support/types.h"

u32 timer_sec();
u32 timer_ms();
u32 timer_us();
u64 timer_us64();
time_t timer_exe_mtime();
time_t timer_server_start_utc();
u32 timer_server_start_sec();
u64 timer_epoch_ms();
u32 timer_epoch2018_sec();
u32 time_diff(u32 a, u32 b);
u64 time_diff_u64(u32 a, u32 b);
u64 time_diff48(u64 a, u64 b);

time_t utc_time();
struct tm *utc_hms(int *h, int *m, int *s);
void utc_ymd(int *year, int *month, int *mday, int *wday, int *yday);
time_t local_time(bool *is_local);
bool local_hms(int *h, int *m, int *s);
void time_hms(time_t t, int *h, int *m, int *s);
char *time_str(const time_t *t, char *buf);  // 24 characters, buf >= 26 bytes
char *utc_time_str(char *buf);

void spin_ms(u32 n);
void spin_us(u32 n);
void sleep_us(u64 n);

// Seconds east of UTC and daylight-saving seconds, -1 while unknown.
extern int utc_offset, dst_offset;

// Tests move the counters forward to check wrapping.
void timer_test_offset_ms(s64 offset);
// Tests: forget the start record; the next timer call fills it again, taking the
// executable's modification time from `exe_path` (null: the server's own).
void timer_test_restart(const char *exe_path);

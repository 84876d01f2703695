// Local date and time, in place of the system's clock call, so that tests can
// fix "today".
#pragma once

struct SYSTEMTIME {
    unsigned short wYear;
    unsigned short wMonth; // 1..12
    unsigned short wDayOfWeek;
    unsigned short wDay;
    unsigned short wHour;
    unsigned short wMinute;
    unsigned short wSecond;
    unsigned short wMilliseconds;
};

void get_local_time(SYSTEMTIME* now);
// From now on get_local_time answers `fixed` (nullptr: the real clock again).
void set_fixed_local_time(const SYSTEMTIME* fixed);

// Date texts: the month-name table and the conversion of a header record's
// date text ("5 Feb 2000", made by get_date) into a time value, the start of
// that calendar day, comparable with the day limit the record initialiser
// computes. Both come from civil_day_to_time_value, so a date and the limit
// always differ by whole days, whatever the machine's time zone or daylight
// saving rules.
#include "cache.h"

#include <cstdio>
#include <cstring>
#include <string>

const char monthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

time_value date_to_time_t(display_surface* display, const char* date, HWND hwndDlg)
{
    unsigned day = 0;
    unsigned year = 0;
    char month[BUFSIZE] = {};
    // Day, month word, year; a time of day or a zone after the year is ignored.
    if (std::sscanf(date, "  %u %1599s %u", &day, month, &year) < 3) {
        std::string text = "Can't convert \"";
        text += date;
        text += "\" to date";
        message_box(display, hwndDlg, text, "Date format error", MB_OK);
        return NO_DATE;
    }

    // Only the first three characters count, case-sensitively: "May," is May,
    // "MAY" and "Ma" are nothing.
    int index = -1;
    for (int i = 0; i < 12; ++i) {
        if (std::strncmp(month, monthNames + 3 * i, 3) == 0) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        std::string text = "Don't recognize month in ";
        text += date;
        message_box(display, hwndDlg, text, "Date format error", MB_OK);
        return NO_DATE;
    }

    // The year is taken as written (header files hold four-digit years); a
    // day past the month's end carries into the next month, day 0 is the last
    // of the month before; a year before 1970 gives NO_DATE without a word.
    return civil_day_to_time_value(static_cast<long>(year), index, static_cast<long>(day));
}

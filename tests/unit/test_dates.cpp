// Date texts of header records to time values: the start of the day, the
// refusals with their messages, and no dependence on the machine's zone.
#include "engine_test.h"

#include <cstdlib>
#include <ctime>

namespace {

class Dates : public EngineTest {};

constexpr time_value day(long year, int month, long d)
{
    // Days since 1970 of the first of each month of a non-leap year.
    constexpr long first[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long y = year - 1970;
    long leaps = (year - 1969) / 4 - (year - 1901) / 100 + (year - 1601) / 400;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    long days = y * 365 + leaps + first[month - 1] + (leap && month > 2) + d - 1;
    return static_cast<time_value>(days * 86400L);
}

static_assert(day(2000, 2, 5) == 949708800u);
static_assert(day(1970, 1, 1) == 0u);

struct date_case {
    const char* label;
    std::string text;
    time_value value;
};

const date_case converted[] = {
    {"plain", "5 Feb 2000", day(2000, 2, 5)},
    {"one leading blank", " 5 Feb 2000", day(2000, 2, 5)},
    {"two leading blanks", "  5 Feb 2000", day(2000, 2, 5)},
    {"time and zone after the year", "5 Feb 2000 13:14:15 GMT", day(2000, 2, 5)},
    {"month word with a comma", "5 May, 2000", day(2000, 5, 5)},
    {"longer word starting with a month", "5 Mayday 2000", day(2000, 5, 5)},
    {"summer date", "15 Jul 2001", day(2001, 7, 15)},
    {"day past the month's end", "31 Apr 2000", day(2000, 5, 1)},
    {"day 0 is the last of the month before", "0 Mar 2000", day(2000, 2, 29)},
    {"first representable day", "1 Jan 1970", 0},
    {"last representable day", "7 Feb 2106", day(2106, 2, 7)},
    {"two-digit year taken literally", "5 Feb 99", NO_DATE},
    {"before 1970", "31 Dec 1969", NO_DATE},
    {"past the 32-bit range", "8 Feb 2106", NO_DATE},
};

TEST_F(Dates, ConvertsToTheStartOfTheDay)
{
    for (const auto& c : converted) {
        EXPECT_EQ(date_to_time_t(&display, c.text.c_str(), fake_main_window()), c.value) << c.label;
    }
    EXPECT_TRUE(display.boxes.empty()) << "no message for a date outside the range";
}

TEST_F(Dates, RefusesWhatItCannotRead)
{
    const std::string long_word = "5 Feb" + std::string(2000, 'x') + " 2000";
    struct {
        const char* label;
        std::string text;
        std::string message;
    } cases[] = {
        {"month in capitals", "5 FEB 2000", "Don't recognize month in 5 FEB 2000"},
        {"month cut short", "5 Ma 2000", "Don't recognize month in 5 Ma 2000"},
        {"month first", "Feb 5 2000", "Can't convert \"Feb 5 2000\" to date"},
        {"no year", "5 Feb", "Can't convert \"5 Feb\" to date"},
        {"year alone", "2000", "Can't convert \"2000\" to date"},
        {"empty text", "", "Can't convert \"\" to date"},
        // The month word is read into a bounded buffer; what is left of it
        // is no year.
        {"month word longer than any buffer", long_word,
         "Can't convert \"" + long_word + "\" to date"},
    };
    for (const auto& c : cases) {
        display.boxes.clear();
        EXPECT_EQ(date_to_time_t(&display, c.text.c_str(), fake_main_window()), NO_DATE) << c.label;
        ASSERT_EQ(display.boxes.size(), 1u) << c.label;
        EXPECT_EQ(display.boxes[0], (recorded_box{c.message, "Date format error", MB_OK, nullptr}))
            << c.label;
    }
}

// Sets the process's time zone for the life of the object.
class zone {
  public:
    explicit zone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        had_old = old != nullptr;
        if (had_old)
            saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone()
    {
        if (had_old)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    zone(const zone&) = delete;
    zone& operator=(const zone&) = delete;

  private:
    bool had_old = false;
    std::string saved;
};

// Seconds east of UTC in force at the given moment.
long offset_at(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

TEST_F(Dates, SameValuesInEveryTimeZone)
{
    for (const char* tz : {"America/New_York", "Europe/Berlin"}) {
        zone in(tz);
        // The zone must really be in force, with daylight saving in summer.
        ASSERT_NE(offset_at(day(2001, 7, 15)), 0) << tz;
        ASSERT_NE(offset_at(day(2001, 7, 15)), offset_at(day(2000, 2, 5))) << tz;
        for (const auto& c : converted) {
            EXPECT_EQ(date_to_time_t(&display, c.text.c_str(), fake_main_window()), c.value)
                << tz << ": " << c.label;
        }
    }
}

} // namespace

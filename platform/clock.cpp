/*
 * Fills a SYSTEMTIME either from a stored fixed value or from the system clock converted to local
 * time. A file-wide flag picks the source, so a fixed time applies to every caller until it is
 * cleared.
 */
#include "clock.h"

#include <chrono>
#include <ctime>

namespace {
bool use_fixed = false;
SYSTEMTIME fixed_time{};
} // namespace

void set_fixed_local_time(const SYSTEMTIME* fixed)
{
    use_fixed = fixed != nullptr;
    // The value is copied, so the caller's struct need not outlive the call.
    if (fixed)
        fixed_time = *fixed;
}

void get_local_time(SYSTEMTIME* now)
{
    if (use_fixed) {
        *now = fixed_time;
        return;
    }
    auto tp = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm local{};
    localtime_r(&t, &local);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000;
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    now->wYear = static_cast<unsigned short>(local.tm_year + 1900);
    now->wMonth = static_cast<unsigned short>(local.tm_mon + 1);
    now->wDayOfWeek = static_cast<unsigned short>(local.tm_wday);
    now->wDay = static_cast<unsigned short>(local.tm_mday);
    now->wHour = static_cast<unsigned short>(local.tm_hour);
    now->wMinute = static_cast<unsigned short>(local.tm_min);
    now->wSecond = static_cast<unsigned short>(local.tm_sec);
    now->wMilliseconds = static_cast<unsigned short>(ms);
}

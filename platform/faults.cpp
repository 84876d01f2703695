/*
 * Keeps a countdown and an errno for each kind of call in file-wide arrays; arming sets both and
 * each check counts down.
 */
#include "faults.h"

namespace {
constexpr int kinds = static_cast<int>(platform_call::count_);
int countdown[kinds] = {};
int error_of[kinds] = {};
bool any_armed = false;
} // namespace

void fail_nth_call(platform_call call, int nth, int error)
{
    countdown[static_cast<int>(call)] = nth;
    error_of[static_cast<int>(call)] = error;
    any_armed = false;
    for (int c : countdown)
        any_armed = any_armed || c > 0;
}

void clear_faults()
{
    for (int& c : countdown)
        c = 0;
    for (int& e : error_of)
        e = 0;
    any_armed = false;
}

bool fault_due(platform_call call)
{
    if (!any_armed)
        return false;
    int& c = countdown[static_cast<int>(call)];
    if (c <= 0)
        return false;
    // With nth = 2 the first check leaves 1 and passes, the second reaches 0 and fails, and later
    // ones stop at the test above.
    return --c == 0;
}

int fault_errno(platform_call call, int usual)
{
    int e = error_of[static_cast<int>(call)];
    return e ? e : usual;
}

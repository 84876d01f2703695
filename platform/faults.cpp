/*
 * Keeps one countdown and one errno per kind of call, so that a wrapped call can ask whether it is
 * the one to fail and which error to report.
 */
#include "faults.h"

#include <atomic>

// Armed on the test's thread, met on whichever thread makes the call (a
// command's worker in the window): atomics.
namespace {
constexpr int kinds = static_cast<int>(platform_call::count_);
std::atomic<int> countdown[kinds] = {};
std::atomic<int> error_of[kinds] = {};
std::atomic<bool> any_armed = false;
} // namespace

void fail_nth_call(platform_call call, int nth, int error)
{
    countdown[static_cast<int>(call)] = nth;
    error_of[static_cast<int>(call)] = error;
    bool armed = false;
    for (const auto& c : countdown)
        armed = armed || c.load() > 0;
    any_armed = armed;
}

void clear_faults()
{
    for (auto& c : countdown)
        c = 0;
    for (auto& e : error_of)
        e = 0;
    any_armed = false;
}

bool fault_due(platform_call call)
{
    if (!any_armed)
        return false;
    std::atomic<int>& c = countdown[static_cast<int>(call)];
    int left = c.load();
    // The swap is retried until it lands, so two threads cannot both take the same step. With nth
    // 3 the calls see 3, 2 and 1; only the third returns true.
    while (left > 0 && !c.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

int fault_errno(platform_call call, int usual)
{
    int e = error_of[static_cast<int>(call)];
    return e ? e : usual;
}

// printf-style formatting into a string of whatever length it needs.
#include "format_text.h"

#include <cstdio>

// Formats twice, first to measure and then to fill the string; a formatting error yields an empty
// one.
std::string format_text_v(const char* format, va_list args)
{
    va_list again;
    // Measuring uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

std::string format_text(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = format_text_v(format, args);
    va_end(args);
    return out;
}

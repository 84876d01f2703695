// The links page and the log are text files with CR LF line ends on every
// platform; their texts are written with "\n" and turned into CR LF here.
// Also the printf-style formatting into a string of any length.
#include "extract.h"

#include <cstdarg>

void write_text(FILE* f, std::string_view text)
{
    if (!f)
        return;
    std::size_t start = 0;
    for (;;) {
        std::size_t lf = text.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        if (end > start)
            std::fwrite(text.data() + start, 1, end - start, f);
        if (lf == std::string_view::npos)
            return;
        std::fputs("\r\n", f);
        start = lf + 1;
    }
}

bool write_text(checked_file& f, std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char ch : text) {
        if (ch == '\n')
            out += '\r';
        out += ch;
    }
    return f.write(out);
}

std::string format_text_v(const char* format, va_list args)
{
    va_list again;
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

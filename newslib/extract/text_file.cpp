// The links page and the log are text files with CR LF line ends on every
// platform; their texts are written with "\n" and turned into CR LF here.
#include "extract.h"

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

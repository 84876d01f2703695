// The uuencode and base64 line decoders, each line of the input fed on its
// own as the body scanner does, with the output going to a real file.
#include "fuzz_input.h"
#include "newslib.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static FILE* sink = std::fopen("/dev/null", "wb");
    if (!sink)
        std::abort();
    std::string_view text = as_text(data, size);
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        text.remove_prefix(line.size());
        uudecode(line, sink);
        b64decode(line, sink, nullptr);
    }
    return 0;
}

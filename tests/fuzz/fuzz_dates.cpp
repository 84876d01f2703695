// The date text of a header record ("5 Feb 2000") turned into a day, as the
// listing reads it back from a header file that may have been damaged.
#include "fuzz_input.h"
#include "newslib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text = c_text(as_text(data, size));
    date_to_time_t(nullptr, text.c_str(), nullptr);
    return 0;
}

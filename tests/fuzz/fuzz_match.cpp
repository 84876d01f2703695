// The wildcard matcher: the first line is the pattern, the rest the subject.
#include "fuzz_input.h"
#include "newslib.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string pattern, subject;
    split_at_newline(as_text(data, size), pattern, subject);
    int m = match(pattern.c_str(), subject.c_str());
    if (m != 0 && m != 1)
        std::abort();
    // A pattern matches itself once its wildcard characters are gone.
    if (pattern.find_first_of("*?[\\") == std::string::npos &&
        !match(pattern.c_str(), pattern.c_str()))
        std::abort();
    return 0;
}

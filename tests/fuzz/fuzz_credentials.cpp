// ~/.netrc lookups of arbitrary files, and the command-text check.
#include "protocol/credentials.h"
#include "fuzz_input.h"

#include <cstdlib>

// Runs one input as netrc text, under both settings of the default flag, and as three command
// fields, aborting when an answer breaks a rule checked here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = as_text(data, size);
    for (bool use_default : {false, true}) {
        netrc_match m = netrc_lookup(text, "news.example.com", "", use_default);
        if (m.found && m.from_default && !use_default)
            std::abort();
        netrc_lookup(text, "news.example.com", "joe", use_default);
    }
    std::string message = check_command_fields(text, text, text);
    // Any CR, LF or NUL must give a message; the length 3 keeps the NUL in the set.
    if (message.empty() !=
        (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos))
        std::abort();
    return 0;
}

// The body scanner with its decoders, its output files, the links page and
// the log: a whole Get Articles conversation over a real socket, the server's
// part played from the input. The input's first byte chooses the options and
// the chunk size; the rest is the body of article 1 (dot-stuffing added as a
// server would). Files go to a scratch folder under /tmp, emptied after each
// input and removed at exit; nothing may be written outside it.
#include "fuzz_input.h"
#include "fuzz_socket.h"
#include "newslib.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string scratch;

void remove_scratch()
{
    std::error_code ec;
    if (!scratch.empty())
        std::filesystem::remove_all(scratch, ec);
}

// The server folder, by its whole path (the working folder stays as it is:
// libFuzzer writes its corpus there).
const std::string& server_folder()
{
    static std::string folder;
    if (folder.empty()) {
        char name[] = "/tmp/kestrova-fuzz-XXXXXX";
        if (!::mkdtemp(name))
            std::abort();
        scratch = name;
        std::atexit(remove_scratch);
        folder = scratch + "/fuzzhost";
    }
    return folder;
}

// LF line ends as CR LF, a leading dot doubled, the end marker after.
std::string as_sent(std::string_view body)
{
    std::string out = "220 1 <f@fuzz> article\r\nSubject: fuzz\r\nFrom: f@fuzz\r\n";
    while (!body.empty()) {
        std::size_t nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty() && line[0] == '.')
            out += '.';
        out.append(line);
        out += "\r\n";
    }
    return out + ".\r\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string& folder = server_folder();
    unsigned options = data[0];
    // Bytes a read: now and then a line cut anywhere, mostly whole reads.
    static constexpr std::size_t chunks[16] = {1,   3,    17,   64,   100,  256,  512,  700,
                                               999, 1200, 1400, 1500, 1500, 1500, 1500, 1500};
    std::size_t chunk = chunks[options >> 4];
    std::string_view body = as_text(data + 1, size - 1);

    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::create_directory(folder, ec);
    {
        checked_file header;
        if (!header.open(folder + "/fuzz.test.log", checked_file::open_mode::truncate) ||
            !header.write("1 1 1\r\n1\t4\t100\t5 Feb 2000\tf@fuzz\tfuzz\r\n") || !header.close())
            std::abort();
    }

    fuzz_socket_pair pair;
    Conversation c;
    init_state_machine_data(c, nullptr, nullptr, pair.engine_socket(), folder.c_str(), "fuzz.test",
                            "*", "", "", GET_ATTACHMENTS, 999, 0, 0, 0, options & 1,
                            (options & 2) ? 0 : 1, (options >> 2) & 1, 1, (options >> 3) & 1);
    // Each reply once its command is out, as a server answers; the article
    // in chunks.
    pair.send("200 ready\r\n");
    int state = state_machine(c);
    pair.drain();
    if (state == WAITING_FOR_GROUP_REPLY) {
        pair.send("211 1 1 1 fuzz.test\r\n");
        state = state_machine(c);
        pair.drain();
    }
    std::string article = as_sent(body);
    for (std::size_t at = 0; at < article.size() && state != QUITTING; at += chunk) {
        pair.send(std::string_view(article).substr(at, chunk));
        state = state_machine(c);
        pair.drain();
    }
    if (state != QUITTING)
        process_quitting(c);  // the article was cut short by the input's end
    pair.forget_engine_end(); // the engine's close shut it
    return 0;
}

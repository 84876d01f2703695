// libFuzzer target: a document through the NZB reader in two pieces (the
// first byte chooses where it is cut); whatever is handed over is written
// back and must read again.
#include "nzb/nzb.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    std::string_view doc(reinterpret_cast<const char*>(data), size);
    std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    std::vector<nzb_file> files;
    nzb_reader reader([&](nzb_file&& f) {
        if (files.size() < 64)
            files.push_back(std::move(f));
        return true;
    });
    if (reader.feed(doc.substr(0, cut), false))
        reader.feed(doc.substr(cut), true);

    std::string out;
    nzb_writer w([&](std::string_view s) {
        out += s;
        return true;
    });
    for (const auto& f : files)
        w.file(f);
    w.finish();
    std::size_t again = 0;
    nzb_reader back([&](nzb_file&&) {
        ++again;
        return true;
    });
    if (!back.feed(out, true) || again != files.size())
        std::abort();
    return 0;
}

// Where a reply's data ends for the connection pool's fetchers, which keep
// the bytes as they came: the end marker found wherever the pieces of the
// reply are cut.
#include "pool/article_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds `reply` in the pieces that `cuts` (ascending offsets) make; the
// offset just past the end marker, or npos when none was found.
std::size_t end_found(const std::string& reply, const std::vector<std::size_t>& cuts)
{
    int marker = 1; // the data starts at a line start
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(reply.size());
    for (std::size_t to : ends) {
        bool complete = false;
        const char* p = find_data_end(marker, reply.data() + from, reply.data() + to, complete);
        if (complete)
            return static_cast<std::size_t>(p - reply.data());
        from = to;
    }
    return std::string::npos;
}

TEST(DataEnd, FoundWhereverThePiecesAreCut)
{
    struct row {
        const char* label;
        std::string data;  // up to and with the end marker
        std::string after; // what follows it (the next reply)
    };
    const row rows[] = {
        {"lines", "line one\r\nline two\r\n.\r\n", ""},
        {"stuffed dots", "..\r\n..x\r\n.. \r\n.\r\n", ""},
        {"dot and CR inside lines", ".\rx\r\n.\r.\r\nx.\r\n\r\n.\r\n", ""},
        {"a lone dot with LF alone is data", ".\nx\r\n.\r\n", ""},
        {"empty body", ".\r\n", ""},
        {"empty lines", "\r\n\r\n\r\n.\r\n", ""},
        {"next reply behind", "data\r\n.\r\n", "222 0 <next@example.test>\r\n.\r\n"},
    };
    for (const row& r : rows) {
        std::string reply = r.data + r.after;
        EXPECT_EQ(end_found(reply, {}), r.data.size()) << r.label << ", one piece";
        for (std::size_t k = 0; k <= reply.size(); ++k)
            EXPECT_EQ(end_found(reply, {k}), r.data.size()) << r.label << ", cut at " << k;
        std::vector<std::size_t> bytes;
        for (std::size_t k = 1; k < reply.size(); ++k)
            bytes.push_back(k);
        EXPECT_EQ(end_found(reply, bytes), r.data.size()) << r.label << ", byte by byte";
    }
    EXPECT_EQ(end_found("no end yet\r\n.\r", {}), std::string::npos);
}

} // namespace

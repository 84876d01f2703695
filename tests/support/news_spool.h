// A canned newsgroup for header-cache conversations: articles with plain
// ASCII fields, the overview lines and HEAD replies a server would send for
// them, the header records the engine should write, and players that answer
// the engine's overview or HEAD requests from the spool, whatever range the
// engine asks for.
#pragma once

#include "engine_test.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct spool_article {
    std::uint64_t number;
    std::string subject;
    std::string from;
    std::string date;      // as in the Date header
    std::string date_text; // as the header file stores it
    unsigned bytes;
    unsigned lines;
};

// Article n of the canned group: deterministic fields, days 1 to 28 of
// February 2000.
inline spool_article canned_article(std::uint64_t n)
{
    unsigned day = static_cast<unsigned>(1 + n % 28);
    char date[64], text[32];
    std::snprintf(date, sizeof date, "Tue, %02u Feb 2000 12:%02u:00 GMT", day,
                  static_cast<unsigned>(n % 60));
    std::snprintf(text, sizeof text, "%u Feb 2000", day);
    return {n,
            "Subject of article " + std::to_string(n),
            "Poster " + std::to_string(n % 7) + " <p" + std::to_string(n % 7) + "@example.com>",
            date,
            text,
            static_cast<unsigned>(1000 + n % 1000000),
            static_cast<unsigned>(10 + n % 50)};
}

inline std::string overview_line(const spool_article& a)
{
    return std::to_string(a.number) + "\t" + a.subject + "\t" + a.from + "\t" + a.date + "\t<" +
           std::to_string(a.number) + "@example.com>\t\t" + std::to_string(a.bytes) + "\t" +
           std::to_string(a.lines) + "\tXref: newshost alt.test:" + std::to_string(a.number) +
           "\r\n";
}

inline std::string header_record(const spool_article& a)
{
    return std::to_string(a.number) + "\t" + std::to_string(a.lines) + "\t" +
           std::to_string(a.bytes) + "\t" + a.date_text + "\t" + a.from + "\t" + a.subject + "\t<" +
           std::to_string(a.number) + "@example.com>\r\n";
}

// The range line as this version writes it: its texts marked as UTF-8.
inline std::string range_line(std::uint64_t count, std::uint64_t low, std::uint64_t high)
{
    return std::to_string(count) + " " + std::to_string(low) + " " + std::to_string(high) +
           " UTF-8\r\n";
}

// The overview format INN lists (RFC 2980 2.1.7).
inline const char* standard_overview_format = "215 Order of fields in overview database.\r\n"
                                              "Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
                                              "References:\r\nBytes:\r\nLines:\r\nXref:full\r\n"
                                              ".\r\n";

struct news_spool {
    std::map<std::uint64_t, spool_article> articles;

    // Articles low..high, leaving out those listed as gone.
    news_spool(std::uint64_t low, std::uint64_t high, std::vector<std::uint64_t> gone = {})
    {
        for (std::uint64_t n = low; n <= high; ++n)
            articles[n] = canned_article(n);
        for (std::uint64_t n : gone)
            articles.erase(n);
    }

    std::string xover_data(std::uint64_t from, std::uint64_t to) const
    {
        std::string out = "224 Overview information follows\r\n";
        for (auto it = articles.lower_bound(from); it != articles.end() && it->first <= to; ++it)
            out += overview_line(it->second);
        return out + ".\r\n";
    }

    std::string head_reply(std::uint64_t n) const
    {
        auto it = articles.find(n);
        if (it == articles.end())
            return "423 No such article number " + std::to_string(n) + "\r\n";
        const spool_article& a = it->second;
        return "221 " + std::to_string(n) + " <" + std::to_string(n) +
               "@example.com> head\r\nPath: newshost!not-for-mail\r\nFrom: " + a.from +
               "\r\nNewsgroups: alt.test\r\nSubject: " + a.subject + "\r\nDate: " + a.date +
               "\r\nMessage-ID: <" + std::to_string(n) +
               "@example.com>\r\nLines: " + std::to_string(a.lines) +
               "\r\nBytes: " + std::to_string(a.bytes) + "\r\n.\r\n";
    }

    // The header file a clean fetch writes: the range line, then the records
    // of the listed articles the spool holds.
    std::string header_file(std::uint64_t count, std::uint64_t low, std::uint64_t high,
                            std::uint64_t records_from, std::uint64_t records_to) const
    {
        std::string out = range_line(count, low, high);
        for (auto it = articles.lower_bound(records_from);
             it != articles.end() && it->first <= records_to; ++it)
            out += header_record(it->second);
        return out;
    }
};

// Answers LIST OVERVIEW.FMT and then the XOVER the engine sends, in chunks of
// `chunk` bytes. Returns the XOVER range asked for through from/to and the
// last dispatch's result.
inline int play_overview_fetch(scripted_server& server, const news_spool& spool, unsigned& from,
                               unsigned& to, std::size_t chunk = 1500)
{
    server.expect("LIST OVERVIEW.FMT\r\n");
    serve(server, standard_overview_format);
    std::string command = server.take_sent();
    from = to = 0;
    if (std::sscanf(command.c_str(), "XOVER %u-%u\r\n", &from, &to) != 2) {
        ADD_FAILURE() << "expected XOVER, the engine sent \"" << command << "\"";
        return server.conversation->sm.nState;
    }
    return serve_all(server, spool.xover_data(from, to), chunk);
}

inline int play_overview_fetch(scripted_server& server, const news_spool& spool)
{
    unsigned from = 0, to = 0;
    return play_overview_fetch(server, spool, from, to);
}

// Answers LIST OVERVIEW.FMT (already expected) and then every XOVER the engine sends, whatever
// the ranges, in chunks of `chunk` bytes; the ranges asked for come back in
// `ranges`.
inline int play_ranged_fetch(scripted_server& server, const news_spool& spool,
                             std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                             std::size_t chunk = 1500)
{
    int result = serve(server, standard_overview_format);
    std::string pending = server.take_sent();
    while (result != QUITTING) {
        unsigned long long from = 0, to = 0;
        int used = 0;
        if (std::sscanf(pending.c_str(), "XOVER %llu-%llu\r\n%n", &from, &to, &used) != 2 ||
            used == 0)
            break;
        pending.erase(0, static_cast<std::size_t>(used));
        ranges.emplace_back(from, to);
        result = serve_all(server, spool.xover_data(from, to), chunk);
        pending += server.take_sent();
    }
    server.unread = pending;
    return result;
}

// Answers every HEAD the engine sends until it sends something else; returns
// the numbers asked for and the last dispatch's result.
inline int play_head_fetch(scripted_server& server, const news_spool& spool,
                           std::vector<unsigned>& asked)
{
    int result = server.conversation->sm.nState;
    for (;;) {
        std::string command = server.take_sent();
        unsigned n = 0;
        if (std::sscanf(command.c_str(), "HEAD %u\r\n", &n) != 1 || result == QUITTING) {
            server.unread = command;
            return result;
        }
        asked.push_back(n);
        result = serve_all(server, spool.head_reply(n));
    }
}

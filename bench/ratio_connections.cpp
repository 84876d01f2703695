// Get Articles over several connections, as ratios measured in one run (the
// machine is shared, so only ratios within a run mean anything).
//
// A canned news server holds 100 articles of about 1 MB, each a uuencoded
// file made by sharutils' uuencode from random bytes. A relay in front of it
// adds 20 ms of round trip (10 ms each way) and caps each connection at
// 10 MB/s, as a real news server's connection would be. Every run gets the
// same articles into a fresh folder with a header file already in place:
//
//   1 connection, one request at a time (the single conversation)
//   1 connection, pipelined (the pool, 8 requests in flight)
//   4 connections, pipelined
//   nzbget (Debian's) with 4 connections, the same articles by an NZB,
//   against kestrova-cli --connections 4 (both whole program runs)
//
// and, where the round trip rather than the bandwidth decides, 100 articles
// of about 20 kB over one connection with and without pipelining.
//
//   ratio_connections [KESTROVA_CLI]
#include "canned_news_server.h"
#include "newslib.h"
#include "run_program.h"
#include "tools/slow_relay.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// The header file's name, the articles' Newsgroups line and the Attachments folder that
// saved_all() reads are all built from this, so the group must stay the same string in each of
// them.
constexpr const char* GROUP = "alt.binaries.bench";
constexpr auto ONE_WAY = std::chrono::milliseconds(10);
constexpr double BYTES_PER_SECOND = 10e6;

// articles[i] and payloads[i] both belong to article number i + 1, whose file is saved as "file<i
// + 1>.bin"; saved_all() rebuilds the names from the index, so the two lists must stay in step.
struct article_set {
    std::vector<canned_article> articles;
    std::vector<std::string> payloads;
    std::string header_file;
};

// Each article is made by writing random bytes to a file in work, which must exist, and running
// the real uuencode on it. The raw bytes are kept as the payload, to be compared later with what a
// client decoded.
article_set make_articles(int count, std::size_t payload_size, const fs::path& work)
{
    article_set s;
    // The fixed seed gives the same bytes on every run. Each call starts it anew, so two calls
    // with the same payload size make the same files.
    std::mt19937 random(1);
    std::string header;
    for (int n = 1; n <= count; ++n) {
        std::string payload(payload_size, '\0');
        for (char& b : payload)
            b = static_cast<char>(random() & 0xff);
        std::string name = "file" + std::to_string(n) + ".bin";
        fs::path raw = work / name;
        // The stream is a temporary, closed and flushed at the end of this statement, so the file
        // is complete before uuencode reads it.
        std::ofstream(raw, std::ios::binary) << payload;
        // The last argument is the name uuencode puts on the "begin" line. The bare name goes
        // there rather than the path, as a decoder saves under that name.
        program_result uu = run_program({"/usr/bin/uuencode", raw.string(), name});
        if (uu.exit_status != 0) {
            std::fprintf(stderr, "uuencode failed: %s\n", uu.err.c_str());
            std::exit(1);
        }
        fs::remove(raw);
        std::string subject = "Bench " + name;
        std::string id = "<bench" + std::to_string(n) + "@example.net>";
        std::string text = "From: Bench <bench@example.net>\nNewsgroups: " + std::string(GROUP) +
                           "\nSubject: " + subject + "\nMessage-ID: " + id +
                           "\nDate: 5 Feb 2000 09:00:00 GMT\n\n" + uu.out;
        // Counts the encoded lines only, "begin" and "end" among them, not the article's own
        // header lines.
        std::size_t lines =
            static_cast<std::size_t>(std::count(uu.out.begin(), uu.out.end(), '\n'));
        // One record of the header file: number, lines, bytes, date, sender and subject, parted by
        // tabs and ended by CRLF.
        header += std::to_string(n) + "\t" + std::to_string(lines) + "\t" +
                  std::to_string(text.size()) + "\t5 Feb 2000\tBench <bench@example.net>\t" +
                  subject + "\r\n";
        s.articles.push_back({static_cast<unsigned>(n), id, text});
        s.payloads.push_back(std::move(payload));
    }
    // The first line gives the count, the first and the last number: "100 1 100" for 100 articles.
    s.header_file = std::to_string(count) + " 1 " + std::to_string(count) + "\r\n" + header;
    return s;
}

fs::path fresh_folder(const fs::path& work, const std::string& name, const article_set& s,
                      const std::string& server)
{
    fs::path folder = work / name;
    fs::remove_all(folder);
    fs::create_directories(folder / server);
    std::ofstream(folder / server / (std::string(GROUP) + ".log"), std::ios::binary)
        << s.header_file;
    return folder;
}

// Compares whole files byte by byte and stops at the first that differs. A file that can't be
// opened reads as empty, so it too counts as wrong.
bool saved_all(const fs::path& folder, const article_set& s)
{
    for (std::size_t i = 0; i < s.payloads.size(); ++i) {
        std::ifstream in(folder / ("file" + std::to_string(i + 1) + ".bin"), std::ios::binary);
        std::ostringstream got;
        got << in.rdbuf();
        if (got.str() != s.payloads[i]) {
            std::fprintf(stderr, "  %s: file%zu.bin wrong or missing\n", folder.c_str(), i + 1);
            return false;
        }
    }
    return true;
}

// The engine in this process: a single conversation (depth 0) or the pool.
double run_engine(int port, const fs::path& folder, const article_set& s, int connections,
                  int depth)
{
    std::string server = "127.0.0.1:" + std::to_string(port);
    fs::path before = fs::current_path();
    // The engine is handed no folder, so the run's folder becomes the current one while it works.
    // This holds for the whole process and is put back after the loop.
    fs::current_path(folder);
    // The clock starts before the first connection is made, so setting up the connections is part
    // of the time.
    auto start = clock_type::now();
    Conversation c(nullptr);
    std::unique_ptr<article_pool> pool;
    // With depth 0 the pool stays null and the connections argument has no effect; the loop below
    // then drives c alone.
    if (depth > 0) {
        pool = std::make_unique<article_pool>(connections, depth);
        pool->attach(c);
    }
    int fd = connect_to(port);
    net_set_nonblocking(fd);
    init_state_machine_data(c, nullptr, nullptr, fd, server.c_str(), GROUP, "*", "", "",
                            GET_ATTACHMENTS, 999, 0, 0, 0, 0, 1, 0, 1, 0);
    for (;;) {
        // Until the pool has started, only the first conversation can end the run, by reaching
        // QUITTING. Once it has started, the pool decides, since helpers may still be busy when c
        // is done.
        if (pool ? (pool->started() ? pool->finished() : c.sm.nState == QUITTING)
                 : c.sm.nState == QUITTING)
            break;
        // The number wanted is read once per pass and counted down. A connection that fails is
        // reported to the pool and the loop goes on to the next, so one failure doesn't end the
        // run.
        if (pool)
            for (int k = pool->connections_wanted(); k > 0; --k) {
                int h = connect_to(port);
                if (h < 0) {
                    pool->connection_failed();
                    continue;
                }
                net_set_nonblocking(h);
                pool->add_connection(h);
            }
        // Both lists are built anew on each pass, because helpers may have been added and sockets
        // closed since the last one. watch() adds to both at once, so who[i] is the owner of
        // fds[i].
        std::vector<Conversation*> who;
        std::vector<pollfd> fds;
        auto watch = [&](Conversation& k) {
            if (k.socket_open) {
                who.push_back(&k);
                fds.push_back({static_cast<int>(k.sm.sockNews), POLLIN, 0});
            }
        };
        watch(c);
        if (pool)
            for (const auto& h : pool->helpers())
                watch(*h);
        // With no socket open, poll() would only sit out its timeout. Leaving here is not yet a
        // failure: saved_all() below decides that.
        if (fds.empty())
            break;
        // Thirty seconds without data, or an error from poll(), ends the loop; files missing by
        // then turn the result into -1.
        if (::poll(fds.data(), fds.size(), 30000) <= 0)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) {
                if (pool)
                    pool->dispatch(*who[i]);
                else
                    state_machine(*who[i]);
            }
    }
    // Taken before the files are compared, so that reading them back doesn't count.
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    fs::current_path(before);
    if (!saved_all(folder / server / "Attachments" / GROUP, s))
        return -1;
    return seconds;
}

// Times the whole process, start-up included. A bad exit status is only printed; whether the run
// counts depends on the saved files, and -1 means it doesn't.
double run_cli(const std::string& cli, int port, const fs::path& folder, const article_set& s)
{
    std::string server = "127.0.0.1:" + std::to_string(port);
    auto start = clock_type::now();
    program_result r = run_program({cli, "-q", "-C", folder.string(), "-s", server, "--connections",
                                    "4", "get-articles", GROUP, "*"});
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (r.exit_status != 0)
        std::fprintf(stderr, "  kestrova-cli: %s\n", r.err.c_str());
    return saved_all(folder / server / "Attachments" / GROUP, s) ? seconds : -1;
}

// Returns the time whatever the exit status or the files, which only lead to messages.
double run_nzbget(int port, const fs::path& work, const article_set& s)
{
    fs::path main = work / "nzbget";
    fs::remove_all(main);
    fs::create_directories(main);
    std::ofstream(main / "nzbget.conf")
        << "MainDir=" << main.string() << "\nDestDir=${MainDir}/dst\nInterDir=${MainDir}/inter\n"
        << "NzbDir=${MainDir}/nzb\nQueueDir=${MainDir}/queue\nTempDir=${MainDir}/tmp\n"
        << "LockFile=${MainDir}/nzbget.lock\nLogFile=${MainDir}/nzbget.log\n"
        << "WebDir=/usr/share/nzbget/webui/\nConfigTemplate=/usr/share/nzbget/webui/nzbget.conf\n"
        << "Server1.Active=yes\nServer1.Name=canned\nServer1.Host=127.0.0.1\nServer1.Port=" << port
        << "\nServer1.Connections=4\nServer1.Encryption=no\nControlIP=127.0.0.1\n"
        << "ControlPort=15790\nControlUsername=nzbget\nControlPassword=bench\nOutputMode=log\n"
        << "WriteLog=append\nDupeCheck=no\nAppendCategoryDir=no\nCrcCheck=yes\nParCheck=auto\n"
        << "ParRepair=yes\nUnpack=no\nHealthCheck=none\nDirectWrite=no\n";
    std::ostringstream nzb;
    nzb << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<nzb "
           "xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n";
    for (const auto& a : s.articles) {
        std::string id = a.message_id.substr(1, a.message_id.size() - 2);
        nzb << " <file poster=\"Bench\" date=\"949741200\" subject=\"Bench file" << a.number
            << ".bin\">\n  <groups><group>" << GROUP << "</group></groups>\n  <segments>"
            << "<segment bytes=\"" << a.text.size() << "\" number=\"1\">" << id
            << "</segment></segments>\n </file>\n";
    }
    nzb << "</nzb>\n";
    std::ofstream(main / "bench.nzb") << nzb.str();
    // The configuration and the NZB are on disk by now, so making them isn't timed.
    auto start = clock_type::now();
    program_result r = run_program(
        {"/usr/bin/nzbget", "-c", (main / "nzbget.conf").string(), (main / "bench.nzb").string()});
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (r.exit_status != 0)
        std::fprintf(stderr, "  nzbget exit %d: %s\n", r.exit_status, r.err.c_str());
    // nzbget 21 takes these uuencoded posts but writes them out undecoded
    // (cut at the decoded size); its time still measures the download.
    if (!saved_all(main / "dst" / "bench", s))
        std::fprintf(stderr, "  nzbget did not decode the uuencoded files; timing kept\n");
    return seconds;
}

// With at_least the value has to reach the goal, otherwise it must not exceed it: 35 s against 10
// s is 3.50, which meets a goal of 3.5.
void report(const char* what, double value, double goal, bool at_least = true)
{
    bool met = at_least ? value >= goal : value <= goal;
    std::printf("%-58s %6.2f  (goal %s %.2f: %s)\n", what, value, at_least ? ">=" : "<=", goal,
                met ? "met" : "NOT met");
}

} // namespace

// The exit status tells whether all the runs worked, not whether the goals were met: a ratio that
// misses its goal is printed and still gives 0.
int main(int argc, char** argv)
{
    std::string cli = argc > 1 ? argv[1] : KESTROVA_CLI;
    fs::path work =
        fs::temp_directory_path() / ("kestrova-bench-conn-" + std::to_string(::getpid()));
    fs::create_directories(work);

    std::printf("making 100 articles of ~1 MB (uuencode)...\n");
    // uuencode turns 45 bytes into a line of 62 characters, so 740,000 bytes become about 1.02 MB,
    // some 0.1 s at the relay's rate.
    article_set big = make_articles(100, 740000, work);
    canned_news_server server(GROUP, big.articles);
    relay slow(server.port(), ONE_WAY, BYTES_PER_SECOND);
    // The clients talk to the relay, so the folders carry its port and not the server's.
    std::string name = "127.0.0.1:" + std::to_string(slow.port());

    // When this is set, the single conversation is skipped and its time taken as 1, which
    // satisfies the checks for > 0 below. The other runs still take place.
    bool only_nzbget = std::getenv("KESTROVA_BENCH_ONLY_NZBGET") != nullptr;
    double single =
        only_nzbget ? 1
                    : run_engine(slow.port(), fresh_folder(work, "single", big, name), big, 1, 0);
    std::printf("1 connection, one request at a time    %7.2f s\n", single);
    double piped =
        run_engine(slow.port(), fresh_folder(work, "piped", big, name), big, 1, PIPELINE_DEPTH);
    std::printf("1 connection, %d in flight              %7.2f s\n", PIPELINE_DEPTH, piped);
    double four =
        run_engine(slow.port(), fresh_folder(work, "four", big, name), big, 4, PIPELINE_DEPTH);
    std::printf("4 connections, %d in flight             %7.2f s\n", PIPELINE_DEPTH, four);
    double ours = run_cli(cli, slow.port(), fresh_folder(work, "cli", big, name), big);
    std::printf("kestrova-cli --connections 4 (process)  %7.2f s\n", ours);
    double theirs = run_nzbget(slow.port(), work, big);
    std::printf("nzbget, 4 connections (process)         %7.2f s\n", theirs);
    std::printf("  (nzbget's own start and finish take about 1 s of that)\n");

    std::printf("making 100 articles of ~20 kB...\n");
    // 15,000 bytes become about 20.7 kB, some 2 ms at the relay's rate against a round trip of 20
    // ms, so waiting between requests outweighs the transfer.
    article_set small = make_articles(100, 15000, work);
    canned_news_server small_server(GROUP, small.articles);
    relay small_relay(small_server.port(), ONE_WAY, BYTES_PER_SECOND);
    std::string small_name = "127.0.0.1:" + std::to_string(small_relay.port());
    double small_single = run_engine(
        small_relay.port(), fresh_folder(work, "small-single", small, small_name), small, 1, 0);
    double small_piped =
        run_engine(small_relay.port(), fresh_folder(work, "small-piped", small, small_name), small,
                   1, PIPELINE_DEPTH);
    std::printf("20 kB articles: one at a time %.2f s, pipelined %.2f s\n", small_single,
                small_piped);

    std::printf("\n");
    // A failed run gives -1, so a ratio is printed only when both of its times are real.
    if (single > 0 && piped > 0 && four > 0) {
        report("4 connections against 1 (both pipelined), speed-up", piped / four, 3.5);
        report("pipelining, 1 connection, 1 MB articles, speed-up", single / piped, 2.0);
    }
    if (small_single > 0 && small_piped > 0)
        report("pipelining, 1 connection, 20 kB articles, speed-up", small_single / small_piped,
               2.0);
    if (ours > 0 && theirs > 0)
        report("nzbget time / kestrova-cli time, 4 connections", theirs / ours, 1.0);
    bool all_ran = single > 0 && piped > 0 && four > 0 && ours > 0 && theirs > 0 &&
                   small_single > 0 && small_piped > 0;
    if (all_ran)
        fs::remove_all(work);
    else
        std::printf("a run failed; its folder is kept in %s\n", work.c_str());
    return all_ran ? 0 : 1;
}

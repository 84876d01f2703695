// Get Articles and get-nzb over several connections to one or more servers,
// with pipelined requests.
//
// One conversation (the front end's own, "the first") brings the header file
// up to date as for a single connection (for get-nzb: reads the NZB). When
// its requests would start, the pool takes the work instead: every record
// the walk selects (every segment of the NZB not here already) becomes a
// job, in header-file (NZB) order. The first conversation and further ones
// (helpers, each with its own socket, greeting, login and, for article
// numbers, GROUP, opened by the front end when the pool asks for them) then
// fetch the jobs, each keeping up to `pipeline_depth` requests in flight
// (RFC 3977 3.5). Every reply is matched to the oldest request of its
// connection and its article number or Message-ID checked; a server that
// answers out of order is caught there.
//
// Several servers (a server_plan): a job is asked of the first server
// (the primary) and, when it lacks the article (423, 430) or delivered it
// damaged (a yEnc part whose size or CRC does not match), of the next one,
// by Message-ID, and so on; the last server's copy is kept whatever it is.
// Each server has its own connection limit. Get Articles asks the primary
// by article number (after GROUP), the fill servers by Message-ID (the
// header file's); get-nzb asks every server "BODY <id>".
//
// What is written does not depend on how many connections or servers there
// are: a fetched article is kept, as received, in memory while the articles
// held that way stay within a bound (`memory_limit`, 8 MiB unless told),
// else in a hidden temporary file in the primary's folder
// (".kestrova-<pid>-<n>-<article>.part"); one writer, an article scan of the
// pool's own (extract/article_scan.h), is fed them as they came, strictly
// in job order. The article numbering, the
// duplicate names, the links page and the log therefore come out exactly as
// one conversation would have written them. What is held is let go once
// written (or given up); a temporary file is removed then.
//
// A 480 to a request on a connection that has not logged in makes it log in
// (the AUTHINFO exchange of a single conversation) once the requests in
// flight are answered, and ask again; the refused jobs wait meanwhile, no
// loss counted. A connection that the server closes, refuses (400, a 480
// after its login, 481, 502, 503) or that stays silent past its time limit
// is dropped and its unfinished jobs go back to the others; the server is
// asked for a connection again after a pause that grows with each failure
// in a row (a greeting of 400 or 502, "too many connections", also lowers
// its limit to the connections it has open). A server with nothing open
// and a failure too many is set aside and its jobs go on to the next
// server. One that answers out of order is dropped too (a message says
// so), pipelining is turned off for the rest of the run and a replacement
// is opened. When no connection is left, the articles that were fetched
// are written, and one message names those that were not. The closing
// message gives, with several servers, what each lacked, delivered damaged
// or refused.
//
// Everything runs on the front end's one thread: the front end calls
// dispatch() for each read event of any of the pool's sockets, exactly as it
// calls state_machine() for one conversation, and looks at
// connections_wanted() after each and at next_attempt() for its wait.
#pragma once

#include "cache/fetch_pool.h"
#include "extract/article_scan.h"
#include "nzb/nzb_download.h"
#include "protocol/credentials.h"
#include "protocol/protocol.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// ARTICLE commands one connection keeps in flight.
inline constexpr int PIPELINE_DEPTH = 8;
// Connections Get Articles uses unless told otherwise (the command-line
// driver's default).
inline constexpr int DEFAULT_CONNECTIONS = 4;
// Most connections one run may use.
inline constexpr int MAX_CONNECTIONS = 32;
// Where a multi-line reply's data ends, for a reader that keeps the bytes
// as they came: the data from `from` to `end` is searched for the end
// marker (".\r\n" at a line start). `marker` carries the search from one
// piece to the next: 0 inside a line, 1 at a line start (a reply's data
// starts there), 2 after a "." there, 3 after ".\r". Returns where the
// marker ends (`complete`), or `end` when the piece has none.
const char* find_data_end(int& marker, const char* from, const char* end, bool& complete);

// Bytes of fetched articles held in memory at once, waiting for the writer.
// One writer decodes slower than several fetchers receive, so whatever the
// bound, it fills; past 8 MiB a larger one measured no faster.
inline constexpr std::size_t POOL_MEMORY_LIMIT = 8u << 20;
// The pause before a server that failed is asked for a connection again,
// times the failures in a row (at most RETRY_PAUSE_STEPS of them).
inline constexpr std::chrono::milliseconds RETRY_PAUSE{500};
inline constexpr int RETRY_PAUSE_STEPS = 4;
// Failures in a row after which a server with nothing open is set aside for
// the rest of the run.
inline constexpr int MAX_FAILURES_IN_ROW = 5;

class article_pool final : public fetch_pool {
  public:
    // One server: `connections` from 1 to MAX_CONNECTIONS; `pipeline_depth`
    // from 1. `memory_limit`: see above (0 sends every article to a
    // temporary file).
    explicit article_pool(int connections, int pipeline_depth = PIPELINE_DEPTH,
                          std::size_t memory_limit = POOL_MEMORY_LIMIT);
    // The servers of `plan`, in order, each with its entry's connection
    // limit (`connections` where the entry says 0). `retry_pause`: the
    // first pause after a failure (RETRY_PAUSE; tests make it short).
    article_pool(const server_plan& plan, int connections, int pipeline_depth = PIPELINE_DEPTH,
                 std::size_t memory_limit = POOL_MEMORY_LIMIT,
                 std::chrono::milliseconds retry_pause = RETRY_PAUSE);
    // Closes what is still open and removes the temporary files left.
    ~article_pool();
    article_pool(const article_pool&) = delete;
    article_pool& operator=(const article_pool&) = delete;

    // --- the front end ---------------------------------------------------------
    // The conversation that brings the header file up to date (for
    // get-nzb: that reads the NZB), connected to `server` of the plan; it
    // must outlive the pool. The servers before `server` are those the
    // front end could not reach: they are set aside. Call before its first
    // dispatch.
    void attach(Conversation& first, std::size_t server = 0);
    // The servers, in order (what the front end connects to).
    std::size_t servers() const { return servers_.size(); }
    const server_entry& server(std::size_t k) const { return servers_[k].entry; }
    // The password for the helpers of `server` (the first conversation's
    // own is taken for its server before its login wipes it). Copied.
    void set_password(std::size_t server, const char* text);
    // Helpers of `server` to open now (0 until the jobs are known, while
    // the server is paused after a failure, and once enough are open).
    int connections_wanted(std::size_t server = 0) const;
    // When the next paused server may be asked again, if one is waiting
    // for that: the front end's wait ends then at the latest.
    std::optional<std::chrono::steady_clock::time_point> next_attempt() const;
    // A helper's socket to `server`, connected (or connecting) to
    // `peer_address`: the pool makes its conversation (the first one's
    // command and record, the server's connection rules and login),
    // reporting nowhere visible.
    Conversation& add_connection(SOCKET s, std::size_t server = 0,
                                 const std::string& peer_address = {});
    // A helper of `server` that could not be connected at all.
    void connection_failed(std::size_t server = 0);

    // One read event of `c` (the first or a helper): state_machine(c) and the
    // pool's bookkeeping. Returns what state_machine returned.
    int dispatch(Conversation& c);
    // `c` stayed silent past its time limit: it is dropped like a
    // connection the server closed; `text` says so if it was the last.
    void timed_out(Conversation& c, const std::string& text);
    // Stop: the article being written is finished, nothing more is asked
    // for. (The drivers also set the first conversation's quit signal.)
    void stop();
    // Ends the run at once (a second Stop): every conversation is closed,
    // what was written stays, nothing more is written.
    void abandon();
    // The helpers, live or ended (for the front end's wait).
    const std::vector<std::unique_ptr<Conversation>>& helpers() const { return helpers_; }
    // The jobs are known and the pool runs the rest of the command.
    bool started() const override { return started_; }
    // Everything is written or given up and every conversation closed; the
    // first conversation's close has reported the result.
    bool finished() const { return finished_; }
    // The first conversation ended once with a login that was never asked for.
    bool login_not_required() const { return login_not_required_; }
    // Waiting on `c` makes sense: its socket is open and it is not done.
    bool waiting_on(const Conversation& c) const;

    // --- the engine (article requests) -------------------------------------------
    // From set_up_for_reading_articles, with the header file open after its
    // range line: the first conversation collects the jobs and starts; a
    // helper starts on the jobs known. 0 when requests went out, -1 when the
    // conversation is to end.
    int start(Conversation& c) override;
    // Handler of WAITING_FOR_ARTICLE_REPLY for the pool's conversations.
    int process_replies(Conversation& c) override;
    // A helper that asks by Message-ID only (get-nzb, or a fill server of
    // Get Articles): it selects no newsgroup and starts on the jobs after
    // its greeting and login.
    bool asks_by_id(const Conversation& c) const override;

    // Per server: what it lacked, delivered damaged, or refused (or could
    // not be asked for, being set aside), over the run.
    struct server_counts {
        std::size_t missing = 0, damaged = 0, refused = 0, fetched = 0;
    };
    server_counts counts(std::size_t server) const { return servers_[server].counts; }

  private:
    using clock = std::chrono::steady_clock;
    struct job {
        article_number number = 0;   // Get Articles: on the primary; 0 for get-nzb
        std::string message_id;      // "<...>", or empty (a header file of an earlier version)
        std::size_t nzb_file = 0;    // get-nzb: the segment's <file>
        std::size_t nzb_segment = 0; // and its place in the file's list
        long segment_number = 0;     // get-nzb: its number within the file
        std::string subject, sender, date;
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0; // as the header record declares it (0: not given)
        enum class state { waiting, in_flight, fetched, missing, refused, lost, written };
        state at = state::waiting;
        std::size_t server = 0; // the server it is (to be) asked of
        unsigned status = 0;    // the reply code when refused
        std::string said;       // and the server's words with it
        int tries = 0;
        std::string spool;             // the temporary file while fetched, if not in memory
        std::vector<std::string> held; // or the article as received, in pieces
        std::size_t held_capacity = 0; // the heap bytes those pieces take
    };
    struct server_state {
        server_entry entry;
        int limit = 1;                 // connections allowed at once now
        int failures = 0;              // in a row: refused, not connected, dropped
        bool set_aside = false;        // for the rest of the run
        clock::time_point resume_at{}; // no connection asked for before this
        std::set<std::size_t> waiting; // its jobs to request, lowest first
        secret_text password{SHORTBUFSIZE};
        server_counts counts;
    };
    struct fetcher;

    fetcher* fetcher_of(const Conversation& c);
    int live(std::size_t server) const;
    void fill_pipeline(fetcher& f);
    void requeue(fetcher& f);
    enum class failure { lost, too_many, login_refused };
    void failed_once(std::size_t server, failure why);
    void pass_on(std::size_t i, std::size_t from);
    void hand_on_idle_servers();
    int fault(fetcher& f, const std::string& text);
    int take_reply(fetcher& f);
    int take_data(fetcher& f);
    bool damaged(const job& j) const;
    std::string request_text(const fetcher& f, const job& j) const;
    int over_bound(fetcher& f);
    void settle();
    void write_ready();
    void report_written();
    int feed_job(job& j, bool& read_failed);
    int write_job(job& j);
    int write_segment(job& j);
    void end_run();
    void check_done();
    void finish();
    bool release_held();
    // The job of one NZB segment, asked of `server` first.
    static job nzb_job(const nzb_download& d, const nzb_download::segment_ref& ref,
                       std::size_t server);
    std::string spool_name(article_number number);
    bool hold(fetcher& f, job& j, const char* data, std::size_t n);
    void let_go(job& j);
    std::size_t waiting_count() const;
    std::string servers_text() const;

    int depth_;
    std::chrono::milliseconds retry_pause_;
    std::vector<server_state> servers_;
    std::size_t first_server_ = 0;               // the server the first conversation is on
    bool nzb_ = false;                           // the jobs are an NZB's segments
    std::shared_ptr<nzb_download> nzb_download_; // then: the NZB (the first conversation's)
    Conversation* first_ = nullptr;
    display_surface* display_ = nullptr;   // the first conversation's, for the run
    std::unique_ptr<article_scan> writer_; // scans what the fetchers bring, in order
    std::vector<char> spool_buffer_;       // a spooled article read back
    std::vector<std::unique_ptr<Conversation>> helpers_;
    std::vector<std::unique_ptr<fetcher>> fetchers_;
    std::vector<job> jobs_;
    std::vector<job> held_; // par2 recovery volumes, fetched at the end as needed
    std::size_t next_to_write_ = 0;
    std::uint64_t bytes_total_ = 0, bytes_written_ = 0; // of the jobs, as their records give them
    unsigned spool_serial_ = 0;
    std::size_t memory_limit_;
    std::size_t held_bytes_ = 0; // of every job's `held`
    bool started_ = false;
    bool ending_ = false; // no more requests: an error, Stop, or nothing left
    bool finished_ = false;
    bool login_not_required_ = false;
    bool out_of_order_shown_ = false;
    bool quit_latched_ = false;
    bool busy_ = false; // inside dispatch()
    bool password_taken_ = false;
    std::string last_failure_text_, last_failure_caption_;
};

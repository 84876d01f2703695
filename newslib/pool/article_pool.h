// Get Articles over several connections, with pipelined requests.
//
// One conversation (the front end's own, "the first") brings the header file
// up to date as for a single connection. When its article requests would
// start, the pool takes the matching records instead: every record the walk
// selects becomes a job, in header-file order. The first conversation and up
// to connections-1 more (helpers, each with its own socket, greeting, login
// and GROUP, opened by the front end when the pool asks for them) then fetch
// the jobs, each keeping up to `pipeline_depth` ARTICLE commands in flight
// (RFC 3977 3.5). Every reply is matched to the oldest request of its
// connection and its article number checked; a server that answers out of
// order is caught there.
//
// What is written does not depend on how many connections there are: a
// fetched article is kept, as received, in memory while the articles held
// that way stay within a bound (`memory_limit`, 8 MiB unless told), else in
// a hidden temporary file in the server folder
// (".kestrova-<pid>-<n>-<article>.part"); one writer conversation runs the
// body scanner over them strictly in job order. The article numbering, the
// duplicate names, the links page and the log therefore come out exactly as
// one conversation would have written them. What is held is let go once
// written (or given up); a temporary file is removed then.
//
// A 480 to ARTICLE on a connection that has not logged in makes it log in
// (the AUTHINFO exchange of a single conversation) once the requests in
// flight are answered, and ask again; the refused jobs wait meanwhile, no
// loss counted. A connection that the server closes, refuses (400, a 480
// after its login, 481, 502, 503) or that stays silent past its time limit
// is dropped and its unfinished jobs go back to the others. One that answers out of order is
// dropped too (a message says so), pipelining is turned off for the rest of the run and a
// replacement may be opened. When no connection is left, the articles that
// were fetched are written, and one message names those that were not.
//
// Everything runs on the front end's one thread: the front end calls
// dispatch() for each read event of any of the pool's sockets, exactly as it
// calls state_machine() for one conversation.
#pragma once

#include "cache/fetch_pool.h"
#include "protocol/credentials.h"
#include "protocol/protocol.h"

#include <cstdio>
#include <memory>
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
// Bytes of fetched articles held in memory at once, waiting for the writer.
// One writer decodes slower than several fetchers receive, so whatever the
// bound, it fills; past 8 MiB a larger one measured no faster.
inline constexpr std::size_t POOL_MEMORY_LIMIT = 8u << 20;

class article_pool final : public fetch_pool {
  public:
    // `connections` from 1 to MAX_CONNECTIONS; `pipeline_depth` from 1.
    // `memory_limit`: see above (0 sends every article to a temporary file).
    explicit article_pool(int connections, int pipeline_depth = PIPELINE_DEPTH,
                          std::size_t memory_limit = POOL_MEMORY_LIMIT);
    // Closes what is still open and removes the temporary files left.
    ~article_pool();
    article_pool(const article_pool&) = delete;
    article_pool& operator=(const article_pool&) = delete;

    // --- the front end ---------------------------------------------------------
    // The conversation that brings the header file up to date; it must
    // outlive the pool. Call before its first dispatch.
    void attach(Conversation& first);
    // Helpers to open now (0 until the jobs are known, and once enough are
    // open or tried).
    int connections_wanted() const;
    // A helper's socket, connected (or connecting): the pool makes its
    // conversation, with the first one's record, reporting nowhere visible.
    Conversation& add_connection(SOCKET s);
    // A helper that could not be connected at all.
    void connection_failed();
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

  private:
    struct job {
        article_number number = 0;
        std::string subject, sender, date;
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0; // as the header record declares it (0: not given)
        enum class state { waiting, in_flight, fetched, missing, refused, lost, written };
        state at = state::waiting;
        unsigned status = 0; // the reply code when refused
        std::string said;    // and the server's words with it
        int tries = 0;
        std::string spool;             // the temporary file while fetched, if not in memory
        std::vector<std::string> held; // or the article as received, in pieces
        std::size_t held_capacity = 0; // the heap bytes those pieces take
    };
    struct fetcher;

    fetcher* fetcher_of(const Conversation& c);
    void fill_pipeline(fetcher& f);
    void drop(fetcher& f, const std::string& why);
    void requeue(fetcher& f);
    int fault(fetcher& f, const std::string& text);
    int take_reply(fetcher& f);
    int take_data(fetcher& f);
    int over_bound(fetcher& f);
    void settle();
    void write_ready();
    void report_written();
    int write_job(job& j);
    void end_run();
    void check_done();
    void finish();
    bool release_held();
    std::string spool_name(article_number number);
    bool hold(fetcher& f, job& j, const char* data, std::size_t n);
    void let_go(job& j);

    int connections_;
    int depth_;
    Conversation* first_ = nullptr;
    display_surface* display_ = nullptr; // the first conversation's, for the run
    std::unique_ptr<Conversation> writer_;
    std::vector<std::unique_ptr<Conversation>> helpers_;
    std::vector<std::unique_ptr<fetcher>> fetchers_;
    std::vector<job> jobs_;
    std::vector<job> held_;         // par2 recovery volumes, fetched at the end as needed
    std::set<std::size_t> waiting_; // jobs to request, lowest first
    std::size_t next_to_write_ = 0;
    std::uint64_t bytes_total_ = 0, bytes_written_ = 0; // of the jobs, as their records give them
    int opened_ = 1;     // connections made or tried, the first included
    int reopenable_ = 0; // replacements allowed after out-of-order replies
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
    // The login's password for the helpers (wiped when the pool goes).
    secret_text password_{SHORTBUFSIZE};
    bool password_taken_ = false;
    std::string last_failure_text_, last_failure_caption_;
};

// The coordinator of Get Articles and get-nzb over several connections
// (article_pool.h): the servers and their connections, the jobs and where
// each stands, the fetchers that request and receive them, and the writer
// that scans the fetched articles in job order.
//
// A job moves waiting -> in_flight -> fetched (or missing after 423/430, or
// refused with another code) -> written; a job the server lacks, refuses or
// delivers damaged goes back to waiting for the next server, while there is
// one; a job whose connection is lost goes back to waiting, and after
// MAX_TRIES losses while it was being received, or when no connection is
// left, to lost.
#include "article_pool.h"
#include "extract/yenc.h"
#include "extract/yenc_attachment.h"

#include "cache/cache.h"
#include "extract/extract.h"
#include "nzb/nzb_download.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unistd.h>

namespace {

// A job whose connection is lost this often while it arrives is given up.
constexpr int MAX_TRIES = 3;
// An article held in memory is kept in pieces of at most this size, so that
// it grows without being copied again and again.
constexpr std::size_t HOLD_PIECE = 256 * 1024;

// Where a helper conversation reports: nowhere, but its last message box is
// kept so that the pool can tell why a connection ended.
struct quiet_display : display_surface {
    std::string last_text, last_caption;
    HWND dlg_item(HWND, int) override { return nullptr; }
    void status_text(HWND, int, std::string_view) override {}
    void progress(HWND, int) override {}
    void pane_clear(HWND) override {}
    void pane_append(HWND, std::string_view) override {}
    void pane_limit(HWND, std::size_t) override {}
    void pane_caret(HWND, long) override {}
    long pane_find_and_show(HWND, long, std::string_view) override { return -1; }
    int message_box(HWND, std::string_view text, std::string_view caption, unsigned style) override
    {
        last_text = text;
        last_caption = caption;
        return (style & MB_YESNO) ? IDNO : IDOK;
    }
};

void copy_text(char* dest, const std::string& text)
{
    std::memset(dest, 0, BUFSIZE);
    std::memcpy(dest, text.data(), std::min<std::size_t>(text.size(), BUFSIZE - 1));
}

// Replies that say the connection itself is of no further use (RFC 3977
// 3.2.1, RFC 4643): service ending, a login needed or refused, access
// refused (often "too many connections"), a server fault.
bool refuses_connection(unsigned status)
{
    return status == 400 || status == AUTH_REQUIRED || status == AUTH_REJECTED ||
           status == AUTH_FAILED || status == 503;
}

// A yEnc check's sink: the bytes are only counted into the CRC.
struct discard_sink : byte_sink {
    bool write(std::span<const unsigned char>) override { return true; }
};

// The text after "22x n " of a reply names this Message-ID, or none.
bool names_other_id(std::string_view reply_text, const std::string& id)
{
    std::size_t open = reply_text.find('<');
    if (open == std::string_view::npos || id.empty())
        return false;
    std::size_t close = reply_text.find('>', open);
    if (close == std::string_view::npos)
        return false;
    return reply_text.substr(open, close - open + 1) != id;
}

} // namespace

struct article_pool::fetcher {
    Conversation* c = nullptr;
    std::size_t server = 0; // of the plan
    bool by_id = false;     // asks by Message-ID (no GROUP)
    quiet_display quiet;
    std::deque<std::size_t> in_flight; // requests sent, oldest first
    bool joined = false;               // the group is selected: requests may go out
    bool reading = false;              // the data of in_flight.front() is arriving
    bool done = false;                 // the conversation has ended
    // A 480 came before any login on this connection: no more requests go
    // out until the ones in flight are answered, then it logs in.
    bool login_due = false;
    bool logging_in = false; // the login runs; the repeated request is in flight
    FILE* spool = nullptr;   // where that data goes, unless held in memory
    // Where the end-marker scan stands: 0 inside a line, 1 at a line start,
    // 2 after a "." there, 3 after ".\r".
    int marker = 1;
    // What the article in front has brought so far, and how much it may.
    std::uint64_t article_taken = 0;
    std::uint64_t article_bound = 0;
    std::string drop_text, drop_caption; // why the pool ended it, if it did
    bool out_of_order = false;           // it was dropped for that: no failure of the server
};

article_pool::article_pool(int connections, int pipeline_depth, std::size_t memory_limit)
    : article_pool(server_plan{{server_entry{}}}, connections, pipeline_depth, memory_limit)
{
}

article_pool::article_pool(const server_plan& plan, int connections, int pipeline_depth,
                           std::size_t memory_limit, std::chrono::milliseconds retry_pause)
    : depth_(std::max(pipeline_depth, 1)), retry_pause_(retry_pause),
      servers_(std::max<std::size_t>(plan.servers.size(), 1)), memory_limit_(memory_limit)
{
    for (std::size_t k = 0; k < plan.servers.size(); ++k) {
        servers_[k].entry = plan.servers[k];
        int wanted = plan.servers[k].connections ? static_cast<int>(plan.servers[k].connections)
                                                 : connections;
        servers_[k].limit = std::clamp(wanted, 1, MAX_CONNECTIONS);
    }
    if (plan.servers.empty())
        servers_[0].limit = std::clamp(connections, 1, MAX_CONNECTIONS);
}

article_pool::~article_pool()
{
    for (auto& f : fetchers_) {
        if (f->spool) {
            std::fclose(f->spool);
            f->spool = nullptr;
        }
        if (f->c && f->c != first_ && !f->done)
            process_quitting(*f->c);
    }
    for (auto& j : jobs_)
        if (!j.spool.empty())
            remove_file(j.spool.c_str());
    if (first_) {
        first_->pool = nullptr;
        if (display_)
            first_->display = display_;
    }
}

void article_pool::attach(Conversation& first, std::size_t server)
{
    first_ = &first;
    first.pool = this;
    server = std::min(server, servers_.size() - 1);
    for (std::size_t k = 0; k < server; ++k)
        servers_[k].set_aside = true;
    first_server_ = server;
    auto f = std::make_unique<fetcher>();
    f->c = &first;
    f->server = server;
    f->by_id = server != 0;
    fetchers_.push_back(std::move(f));
}

void article_pool::set_password(std::size_t server, const char* text)
{
    if (server < servers_.size())
        servers_[server].password.assign(text ? text : "");
}

int article_pool::live(std::size_t server) const
{
    int n = 0;
    for (const auto& f : fetchers_)
        n += f->server == server && !f->done ? 1 : 0;
    return n;
}

std::size_t article_pool::waiting_count() const
{
    std::size_t n = 0;
    for (const auto& st : servers_)
        n += st.waiting.size();
    return n;
}

bool article_pool::asks_by_id(const Conversation& c) const
{
    for (const auto& f : fetchers_)
        if (f->c == &c)
            return f->by_id;
    return false;
}

article_pool::fetcher* article_pool::fetcher_of(const Conversation& c)
{
    for (auto& f : fetchers_)
        if (f->c == &c)
            return f.get();
    return nullptr;
}

bool article_pool::waiting_on(const Conversation& c) const
{
    for (const auto& f : fetchers_)
        if (f->c == &c)
            return !f->done && c.socket_open && (!f->joined || !f->in_flight.empty());
    return false;
}

int article_pool::connections_wanted(std::size_t server) const
{
    if (!started_ || ending_ || finished_ || server >= servers_.size())
        return 0;
    const server_state& st = servers_[server];
    if (st.set_aside || clock::now() < st.resume_at)
        return 0;
    int room = st.limit - live(server);
    // A helper that would find nothing to ask for is not worth its greeting.
    int wanted = std::min<int>(room, static_cast<int>(st.waiting.size()));
    return std::max(wanted, 0);
}

std::optional<std::chrono::steady_clock::time_point> article_pool::next_attempt() const
{
    std::optional<clock::time_point> next;
    if (!started_ || ending_ || finished_)
        return next;
    auto now = clock::now();
    for (std::size_t k = 0; k < servers_.size(); ++k) {
        const server_state& st = servers_[k];
        if (st.set_aside || st.resume_at <= now || st.waiting.empty() || live(k) >= st.limit)
            continue;
        if (!next || st.resume_at < *next)
            next = st.resume_at;
    }
    return next;
}

Conversation& article_pool::add_connection(SOCKET s, std::size_t server,
                                           const std::string& peer_address)
{
    server = std::min(server, servers_.size() - 1);
    auto f = std::make_unique<fetcher>();
    auto c = std::make_unique<Conversation>(&f->quiet);
    f->c = c.get();
    f->server = server;
    f->by_id = nzb_ || server != 0;
    c->pool = this;
    const stateMachine& r = first_->sm;
    // The first conversation's command and record; the server's own
    // connection rules and login (the first one's rules for a pool of one
    // server made without a plan).
    std::string login = r.szLoginName;
    if (servers_[server].entry.folder.empty()) {
        c->session.connection = first_->session.connection;
    } else {
        set_connection_options(*c, servers_[server].entry, peer_address);
        if (server != first_server_ || !servers_[server].entry.login.empty())
            login = servers_[server].entry.login;
    }
    if (peer_address.empty() && server == first_server_)
        c->session.connection.peer_address = first_->session.connection.peer_address;
    c->session.connection.ask_plain_login = false; // a helper never asks; the first one did
    init_conversation(*c, first_->commands, r.hwndDlg, r.hwndProgress, s, r.szServerName,
                      r.szNewsgroup, r.szSearchString, login.c_str(),
                      servers_[server].password.c_str(), r.nStateCmd, r.nDaysPast,
                      r.fListNewsgroups, r.fShowHdrs, r.fPastDays, r.fArticleText,
                      r.fBinaryAttachments, r.fURLs, r.fMakeLog, r.fDontSaveDups);
    headers_of(*c).newest_limit = headers_of(*first_).newest_limit;
    c->article_size_limit = first_->article_size_limit;
    // The record holds the search string already prepared (upper case).
    copy_text(c->sm.szSearchString, r.szSearchString);
    c->nzb = nzb_ ? nzb_download_ : first_->nzb;
    c->dateLimit = first_->dateLimit;
    c->article_size_limit = first_->article_size_limit;
    c->support_address = first_->support_address;
    // A helper that says nothing about logins: the first conversation
    // reports that once.
    c->session.fLoginUsed = 1;
    fetchers_.push_back(std::move(f));
    helpers_.push_back(std::move(c));
    return *helpers_.back();
}

void article_pool::connection_failed(std::size_t server)
{
    failed_once(std::min(server, servers_.size() - 1), failure::lost);
    check_done();
}

// A connection of `server` was refused, could not be made or was lost: the
// server is asked again after a pause that grows with the failures in a row
// ("too many connections": with no more than it has open now); with nothing
// open and a failure too many, it is set aside and its jobs go on. A login
// refused is not tried again: the connections open go on, and once none is
// left the server is set aside.
void article_pool::failed_once(std::size_t server, failure why)
{
    server_state& st = servers_[server];
    ++st.failures;
    int open = live(server);
    if (why != failure::lost)
        st.limit = std::max(1, open);
    bool for_good = why == failure::login_refused;
    if (for_good)
        st.limit = open;
    st.resume_at = clock::now() + retry_pause_ * std::min(st.failures, RETRY_PAUSE_STEPS);
    if (open == 0 && (for_good || st.failures >= MAX_FAILURES_IN_ROW) && !st.set_aside) {
        st.set_aside = true;
        std::set<std::size_t> left;
        left.swap(st.waiting);
        for (std::size_t i : left) {
            ++st.counts.refused;
            pass_on(i, server);
            if (jobs_[i].at != job::state::waiting)
                jobs_[i].at = job::state::lost;
        }
    }
}

// Job `i`, which `from` did not give, goes to the next server that may
// have it (waiting there); else it keeps its state.
void article_pool::pass_on(std::size_t i, std::size_t from)
{
    job& j = jobs_[i];
    if (!nzb_ && j.message_id.empty())
        return; // only its number is known, which means nothing elsewhere
    for (std::size_t k = from + 1; k < servers_.size(); ++k) {
        if (servers_[k].set_aside)
            continue;
        j.server = k;
        j.at = job::state::waiting;
        j.tries = 0;
        servers_[k].waiting.insert(i);
        return;
    }
}

// A server with nothing open that failed more than once: while it waits,
// the servers after it take its jobs.
void article_pool::hand_on_idle_servers()
{
    auto now = clock::now();
    for (std::size_t k = 0; k + 1 < servers_.size(); ++k) {
        server_state& st = servers_[k];
        if (st.set_aside || st.waiting.empty() || st.failures < 2 || st.resume_at <= now ||
            live(k) > 0)
            continue;
        bool later = false;
        for (std::size_t t = k + 1; t < servers_.size(); ++t)
            later = later || !servers_[t].set_aside;
        if (!later)
            continue;
        std::set<std::size_t> left;
        left.swap(st.waiting);
        for (std::size_t i : left) {
            pass_on(i, k);
            if (jobs_[i].server == k)
                st.waiting.insert(i); // no Message-ID: it waits for this server
            else
                ++st.counts.refused;
        }
    }
}

std::string article_pool::request_text(const fetcher& f, const job& j) const
{
    if (nzb_)
        return "BODY " + j.message_id + "\r\n";
    if (!f.by_id && j.number != 0)
        return format_text("ARTICLE %llu\r\n", static_cast<unsigned long long>(j.number));
    return "ARTICLE " + j.message_id + "\r\n";
}

void article_pool::let_go(job& j)
{
    held_bytes_ -= j.held_capacity;
    j.held_capacity = 0;
    std::vector<std::string>().swap(j.held);
}

// `n` bytes of the article `j` that `f` receives: in memory while the bound
// allows; from the first byte that would pass it, all of the article goes to
// a temporary file, what was held of it first. False when the run is to end
// (the message is shown).
bool article_pool::hold(fetcher& f, job& j, const char* data, std::size_t n)
{
    bool written = true;
    if (!f.spool) {
        std::size_t room = held_bytes_ < memory_limit_ ? memory_limit_ - held_bytes_ : 0;
        std::size_t keep = std::min(n, room);
        // What a piece's heap buffer grew by counts against the bound (and
        // the same is given back when the job lets go: a short piece's
        // capacity lies inside the string itself).
        auto count = [&](std::size_t before, const std::string& piece) {
            std::size_t grown = piece.capacity() - before;
            held_bytes_ += grown;
            j.held_capacity += grown;
        };
        while (keep > 0) {
            if (j.held.empty() || j.held.back().size() == HOLD_PIECE) {
                // A whole piece at once where the bound has room for it: a
                // piece grown by appends would be copied each time it
                // doubles, and its last doubling would pass the bound.
                std::string& fresh = j.held.emplace_back();
                std::size_t before = fresh.capacity();
                if (memory_limit_ - std::min(memory_limit_, held_bytes_) >= HOLD_PIECE)
                    fresh.reserve(HOLD_PIECE);
                count(before, fresh);
            }
            std::string& piece = j.held.back();
            std::size_t take = std::min(keep, HOLD_PIECE - piece.size());
            std::size_t before = piece.capacity();
            piece.append(data, take);
            count(before, piece);
            data += take;
            n -= take;
            keep -= take;
        }
        if (n == 0)
            return true;
        j.spool = spool_name(j.number);
        f.spool = open_exclusive(j.spool.c_str());
        if (!f.spool) {
            message_box(display_, first_->sm.hwndDlg, file_error_text("create", j.spool, errno),
                        "fopen() error", MB_OK);
            j.spool.clear();
            end_run();
            return false;
        }
        for (const std::string& piece : j.held)
            written =
                written && std::fwrite(piece.data(), 1, piece.size(), f.spool) == piece.size();
        let_go(j);
    }
    if (!written || std::fwrite(data, 1, n, f.spool) != n) {
        message_box(display_, first_->sm.hwndDlg, file_error_text("write", j.spool, errno),
                    "fwrite() error", MB_OK);
        end_run();
        return false;
    }
    return true;
}

std::string article_pool::spool_name(article_number number)
{
    std::string folder = std::string(first_->sm.szServerName);
    return path_join(folder, format_text(".kestrova-%ld-%u-%llu.part", static_cast<long>(getpid()),
                                         ++spool_serial_, static_cast<unsigned long long>(number)));
}

int article_pool::start(Conversation& c)
{
    header_fetch& hf = headers_of(c);
    fetcher* f = fetcher_of(c);
    if (!f)
        return -1;
    if (!started_) {
        if (&c != first_)
            return -1;
        const stateMachine& s = c.sm;
        nzb_ = c.nzb != nullptr; // get-nzb: the first conversation holds the NZB
        std::size_t to = f->server;
        if (nzb_) {
            // The segments the single conversation would ask for, in order.
            nzb_download_ = c.nzb;
            if (!nzb_download_ || !prepare_nzb_queue(c))
                return -1;
            f->by_id = true;
            const nzb_download& d = *nzb_download_;
            for (const auto& ref : d.queue)
                jobs_.push_back(nzb_job(d, ref, to));
        }
        // The walk the single conversation makes, all at once: every record
        // it would ask for becomes a job, in header-file order.
        for (; !nzb_;) {
            hf.search_match = 0;
            if (!get_hdr_file_line(c, s.hwndDlg, s.szSearchString))
                break;
            article_number an = hf.an;
            if (hf.search_match)
                c.subject_matched = true;
            if (!hf.search_match || !set_part_wanted(take_record_in_hand(c)))
                continue; // no match, or a part of a set that is here already
            job added;
            added.number = an;
            added.subject = hf.szSubject;
            added.sender = hf.szSender;
            added.date = hf.szMsgDate;
            added.lines = hf.nLines;
            added.message_id = hf.message_id;
            added.server = to;
            added.bytes = hf.nBytes;
            // par2 recovery volumes wait until the rest is written.
            bool volume = s.fBinaryAttachments && is_recovery_volume_subject(added.subject);
            (volume ? held_ : jobs_).push_back(std::move(added));
        }
        if (jobs_.empty() && !held_.empty()) {
            jobs_ = std::move(held_); // nothing else to wait for
            held_.clear();
        }
        if (jobs_.empty()) {
            report_no_match(c);
            return -1;
        }
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            servers_[to].waiting.insert(i);
            bytes_total_ += jobs_[i].bytes;
        }

        // The writer scans what the fetchers bring with a scan of its own,
        // set up as the first conversation's.
        writer_ = std::make_unique<article_scan>(c.display, c.article_count);
        article_scan& w = *writer_;
        w.copy_setup(scan_of(c));
        w.findPtr = 0;
        if (s.fURLs && open_url_file(w, s.hwndDlg, s.szNewsgroup) != 0) {
            scan_of(c).nMatches = 1; // as when the first request had gone out
            return -1;
        }
        // From here the first conversation is one fetcher among others:
        // what goes wrong on it is the pool's to report.
        display_ = c.display;
        c.display = &f->quiet;
        started_ = true;
        if (nzb_)
            report_written(); // "0 of N segments", as one conversation shows it
    }
    f->joined = true;
    fill_pipeline(*f);
    return 0;
}

void article_pool::fill_pipeline(fetcher& f)
{
    if (ending_ || finished_ || !f.joined || f.done || !f.c->socket_open || f.login_due ||
        f.logging_in)
        return;
    std::set<std::size_t>& waiting = servers_[f.server].waiting;
    // Leave work for the connections still to come: each takes about its
    // share of what is left, at most the pipeline's depth.
    int planned = live(f.server) + connections_wanted(f.server);
    std::size_t unfinished = waiting.size();
    for (const auto& g : fetchers_)
        if (g->server == f.server)
            unfinished += g->in_flight.size();
    std::size_t share = (unfinished + static_cast<std::size_t>(planned) - 1) /
                        static_cast<std::size_t>(std::max(planned, 1));
    std::size_t cap = std::clamp<std::size_t>(share, 1, static_cast<std::size_t>(depth_));

    std::string commands;
    while (f.in_flight.size() < cap && !waiting.empty()) {
        std::size_t i = *waiting.begin();
        waiting.erase(waiting.begin());
        jobs_[i].at = job::state::in_flight;
        f.in_flight.push_back(i);
        f.c->sendbuf = request_text(f, jobs_[i]);
        commands += f.c->sendbuf;
        ++scan_of(*f.c).nMatches;
    }
    // One send for the lot (RFC 3977 3.5); a broken connection shows up on
    // the receiving side.
    if (!commands.empty())
        send_text(*f.c, commands);
}

void article_pool::requeue(fetcher& f)
{
    if (f.spool) {
        std::fclose(f.spool);
        f.spool = nullptr;
    }
    bool front = true;
    for (std::size_t i : f.in_flight) {
        job& j = jobs_[i];
        if (!j.spool.empty()) {
            remove_file(j.spool.c_str());
            j.spool.clear();
        }
        let_go(j);
        // Only the job that was due when the connection went counts a loss.
        if (front && ++j.tries >= MAX_TRIES)
            j.at = job::state::lost;
        else {
            j.at = job::state::waiting;
            servers_[j.server].waiting.insert(i);
        }
        front = false;
    }
    f.in_flight.clear();
    f.reading = false;
    for (auto& g : fetchers_)
        fill_pipeline(*g);
}

int article_pool::fault(fetcher& f, const std::string& text)
{
    // A server that loses track of pipelined requests: this connection's
    // data can no longer be trusted; go on one request at a time, on a
    // fresh connection in its place.
    if (!out_of_order_shown_) {
        out_of_order_shown_ = true;
        message_box(display_, first_->sm.hwndDlg, text + "\r\nGoing on one request at a time.",
                    "Message parse error", MB_OK);
    }
    depth_ = 1;
    f.out_of_order = true;
    f.drop_text = text;
    f.drop_caption = "Message parse error";
    return -1;
}

// One reply line. 1: taken; 0: the line is still on its way; -1: the
// connection is to end (or the run, when ending_ is set).
int article_pool::take_reply(fetcher& f)
{
    Conversation& c = *f.c;
    int n = get_one_line(c, c.szResponse);
    if (n == 0)
        return 0;
    unsigned status = 0;
    if (n < 0 || std::sscanf(c.szResponse.c_str(), "%u", &status) < 1 || f.in_flight.empty()) {
        std::string text = "The server sent \"" + c.szResponse.substr(0, 60) +
                           "\" where the reply to an ARTICLE command was due";
        if (f.in_flight.empty())
            text = "The server sent a reply to a command that was not sent";
        for (char& ch : text)
            if (ch == '\r' || ch == '\n')
                ch = ' ';
        return fault(f, text);
    }
    c.status = status;
    std::size_t index = f.in_flight.front();
    job& j = jobs_[index];
    server_state& st = servers_[f.server];
    if (status == ARTICLE_FOLLOWS || status == BODY_FOLLOWS) {
        // RFC 3977 6.2.1: "220 n message-id"; the number, or the Message-ID,
        // must be the one asked for.
        reply_line reply;
        std::string_view rest;
        article_number answered = 0;
        bool parsed = parse_reply_line(c.szResponse, reply);
        if (parsed && !f.by_id && take_article_number(reply.text, answered, rest) &&
            answered != j.number) {
            return fault(f, format_text("The server answered ARTICLE %llu with article %llu: its "
                                        "replies are out of order",
                                        static_cast<unsigned long long>(j.number),
                                        static_cast<unsigned long long>(answered)));
        }
        if (parsed && f.by_id && names_other_id(reply.text, j.message_id)) {
            std::string other(reply.text);
            other = other.substr(other.find('<'));
            other = other.substr(0, other.find('>') + 1);
            return fault(f, "The server answered " + std::string(nzb_ ? "BODY " : "ARTICLE ") +
                                j.message_id + " with " + other.substr(0, 200) +
                                ": its replies are out of order");
        }
        let_go(j);
        f.reading = true;
        f.marker = 1;
        f.article_taken = 0;
        f.article_bound = article_reply_bound(j.bytes, c.article_size_limit);
        return 1;
    }
    f.in_flight.pop_front();
    if (status == NO_SUCH_ARTICLE || status == NO_ARTICLE_WITH_ID) {
        // A proper answer: the server works; the next one may have it.
        st.failures = 0;
        ++st.counts.missing;
        j.at = job::state::missing;
        pass_on(index, f.server);
    } else if (status == AUTH_REQUIRED && !c.session.login_sent) {
        // The server wants a login for articles: this connection logs in
        // once what is in flight is answered (process_replies), and the job
        // waits again, no loss counted.
        j.at = job::state::waiting;
        st.waiting.insert(index);
        f.login_due = true;
    } else if (refuses_connection(status)) {
        f.in_flight.push_front(index);
        reply_line said;
        f.drop_text = "The server answered " + (parse_reply_line(c.szResponse, said)
                                                    ? server_said(status, said.text)
                                                    : std::to_string(status));
        f.drop_caption = "News server not ready";
        return -1;
    } else {
        ++st.counts.refused;
        j.at = job::state::refused;
        j.status = status;
        reply_line said;
        j.said = parse_reply_line(c.szResponse, said) ? server_said(status, said.text)
                                                      : std::to_string(status);
        pass_on(index, f.server);
    }
    return 1;
}

const char* find_data_end(int& marker, const char* from, const char* end, bool& complete)
{
    const char* p = from;
    complete = false;
    while (p < end && !complete) {
        switch (marker) {
        case 0: {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
            p = lf ? lf + 1 : end;
            if (lf)
                marker = 1;
            break;
        }
        case 1:
            marker = *p == '.' ? 2 : *p == '\n' ? 1 : 0;
            ++p;
            break;
        case 2:
            marker = *p == '\r' ? 3 : *p == '\n' ? 1 : 0;
            ++p;
            break;
        default:
            complete = *p == '\n';
            marker = *p == '\n' ? 1 : 0;
            ++p;
            break;
        }
    }
    return p;
}

// The data of the article in front, up to its end marker, into its
// temporary file as it came (still dot-stuffed: the writer's line reader
// undoes that exactly as for a single connection). 1: the article is
// complete; 0: the chunk is used up before its end marker; -1: the run ends.
int article_pool::take_data(fetcher& f)
{
    Conversation& c = *f.c;
    const char* at = c.session.rawbuf.data() + c.session.rawbuf_ptr;
    const char* end = c.session.rawbuf.data() + c.session.bytes_rcvd;
    bool complete = false;
    const char* p = find_data_end(f.marker, at, end, complete);
    job& j = jobs_[f.in_flight.front()];
    std::size_t n = static_cast<std::size_t>(p - at);
    if (n > f.article_bound - std::min(f.article_bound, f.article_taken))
        return over_bound(f);
    f.article_taken += n;
    if (!hold(f, j, at, n))
        return -1;
    c.session.rawbuf_ptr += n;
    if (!complete)
        return 0;
    int closed = f.spool ? std::fclose(f.spool) : 0;
    f.spool = nullptr;
    if (closed != 0) {
        message_box(display_, first_->sm.hwndDlg, file_error_text("write", j.spool, errno),
                    "fwrite() error", MB_OK);
        end_run();
        return -1;
    }
    std::size_t index = f.in_flight.front();
    f.in_flight.pop_front();
    f.reading = false;
    server_state& st = servers_[f.server];
    st.failures = 0;
    j.at = job::state::fetched;
    // A damaged copy is asked of the next server, while there is one.
    bool later = false;
    for (std::size_t k = f.server + 1; k < servers_.size(); ++k)
        later = later || !servers_[k].set_aside;
    if (later && damaged(j)) {
        ++st.counts.damaged;
        if (!j.spool.empty()) {
            remove_file(j.spool.c_str());
            j.spool.clear();
        }
        let_go(j);
        pass_on(index, f.server);
        return 1;
    }
    ++st.counts.fetched;
    return 1;
}

// The yEnc blocks of a fetched article (still dot-stuffed, as received),
// checked: a block cut short, or whose size or CRC does not match what its
// =yend line says, is damaged. An article without yEnc cannot be told.
bool article_pool::damaged(const job& j) const
{
    discard_sink sink;
    std::unique_ptr<yenc_decoder> decoder;
    bool bad = false;
    std::string line;
    auto take_line = [&](std::string_view text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.remove_suffix(1);
        if (text == ".")
            return; // the end marker
        if (!text.empty() && text.front() == '.')
            text.remove_prefix(1);
        if (!decoder) {
            if (!is_ybegin_line(text))
                return;
            decoder = std::make_unique<yenc_decoder>(sink);
        }
        if (decoder->feed(text) == yenc_decoder::feed_result::finished) {
            bad = bad || decoder->part_crc() == crc_check::bad ||
                  decoder->file_crc() == crc_check::bad ||
                  (decoder->flags() & YENC_SIZE_MISMATCH) != 0;
            decoder.reset();
        }
    };
    auto feed = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            std::size_t lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                line.append(bytes);
                return;
            }
            if (line.empty()) {
                take_line(bytes.substr(0, lf + 1));
            } else {
                line.append(bytes.substr(0, lf + 1));
                take_line(line);
                line.clear();
            }
            bytes.remove_prefix(lf + 1);
        }
    };
    if (j.spool.empty()) {
        for (const std::string& piece : j.held)
            feed(piece);
    } else {
        FILE* in = open_file(j.spool.c_str(), "rb");
        if (!in)
            return false; // the writer says so
        std::vector<char> chunk(64 * 1024);
        for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;)
            feed(std::string_view(chunk.data(), n));
        std::fclose(in);
    }
    if (!line.empty())
        take_line(line);
    // A block that never reached its =yend was cut short.
    return bad || decoder != nullptr;
}

// The article in front brings more than its bound: it is given up (what
// was held of it let go, its temporary file removed) and counts as not
// fetched; the connection, in the middle of that reply, is dropped, its
// other requests go back to the others, and a fresh connection may take
// its place.
int article_pool::over_bound(fetcher& f)
{
    Conversation& c = *f.c;
    std::size_t i = f.in_flight.front();
    f.in_flight.pop_front();
    f.reading = false;
    job& j = jobs_[i];
    if (f.spool) {
        std::fclose(f.spool);
        f.spool = nullptr;
    }
    if (!j.spool.empty()) {
        remove_file(j.spool.c_str());
        j.spool.clear();
    }
    let_go(j);
    j.at = job::state::lost;
    c.session.rawbuf_ptr = c.session.bytes_rcvd;
    std::string what = j.number != 0 && !f.by_id ? std::to_string(j.number) : j.message_id;
    std::string text = format_text("The server sent more than %llu bytes for article %s; it was "
                                   "stopped",
                                   static_cast<unsigned long long>(f.article_bound), what.c_str());
    message_box(display_, first_->sm.hwndDlg, text, "Reply too long", MB_OK);
    f.out_of_order = true; // not the server's failure: a fresh connection may come at once
    return -1;
}

// Replies and article data as they arrive on one of the pool's connections;
// new requests go out as old ones are answered. WAITING_FOR_ARTICLE_REPLY
// while the connection is of use, QUITTING when it is to end.
int article_pool::process_replies(Conversation& c)
{
    fetcher* f = fetcher_of(c);
    if (!f || ending_ || finished_)
        return QUITTING;
    f->logging_in = false; // a reply to an ARTICLE command: any login is over
    while (c.session.rawbuf_ptr < c.session.bytes_rcvd) {
        int r = f->reading ? take_data(*f) : take_reply(*f);
        if (r < 0)
            return QUITTING;
        if (r == 0)
            break;
    }
    if (f->login_due && f->in_flight.empty()) {
        f->login_due = false;
        std::set<std::size_t>& waiting = servers_[f->server].waiting;
        if (!waiting.empty()) {
            // The login as a single conversation makes it (start_login): on
            // success the refused request, the next job, goes out again.
            std::size_t i = *waiting.begin();
            waiting.erase(waiting.begin());
            jobs_[i].at = job::state::in_flight;
            f->in_flight.push_back(i);
            c.sendbuf = request_text(*f, jobs_[i]);
            ++scan_of(c).nMatches;
            f->logging_in = true;
            return start_login(c);
        }
    }
    fill_pipeline(*f);
    return WAITING_FOR_ARTICLE_REPLY;
}

int article_pool::dispatch(Conversation& c)
{
    // A message box of the pool's is open (the window keeps turning its
    // message loop meanwhile): the event waits until it is closed.
    if (busy_) {
        c.held_notification = true;
        return c.sm.nState;
    }
    busy_ = true;
    // The helpers log in with the first conversation's password, which the
    // engine wipes from its record once it has gone out: the pool keeps its
    // own copy, from before the first conversation's login.
    if (&c == first_ && !password_taken_) {
        password_taken_ = true;
        for (const auto& g : fetchers_)
            if (g->c == first_ && servers_[g->server].password.view().empty())
                servers_[g->server].password.assign(c.sm.szPassword);
    }
    int r = state_machine(c);
    fetcher* f = fetcher_of(c);
    if (&c == first_ && !started_) {
        busy_ = false;
        return r; // the header phase: the front end deals with its end
    }
    if (first_->quit_signal_rcvd)
        quit_latched_ = true;
    if (&c == first_ && r == LOGIN_NOT_REQUIRED)
        login_not_required_ = true;
    if (f && !f->done && (c.sm.nState == QUITTING || !c.socket_open)) {
        f->done = true;
        if (!f->drop_text.empty()) {
            last_failure_text_ = f->drop_text;
            last_failure_caption_ = f->drop_caption;
        } else if (!f->quiet.last_text.empty()) {
            last_failure_text_ = f->quiet.last_text;
            last_failure_caption_ = f->quiet.last_caption;
        }
        // Not of the run's own doing: the server is asked again later,
        // with fewer connections after "too many connections".
        if (!ending_ && !finished_ && !f->out_of_order) {
            failure why =
                c.status == AUTH_REQUIRED || c.status == AUTH_REJECTED ? failure::login_refused
                : !f->joined && (c.status == 400 || c.status == AUTH_FAILED) ? failure::too_many
                                                                             : failure::lost;
            failed_once(f->server, why);
        }
        requeue(*f);
    }
    settle();
    busy_ = false;
    return finished_ ? QUITTING : r;
}

void article_pool::timed_out(Conversation& c, const std::string& text)
{
    fetcher* f = fetcher_of(c);
    if (!f || f->done)
        return;
    f->drop_text = text;
    f->drop_caption = "Timeout";
    process_quitting(c);
    f->done = true;
    last_failure_text_ = text;
    last_failure_caption_ = "Timeout";
    failed_once(f->server, failure::lost);
    requeue(*f);
    settle();
}

void article_pool::stop()
{
    quit_latched_ = true;
    settle();
}

void article_pool::abandon()
{
    if (started_ && !finished_) {
        end_run();
        finish();
    }
}

// After every event: write what is ready, and end the run when it is over.
void article_pool::settle()
{
    if (!started_ || finished_)
        return;
    hand_on_idle_servers();
    for (auto& g : fetchers_)
        fill_pipeline(*g);
    write_ready();
    if (ending_)
        finish();
    else
        check_done();
}

void article_pool::write_ready()
{
    while (!ending_ && next_to_write_ < jobs_.size()) {
        job& j = jobs_[next_to_write_];
        if (j.at == job::state::waiting || j.at == job::state::in_flight)
            return;
        ++next_to_write_;
        bytes_written_ += j.bytes;
        if (j.at == job::state::lost)
            continue;
        if (write_job(j) != 0) {
            end_run();
            return;
        }
        report_written();
    }
    // Stop with nothing left to finish: the run ends here.
    if (!ending_ && quit_latched_ && next_to_write_ < jobs_.size()) {
        set_status_text(display_, writer_->hwndStatusBar, 1, "Got quit signal");
        end_run();
    }
}

// The jobs written of all, as counts and bytes.
void article_pool::report_written()
{
    progress_record r;
    r.unit = nzb_ ? "segments" : "articles";
    r.items_done = next_to_write_;
    r.items_total = jobs_.size();
    r.bytes_done = bytes_written_;
    r.bytes_total = bytes_total_;
    if (next_to_write_ < jobs_.size())
        r.current = jobs_[next_to_write_].subject;
    report_progress(display_, writer_->hwndProgress, r);
}

// A job's data through the writer's scan as it came from the server (the
// pieces held, or the spooled file): 1 once its end marker came, 0 when the
// data ended before it, -1 after a message. `read_failed`: the spooled file
// could not be read back.
int article_pool::feed_job(job& j, bool& read_failed)
{
    article_scan& w = *writer_;
    int r = 0;
    read_failed = false;
    w.new_reply();
    if (j.spool.empty()) {
        for (std::size_t k = 0; k < j.held.size() && r == 0; ++k)
            r = w.feed(j.held[k]);
        let_go(j);
        return r;
    }
    FILE* in = open_own_file(j.spool.c_str());
    if (!in) {
        message_box(w.display, w.hwndDlg, format_text("Can't read %s", j.spool.c_str()),
                    "fopen() error", MB_OK);
        return -1;
    }
    spool_buffer_.resize(RECEIVE_BUFFER);
    while (r == 0) {
        std::size_t n = std::fread(spool_buffer_.data(), 1, spool_buffer_.size(), in);
        if (n == 0)
            break;
        r = w.feed(std::string_view(spool_buffer_.data(), n));
    }
    read_failed = std::ferror(in) != 0;
    std::fclose(in);
    remove_file(j.spool.c_str());
    j.spool.clear();
    return r;
}

// One job through the writer, as process_article_reply and the body scanner
// would have taken it from the server. 0 to go on, -1 to end the run.
int article_pool::write_job(job& j)
{
    if (nzb_)
        return write_segment(j);
    article_scan& w = *writer_;
    bool quitting = quit_latched_;
    w.body_only = false;
    w.new_article();
    w.an = j.number;
    copy_text(w.szSubject, j.subject);
    copy_text(w.szSender, j.sender);
    copy_text(w.szMsgDate, j.date);
    w.nLines = j.lines;
    w.nBytes = j.bytes;
    ++w.nMatches;
    set_progress(w.display, w.hwndProgress, 0);
    if (j.at == job::state::missing) {
        j.at = job::state::written;
        return 0;
    }
    if (j.at == job::state::refused) {
        message_box(w.display, w.hwndDlg, "The server refused an article: " + j.said,
                    "Message parse error", MB_OK);
        return -1;
    }
    if (w.open_article() != 0)
        return -1;
    bool read_failed = false;
    int r = feed_job(j, read_failed);
    j.at = job::state::written;
    if (r == 0) {
        message_box(w.display, w.hwndDlg,
                    read_failed ? "Can't read a fetched article back"
                                : "A fetched article ended before its end marker",
                    "fread() error", MB_OK);
        return -1;
    }
    if (r < 0 || w.end_article(quitting) != 0 || quitting)
        return -1;
    return 0;
}

// One segment through the writer, as the NZB download would have taken its
// BODY reply from the server. 0 to go on, -1 to end the run.
int article_pool::write_segment(job& j)
{
    article_scan& w = *writer_;
    nzb_download& d = *nzb_download_;
    const nzb_file& file = d.files[j.nzb_file];
    bool quitting = quit_latched_;
    set_progress(w.display, w.hwndProgress,
                 static_cast<int>(next_to_write_ * 100 / std::max<std::size_t>(jobs_.size(), 1)));
    if (j.at == job::state::missing) {
        j.at = job::state::written;
        ++d.missing;
        ++d.missing_of[j.nzb_file];
        set_status_text(w.display, w.hwndStatusBar, 1,
                        format_text("Segment %ld of %s is not on the server (%s)", j.segment_number,
                                    file.subject.c_str(), j.message_id.c_str()));
        return 0;
    }
    if (j.at == job::state::refused) {
        message_box(
            w.display, w.hwndDlg,
            format_text("The server answered BODY %s with: %u", j.message_id.c_str(), j.status),
            "Message parse error", MB_OK);
        return -1;
    }
    begin_nzb_segment(w, file, j.segment_number);
    bool read_failed = false;
    int r = feed_job(j, read_failed);
    j.at = job::state::written;
    if (r == 0) {
        message_box(w.display, w.hwndDlg,
                    read_failed ? "Can't read a fetched segment back"
                                : "A fetched segment ended before its end marker",
                    "fread() error", MB_OK);
        return -1;
    }
    if (r < 0 || end_nzb_segment(w, d, j.nzb_file, file.segments[j.nzb_segment]) != 0)
        return -1;
    return quitting ? -1 : 0;
}

// No more requests and nothing more written; the run ends at the next
// settle(), outside any dispatch.
void article_pool::end_run()
{
    ending_ = true;
    for (auto& st : servers_)
        st.waiting.clear();
}

void article_pool::check_done()
{
    if (!started_ || finished_ || ending_)
        return;
    if (next_to_write_ >= jobs_.size()) {
        if (release_held())
            return;
        finish();
        return;
    }
    bool live = false;
    for (const auto& f : fetchers_)
        live = live || !f->done;
    for (std::size_t k = 0; k < servers_.size() && !live; ++k)
        live = connections_wanted(k) > 0;
    if (live || next_attempt())
        return;
    // No connection is left: what was fetched is written, the rest is lost.
    for (auto& j : jobs_)
        if (j.at == job::state::waiting || j.at == job::state::in_flight)
            j.at = job::state::lost;
    for (auto& st : servers_)
        st.waiting.clear();
    if (!last_failure_text_.empty())
        message_box(display_, first_->sm.hwndDlg, last_failure_text_, last_failure_caption_, MB_OK);
    last_failure_text_.clear();
    write_ready();
    if (!finished_)
        finish();
}

article_pool::job article_pool::nzb_job(const nzb_download& d, const nzb_download::segment_ref& ref,
                                        std::size_t server)
{
    const nzb_file& file = d.files[ref.file];
    job added;
    added.message_id = file.segments[ref.segment].message_id;
    added.nzb_file = ref.file;
    added.nzb_segment = ref.segment;
    added.segment_number = file.segments[ref.segment].number;
    added.bytes = file.segments[ref.segment].bytes;
    added.subject = file.subject;
    added.server = server;
    return added;
}

// Everything else is written: the recovery volumes the sets still need
// become jobs, asked of the primary first. False when none is needed.
bool article_pool::release_held()
{
    if (!writer_)
        return false;
    std::size_t first_new = jobs_.size();
    if (nzb_) {
        nzb_download& d = *nzb_download_;
        std::size_t before = d.queue.size();
        if (!release_held_volumes(*writer_, d))
            return false;
        for (std::size_t q = before; q < d.queue.size(); ++q)
            jobs_.push_back(nzb_job(d, d.queue[q], 0));
    } else {
        if (held_.empty())
            return false;
        std::vector<std::string> subjects;
        for (const auto& j : held_)
            subjects.push_back(j.subject);
        for (std::size_t i : recovery_volumes_wanted(*writer_, subjects))
            jobs_.push_back(std::move(held_[i]));
        held_.clear();
    }
    if (jobs_.size() == first_new)
        return false;
    for (std::size_t i = first_new; i < jobs_.size(); ++i) {
        jobs_[i].server = 0;
        servers_[0].waiting.insert(i);
        bytes_total_ += jobs_[i].bytes;
    }
    for (auto& f : fetchers_)
        fill_pipeline(*f);
    return true;
}

void article_pool::finish()
{
    if (finished_)
        return;
    finished_ = true;
    ending_ = true;
    for (auto& f : fetchers_) {
        if (f->spool) {
            std::fclose(f->spool);
            f->spool = nullptr;
        }
        if (f->c != first_ && !f->done) {
            process_quitting(*f->c);
            f->done = true;
        }
    }
    for (auto& j : jobs_) {
        if (!j.spool.empty()) {
            remove_file(j.spool.c_str());
            j.spool.clear();
        }
        let_go(j);
    }

    std::vector<article_number> lost;
    std::vector<const std::string*> lost_ids;
    for (const auto& j : jobs_)
        if (j.at == job::state::lost) {
            lost.push_back(j.number);
            lost_ids.push_back(&j.message_id);
        }
    Conversation& c = *first_;
    c.display = display_;
    if (nzb_ && !lost.empty()) {
        std::string ids;
        for (std::size_t i = 0; i < lost_ids.size() && i < 20; ++i)
            ids += (i ? ", " : "") + *lost_ids[i];
        if (lost_ids.size() > 20)
            ids += ", ...";
        message_box(display_, c.sm.hwndDlg,
                    format_text("Could not get %zu of the %zu segments of the NZB: %s", lost.size(),
                                jobs_.size(), ids.c_str()),
                    "get-nzb", MB_OK);
    } else if (!lost.empty()) {
        std::string numbers;
        for (std::size_t i = 0; i < lost.size() && i < 20; ++i)
            numbers += (i ? ", " : "") + std::to_string(lost[i]);
        if (lost.size() > 20)
            numbers += ", ...";
        message_box(display_, c.sm.hwndDlg,
                    format_text("Could not get %zu of the %zu articles matching the search "
                                "string: %s",
                                lost.size(), jobs_.size(), numbers.c_str()),
                    "Get Articles", MB_OK);
    }
    // The writer's files close with the first conversation, which reports
    // the totals as a single conversation would.
    if (writer_) {
        article_scan& w = *writer_;
        // An attachment or article cut short never takes its name; the
        // links page gets its last line.
        w.attachment_out.abandon();
        w.article_out.abandon();
        close_url_file(w);
        article_scan& counts = scan_of(c);
        counts.nMatches = w.nMatches;
        counts.nAttachments = w.nAttachments;
        counts.nArticleTexts = w.nArticleTexts;
        counts.binaries = std::move(w.binaries); // the sets the writer saw, for the summary
    }
    if (c.session.fLoginUsed == 0 && c.sm.szLoginName[0] != '\0' && c.session.no_login_ok) {
        c.session.fLoginUsed = 1;
        login_not_required_ = true;
    }
    if (nzb_)
        c.nzb = nzb_download_; // its counts, for the closing message
    c.closing_note = servers_text();
    c.sm.nState = process_quitting(c);
    c.closing_note.clear();
}

// With several servers: what each gave, lacked, delivered damaged or refused.
std::string article_pool::servers_text() const
{
    if (servers_.size() < 2)
        return {};
    std::string text;
    for (const auto& st : servers_) {
        const server_counts& n = st.counts;
        text += format_text("%s%s: %zu fetched, %zu missing, %zu damaged, %zu refused",
                            text.empty() ? "" : "; ", st.entry.folder.c_str(), n.fetched, n.missing,
                            n.damaged, n.refused);
        if (st.set_aside)
            text += " (set aside)";
    }
    return text;
}

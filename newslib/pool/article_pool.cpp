// The coordinator of Get Articles over several connections (article_pool.h):
// the jobs and where each stands, the fetchers that request and receive
// them, and the writer that scans the fetched articles in job order.
//
// A job moves waiting -> in_flight -> fetched (or missing after 423, or
// refused with another code) -> written; a job whose connection is lost goes
// back to waiting, and after MAX_TRIES losses while it was being received,
// or when no connection is left, to lost.
#include "article_pool.h"
#include "extract/yenc_attachment.h"

#include "cache/cache.h"
#include "extract/extract.h"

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

} // namespace

struct article_pool::fetcher {
    Conversation* c = nullptr;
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
};

article_pool::article_pool(int connections, int pipeline_depth, std::size_t memory_limit)
    : connections_(std::clamp(connections, 1, MAX_CONNECTIONS)),
      depth_(std::max(pipeline_depth, 1)), memory_limit_(memory_limit)
{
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

void article_pool::attach(Conversation& first)
{
    first_ = &first;
    first.pool = this;
    auto f = std::make_unique<fetcher>();
    f->c = &first;
    fetchers_.push_back(std::move(f));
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

int article_pool::connections_wanted() const
{
    if (!started_ || ending_ || finished_)
        return 0;
    int live = 0;
    for (const auto& f : fetchers_)
        live += f->done ? 0 : 1;
    int left_to_try = connections_ - opened_ + reopenable_;
    int room = connections_ - live;
    int wanted = std::min(left_to_try, room);
    // A helper that would find nothing to ask for is not worth its greeting.
    wanted = std::min<int>(wanted, static_cast<int>(waiting_.size()));
    return std::max(wanted, 0);
}

Conversation& article_pool::add_connection(SOCKET s)
{
    if (opened_ >= connections_ && reopenable_ > 0)
        --reopenable_;
    else
        ++opened_;
    auto f = std::make_unique<fetcher>();
    auto c = std::make_unique<Conversation>(&f->quiet);
    f->c = c.get();
    c->pool = this;
    const stateMachine& r = first_->sm;
    c->connection = first_->connection;    // the same TLS, COMPRESS and login rules
    c->connection.ask_plain_login = false; // a helper never asks; the first one did
    init_conversation(*c, first_->commands, r.hwndDlg, r.hwndProgress, s, r.szServerName,
                      r.szNewsgroup, r.szSearchString, r.szLoginName, password_.c_str(),
                      r.nStateCmd, r.nDaysPast, r.fListNewsgroups, r.fShowHdrs, r.fPastDays,
                      r.fArticleText, r.fBinaryAttachments, r.fURLs, r.fMakeLog, r.fDontSaveDups);
    // The record holds the search string already prepared (upper case).
    copy_text(c->sm.szSearchString, r.szSearchString);
    c->dateLimit = first_->dateLimit;
    c->article_size_limit = first_->article_size_limit;
    c->support_address = first_->support_address;
    // A helper that says nothing about logins: the first conversation
    // reports that once.
    c->fLoginUsed = 1;
    fetchers_.push_back(std::move(f));
    helpers_.push_back(std::move(c));
    return *helpers_.back();
}

void article_pool::connection_failed()
{
    if (opened_ >= connections_ && reopenable_ > 0)
        --reopenable_;
    else
        ++opened_;
    check_done();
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
    fetcher* f = fetcher_of(c);
    if (!f)
        return -1;
    if (!started_) {
        if (&c != first_)
            return -1;
        // The walk the single conversation makes, all at once: every record
        // it would ask for becomes a job, in header-file order.
        const stateMachine& s = c.sm;
        for (;;) {
            c.search_match = 0;
            if (!get_hdr_file_line(c, s.hwndDlg, s.szSearchString))
                break;
            article_number an = c.an;
            if (c.search_match)
                c.subject_matched = true;
            if (!c.search_match || !set_part_wanted(c))
                continue; // no match, or a part of a set that is here already
            job added;
            added.number = an;
            added.subject = c.szSubject;
            added.sender = c.szSender;
            added.date = c.szMsgDate;
            added.lines = c.nLines;
            added.bytes = c.nBytes;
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
            waiting_.insert(i);
            bytes_total_ += jobs_[i].bytes;
        }

        writer_ = std::make_unique<Conversation>(c.display, c.article_count);
        Conversation& w = *writer_;
        w.pool = this;
        w.sm = c.sm;
        w.commands = c.commands;
        w.sm.sockNews = INVALID_SOCKET;
        w.filename = c.filename;
        w.hwndStatusBar = c.hwndStatusBar;
        w.hwndEdit2 = c.hwndEdit2;
        w.findPtr = 0;
        if (s.fURLs && open_url_file(w, s.hwndDlg, s.szNewsgroup) != 0) {
            c.nMatches = 1; // as when the first request had gone out
            return -1;
        }
        // From here the first conversation is one fetcher among others:
        // what goes wrong on it is the pool's to report.
        display_ = c.display;
        c.display = &f->quiet;
        started_ = true;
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
    // Leave work for the connections still to come: each takes about its
    // share of what is left, at most the pipeline's depth.
    int planned = 0;
    for (const auto& g : fetchers_)
        planned += g->done ? 0 : 1;
    planned += connections_wanted();
    std::size_t unfinished = waiting_.size();
    for (const auto& g : fetchers_)
        unfinished += g->in_flight.size();
    std::size_t share = (unfinished + static_cast<std::size_t>(planned) - 1) /
                        static_cast<std::size_t>(std::max(planned, 1));
    std::size_t cap = std::clamp<std::size_t>(share, 1, static_cast<std::size_t>(depth_));

    std::string commands;
    while (f.in_flight.size() < cap && !waiting_.empty()) {
        std::size_t i = *waiting_.begin();
        waiting_.erase(waiting_.begin());
        jobs_[i].at = job::state::in_flight;
        f.in_flight.push_back(i);
        f.c->sendbuf =
            format_text("ARTICLE %llu\r\n", static_cast<unsigned long long>(jobs_[i].number));
        commands += f.c->sendbuf;
        ++f.c->nMatches;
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
            waiting_.insert(i);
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
    ++reopenable_;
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
    job& j = jobs_[f.in_flight.front()];
    if (status == ARTICLE_FOLLOWS) {
        // RFC 3977 6.2.1: "220 n message-id"; the number must be the one asked for.
        reply_line reply;
        std::string_view rest;
        article_number answered = 0;
        if (parse_reply_line(c.szResponse, reply) &&
            take_article_number(reply.text, answered, rest) && answered != j.number) {
            return fault(f, format_text("The server answered ARTICLE %llu with article %llu: its "
                                        "replies are out of order",
                                        static_cast<unsigned long long>(j.number),
                                        static_cast<unsigned long long>(answered)));
        }
        let_go(j);
        f.reading = true;
        f.marker = 1;
        f.article_taken = 0;
        f.article_bound = article_reply_bound(j.bytes, c.article_size_limit);
        return 1;
    }
    f.in_flight.pop_front();
    if (status == NO_SUCH_ARTICLE || status == 430) {
        j.at = job::state::missing;
    } else if (status == AUTH_REQUIRED && !c.login_sent) {
        // The server wants a login for articles: this connection logs in
        // once what is in flight is answered (process_replies), and the job
        // waits again, no loss counted.
        j.at = job::state::waiting;
        waiting_.insert(static_cast<std::size_t>(&j - jobs_.data()));
        f.login_due = true;
    } else if (refuses_connection(status)) {
        f.in_flight.push_front(static_cast<std::size_t>(&j - jobs_.data()));
        reply_line said;
        f.drop_text = "The server answered " + (parse_reply_line(c.szResponse, said)
                                                    ? server_said(status, said.text)
                                                    : std::to_string(status));
        f.drop_caption = "News server not ready";
        return -1;
    } else {
        j.at = job::state::refused;
        j.status = status;
        reply_line said;
        j.said = parse_reply_line(c.szResponse, said) ? server_said(status, said.text)
                                                      : std::to_string(status);
    }
    return 1;
}

// The data of the article in front, up to its end marker, into its
// temporary file as it came (still dot-stuffed: the writer's line reader
// undoes that exactly as for a single connection). 1: the article is
// complete; 0: the chunk is used up before its end marker; -1: the run ends.
int article_pool::take_data(fetcher& f)
{
    Conversation& c = *f.c;
    const char* at = c.rawbuf.data() + c.rawbuf_ptr;
    const char* end = c.rawbuf.data() + c.bytes_rcvd;
    const char* p = at;
    bool complete = false;
    while (p < end && !complete) {
        switch (f.marker) {
        case 0: {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
            p = lf ? lf + 1 : end;
            if (lf)
                f.marker = 1;
            break;
        }
        case 1:
            f.marker = *p == '.' ? 2 : *p == '\n' ? 1 : 0;
            ++p;
            break;
        case 2:
            f.marker = *p == '\r' ? 3 : *p == '\n' ? 1 : 0;
            ++p;
            break;
        default:
            complete = *p == '\n';
            f.marker = *p == '\n' ? 1 : 0;
            ++p;
            break;
        }
    }
    job& j = jobs_[f.in_flight.front()];
    std::size_t n = static_cast<std::size_t>(p - at);
    if (n > f.article_bound - std::min(f.article_bound, f.article_taken))
        return over_bound(f);
    f.article_taken += n;
    if (!hold(f, j, at, n))
        return -1;
    c.rawbuf_ptr += n;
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
    j.at = job::state::fetched;
    f.in_flight.pop_front();
    f.reading = false;
    return 1;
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
    c.rawbuf_ptr = c.bytes_rcvd;
    std::string text =
        format_text("The server sent more than %llu bytes for article %llu; it was stopped",
                    static_cast<unsigned long long>(f.article_bound),
                    static_cast<unsigned long long>(j.number));
    message_box(display_, first_->sm.hwndDlg, text, "Reply too long", MB_OK);
    ++reopenable_;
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
    while (c.rawbuf_ptr < c.bytes_rcvd) {
        int r = f->reading ? take_data(*f) : take_reply(*f);
        if (r < 0)
            return QUITTING;
        if (r == 0)
            break;
    }
    if (f->login_due && f->in_flight.empty()) {
        f->login_due = false;
        if (!waiting_.empty()) {
            // The login as a single conversation makes it (start_login): on
            // success the refused request, the next job, goes out again.
            std::size_t i = *waiting_.begin();
            waiting_.erase(waiting_.begin());
            jobs_[i].at = job::state::in_flight;
            f->in_flight.push_back(i);
            c.sendbuf =
                format_text("ARTICLE %llu\r\n", static_cast<unsigned long long>(jobs_[i].number));
            ++c.nMatches;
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
        password_.assign(c.sm.szPassword);
        password_taken_ = true;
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
    r.items_done = next_to_write_;
    r.items_total = jobs_.size();
    r.bytes_done = bytes_written_;
    r.bytes_total = bytes_total_;
    if (next_to_write_ < jobs_.size())
        r.current = jobs_[next_to_write_].subject;
    report_progress(display_, writer_->sm.hwndProgress, r);
}

// One job through the writer, as process_article_reply and the body scanner
// would have taken it from the server. 0 to go on, -1 to end the run.
int article_pool::write_job(job& j)
{
    Conversation& w = *writer_;
    const stateMachine& s = w.sm;
    w.quit_signal_rcvd = quit_latched_ ? 1 : 0;
    w.in_hdr = 1;
    w.extracting_attachment = 0;
    w.extracting_article = 0;
    w.uudecoding = 0;
    w.this_line = 0;
    w.search_match = 1;
    w.an = j.number;
    copy_text(w.szSubject, j.subject);
    copy_text(w.szSender, j.sender);
    copy_text(w.szMsgDate, j.date);
    w.nLines = j.lines;
    ++w.nMatches;
    set_progress(w.display, s.hwndProgress, 0);
    if (j.at == job::state::missing) {
        j.at = job::state::written;
        return 0;
    }
    if (j.at == job::state::refused) {
        message_box(w.display, s.hwndDlg, "The server refused an article: " + j.said,
                    "Message parse error", MB_OK);
        return -1;
    }
    long cp = find_and_show(w.display, w.hwndEdit2, w.findPtr, w.szSubject);
    w.findPtr = cp + static_cast<long>(std::strlen(w.szSubject));
    if (s.fArticleText && !w.extracting_article &&
        open_article_file(w, s.hwndDlg, s.szNewsgroup) != 0)
        return -1;
    w.this_line = 0;

    init_buffers(w);
    int r = READING_ARTICLE;
    bool read_failed = false;
    if (j.spool.empty()) {
        // Held in memory: the pieces go through the scanner as a file's
        // reads would.
        for (std::size_t k = 0; k < j.held.size() && r == READING_ARTICLE; ++k) {
            const std::string& piece = j.held[k];
            for (std::size_t at = 0; at < piece.size() && r == READING_ARTICLE;) {
                std::size_t n = std::min(piece.size() - at, w.rawbuf.size());
                std::memcpy(w.rawbuf.data(), piece.data() + at, n);
                at += n;
                w.bytes_rcvd = n;
                w.rawbuf_ptr = 0;
                r = process_reading_article(w);
            }
        }
        let_go(j);
    } else {
        FILE* in = open_own_file(j.spool.c_str());
        if (!in) {
            message_box(w.display, s.hwndDlg, format_text("Can't read %s", j.spool.c_str()),
                        "fopen() error", MB_OK);
            return -1;
        }
        while (r == READING_ARTICLE) {
            std::size_t n = std::fread(w.rawbuf.data(), 1, w.rawbuf.size(), in);
            if (n == 0)
                break;
            w.bytes_rcvd = n;
            w.rawbuf_ptr = 0;
            r = process_reading_article(w);
        }
        read_failed = std::ferror(in) != 0;
        std::fclose(in);
        remove_file(j.spool.c_str());
        j.spool.clear();
    }
    j.at = job::state::written;
    if (r == READING_ARTICLE) {
        message_box(w.display, s.hwndDlg,
                    read_failed ? "Can't read a fetched article back"
                                : "A fetched article ended before its end marker",
                    "fread() error", MB_OK);
        return -1;
    }
    return r == WAITING_FOR_ARTICLE_REPLY ? 0 : -1;
}

// No more requests and nothing more written; the run ends at the next
// settle(), outside any dispatch.
void article_pool::end_run()
{
    ending_ = true;
    waiting_.clear();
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
    if (live || connections_wanted() > 0)
        return;
    // No connection is left: what was fetched is written, the rest is lost.
    for (auto& j : jobs_)
        if (j.at == job::state::waiting || j.at == job::state::in_flight)
            j.at = job::state::lost;
    waiting_.clear();
    if (!last_failure_text_.empty())
        message_box(display_, first_->sm.hwndDlg, last_failure_text_, last_failure_caption_, MB_OK);
    last_failure_text_.clear();
    write_ready();
    if (!finished_)
        finish();
}

// Everything else is written: the recovery volumes the sets still need
// become jobs. False when none is needed.
bool article_pool::release_held()
{
    if (held_.empty() || !writer_)
        return false;
    std::vector<std::string> subjects;
    for (const auto& j : held_)
        subjects.push_back(j.subject);
    std::vector<std::size_t> wanted = recovery_volumes_wanted(*writer_, subjects);
    for (std::size_t i : wanted) {
        waiting_.insert(jobs_.size());
        jobs_.push_back(std::move(held_[i]));
    }
    held_.clear();
    if (wanted.empty())
        return false;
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
    for (const auto& j : jobs_)
        if (j.at == job::state::lost)
            lost.push_back(j.number);
    Conversation& c = *first_;
    c.display = display_;
    if (!lost.empty()) {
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
        Conversation& w = *writer_;
        // An attachment or article cut short never takes its name; the
        // links page gets its last line.
        w.attachment_out.abandon();
        w.article_out.abandon();
        close_url_file(w);
        c.nMatches = w.nMatches;
        c.nAttachments = w.nAttachments;
        c.nArticleTexts = w.nArticleTexts;
        c.binaries = std::move(w.binaries); // the sets the writer saw, for the summary
    }
    if (c.fLoginUsed == 0 && c.sm.szLoginName[0] != '\0' && c.no_login_ok) {
        c.fLoginUsed = 1;
        login_not_required_ = true;
    }
    c.sm.nState = process_quitting(c);
}

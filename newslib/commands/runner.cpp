#include "runner.h"

#include "platform/resolve.h"
#include "pool/article_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

run_stop::run_stop() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

run_stop::~run_stop()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void run_stop::request(int level) noexcept
{
    int seen = level_.load();
    while (seen < level && !level_.compare_exchange_weak(seen, level)) {
    }
    if (fd_ >= 0) {
        std::uint64_t one = 1;
        ssize_t n = ::write(fd_, &one, sizeof one); // stays readable: never read
        (void)n;
    }
}

std::string run_reporter::silence_text(int seconds)
{
    return "The news server sent nothing for " + std::to_string(seconds) + " seconds";
}

void run_reporter::timed_out(Conversation& c, const std::string& text)
{
    message_box(c.display, c.sm.hwndDlg, text, "Timeout", MB_OK);
}

namespace {

using clock_type = std::chrono::steady_clock;

enum class wait_outcome { ready, timed_out, stopped, failed };

timespec span_of(clock_type::duration d)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0)
        ns = 0;
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// One wait of the run: the sockets in `fds` (the stop's wake-up added at
// the end), until one is ready, a stop or a let-in signal comes, or the time
// is up.
int wait_once(std::vector<pollfd>& fds, clock_type::duration limit, const run_options& o,
              const run_stop& stop)
{
    fds.push_back({stop.wake_fd(), POLLIN, 0});
    timespec span = span_of(limit);
    int n = ::ppoll(fds.data(), fds.size(), &span, o.wait_mask);
    int saved = errno;
    if (fds.back().revents != 0) {
        // Taken: the level says what was asked; a later request wakes again.
        std::uint64_t count = 0;
        ssize_t got = ::read(stop.wake_fd(), &count, sizeof count);
        (void)got;
    }
    fds.pop_back();
    if (o.after_wait)
        o.after_wait();
    errno = saved;
    return n;
}

// A wait on one socket before the conversation has started (the connect,
// the greeting): any stop cuts it.
wait_outcome wait_for(SOCKET s, short events, int seconds, const run_options& o,
                      const run_stop& stop)
{
    auto until = clock_type::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (stop.level() > 0)
            return wait_outcome::stopped;
        std::vector<pollfd> fds{{static_cast<int>(s), events, 0}};
        int n = wait_once(fds, until - clock_type::now(), o, stop);
        if (stop.level() > 0)
            return wait_outcome::stopped;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return wait_outcome::failed;
        if (fds[0].revents != 0)
            return wait_outcome::ready;
        if (clock_type::now() >= until)
            return wait_outcome::timed_out;
    }
}

// A pause (a retry's), cut short by a stop.
void pause_for(std::chrono::milliseconds pause, const run_options& o, const run_stop& stop)
{
    std::vector<pollfd> none;
    wait_once(none, pause, o, stop);
}

// Connects to one of the server's addresses; returns the socket or
// INVALID_SOCKET, `address` the numeric address connected to. With a
// reporter (the run's first connection) what happens is said; `more`: a
// failure leaves the work to the next server. `stopped` is set when a stop
// at level 2 cut the wait.
SOCKET open_connection(const server_entry& e, const run_options& o, const run_stop& stop,
                       run_reporter* shown, bool more, std::string& address, bool& stopped)
{
    stopped = false;
    if (shown)
        shown->looking_up(e);
    std::vector<host_address> addresses;
    std::string error;
    // The lookup runs on a thread of its own, so that a stop or the time
    // limit ends the wait for a name server that does not answer.
    host_lookup lookup(e.host, e.port ? e.port : nntp_port());
    if (lookup.ready_fd() >= 0) {
        wait_outcome w = wait_for(lookup.ready_fd(), POLLIN, o.timeout_seconds, o, stop);
        if (w == wait_outcome::stopped) {
            stopped = true;
            if (shown)
                shown->ended_at_once();
            return INVALID_SOCKET;
        }
        if (w != wait_outcome::ready) {
            if (shown)
                shown->lookup_failed(e,
                                     "No answer when looking up " + e.host + " within " +
                                         std::to_string(o.timeout_seconds) + " seconds",
                                     more);
            return INVALID_SOCKET;
        }
    }
    if (lookup.result(addresses, error) != 0) {
        if (shown)
            shown->lookup_failed(e, error, more);
        return INVALID_SOCKET;
    }
    std::string why;
    for (const auto& a : addresses) {
        if (shown)
            shown->calling_connect(e, a);
        SOCKET s = start_connect(a);
        if (s == INVALID_SOCKET) {
            why = std::strerror(errno);
            continue;
        }
        wait_outcome w = wait_for(s, POLLOUT, o.timeout_seconds, o, stop);
        if (w == wait_outcome::ready) {
            int outcome = connect_outcome(s);
            if (outcome == 0) {
                address = a.text;
                if (shown)
                    shown->connected(e, a);
                return s;
            }
            why = std::strerror(outcome);
            net_close(s);
            continue;
        }
        net_close(s);
        if (w == wait_outcome::stopped) {
            stopped = true;
            if (shown)
                shown->ended_at_once();
            return INVALID_SOCKET;
        }
        why = std::strerror(w == wait_outcome::timed_out ? ETIMEDOUT : errno);
    }
    if (shown)
        shown->connect_failed(e, why, more);
    return INVALID_SOCKET;
}

// How often a first connection greeted with "too many connections" is
// tried again.
constexpr int GREETING_RETRIES = 3;

// Looks at the greeting of a plain connection without taking it: true when
// it is 400 or 502 (RFC 3977 5.1.1: service not available, often "too many
// connections"), its line (control characters dropped) in `line`. Anything
// else, or nothing within the time, is the engine's to read.
bool greeting_refused(SOCKET s, const run_options& o, const run_stop& stop, std::string& line)
{
    char buf[512];
    for (int waited = 0; waited < 2; ++waited) {
        if (wait_for(s, POLLIN, o.timeout_seconds, o, stop) != wait_outcome::ready)
            return false;
        ssize_t n = ::recv(static_cast<int>(s), buf, sizeof buf, MSG_PEEK);
        if (n <= 0)
            return false;
        std::string_view seen(buf, static_cast<std::size_t>(n));
        if (seen.size() < 4 && seen.find('\n') == std::string_view::npos)
            continue; // the code is still on its way
        if (!(seen.starts_with("400") || seen.starts_with("502")))
            return false;
        line.clear();
        for (char ch : seen.substr(0, seen.find('\n')))
            if (static_cast<unsigned char>(ch) >= ' ' && ch != 0x7f)
                line += ch;
        return true;
    }
    return false;
}

bool ended(int r)
{
    return r == QUITTING || r == AUTHORIZATION_FAILED || r == LOGIN_NOT_REQUIRED;
}

// The run's first connection: to the primary, or for get-nzb the next
// server that can be reached. A greeting of 400 or 502 is waited out and
// tried again, with fewer connections for the run.
SOCKET first_connection(server_plan& plan, const command_request& r, const run_options& o,
                        run_reporter& rep, const run_stop& stop, std::size_t& server,
                        std::string& address)
{
    SOCKET s = INVALID_SOCKET;
    const bool fetch = r.command == GET_ATTACHMENTS || r.command == GET_NZB;
    for (server = 0; server < plan.servers.size(); ++server) {
        bool last = r.command != GET_NZB || server + 1 == plan.servers.size();
        bool stopped = false;
        server_entry& e = plan.servers[server];
        for (int refusals = 0;; ++refusals) {
            s = open_connection(e, o, stop, &rep, !last, address, stopped);
            std::string line;
            if (s == INVALID_SOCKET || !fetch || e.tls == tls_mode::implicit ||
                !greeting_refused(s, o, stop, line))
                break;
            if (refusals >= GREETING_RETRIES && last)
                break; // the engine reads the refusal and says so
            net_close(s);
            s = INVALID_SOCKET;
            if (refusals >= GREETING_RETRIES) {
                rep.note(e.folder + ": " + line + "; going on with the next server");
                break;
            }
            if (e.connections == 0)
                e.connections = static_cast<unsigned>(std::max(o.connections, 1));
            e.connections = std::max(1u, e.connections / 2);
            auto pause = o.retry_pause * (refusals + 1);
            rep.note(format_text("%s: %s; trying again in %.1f s", e.folder.c_str(), line.c_str(),
                                 static_cast<double>(pause.count()) / 1000));
            pause_for(pause, o, stop);
            if (stop.level() > 0)
                break;
        }
        if (s != INVALID_SOCKET || stopped || last || stop.level() > 0)
            break;
    }
    return s;
}

// The one loop of a run: the first conversation alone, or with the pool
// its further connections, each timed while it has requests out; a server
// paused after a failure asked again when its pause ends.
int drive(Conversation& first, article_pool* pool, const run_options& o, run_reporter& rep,
          run_stop& stop, run_result& out)
{
    const auto limit = std::chrono::seconds(o.timeout_seconds);
    std::vector<std::pair<Conversation*, clock_type::time_point>> heard{
        {&first, clock_type::now()}};
    auto last_heard = [&](Conversation* k) -> clock_type::time_point& {
        for (auto& h : heard)
            if (h.first == k)
                return h.second;
        heard.emplace_back(k, clock_type::now());
        return heard.back().second;
    };
    auto pooled = [&] { return pool && pool->started(); };
    auto end_all = [&] {
        if (pooled())
            pool->abandon();
        else
            process_quitting(first);
    };

    int result = first.sm.nState;
    bool closed_said = false;
    for (;;) {
        if (pooled() ? pool->finished() : ended(result))
            break;
        if (rep.give_up()) {
            // Nobody reads what follows: end the conversations without a word.
            end_all();
            out.failed = true;
            break;
        }
        if (stop.level() >= 2) {
            signal_quit(first, 1);
            rep.ended_at_once();
            end_all();
            out.failed = true;
            break;
        }
        if (stop.level() == 1 && !out.stopped) {
            // The engine ends at its next checkpoint.
            out.stopped = true;
            signal_quit(first, 1);
            rep.stopping();
            if (pooled()) {
                pool->stop();
                continue;
            }
        }
        if (pool)
            for (std::size_t server = 0; server < pool->servers(); ++server)
                for (int k = pool->connections_wanted(server); k > 0; --k) {
                    std::string address;
                    bool stopped = false;
                    SOCKET s = open_connection(pool->server(server), o, stop, nullptr, false,
                                               address, stopped);
                    if (s == INVALID_SOCKET) {
                        pool->connection_failed(server);
                    } else {
                        Conversation& added = pool->add_connection(s, server, address);
                        last_heard(&added) = clock_type::now();
                        connection_ready(added); // the TLS hello of nntps
                    }
                }
        if (pooled() && pool->finished())
            break;

        // Every open connection is watched; those with requests out are timed.
        std::vector<Conversation*> watched;
        std::vector<pollfd> fds;
        clock_type::time_point deadline = clock_type::now() + limit;
        auto watch = [&](Conversation& k, bool timed) {
            if (!k.socket_open)
                return;
            watched.push_back(&k);
            short events = POLLIN | (conversation_wants_writable(k) ? POLLOUT : 0);
            if (&k == &first && !pooled())
                events |= POLLRDHUP; // the server's close, said before it is read
            fds.push_back({static_cast<int>(k.sm.sockNews), events, 0});
            if (k.read_again)
                deadline = clock_type::now(); // bytes inside its transport stack: no wait
            if (timed)
                deadline = std::min(deadline, last_heard(&k) + limit);
        };
        watch(first, !pooled() || pool->waiting_on(first));
        if (pool)
            for (const auto& h : pool->helpers())
                watch(*h, pool->waiting_on(*h));
        std::optional<clock_type::time_point> again;
        if (pool)
            again = pool->next_attempt();
        if (again)
            deadline = std::min(deadline, *again);
        if (fds.empty() && !again) {
            // Nothing open and nothing to wait for.
            if (pool)
                pool->abandon();
            break;
        }

        int n = wait_once(fds, deadline - clock_type::now(), o, stop);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            message_box(first.display, first.sm.hwndDlg,
                        std::string("Waiting for the server failed: ") + std::strerror(errno),
                        "Timeout", MB_OK);
            end_all();
            result = QUITTING;
            break;
        }
        auto now = clock_type::now();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Conversation& k = *watched[i];
            if (fds[i].revents == 0 && !k.read_again) {
                bool timed = pooled() ? pool->waiting_on(k) : &k == &first;
                if (!timed || now - last_heard(&k) < limit)
                    continue;
                if (!pooled()) {
                    out.timed_out = true;
                    rep.timed_out(k, rep.silence_text(o.timeout_seconds));
                    process_quitting(k);
                    return QUITTING;
                }
                pool->timed_out(k, rep.silence_text(o.timeout_seconds));
                continue;
            }
            last_heard(&k) = now;
            if ((fds[i].revents & (POLLRDHUP | POLLHUP)) && &k == &first && !pooled() &&
                !closed_said && !k.read_again) {
                // Said once what is left before the end has been read.
                int pending = 0;
                if (::ioctl(fds[i].fd, FIONREAD, &pending) == 0 && pending == 0) {
                    closed_said = true;
                    rep.server_closed(k);
                }
            }
            if ((fds[i].revents & POLLOUT) && flush_transport(k) == QUITTING) {
                if (!pool && &k == &first)
                    result = QUITTING;
                continue;
            }
            int r = pool ? pool->dispatch(k) : state_machine(k);
            // A message box of the dispatch kept the user, not the server.
            last_heard(&k) = clock_type::now();
            if (&k == &first) {
                result = r;
                rep.state_changed(r);
            }
            if (pooled() && pool->finished())
                break;
        }
    }
    if (pooled())
        result = pool->login_not_required() ? LOGIN_NOT_REQUIRED : QUITTING;
    return result;
}

} // namespace

run_result run_command_on(Conversation& c, const server_plan& given, const command_request& request,
                          const run_options& o, run_reporter& reporter, run_stop& stop)
{
    run_result out;
    server_plan plan = given;
    std::string address;
    std::size_t server = 0;
    SOCKET s = first_connection(plan, request, o, reporter, stop, server, address);
    if (s == INVALID_SOCKET) {
        out.failed = true;
        return out;
    }
    out.connected = true;
    out.server = server;

    // For Get Articles and get-nzb over several connections or servers,
    // `c` is the first of the pool's conversations.
    const bool fetch = request.command == GET_ATTACHMENTS || request.command == GET_NZB;
    bool several = plan.servers.size() > 1 || o.connections > 1;
    for (const auto& e : plan.servers)
        several = several || e.connections > 1;
    std::unique_ptr<article_pool> pool;
    if (fetch && several) {
        pool = std::make_unique<article_pool>(plan, o.connections, PIPELINE_DEPTH, o.pool_memory,
                                              o.retry_pause);
        for (std::size_t k = 0; k < o.passwords.size() && k < plan.servers.size(); ++k)
            if (k != server && o.passwords[k])
                pool->set_password(k, o.passwords[k]);
        pool->attach(c, server);
    }
    connection_start how;
    how.main_window = o.main_window;
    how.progress = o.progress;
    how.socket = s;
    how.peer_address = address;
    how.password = server < o.passwords.size() && o.passwords[server] ? o.passwords[server] : "";
    how.ask_plain_login = o.ask_plain_login;
    start_command(c, request, plan, server, how);
    if (o.selected_articles && request.command == GET_ATTACHMENTS)
        c.selected_articles = o.selected_articles;
    c.post.unpack = o.unpack;
    c.post.cleanup = o.unpack && o.cleanup;
    c.article_size_limit = o.article_size_limit;

    int result = connection_ready(c);
    reporter.state_changed(result);
    if (result == QUITTING)
        out.failed = true;
    else
        result = drive(c, pool.get(), o, reporter, stop, out);
    out.outcome = ended(result) ? result : QUITTING;
    if (result == AUTHORIZATION_FAILED)
        out.failed = true;
    // The pool's conversations are closed with it, before `c` is read.
    pool.reset();
    return out;
}

/*
 * Plays the server's side of a news conversation over real sockets, from articles held in memory.
 * One acceptor thread polls the listening socket, settles how each connection is to behave and
 * hands it to a thread of its own, which splits the incoming bytes into commands and answers them
 * in batches. The articles and their wire form are built before the acceptor starts and only read
 * afterwards, so they need no lock; the command log is shared and is guarded by the mutex. The
 * destructor sets a stop flag that the threads poll, then joins them.
 */
#include "canned_news_server.h"
#include "loopback_listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
// gone away into a false return instead of a SIGPIPE that would end the test program. `from` must
// not exceed the size, since the subtraction is unsigned.
bool send_all(int fd, const std::string& bytes, std::size_t from = 0,
              std::size_t n = std::string::npos)
{
    n = std::min(n, bytes.size() - from);
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = ::send(fd, bytes.data() + from + done, n - done, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        done += static_cast<std::size_t>(k);
    }
    return true;
}

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

} // namespace

// Works line by line, so a last line without a line end still gets one: "a\n.b" becomes
// "a\r\n..b\r\n.\r\n".
std::string canned_news_server::wire_text(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 40 + 8);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        // Drops the CR of a CR LF end, so both kinds of line end come out alike. The end > at test
        // keeps an empty line from looking at the character before it.
        std::size_t stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
        if (text[at] == '.')
            out += '.';
        out.append(text, at, stop - at);
        out += "\r\n";
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return out + ".\r\n";
}

canned_news_server::canned_news_server(std::string newsgroup, std::vector<canned_article> articles,
                                       std::function<canned_behaviour(int)> behaviour)
    : newsgroup_(std::move(newsgroup)), articles_(std::move(articles)),
      behaviour_(std::move(behaviour))
{
    // wire_ runs parallel to articles_: serve() uses one index for both.
    for (const auto& a : articles_)
        wire_.push_back(wire_text(a.text));
    listen_fd_ = listen_on_loopback(64, port_);
    // Started last, because the new thread uses the socket and the behaviour at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

canned_news_server::~canned_news_server()
{
    stop_ = true;
    // The acceptor goes first: it is the one that adds to threads_, so the loop below may walk the
    // vector only after it has ended.
    acceptor_.join();
    for (auto& t : threads_)
        t.join();
    ::close(listen_fd_);
}

std::vector<std::string> canned_news_server::article_commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : commands_)
        if (upper(c).rfind("ARTICLE", 0) == 0)
            out.push_back(c);
    return out;
}

std::vector<std::string> canned_news_server::fetch_commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void canned_news_server::accept_loop()
{
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short timeout lets the loop notice stop_ within about 20 ms when nobody connects.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Refused connections take a number too. The behaviour runs on the acceptor thread, so its
        // calls never overlap.
        int index = accepted_++;
        canned_behaviour how = behaviour_ ? behaviour_(index) : canned_behaviour{};
        // With a limit of 2 and two connections open, the third gets this greeting, in place of
        // one the behaviour chose.
        if (limit_ > 0 && open_.load() >= limit_)
            how.refuse = "502 Too many connections\r\n";
        // Counted here and not in the new thread, so that the next accept already sees this
        // connection.
        ++open_;
        threads_.emplace_back([this, fd, how] {
            serve(fd, how);
            --open_; // before the close: the client may be connecting again at once
            ::close(fd);
        });
    }
}

void canned_news_server::serve(int fd, canned_behaviour how)
{
    if (!how.refuse.empty()) {
        ++refused_;
        send_all(fd, how.refuse);
        return;
    }
    if (!send_all(fd, "200 canned news server ready\r\n"))
        return;
    std::string pending;
    int articles_sent = 0;
    // Without a password the connection counts as logged in from the start, and
    // articles_need_login has no effect.
    bool logged_in = how.password.empty();
    for (;;) {
        // Every complete command at hand is answered; more may follow at once.
        std::vector<std::string> lines;
        // An unfinished command stays in `pending` for the next read: "STAT 1\r\nSTA" gives one
        // line and leaves "STA".
        for (;;) {
            std::size_t lf = pending.find('\n');
            if (lf == std::string::npos)
                break;
            std::string line = pending.substr(0, lf + 1);
            pending.erase(0, lf + 1);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            lines.push_back(line);
        }
        if (lines.empty()) {
            pollfd p{fd, POLLIN, 0};
            if (stop_)
                return;
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        auto fetch = [](const std::string& line) {
            return upper(line).rfind("ARTICLE", 0) == 0 || upper(line).rfind("BODY", 0) == 0;
        };
        // Swaps only when both commands stand first in the same batch; if they arrive in separate
        // reads they are answered in order. The log is written later, so it shows the swapped
        // order.
        if (how.swap_pairs && lines.size() >= 2 && fetch(lines[0]) && fetch(lines[1]))
            std::swap(lines[0], lines[1]);

        std::string piece;
        for (const auto& line : lines) {
            if (how.delay_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(how.delay_ms));
            // Only the command word is folded to upper case; the argument keeps its case, as
            // message-ids and passwords are compared exactly.
            std::string word = upper(line.substr(0, line.find(' ')));
            std::string arg =
                line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
            std::string reply;
            bool quit = false;
            int article = -1;
            bool refused_article = word == "ARTICLE" && (how.articles_refused ||
                                                         (how.articles_need_login && !logged_in));
            // A refused ARTICLE is still logged, so tests can count the attempts. BODY is not
            // subject to this refusal.
            if (refused_article) {
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.push_back(line);
                reply = "480 Authentication required\r\n";
            } else if (word == "GROUP" && !logged_in && !how.articles_need_login) {
                reply = "480 Authentication required\r\n";
            } else if (word == "GROUP") {
                // Taking the first and last article as the range relies on the articles being in
                // ascending order. An empty group answers "211 0 0 0" and its name.
                unsigned low = articles_.empty() ? 0 : articles_.front().number;
                unsigned high = articles_.empty() ? 0 : articles_.back().number;
                reply = "211 " + std::to_string(articles_.size()) + " " + std::to_string(low) +
                        " " + std::to_string(high) + " " + newsgroup_ + "\r\n";
            } else if (word == "ARTICLE" || word == "BODY" || word == "HEAD" || word == "STAT") {
                if (word == "ARTICLE" || word == "BODY") {
                    std::lock_guard<std::mutex> lock(mutex_);
                    commands_.push_back(line);
                }
                for (std::size_t i = 0; i < articles_.size(); ++i)
                    if (arg == std::to_string(articles_[i].number) ||
                        arg == articles_[i].message_id)
                        article = static_cast<int>(i);
                if (article < 0) {
                    reply = arg.size() && arg[0] == '<' ? "430 No such article\r\n"
                                                        : "423 No such article number\r\n";
                } else {
                    const canned_article& a = articles_[static_cast<std::size_t>(article)];
                    std::string n = arg[0] == '<' ? "0" : std::to_string(a.number);
                    const std::string& w = wire_[static_cast<std::size_t>(article)];
                    // After the + 2, `split` is where the empty line starts. For "H:
                    // x\r\n\r\nhi\r\n.\r\n" the find gives 4 and split is 6: HEAD sends the first
                    // 6 bytes and adds its own end marker, BODY starts at 8 and already has one.
                    std::size_t split = w.find("\r\n\r\n");
                    split = split == std::string::npos ? 0 : split + 2;
                    if (word == "ARTICLE")
                        reply = "220 " + n + " " + a.message_id + "\r\n" + w;
                    else if (word == "BODY")
                        reply = "222 " + n + " " + a.message_id + "\r\n" + w.substr(split + 2);
                    else if (word == "HEAD")
                        reply =
                            "221 " + n + " " + a.message_id + "\r\n" + w.substr(0, split) + ".\r\n";
                    else
                        reply = "223 " + n + " " + a.message_id + "\r\n";
                }
            } else if (word == "MODE") {
                reply = "201 reader mode, no posting\r\n";
            } else if (word == "AUTHINFO") {
                if (upper(arg).rfind("USER", 0) == 0) {
                    reply = "381 password please\r\n";
                } else if (how.password.empty() || arg == "PASS " + how.password) {
                    reply = "281 welcome\r\n";
                    // Repeated logins on one connection count once.
                    if (!logged_in)
                        ++logins_;
                    logged_in = true;
                } else {
                    reply = "481 Authentication failed\r\n";
                }
            } else if (word == "QUIT") {
                reply = "205 bye\r\n";
                quit = true;
            } else {
                reply = "500 What?\r\n";
            }
            // The count rises only for articles found, over the whole connection. It is at least 1
            // when compared, so the default of 0 never drops.
            if (article >= 0 && (word == "ARTICLE" || word == "BODY") &&
                ++articles_sent == how.drop_during_article) {
                // Replies held back for one_piece go out whole first, so only this article is cut.
                send_all(fd, piece);
                send_all(fd, reply, 0, reply.size() / 2);
                return; // hangs up in the middle of the article
            }
            piece += reply;
            // QUIT sends what is held even with one_piece, because the function returns before the
            // send after the loop.
            if (!how.one_piece || quit) {
                if (!send_all(fd, piece))
                    return;
                piece.clear();
            }
            if (quit)
                return;
        }
        if (!piece.empty() && !send_all(fd, piece))
            return;
    }
}

std::vector<canned_article> canned_articles_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the numbers repeatable. It compares
    // characters, so "10" comes before "2".
    std::sort(names.begin(), names.end());
    std::vector<canned_article> out;
    unsigned n = 0;
    for (const std::string& name : names) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::stringstream text_in;
        text_in << in.rdbuf();
        std::string text = text_in.str();
        // The header counts only at the start of the text or of a line, and only in this spelling.
        std::size_t at = text.rfind("Message-ID: ", 0) == 0 ? 0 : text.find("\nMessage-ID: ");
        if (at == std::string::npos) {
            std::fprintf(stderr, "%s has no Message-ID: left out\n", name.c_str());
            continue;
        }
        // `at` may stand on the line feed before the header; either way the next space is the one
        // before the id.
        at = text.find(' ', at) + 1;
        std::size_t end = text.find_first_of("\r\n", at);
        // The number rises only for posts kept, so one left out makes no gap.
        out.push_back({++n, text.substr(at, end - at), text});
    }
    return out;
}

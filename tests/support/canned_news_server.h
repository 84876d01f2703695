// A news server on 127.0.0.1 that serves one newsgroup of fixed articles to
// any number of connections at once, each in a thread of its own, for tests
// and benchmarks of several connections. It answers GROUP, ARTICLE, BODY,
// HEAD and STAT (by number or message-id, RFC 3977 6.2), MODE READER,
// AUTHINFO and QUIT, reads pipelined commands as they come, and can be told
// to misbehave on a chosen connection: refuse it, drop it in the middle of
// an article (or body), answer two pipelined commands in swapped order,
// send every pending reply in one piece, or answer slowly; and to refuse
// ("502 too many connections") a connection past a number open at once.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct canned_article {
    unsigned number;
    std::string message_id; // with its angle brackets
    std::string text;       // header, empty line, body; LF or CR LF line ends
};

struct canned_behaviour {
    std::string refuse;          // greet with this line (e.g. "502 ...\r\n") and close
    int drop_during_article = 0; // hang up halfway through this (1-based) article or body sent
    bool swap_pairs = false; // of two pipelined ARTICLE (BODY) commands, answer the second first
    bool one_piece = false;  // send the replies to all pending commands in one piece
    int delay_ms = 0;        // wait this long before each reply
    std::string password;    // when set: GROUP is refused with 480 until AUTHINFO PASS gives it
    bool articles_need_login = false; // with a password: GROUP is served, ARTICLE refused instead
    bool articles_refused = false;    // ARTICLE is refused with 480 even after a login
};

// The posts of a folder (one article a file: header, empty line, body, as
// nyuu or a MIME library wrote it), numbered from 1 in the order of their
// file names, each with the Message-ID of its header. A post without one is
// left out (and named on stderr).
std::vector<canned_article> canned_articles_in(const std::string& folder);

class canned_news_server {
  public:
    // `behaviour` is asked once per accepted connection, numbered from 0.
    canned_news_server(std::string newsgroup, std::vector<canned_article> articles,
                       std::function<canned_behaviour(int connection)> behaviour = {});
    ~canned_news_server();
    canned_news_server(const canned_news_server&) = delete;
    canned_news_server& operator=(const canned_news_server&) = delete;

    int port() const { return port_; }
    int connections() const { return accepted_.load(); }
    // More than this many connections open at once: the next is greeted
    // with 502 and closed (0: no limit). Set before the first connection.
    void set_connection_limit(int n) { limit_ = n; }
    // Connections greeted with a refusal (by the behaviour or the limit).
    int refused() const { return refused_.load(); }
    // Logins accepted (AUTHINFO PASS with the right password), over all connections.
    int logins() const { return logins_.load(); }
    // Every ARTICLE command received, over all connections ("ARTICLE 5").
    std::vector<std::string> article_commands() const;
    // Every ARTICLE and BODY command, in the order received ("BODY <a@b>").
    std::vector<std::string> fetch_commands() const;

    // The article as a server sends it after its 220 line: CR LF line ends,
    // leading dots doubled, the end marker.
    static std::string wire_text(const std::string& text);

  private:
    void accept_loop();
    void serve(int fd, canned_behaviour how);
    std::string newsgroup_;
    std::vector<canned_article> articles_;
    std::vector<std::string> wire_;
    std::function<canned_behaviour(int)> behaviour_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> logins_{0};
    std::atomic<int> open_{0};
    std::atomic<int> refused_{0};
    int limit_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

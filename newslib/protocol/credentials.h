// What the user types that goes into an NNTP command (the newsgroup name, the
// login name, the password) and where a password may come from. Both front
// ends check the texts here before anything is sent, so that no CR, LF or
// NUL can end a command early and start a second one of its own.
//
// ~/.netrc, as curl, ftp and Python's nntplib read it: whitespace-separated
// words; "machine NAME" starts an entry for that host, "default" the entry
// for any host; within an entry "login USER", "password PASS" and "account
// X" (ignored); "macdef NAME" starts a macro that runs to the next empty line
// and is skipped. A word may be written in double quotes, a backslash
// taking the next character as it is (curl's extension). A '#' at the start of a word outside
// quotes starts a comment to the end of its line (Python's reading).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Empty when `value` can go into a command; otherwise the message to show,
// naming `what` ("newsgroup name", "login name", "password").
std::string unsafe_command_text(std::string_view what, std::string_view value);

// The three checks in the window's order; the first message, or empty.
std::string check_command_fields(std::string_view newsgroup, std::string_view login,
                                 std::string_view password);

struct netrc_match {
    bool found = false;
    bool from_default = false; // the "default" entry, not a "machine" one
    std::string login;
    std::string password;
};

// Looks `host` up in the text of a netrc file. With `login` given, only an
// entry with that login (or with none) counts; with it empty, the first
// entry for the host gives the login too. The "default" entry is used only
// when `use_default` is set and no machine entry matched.
netrc_match netrc_lookup(std::string_view text, std::string_view host, std::string_view login,
                         bool use_default);

// A password held in one place: a buffer of fixed capacity (no reallocation
// leaves a copy behind), wiped with explicit_bzero when it goes.
class secret_text {
  public:
    explicit secret_text(std::size_t capacity);
    ~secret_text();
    secret_text(const secret_text&) = delete;
    secret_text& operator=(const secret_text&) = delete;

    // False (and nothing added) when the text would not fit.
    bool append(char c);
    bool assign(std::string_view text);
    void wipe();
    const char* c_str() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

  private:
    char* data_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

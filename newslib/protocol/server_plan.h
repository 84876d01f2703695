// Where a command's work goes: the servers to ask, in order, each with how to
// reach it (host, port, TLS), who to log in as, how many connections it
// allows and the folder that holds its cache. A front end builds a
// server_plan from what the user typed and from the servers file, and hands
// it to the engine with the command; the engine never asks the user where.
//
// The first server of a plan is the primary: its folder holds the header
// cache and every file a command saves. Each later one is a fill server,
// asked only for what every server before it lacks or delivered damaged.
//
// The servers file (servers_file_path()) lets a user type a provider once;
// both front ends read it. Its format, one section a server in the order
// they are asked:
//
//     # comment (also ';')
//     [nntps://news.example.com:563]   the server as typed (see below)
//     connections = 20                 at most this many at once (1-100)
//     starttls = no                    yes: STARTTLS after the greeting
//     compress = yes                   COMPRESS DEFLATE when offered
//     ca-file = /path/to/ca.pem        trusted authorities; else the system's
//     login = alice                    login name; else none
//     plain-login = no                 yes: a clear-text password to a far host
//
// Keys are matched without regard to case; blanks around '=' and at the ends
// of a line are dropped; a key this version does not know is kept out of the
// entry and left alone. Passwords are never kept here: a "password" key is
// refused with a message (the password comes from the front end: ~/.netrc,
// the environment, a prompt or the desktop's secret store). The file is
// written whole or not at all (replacement_file).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class tls_mode {
    plain,    // NNTP in clear text
    implicit, // nntps://: TLS from the first byte
    starttls, // STARTTLS after the greeting; the end if it is not offered
};

// The largest connection count a server entry takes.
inline constexpr unsigned MAX_SERVER_CONNECTIONS = 100;

struct server_entry {
    std::string typed;       // as the user gave it, scheme included ("nntps://NAME:PORT")
    std::string host;        // the name or address, without brackets
    unsigned short port = 0; // as typed; 0: the "nntp" service's port (plain NNTP)
    tls_mode tls = tls_mode::plain;
    std::string ca_file;            // trusted authorities (PEM); empty: the system's
    std::string login;              // login name; empty: no login unless the server asks
    unsigned connections = 0;       // at most this many at once; 0: the front end's default
    bool compress = true;           // COMPRESS DEFLATE when the server offers it
    bool allow_plain_login = false; // a clear-text password to a far host is allowed
    std::string folder;             // its folder: what is typed without the scheme ("NAME[:PORT]")
};

struct server_plan {
    // servers[0] is the primary; the rest are fill servers, asked in order.
    std::vector<server_entry> servers;

    bool empty() const { return servers.empty(); }
    const server_entry& primary() const { return servers.front(); }
};

// Reads "NAME", "NAME:PORT", "[V6ADDR]:PORT", each optionally after
// "nntps://" (TLS from the first byte, port 563 unless given) or "nntp://",
// into `out` (typed, host, port, tls, folder; the other fields as they were).
// False with a message for the user when it is no server name, or when its
// folder name could not be a folder (spaces, control characters, '/').
bool server_entry_from_text(const std::string& text, server_entry& out, std::string& error_text);

// $XDG_CONFIG_HOME/kestrova/servers, else $HOME/.config/kestrova/servers;
// empty when neither variable is set.
std::string servers_file_path();

// The largest servers file read.
inline constexpr std::size_t MAX_SERVERS_FILE = 1 << 20;

// Reads the servers file into `out` (in its order). A missing file is no
// error (an empty list). False with a message naming the file and the line
// for a file that cannot be read or holds a line this version cannot take
// (then `out` is left empty).
bool read_servers_file(const std::string& path, std::vector<server_entry>& out,
                       std::string& error_text);

// Writes the list as the servers file (its folder, and the one above it,
// made when missing), whole or not at all. False with a message.
bool write_servers_file(const std::string& path, const std::vector<server_entry>& servers,
                        std::string& error_text);

// The entry of `servers` for the same server as `text` (the same folder:
// "nntps://a:563" and "a:563" are one server), or nullptr.
const server_entry* find_server(const std::vector<server_entry>& servers, const std::string& text);

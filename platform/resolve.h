// Host lookup and the start of a TCP connection, in place of the
// asynchronous lookup and connect of the window system's socket layer. The
// lookup blocks (a command-line run has nothing else to do meanwhile); the
// connect does not: the caller waits for the socket to become writable and
// then asks for the outcome.
#pragma once

#include "net.h"

#include <memory>
#include <string>
#include <vector>

// One address a host name stands for, kept opaque to callers.
struct host_address {
    std::vector<unsigned char> sockaddr_bytes;
    std::string text; // numeric form, for messages
};

// The port of the "nntp"/"tcp" service entry, else 119.
unsigned short nntp_port();

// Splits "NAME", "NAME:PORT", "[V6ADDR]" or "[V6ADDR]:PORT". False when the
// port is not a number from 1 to 65535 or a bracket is not closed; a missing
// port leaves `port` as it was.
bool split_host_port(const std::string& text, std::string& host, unsigned short& port);

// A server as the user types it: "NAME", "NAME:PORT", "[V6ADDR]:PORT", or
// any of them after "nntps://" for NNTP over TLS from the first byte (port
// NNTPS_PORT unless given) or after "nntp://" for plain NNTP. The scheme is
// matched without regard to case; one trailing "/" is allowed.
inline constexpr unsigned short NNTPS_PORT = 563;
struct server_name {
    std::string host;        // the name or address, without brackets
    unsigned short port = 0; // as typed, else the default of the scheme
    bool port_given = false;
    bool implicit_tls = false;
    std::string folder; // what is typed without the scheme: "NAME" or "NAME:PORT",
                        // so that a server's cache is the same either way
};
// False with a message for the user when the text is no server name (empty
// host, bad port, an unclosed bracket, a path after the name, spaces).
// `plain_port` is the port of plain NNTP (nntp_port()).
bool parse_server_name(const std::string& text, unsigned short plain_port, server_name& out,
                       std::string& error_text);

// Looks the host up (names and numeric addresses of either family). 0 on
// success with at least one address; otherwise a non-zero code and a text
// for the user. HOST_NOT_FOUND means the name has no address.
inline constexpr int HOST_NOT_FOUND = 1;
int resolve_host(const std::string& host, unsigned short port, std::vector<host_address>& out,
                 std::string& error_text);

// A lookup of resolve_host on a thread of its own, so that a wait for it
// can be cut (a stop, a time limit): the caller waits for ready_fd() to
// become readable, among its other waits, then takes result(). A lookup
// cannot be cancelled; one given up (the object destroyed before the
// answer) ends on its own thread and its answer is thrown away. `resolve`
// is resolve_host unless a test gives another.
class host_lookup {
  public:
    using resolver = int (*)(const std::string& host, unsigned short port,
                             std::vector<host_address>& out, std::string& error_text);
    host_lookup(const std::string& host, unsigned short port, resolver resolve = resolve_host);
    ~host_lookup();
    host_lookup(const host_lookup&) = delete;
    host_lookup& operator=(const host_lookup&) = delete;
    // Readable once the answer is in; -1 when no thread could be started
    // (result() then answers at once, the lookup made on the caller's
    // thread).
    int ready_fd() const;
    // resolve_host's answer; waits for it when it is not in yet.
    int result(std::vector<host_address>& out, std::string& error_text);

  private:
    struct state;
    std::shared_ptr<state> state_;
};

// Creates a non-blocking stream socket without Nagle (net_set_nodelay) and
// starts connecting it. Returns the socket (connection under way or made) or
// INVALID_SOCKET with errno set.
SOCKET start_connect(const host_address& address);
// Once the socket has become writable: 0 when the connection is made,
// otherwise the errno of the failure.
int connect_outcome(SOCKET s);

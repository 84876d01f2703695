/*
 * Takes a news server from the text a user typed to a socket that is connecting. parse_server_name
 * strips the scheme and leaves the rest to split_host_port; resolve_host turns host and port into
 * socket addresses; start_connect tries one of them and connect_outcome later tells how that
 * ended. host_lookup runs a resolver on a detached thread and shares one state object with it,
 * guarded by a mutex and announced through an eventfd, so that a caller can wait for the answer
 * beside other descriptors.
 */
#include "resolve.h"

#include "faults.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

unsigned short nntp_port()
{
    const servent* entry = ::getservbyname("nntp", "tcp");
    if (!entry)
        return 119;
    return ntohs(static_cast<uint16_t>(entry->s_port));
}

bool split_host_port(const std::string& text, std::string& host, unsigned short& port)
{
    // What follows the host, its ':' included: "[::1]:119" gives host "::1" and rest ":119". The
    // host may already be written when the port is refused further down.
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
    } else {
        std::size_t colon = text.rfind(':');
        // More than one colon without brackets: a bare IPv6 address.
        if (colon == std::string::npos || text.find(':') != colon) {
            host = text;
            return true;
        }
        host = text.substr(0, colon);
        rest = text.substr(colon);
    }
    if (rest.empty())
        return true;
    std::string digits = rest.substr(1);
    // Five digits at most keep std::stoul from overflowing: 99999 is the largest it sees, and the
    // range check then refuses that. A lone ':' leaves no digits and is refused here.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = std::stoul(digits);
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

bool parse_server_name(const std::string& text, unsigned short plain_port, server_name& out,
                       std::string& error_text)
{
    out = server_name{};
    std::string rest = text;
    auto starts_with_scheme = [&rest](const char* scheme) {
        std::size_t n = std::strlen(scheme);
        if (rest.size() < n || ::strncasecmp(rest.c_str(), scheme, n) != 0)
            return false;
        rest.erase(0, n);
        return true;
    };
    if (starts_with_scheme("nntps://"))
        out.implicit_tls = true;
    else
        starts_with_scheme("nntp://");
    // One slash goes; a second, as in "NAME//", stays and is refused by the loop below.
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    out.folder = rest;

    auto refuse = [&error_text, &text](const std::string& why) {
        error_text = "\"" + text + "\" is not a server name: " + why;
        return false;
    };
    if (rest.empty())
        return refuse("the name is missing");
    // Unsigned, because the bytes of a UTF-8 name would be negative in a signed char and pass for
    // control characters.
    for (unsigned char c : rest)
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\')
            return refuse("it holds a space, a control character, '/' or '\\'");
    unsigned short port = 0;
    if (!split_host_port(rest, out.host, port))
        return refuse("the port must be a number from 1 to 65535, after the name and a ':'");
    if (out.host.empty())
        return refuse("the name is missing");
    if (out.host[0] == '.')
        return refuse("a name does not start with '.'");
    out.port_given = port != 0;
    out.port = out.port_given ? port : out.implicit_tls ? NNTPS_PORT : plain_port;
    return true;
}

int resolve_host(const std::string& host, unsigned short port, std::vector<host_address>& out,
                 std::string& error_text)
{
    out.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Given as the service, the port is written into each address found, so start_connect needs
    // nothing but the stored bytes.
    std::string service = std::to_string(port);
    int rc = fault_due(platform_call::lookup)
                 ? fault_errno(platform_call::lookup, EAI_NONAME)
                 : ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc == EAI_NONAME || rc == EAI_NODATA
#ifdef EAI_ADDRFAMILY
        || rc == EAI_ADDRFAMILY
#endif
    ) {
        error_text = "Host " + host + " not found";
        return HOST_NOT_FOUND;
    }
    if (rc != 0) {
        error_text = std::string("Host lookup failed: ") + ::gai_strerror(rc);
        return 2;
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
        host_address h;
        const auto* bytes = reinterpret_cast<const unsigned char*>(a->ai_addr);
        h.sockaddr_bytes.assign(bytes, bytes + a->ai_addrlen);
        char numeric[NI_MAXHOST] = {};
        // An address whose numeric form can't be had is still kept, with an empty text.
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                          NI_NUMERICHOST) == 0)
            h.text = numeric;
        out.push_back(std::move(h));
    }
    ::freeaddrinfo(found);
    if (out.empty()) {
        error_text = "Host " + host + " not found";
        return HOST_NOT_FOUND;
    }
    return 0;
}

SOCKET start_connect(const host_address& address)
{
    const auto* sa = reinterpret_cast<const sockaddr*>(address.sockaddr_bytes.data());
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return INVALID_SOCKET;
    SOCKET s = static_cast<SOCKET>(fd);
    if (net_set_nonblocking(s) != 0 || net_set_nodelay(s) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return INVALID_SOCKET;
    }
    // EINPROGRESS is the usual answer of a non-blocking connect, and after EINTR the connection
    // also goes on in the background; the caller waits for both in the same way.
    if (::connect(fd, sa, static_cast<socklen_t>(address.sockaddr_bytes.size())) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
        // close may change errno, which the caller reads for the reason.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return INVALID_SOCKET;
    }
    return s;
}

// Reading SO_ERROR also clears it, so the failure is reported once: keep the value rather than ask
// again.
int connect_outcome(SOCKET s)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return error;
}

// What the lookup's thread and its caller share; the last of the two to let
// go closes the descriptor.
struct host_lookup::state {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    int rc = 0;
    std::vector<host_address> addresses;
    std::string error_text;
    int fd = -1;
    ~state()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

host_lookup::host_lookup(const std::string& host, unsigned short port, resolver resolve)
    : state_(std::make_shared<state>())
{
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Takes its arguments by value: the detached thread may outlive the constructor's references
    // and the host_lookup itself, and its own shared_ptr keeps the state alive until it is
    // through.
    auto run = [](std::shared_ptr<state> s, std::string name, unsigned short at, resolver look) {
        std::vector<host_address> found;
        std::string why;
        // The slow part runs before the lock is taken; the mutex covers only the handing over of
        // the answer.
        int rc = look(name, at, found, why);
        std::lock_guard<std::mutex> hold(s->lock);
        s->rc = rc;
        s->addresses = std::move(found);
        s->error_text = std::move(why);
        s->done = true;
        s->answered.notify_all();
        std::uint64_t one = 1;
        ssize_t put = ::write(s->fd, &one, sizeof one);
        (void)put; // a counter of an eventfd cannot be full after one write
    };
    if (state_->fd >= 0) {
        try {
            std::thread(run, state_, host, port, resolve).detach();
            return;
        } catch (const std::system_error&) {
            ::close(state_->fd);
            // Keeps ~state from closing the descriptor again and tells ready_fd's caller that
            // there is nothing to wait for. The write in run then merely fails.
            state_->fd = -1;
        }
    }
    run(state_, host, port, resolve); // no thread: the lookup blocks here
}

host_lookup::~host_lookup() = default;

int host_lookup::ready_fd() const
{
    return state_->fd;
}

int host_lookup::result(std::vector<host_address>& out, std::string& error_text)
{
    std::unique_lock<std::mutex> hold(state_->lock);
    // The predicate is tested first, so an answer that came before this call is not missed.
    state_->answered.wait(hold, [&] { return state_->done; });
    // Copied, not moved out, so that a second call gives the same answer.
    out = state_->addresses;
    error_text = state_->error_text;
    return state_->rc;
}

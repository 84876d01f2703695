/*
 * Wraps address parsing, service lookup, socket creation and connecting, turning each failure into
 * one fixed return value. Ports pass between these functions in host order and are swapped only at
 * the system calls, while addresses stay in network order throughout.
 */
#include "connect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::uint32_t dotted_address(const char* text)
{
    if (!text)
        return NET_ADDRESS_NONE;
    in_addr_t a = ::inet_addr(text);
    return a == INADDR_NONE ? NET_ADDRESS_NONE : static_cast<std::uint32_t>(a);
}

int service_port(const char* name, const char* protocol)
{
    servent* entry = ::getservbyname(name, protocol);
    return entry ? ntohs(static_cast<std::uint16_t>(entry->s_port)) : 0;
}

SOCKET open_stream_socket()
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return INVALID_SOCKET;
    if (net_set_nodelay(static_cast<SOCKET>(s)) != 0) {
        // close() may overwrite errno, which must still say why the option failed.
        int saved = errno;
        ::close(s);
        errno = saved;
        return INVALID_SOCKET;
    }
    return static_cast<SOCKET>(s);
}

long begin_connect(SOCKET s, std::uint32_t address, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = address;
    for (;;) {
        if (::connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            return 0;
        // An interrupted connect goes on in the kernel, so the repeat can answer EALREADY, which
        // counts as under way.
        if (errno == EINTR)
            continue;
        return errno == EINPROGRESS || errno == EALREADY || errno == EAGAIN ? NET_WOULD_BLOCK : -1;
    }
}

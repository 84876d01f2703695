/*
 * Decides whether a password may be sent, by trying each ground for allowing it in turn and
 * refusing when none holds. Addresses are numeric text: one function reads it from a socket, and
 * the loopback test parses it back to binary. A failed lookup gives empty text, which parses as no
 * address and so never counts as loopback.
 */
#include "plain_login.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

bool is_loopback_address(std::string_view numeric_address)
{
    // inet_pton needs a terminating null, which a string_view does not promise.
    std::string text(numeric_address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        // A mapped address keeps its IPv4 octets in bytes 12 to 15.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

plain_login_decision decide_plain_login(bool tls_active, std::string_view connected_address,
                                        bool user_allows_plain_login)
{
    if (tls_active)
        return plain_login_decision::allowed_tls;
    if (is_loopback_address(connected_address))
        return plain_login_decision::allowed_loopback;
    if (user_allows_plain_login)
        return plain_login_decision::allowed_by_user;
    return plain_login_decision::refused;
}

std::string plain_login_refusal_text(std::string_view server)
{
    return "The connection to " + std::string(server) +
           " is not encrypted, so the password would travel in clear text. Connect with TLS "
           "(nntps:// or STARTTLS), or allow a clear-text login for this server.";
}

std::string peer_address_text(unsigned int socket)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (peer.ss_family == AF_INET)
        where = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    else if (peer.ss_family == AF_INET6)
        where = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    // Still null when the peer's family is neither IPv4 nor IPv6.
    if (!where || !inet_ntop(peer.ss_family, where, text, sizeof text))
        return {};
    return text;
}

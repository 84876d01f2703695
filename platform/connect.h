// The window's connection steps, each on its own as the window reports
// them: reading a dotted address, the "nntp" service entry, a stream socket
// and a connect that does not wait (resolve.h has the outcome once the
// socket is writable). Addresses are IPv4 in network byte order.
#pragma once

#include "net.h"

#include <cstdint>

// What dotted_address answers for anything that is not an address.
inline constexpr std::uint32_t NET_ADDRESS_NONE = 0xffffffffu;

// The text read as a dotted IPv4 address the traditional way (inet_addr:
// "a.b.c.d", also the shorter and the octal and hex forms), or
// NET_ADDRESS_NONE; "255.255.255.255" too reads as NET_ADDRESS_NONE.
std::uint32_t dotted_address(const char* text);
// The port of a service from the services list, or 0 when it has none.
int service_port(const char* name, const char* protocol);
// A new IPv4 stream socket without Nagle (net_set_nodelay), or
// INVALID_SOCKET with errno set.
SOCKET open_stream_socket();
// Starts connecting a non-blocking socket: 0 connected at once,
// NET_WOULD_BLOCK under way, -1 refused at once.
long begin_connect(SOCKET s, std::uint32_t address, int port);

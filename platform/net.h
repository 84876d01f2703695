// The socket calls the engine makes on its connected, non-blocking stream
// socket. A socket handle is the descriptor as an unsigned number.
#pragma once

#include <cstddef>

using SOCKET = unsigned int;
inline constexpr SOCKET INVALID_SOCKET = ~0u;

// Result of net_recv when nothing is waiting on a non-blocking socket.
inline constexpr long NET_WOULD_BLOCK = -2;

// Bytes read (at most len); 0 when the peer closed the connection; -1 on a
// failure; NET_WOULD_BLOCK when nothing is waiting.
long net_recv(SOCKET s, char* buf, std::size_t len);
// Sends all of buf if the socket takes it; never raises SIGPIPE. Returns the
// count accepted or -1.
long net_send(SOCKET s, const char* buf, std::size_t len);
void net_shutdown(SOCKET s);
void net_close(SOCKET s);
// Puts the socket in non-blocking mode; 0 on success.
int net_set_nonblocking(SOCKET s);
// Turns Nagle's algorithm off on a TCP socket (TCP_NODELAY): every command
// goes out whole in one write, so holding a small one back until the last
// segment is acknowledged only adds a delayed acknowledgement's wait (40 ms
// on Linux) when a write follows another before the reply. 0 on success,
// -1 with errno set.
int net_set_nodelay(SOCKET s);

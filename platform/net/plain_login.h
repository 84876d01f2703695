// Whether a password may go to the server in clear text (AUTHINFO USER/PASS
// on a connection without TLS). The rule: over TLS, yes; to a loopback
// address, yes (the bytes never leave this machine); otherwise only when the
// user allowed it for this server.
//
// "Loopback" is judged by the address the socket is connected to, never by
// the name typed: "localhost" counts because, and only when, it resolved to
// and was connected at 127.0.0.0/8 or ::1 (an IPv4-mapped ::ffff:127.x.y.z
// counts as 127.x.y.z). A hosts file that points "localhost" elsewhere
// makes it far, as any other name.
#pragma once

#include <string>
#include <string_view>

enum class plain_login_decision {
    allowed_tls,      // the connection is encrypted
    allowed_loopback, // the server is on this machine
    allowed_by_user,  // the user allowed clear text for this server
    refused,
};

// `connected_address`: the numeric address of the peer, as resolve_host's
// host_address::text or getpeername gives it.
plain_login_decision decide_plain_login(bool tls_active, std::string_view connected_address,
                                        bool user_allows_plain_login);
// 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104; false for names and for anything
// that is not a numeric address.
bool is_loopback_address(std::string_view numeric_address);
// The numeric address of a connected socket's peer; empty when it has none
// (not connected, or not an internet socket).
std::string peer_address_text(unsigned int socket);
// The message of a refusal.
std::string plain_login_refusal_text(std::string_view server);

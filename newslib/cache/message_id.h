// Message-IDs as the engine keeps them: always "<...>", checked once where
// they come in (an overview line, a HEAD reply, an NZB segment) so that the
// header file, the NZB reader and the NZB download compare them as they
// stand. RFC 3977 3.6: at most 250 octets, no blanks, control bytes or
// brackets inside.
#pragma once

#include <string>
#include <string_view>

// "<id>" for a Message-ID text (a segment's, a header's): surrounding blanks and one pair of angle
// brackets taken off, then checked; empty when it is no usable Message-ID.
std::string normalise_message_id(std::string_view text);
// The same into `out` (its room kept from call to call, as the header fetch
// does for every overview line).
void normalise_message_id(std::string_view text, std::string& out);
// The same as a view: of `text` itself where it holds the Message-ID with
// its brackets, else of `room`, which then holds it.
std::string_view normalised_message_id(std::string_view text, std::string& room);

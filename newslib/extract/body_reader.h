// The bulk path for the data of a binary body. The line reader copies every
// line it hands over (get_one_line assembles it in a string): for the
// hundreds of megabytes of a yEnc download that copy and the call per line
// cost more than the decoding. While a yEnc block's data lines are arriving,
// take_yenc_lines() hands the whole lines the receive buffer holds straight
// to the block's decoder instead, which drops the line ends itself and stops
// before any line it does not take that way: the end marker ".", a line
// with a stuffed dot, a =y line. Those, the last line while it is still cut
// by the end of the buffer, and everything outside a block's data (the
// reply, =ybegin and =ypart, other encodings) stay with get_one_line, so
// the two share the buffer and its rules: the bytes taken here are simply
// those get_one_line would have handed over line by line, and the decoder
// makes the same bytes, CRC and flags of them.
//
// A line longer than the receive buffer never has its end in it: it goes
// to get_one_line and its MAX_LINE limit as before.
#pragma once

#include <cstddef>

struct Conversation;

// Takes what it can at the current place of the receive buffer; returns the
// bytes taken (0: nothing for this path, go on with get_one_line).
std::size_t take_yenc_lines(Conversation& c);

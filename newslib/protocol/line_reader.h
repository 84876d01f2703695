// Splitting a multi-line reply into its lines, for whoever holds the bytes:
// the conversation's receive buffer (line_reader.cpp's next_line), or the
// pieces of an article the connection pool held or spooled for its writer.
// One rule set for both: a line ends at LF; the end marker is ".\r\n"; a line
// that begins with a dot is handed over without it (RFC 977 2.4.1, RFC 3977
// 3.1.1); a line cut by the end of the bytes given is gathered until later
// bytes complete it; a line longer than MAX_LINE is refused and skipped to
// its end, never handed over in pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Longest line the line reader takes; a longer one is refused with a
// message and skipped to its end.
inline constexpr std::size_t MAX_LINE = 1 << 20;

struct line_reader {
    std::string current_line;   // the line being assembled
    bool skipping_line = false; // the rest of a line over MAX_LINE is being skipped
    bool reply_due = true;      // the next line is a reply (greeting, or after a command)
    // next_line handed its last line as a view of current_line: cleared first
    bool current_line_handed = false;

    // Forgets a line begun and a skip under way (reply_due stays).
    void reset()
    {
        current_line.clear();
        current_line_handed = false;
        skipping_line = false;
    }
    // The next byte given starts a line: nothing of one is gathered or skipped.
    bool at_line_start()
    {
        if (current_line_handed) {
            current_line.clear();
            current_line_handed = false;
        }
        return current_line.empty() && !skipping_line;
    }

    enum class result {
        line,       // `line` holds one line, its line end included, its stuffed dot gone
        end_marker, // `line` holds ".\r\n"
        used_up,    // every byte is taken; what came of the next line is gathered
        too_long,   // a line over MAX_LINE was refused (reply_due, left as it was,
                    // tells whether it stood where a reply was due); the rest
                    // of it will be skipped
    };
    // Takes bytes from `bytes` starting at `at` (moved on past what it took)
    // up to one line. The line is a view into `bytes` when it came whole in
    // them, else into current_line; it holds until the next call.
    result next(std::string_view bytes, std::size_t& at, std::string_view& line);
};

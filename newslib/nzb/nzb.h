// NZB files: reading (streaming, with expat) and writing.
//
// The format (NZB 1.1), as indexers and nyuu write it:
//     <?xml version="1.0" encoding="utf-8"?>
//     <!DOCTYPE nzb PUBLIC "-//newzBin//DTD NZB 1.1//EN"
//     "http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd"> <nzb
//     xmlns="http://www.newzbin.com/DTD/2003/nzb">
//       <head><meta type="title">...</meta></head>                 (optional)
//       <file poster="From header" date="Unix seconds" subject="Subject header">
//         <groups><group>alt.binaries.x</group></groups>
//         <segments>
//           <segment bytes="article size" number="1">message-id</segment>
//         </segments>
//       </file>
//     </nzb>
// The segment text is the Message-ID, usually without its angle brackets.
//
// Reading: element names are matched without any namespace prefix, and the
// xmlns may be missing (both occur). What is refused, each with a message
// and the line: a DOCTYPE with an internal subset, any entity declaration
// or reference to an undeclared entity (so nothing expands: no "billion
// laughs", no external entities; a DOCTYPE naming the usual external DTD is
// taken, and that DTD is never fetched); a root other than <nzb>; a
// <segment> without a number (1..999999), with a bad bytes=, or whose id is
// empty, over 250 characters, or has blanks, control bytes or brackets
// inside; a group name over 512 bytes; a <file> without subject=; malformed
// or cut XML. Segments are handed over sorted by number; a number seen
// before in the same file is dropped (the first kept) and counted. Memory
// holds one <file> at a time, whatever the size of the document.
//
// Writing: nzb_writer produces the layout above (without the DOCTYPE, which
// readers do not need), escaping &, <, >, " and ', writing tab, CR and LF in
// attributes as character references, bytes that are not UTF-8 as the
// Latin-1 characters they would be, and the control bytes XML 1.0 cannot
// carry as '?'. Message-IDs are written without brackets.
#pragma once

#include "cache/message_id.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct nzb_segment {
    long number = 0;
    std::uint64_t bytes = 0; // 0 when not given
    std::string message_id;  // always "<...>"
};

struct nzb_file {
    std::string poster;
    long long date = 0; // Unix seconds, 0 when not given
    std::string subject;
    std::vector<std::string> groups;
    std::vector<nzb_segment> segments; // by number, no number twice
    long duplicate_segments = 0;       // segments dropped for a repeated number
    long line = 0;                     // where its <file> starts
};

class nzb_reader {
  public:
    // on_file gets each <file> at its end tag; returning false stops the
    // reading (feed then returns false with an empty error()).
    using file_handler = std::function<bool(nzb_file&&)>;
    using meta_handler = std::function<void(std::string_view type, std::string_view value)>;
    explicit nzb_reader(file_handler on_file, meta_handler on_meta = {});
    ~nzb_reader();
    nzb_reader(const nzb_reader&) = delete;
    nzb_reader& operator=(const nzb_reader&) = delete;

    // The next piece of the document; last = true with the final piece (it
    // may be empty). False on an error or a stop.
    bool feed(std::string_view bytes, bool last);
    // "line N: what is wrong", empty when there was none.
    const std::string& error() const;
    long files() const;

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

// Most bytes a gzip-compressed NZB may inflate to (an NZB of a 100 GiB
// posting is some 20 MiB).
inline constexpr std::uint64_t NZB_MAX_INFLATED = std::uint64_t{512} << 20;

// Reads an NZB file from disk in 64 KiB pieces; one compressed with gzip
// (".nzb.gz", known by its first bytes) is inflated on the way, up to
// NZB_MAX_INFLATED. False with error set (the path and the reason) when it
// cannot be read or is refused.
bool read_nzb_file(const char* path, const nzb_reader::file_handler& on_file, std::string& error);

class nzb_writer {
  public:
    // out gets the document piece by piece; once it returns false nothing
    // more is written and ok() is false.
    explicit nzb_writer(std::function<bool(std::string_view)> out);
    void meta(std::string_view type, std::string_view value); // before the first file
    void file(const nzb_file& f);
    void finish();
    bool ok() const { return ok_; }

  private:
    void put(std::string_view s);
    void start();
    std::function<bool(std::string_view)> out_;
    bool ok_ = true;
    bool started_ = false;
    bool in_head_ = false;
};

// Text made safe for XML (see above); attribute = true also escapes quotes
// and writes tab, CR and LF as references.
std::string xml_escape(std::string_view text, bool attribute);

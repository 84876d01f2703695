// NZB reading with expat and writing; the format and the rules are in nzb.h.
#include "nzb/nzb.h"

#include "platform/fs.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {

// Parses NZB documents into nzb_file records and writes such records back as XML. read_nzb_file
// reads plain or gzip input and passes it in pieces to nzb_reader::feed, which runs expat. Expat
// calls impl::start, characters and end, which share a stack of open elements, one text buffer and
// the file and segment being built. At a file's end tag finish_file sorts the segments and hands
// the record to the caller's handler. An error or a stop by that handler is final for the reader.
// The writer keeps its own small state and opens and closes the head as needed.
constexpr std::size_t MAX_GROUP = 512;
constexpr std::size_t MAX_META = 4096;
constexpr std::size_t MAX_TEXT_RAW = 2048; // a segment's text before trimming
// Counts open elements with the root included: with 64 open, the next start tag is refused.
constexpr std::size_t MAX_DEPTH = 64;
constexpr long MAX_SEGMENT_NUMBER = 999999;

// An unknown element, or a known one in the wrong place, becomes other. Its children become other
// too, because each known kind below the root asks for its own parent, so foreign extensions are
// passed over without checks.
enum class element { nzb, head, meta, file, groups, group, segments, segment, other };

// Cuts at the last colon, so "nzb:file" gives "file". The result points into expat's string and
// must not be kept after the callback returns.
std::string_view local_name(const XML_Char* name)
{
    std::string_view n = name;
    std::size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Takes decimal digits with spaces or tabs around them. An empty value, a sign or a number above
// max gives false, and out is then left untouched.
bool parse_number(std::string_view v, unsigned long long max, unsigned long long& out)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    // The limit of 19 digits keeps the sum below from wrapping: 9999999999999999999 still fits in
    // 64 bits, while 20 digits may not. Leading zeros count too.
    if (v.empty() || v.size() > 19)
        return false;
    unsigned long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > max)
        return false;
    out = n;
    return true;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// The parser holds a plain pointer to this object as its user data, so it has to stay at one
// address while the parser lives; nzb_reader owns it on the heap. After error is set or stopped is
// true, feed takes no more input.
struct nzb_reader::impl {
    XML_Parser parser = nullptr;
    file_handler on_file;
    meta_handler on_meta;
    std::vector<element> stack;
    bool seen_root = false;
    bool stopped = false;
    std::string error;
    long files = 0;

    nzb_file file;
    nzb_segment segment;
    // Expat may deliver one element's text in several calls, so characters appends here and end
    // uses the sum.
    std::string text;
    std::string meta_type;

    long line() const { return static_cast<long>(XML_GetCurrentLineNumber(parser)); }

    // Keeps the first message, so a later callback cannot hide the cause. It only asks the parser
    // to stop, so a handler has to return by itself after calling it. XML_FALSE makes the stop
    // final rather than a pause.
    void fail(const std::string& what)
    {
        if (error.empty())
            error = "line " + std::to_string(line()) + ": " + what;
        XML_StopParser(parser, XML_FALSE);
    }

    // The innermost open element. In start that is the parent of the new one, in end the element
    // being closed, and in characters the owner of the text.
    element parent() const { return stack.empty() ? element::other : stack.back(); }

    void start(const XML_Char* name, const XML_Char** attrs)
    {
        std::string_view n = local_name(name);
        element parent_kind = parent();
        element kind = element::other;
        if (stack.size() >= MAX_DEPTH)
            return fail("elements nested too deeply");
        // The first element is judged by its name alone; later ones by name and parent together,
        // so an <nzb> further in is just other.
        if (!seen_root) {
            seen_root = true;
            if (n != "nzb")
                return fail("the document is not an NZB file (its root is <" + std::string(n) +
                            ">)");
            kind = element::nzb;
        } else if (parent_kind == element::nzb && n == "head") {
            kind = element::head;
        } else if (parent_kind == element::head && n == "meta") {
            kind = element::meta;
            meta_type.clear();
            // Expat passes attributes as name, value, name, value and then a null, hence the step
            // of two.
            for (int i = 0; attrs[i] != nullptr; i += 2)
                if (local_name(attrs[i]) == "type")
                    meta_type = attrs[i + 1];
        } else if (parent_kind == element::nzb && n == "file") {
            kind = element::file;
            file = nzb_file{};
            // Taken at the start tag, since the record is handed over only at the end tag, which
            // may be thousands of lines further on.
            file.line = line();
            bool has_subject = false;
            for (int i = 0; attrs[i] != nullptr; i += 2) {
                std::string_view a = local_name(attrs[i]);
                if (a == "poster") {
                    file.poster = attrs[i + 1];
                } else if (a == "subject") {
                    file.subject = attrs[i + 1];
                    has_subject = true;
                } else if (a == "date") {
                    unsigned long long d;
                    // The ceiling of 2^40 also keeps the value well inside long long for the cast
                    // below.
                    if (!parse_number(attrs[i + 1], 1ull << 40, d))
                        return fail("the date of a <file> is not a number of seconds");
                    file.date = static_cast<long long>(d);
                }
            }
            if (!has_subject)
                return fail("a <file> has no subject");
        } else if (parent_kind == element::file && n == "groups") {
            kind = element::groups;
        } else if (parent_kind == element::groups && n == "group") {
            kind = element::group;
        } else if (parent_kind == element::file && n == "segments") {
            kind = element::segments;
        } else if (parent_kind == element::segments && n == "segment") {
            kind = element::segment;
            segment = nzb_segment{};
            bool has_number = false;
            for (int i = 0; attrs[i] != nullptr; i += 2) {
                std::string_view a = local_name(attrs[i]);
                unsigned long long v;
                if (a == "number") {
                    // parse_number checks only an upper limit, so zero has to be refused here.
                    if (!parse_number(attrs[i + 1], MAX_SEGMENT_NUMBER, v) || v == 0)
                        return fail("a segment number is not a number from 1 to 999999");
                    segment.number = static_cast<long>(v);
                    has_number = true;
                } else if (a == "bytes") {
                    if (!parse_number(attrs[i + 1], 1ull << 40, v))
                        return fail("a segment's bytes= is not a number");
                    segment.bytes = v;
                }
            }
            if (!has_number)
                return fail("a <segment> has no number");
        }
        text.clear();
        // Unknown elements are pushed as well. Without that their end tag would pop the parent,
        // and what follows would be read in the wrong place.
        stack.push_back(kind);
    }

    void end()
    {
        // Expat still reports the end of an empty element whose start was
        // refused (the parser stops only after the tag), and a refused start
        // pushed nothing.
        if (!error.empty() || stack.empty())
            return;
        element kind = parent();
        stack.pop_back();
        switch (kind) {
        case element::meta:
            if (on_meta)
                on_meta(meta_type, text);
            break;
        case element::group: {
            std::string_view g = text;
            while (!g.empty() && is_blank(g.front()))
                g.remove_prefix(1);
            while (!g.empty() && is_blank(g.back()))
                g.remove_suffix(1);
            if (g.empty())
                return fail("an empty <group>");
            file.groups.emplace_back(g);
            break;
        }
        case element::segment:
            segment.message_id = normalise_message_id(text);
            if (segment.message_id.empty())
                return fail("segment " + std::to_string(segment.number) +
                            " has no usable Message-ID");
            // The moved-from segment is not read again: the next <segment> start assigns a fresh
            // one.
            file.segments.push_back(std::move(segment));
            break;
        case element::file:
            finish_file();
            break;
        default:
            break;
        }
        text.clear();
    }

    void finish_file()
    {
        // The stable sort keeps equal numbers in document order, which is what makes unique keep
        // the first of them. Numbers 3, 1, 3, 2 become 1, 2, 3 with duplicate_segments at 1, the
        // second 3 being dropped.
        auto& s = file.segments;
        std::stable_sort(s.begin(), s.end(), [](const nzb_segment& a, const nzb_segment& b) {
            return a.number < b.number;
        });
        auto last = std::unique(s.begin(), s.end(), [](const nzb_segment& a, const nzb_segment& b) {
            return a.number == b.number;
        });
        file.duplicate_segments = static_cast<long>(s.end() - last);
        s.erase(last, s.end());
        ++files;
        // A file whose handler asks for the stop has been counted and handed over already. No
        // error is set, which is how callers tell a stop from a failure.
        if (on_file && !on_file(std::move(file))) {
            stopped = true;
            XML_StopParser(parser, XML_FALSE);
        }
        file = nzb_file{};
    }

    void characters(const XML_Char* s, int len)
    {
        // The size is tested before appending, so the buffer stays within the limit however many
        // pieces arrive. In a group, 500 bytes held and a piece of 20 make 520, over 512, and are
        // refused. Blanks count, as trimming comes later.
        std::size_t limit = 0;
        switch (parent()) {
        case element::group:
            limit = MAX_GROUP;
            break;
        case element::segment:
            limit = MAX_TEXT_RAW;
            break;
        case element::meta:
            limit = MAX_META;
            break;
        default:
            return;
        }
        if (text.size() + static_cast<std::size_t>(len) > limit)
            return fail("a <group>, <segment> or <meta> text is too long");
        text.append(s, static_cast<std::size_t>(len));
    }
};

namespace {

nzb_reader::impl& self(void* data)
{
    return *static_cast<nzb_reader::impl*>(data);
}

void on_start(void* d, const XML_Char* name, const XML_Char** attrs)
{
    self(d).start(name, attrs);
}
void on_end(void* d, const XML_Char*)
{
    self(d).end();
}
void on_text(void* d, const XML_Char* s, int len)
{
    self(d).characters(s, len);
}
void on_doctype(void* d, const XML_Char*, const XML_Char*, const XML_Char*, int has_internal_subset)
{
    if (has_internal_subset)
        self(d).fail("a DOCTYPE with its own declarations is refused");
}
void on_entity_decl(void* d, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                    const XML_Char*, const XML_Char*, const XML_Char*)
{
    self(d).fail(std::string("entity declarations are refused (") + name + ")");
}
// Once a DOCTYPE names an external DTD that is not read, expat reports an undeclared entity here
// instead of failing. Without this handler the reference would silently vanish from the text.
void on_skipped_entity(void* d, const XML_Char* name, int)
{
    self(d).fail(std::string("the entity &") + name + "; is not defined");
}

} // namespace

nzb_reader::nzb_reader(file_handler on_file, meta_handler on_meta) : impl_(std::make_unique<impl>())
{
    impl_->on_file = std::move(on_file);
    impl_->on_meta = std::move(on_meta);
    impl_->parser = XML_ParserCreate(nullptr);
    // The object still exists after this failure: error() gives the reason and feed returns false.
    if (impl_->parser == nullptr) {
        impl_->error = "out of memory for the XML parser";
        return;
    }
    XML_Parser p = impl_->parser;
    XML_SetUserData(p, impl_.get());
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    XML_SetStartDoctypeDeclHandler(p, on_doctype);
    XML_SetEntityDeclHandler(p, on_entity_decl);
    XML_SetSkippedEntityHandler(p, on_skipped_entity);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

nzb_reader::~nzb_reader()
{
    if (impl_->parser != nullptr)
        XML_ParserFree(impl_->parser);
}

bool nzb_reader::feed(std::string_view bytes, bool last)
{
    impl& m = *impl_;
    if (m.parser == nullptr || !m.error.empty() || m.stopped)
        return false;
    // expat takes an int length a call.
    do {
        // The loop body runs once even for empty input, so feed({}, true) still tells expat that
        // the document has ended. The final flag goes with the last slice alone: 2.5 MiB given
        // with last = true goes in as 1, 1 and 0.5 MiB, flagged on the third.
        std::size_t n = std::min<std::size_t>(bytes.size(), 1 << 20);
        bool final_piece = last && n == bytes.size();
        if (XML_Parse(m.parser, bytes.data(), static_cast<int>(n), final_piece) != XML_STATUS_OK) {
            if (m.stopped && m.error.empty())
                return false;
            // A message from fail() is already in place and says more than expat's own "parsing
            // aborted"; expat's text serves for malformed XML, where no handler set one.
            if (m.error.empty())
                m.error = "line " + std::to_string(m.line()) + ": " +
                          XML_ErrorString(XML_GetErrorCode(m.parser));
            return false;
        }
        bytes.remove_prefix(n);
    } while (!bytes.empty());
    return true;
}

const std::string& nzb_reader::error() const
{
    return impl_->error;
}

long nzb_reader::files() const
{
    return impl_->files;
}

namespace {

// Reads a gzip-compressed NZB (".nzb.gz"; known by its first two bytes, not
// by its name) into the reader, at most NZB_MAX_INFLATED bytes of it. Several
// gzip members one after the other are read as one stream, as gzip -d does.
bool feed_gzip(FILE* f, const char* path, nzb_reader& reader, std::string& error)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check them.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        error = std::string(path) + ": cannot start zlib";
        return false;
    }
    std::vector<unsigned char> in(64 * 1024);
    std::vector<unsigned char> out(256 * 1024);
    std::uint64_t total = 0;
    bool ok = true;
    bool ended = false; // the last member ended with the input
    bool at_eof = false;
    while (ok) {
        if (z.avail_in == 0 && !at_eof) {
            std::size_t n = std::fread(in.data(), 1, in.size(), f);
            if (n < in.size() && std::ferror(f)) {
                error = std::string(path) + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            at_eof = n < in.size();
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        if (z.avail_in == 0 && at_eof)
            break;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        int r = inflate(&z, Z_NO_FLUSH);
        std::size_t produced = out.size() - z.avail_out;
        // Counted across the members and tested before the bytes are passed on, so many small
        // members cannot get round the limit together, and the reader is not given the piece that
        // crosses it.
        total += produced;
        if (total > NZB_MAX_INFLATED) {
            error = std::string(path) + ": the compressed NZB inflates past " +
                    std::to_string(NZB_MAX_INFLATED >> 20) + " MiB";
            ok = false;
            break;
        }
        if (produced > 0 &&
            !reader.feed(std::string_view(reinterpret_cast<const char*>(out.data()), produced),
                         false)) {
            error =
                reader.error().empty() ? std::string() : std::string(path) + ": " + reader.error();
            // A stop asked for by on_file leaves the reader's error empty and counts as success;
            // the rest of the input is not looked at.
            ok = reader.error().empty();
            inflateEnd(&z);
            return ok;
        }
        ended = false;
        if (r == Z_STREAM_END) {
            ended = true;
            // The reset keeps the unread input, so a following member starts at the very next
            // byte. If there is none, ended stays true and the loop leaves at the end of the
            // input.
            if (inflateReset(&z) != Z_OK)
                ok = false;
        } else if (r == Z_BUF_ERROR && z.avail_in == 0 && at_eof) {
            break;
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            error = std::string(path) + ": the compressed NZB is damaged (" +
                    (z.msg ? z.msg : "zlib error") + ")";
            ok = false;
        }
    }
    inflateEnd(&z);
    if (ok && !ended) {
        error = std::string(path) + ": the compressed NZB is cut short";
        ok = false;
    }
    // Ends the XML document itself. A gzip stream can be whole and still hold XML that breaks off,
    // and expat reports that only now.
    if (ok && !reader.feed({}, true)) {
        error = reader.error().empty() ? std::string() : std::string(path) + ": " + reader.error();
        ok = reader.error().empty();
    }
    return ok;
}

} // namespace

bool read_nzb_file(const char* path, const nzb_reader::file_handler& on_file, std::string& error)
{
    FILE* f = open_file(path, "rb");
    if (f == nullptr) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    nzb_reader reader(on_file);
    int first = std::fgetc(f);
    int second = first == EOF ? EOF : std::fgetc(f);
    if (first == 0x1f && second == 0x8b) {
        // The two bytes tested above belong to the data, so both ways start again from the
        // beginning.
        std::rewind(f);
        bool ok = feed_gzip(f, path, reader, error);
        std::fclose(f);
        return ok;
    }
    std::rewind(f);
    std::vector<char> buf(64 * 1024);
    bool ok = true;
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n < buf.size() && std::ferror(f)) {
            error = std::string(path) + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        // A short read marks the end. A file of exactly 128 KiB takes two full reads and a third
        // of 0 bytes, which carries last = true; an empty file gets there at once and is refused
        // by expat.
        bool last = n < buf.size();
        if (!reader.feed(std::string_view(buf.data(), n), last)) {
            error =
                reader.error().empty() ? std::string() : std::string(path) + ": " + reader.error();
            ok = reader.error().empty();
            break;
        }
        if (last)
            break;
    }
    std::fclose(f);
    return ok;
}

std::string xml_escape(std::string_view text, bool attribute)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\'':
                out += attribute ? "&apos;" : "'";
                break;
            case '\t':
                out += attribute ? "&#9;" : "\t";
                break;
            case '\n':
                out += attribute ? "&#10;" : "\n";
                break;
            // Written as a reference in text too, since an XML parser turns a bare CR into LF on
            // reading.
            case '\r':
                out += "&#13;";
                break;
            default:
                out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
            }
            continue;
        }
        // A well-formed UTF-8 sequence is kept; any other byte is Latin-1.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool valid = len > 0 && c <= 0xF4 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && len == 3) {
            auto c1 = static_cast<unsigned char>(text[i + 1]);
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0); // overlong, surrogate
        }
        if (valid && len == 4) {
            auto c1 = static_cast<unsigned char>(text[i + 1]);
            // Refuses four-byte forms below U+10000 (F0 with a second byte under 90) and above
            // U+10FFFF (F4 with 90 or more).
            valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (valid) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            // Turns one Latin-1 byte into two of UTF-8: E9 gives C0 | 3 = C3 and 80 | 29 = A9.
            // Only this byte is used up, so the next one is judged afresh.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        }
    }
    return out;
}

nzb_writer::nzb_writer(std::function<bool(std::string_view)> out) : out_(std::move(out)) {}

// After the first refusal out_ is not called again, so callers can go on writing and look at ok()
// once at the end.
void nzb_writer::put(std::string_view s)
{
    if (ok_ && !out_(s))
        ok_ = false;
}

void nzb_writer::start()
{
    if (started_)
        return;
    started_ = true;
    put("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\">\n");
}

void nzb_writer::meta(std::string_view type, std::string_view value)
{
    start();
    if (!in_head_) {
        put("\t<head>\n");
        in_head_ = true;
    }
    put("\t\t<meta type=\"" + xml_escape(type, true) + "\">" + xml_escape(value, false) +
        "</meta>\n");
}

void nzb_writer::file(const nzb_file& f)
{
    start();
    if (in_head_) {
        put("\t</head>\n");
        in_head_ = false;
    }
    std::string s = "\t<file poster=\"" + xml_escape(f.poster, true) + "\" date=\"" +
                    std::to_string(f.date) + "\" subject=\"" + xml_escape(f.subject, true) +
                    "\">\n\t\t<groups>\n";
    for (const auto& g : f.groups)
        s += "\t\t\t<group>" + xml_escape(g, false) + "</group>\n";
    s += "\t\t</groups>\n\t\t<segments>\n";
    for (const auto& seg : f.segments) {
        std::string_view id = seg.message_id;
        // The reader stores ids as "<a@b>"; only a complete pair of brackets is taken off.
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
            id = id.substr(1, id.size() - 2);
        s += "\t\t\t<segment bytes=\"" + std::to_string(seg.bytes) + "\" number=\"" +
             std::to_string(seg.number) + "\">" + xml_escape(id, false) + "</segment>\n";
        // Long files go out in pieces of about 60000 bytes instead of one string for the whole
        // file. The pieces follow the size, not the document's structure.
        if (s.size() > 60000) {
            put(s);
            s.clear();
        }
    }
    s += "\t\t</segments>\n\t</file>\n";
    put(s);
}

void nzb_writer::finish()
{
    // With no meta or file before it, this still writes the root element, so the result is a
    // complete, empty NZB.
    start();
    if (in_head_) {
        put("\t</head>\n");
        in_head_ = false;
    }
    put("</nzb>\n");
}

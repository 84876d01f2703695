// NZB reading and writing: what nyuu and indexers write, hostile documents
// (entities, DOCTYPE subsets, cut and malformed XML, bad segments), a
// 100 MB document read in pieces, and the writer read back by the reader.
#include "nzb/nzb.h"
#include "nzb/nzb_export.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Drives the NZB reader, the writer and the exporter through their public calls and checks files,
// messages and bytes. Reading goes through read_doc, which cuts a document into pieces, feeds them
// to an nzb_reader and gathers the delivered files with the final error, or through a reader built
// in the test when it needs its own handler. The writer's output is collected in a string and read
// back with read_doc, so both sides have to agree on escaping and brackets. The gzip and export
// tests work on temporary files that they remove at the end.
struct read_result {
    bool ok;
    std::string error;
    std::vector<nzb_file> files;
};

// Feeds until the reader refuses or the piece marked as last has gone in. The loop runs to i equal
// to the size, so an empty document still gets one last feed. With 14 bytes and pieces of 7, the
// third feed is empty and carries the last flag; with 15 bytes the third holds one byte and is the
// last.
read_result read_doc(std::string_view doc, std::size_t piece = 7)
{
    read_result r{true, {}, {}};
    nzb_reader reader([&](nzb_file&& f) {
        r.files.push_back(std::move(f));
        return true;
    });
    for (std::size_t i = 0; r.ok && i <= doc.size(); i += piece) {
        std::string_view chunk = doc.substr(i, piece);
        r.ok = reader.feed(chunk, i + piece > doc.size());
    }
    r.error = reader.error();
    return r;
}

// nyuu's output, exactly as it writes it.
const char* NYUU = R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE nzb PUBLIC "-//newzBin//DTD NZB 1.1//EN" "http://www.newzbin.com/DTD/nzb/nzb-1.1.dtd">
<nzb xmlns="http://www.newzbin.com/DTD/2003/nzb">
	<file poster="Feas Poster &lt;poster@example.test&gt;" date="1797927366" subject="&quot;random1500k.bin&quot; yEnc (1/3) 1500000">
		<groups>
			<group>feas.binaries</group>
		</groups>
		<segments>
			<segment bytes="528413" number="1">i6n7KoC3VNoD-1@feas.example.test</segment>
			<segment bytes="528455" number="2">yKPkbBXrPf5U-2@feas.example.test</segment>
			<segment bytes="491238" number="3">n3IQvQGh2TQo-3@feas.example.test</segment>
		</segments>
	</file>
</nzb>
)";

TEST(NzbRead, NyuuOutputPieceByPiece)
{
    // One byte at a time splits every tag and entity across feeds, 7 splits them at changing
    // places, and 4096 takes the document whole. The results must not differ.
    for (std::size_t piece : {1u, 7u, 4096u}) {
        auto r = read_doc(NYUU, piece);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.files.size(), 1u);
        const nzb_file& f = r.files[0];
        EXPECT_EQ(f.poster, "Feas Poster <poster@example.test>");
        EXPECT_EQ(f.subject, "\"random1500k.bin\" yEnc (1/3) 1500000");
        EXPECT_EQ(f.date, 1797927366);
        EXPECT_EQ(f.groups, std::vector<std::string>{"feas.binaries"});
        ASSERT_EQ(f.segments.size(), 3u);
        EXPECT_EQ(f.segments[0].message_id, "<i6n7KoC3VNoD-1@feas.example.test>");
        EXPECT_EQ(f.segments[2].bytes, 491238u);
        EXPECT_EQ(f.line, 4);
    }
}

// Segments as other writers give them: no xmlns, a prefix, brackets or not,
// no bytes=, reversed order, a number twice; the head's metadata.
TEST(NzbRead, LooserDocumentsAndSegmentOrder)
{
    const char* doc = R"(<?xml version="1.0" encoding="iso-8859-1"?>
<n:nzb xmlns:n="http://www.newzbin.com/DTD/2003/nzb"><n:head><n:meta type="title">Caf)"
                      "\xe9"
                      R"(</n:meta></n:head>
<n:file subject="x"><n:groups><n:group> a.b.c </n:group><n:group>a.b.d</n:group></n:groups>
<n:segments>
 <n:segment number="3"> &lt;three@x&gt; </n:segment>
 <n:segment number="1" bytes="10">one@x</n:segment>
 <n:segment number="3">again@x</n:segment>
 <n:segment number="2"><![CDATA[<two@x>]]></n:segment>
</n:segments><n:unknown><deeper/></n:unknown></n:file></n:nzb>)";
    std::string title;
    std::vector<nzb_file> files;
    nzb_reader reader(
        [&](nzb_file&& f) {
            files.push_back(std::move(f));
            return true;
        },
        [&](std::string_view type, std::string_view value) {
            if (type == "title")
                title = value;
        });
    // The whole document goes in as a single last piece. The title arrives through the second
    // handler, converted from the declared iso-8859-1 to UTF-8: the byte 0xe9 becomes 0xc3 0xa9.
    ASSERT_TRUE(reader.feed(doc, true)) << reader.error();
    EXPECT_EQ(title, "Caf\xc3\xa9");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].groups, (std::vector<std::string>{"a.b.c", "a.b.d"}));
    // Four segments come in and three remain, sorted by number. Of the two numbered 3 the first
    // one, three@x, is kept and again@x only raises duplicate_segments. Brackets that came as
    // entities or in CDATA are not doubled.
    ASSERT_EQ(files[0].segments.size(), 3u);
    EXPECT_EQ(files[0].segments[0].message_id, "<one@x>");
    EXPECT_EQ(files[0].segments[1].message_id, "<two@x>");
    EXPECT_EQ(files[0].segments[2].message_id, "<three@x>");
    EXPECT_EQ(files[0].duplicate_segments, 1);
    EXPECT_EQ(files[0].date, 0);
}

TEST(NzbRead, HostileAndBrokenDocumentsAreRefusedWithTheLine)
{
    const std::string file_start = "<nzb><file subject=\"s\"><segments>\n";
    struct row {
        const char* label;
        std::string doc;
        const char* error; // a part of the message
    };
    // The entity rows differ in who can know the name. Without a DTD an undeclared entity is
    // malformed XML; with an external DTD, which might have defined it, XML lets a parser pass
    // over it, so the reader has to report it by name. The "id with a command" row uses character
    // references that decode to a line end, which in a command sent to a news server would start a
    // second command. An ID of 300 characters fails the Message-ID check, while one of 100000
    // meets a separate limit with its own message.
    const std::vector<row> rows = {
        {"billion laughs",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE nzb [\n<!ENTITY a \"aaaaaaaaaa\">\n<!ENTITY b "
         "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n]>\n<nzb>&b;</nzb>",
         "line 2: a DOCTYPE with its own declarations is refused"},
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE nzb [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
         "<nzb><file subject=\"&x;\"/></nzb>",
         "DOCTYPE with its own declarations"},
        {"undeclared entity with an external DTD",
         "<!DOCTYPE nzb PUBLIC \"-//newzBin//DTD NZB 1.1//EN\" \"http://x/nzb.dtd\">\n<nzb>\n"
         "<file subject=\"a\"><groups><group>&g;</group></groups></file></nzb>",
         "line 3: the entity &g; is not defined"},
        {"undeclared entity", "<nzb>&nope;</nzb>", "undefined entity"},
        {"not an nzb", "<html><body/></html>", "line 1: the document is not an NZB file"},
        {"cut", file_start + "<segment number=\"1\">a@b</segment>\n<segm", "line 3:"},
        {"malformed", "<nzb><file subject=\"s\"></nzb>", "mismatched tag"},
        {"empty", "", "no element found"},
        {"no number", file_start + "<segment>a@b</segment>", "line 2: a <segment> has no number"},
        {"number 0", file_start + "<segment number=\"0\">a@b</segment>", "segment number"},
        {"number junk", file_start + "<segment number=\"1x\">a@b</segment>", "segment number"},
        {"bytes junk", file_start + "<segment number=\"1\" bytes=\"-5\">a@b</segment>", "bytes="},
        {"empty id", file_start + "<segment number=\"1\"> </segment>", "no usable Message-ID"},
        {"id with blank", file_start + "<segment number=\"1\">a b@c</segment>",
         "no usable Message-ID"},
        {"id with a command", file_start + "<segment number=\"1\">a@b&#13;&#10;QUIT</segment>",
         "no usable Message-ID"},
        {"long id", file_start + "<segment number=\"1\">" + std::string(300, 'i') + "@x</segment>",
         "no usable Message-ID"},
        {"huge id", file_start + "<segment number=\"1\">" + std::string(100000, 'i') + "</segment>",
         "too long"},
        {"file without subject", "<nzb><file poster=\"p\"></file></nzb>", "has no subject"},
        {"bad date", "<nzb><file subject=\"s\" date=\"yesterday\"></file></nzb>", "date"},
    };
    for (const auto& r : rows) {
        // Pieces of 5 bytes cut through tags and entities, so the refusals and their line numbers
        // must hold across feeds.
        auto got = read_doc(r.doc, 5);
        EXPECT_FALSE(got.ok) << r.label;
        EXPECT_NE(got.error.find(r.error), std::string::npos)
            << r.label << ": got \"" << got.error << "\"";
    }
}

TEST(NzbRead, MessageIdNormalisation)
{
    // An empty result means refused. In the longer rows the bad byte is placed around the
    // sixteen-byte steps: '<' as the last byte of the first block, 0x7f as the first byte after
    // it, and 0x01 as the last byte of the second block. The byte 0xff must pass, which a signed
    // comparison against the blank would get wrong.
    struct row {
        const char* in;
        const char* want;
    } rows[] = {
        {"a@b", "<a@b>"},
        {"<a@b>", "<a@b>"},
        {"  <a@b>\n", "<a@b>"},
        {"<<a@b>>", ""},
        {"<a@b", ""},
        {"", ""},
        {"<>", ""},
        {"a\x01@b", ""},
        {"a>b@c", ""},
        // Longer ids are checked sixteen bytes at a time, then the rest.
        {"<0123456789abcdef0123456789@news.example>", "<0123456789abcdef0123456789@news.example>"},
        {"0123456789abcde<0123@x", ""},
        {"0123456789abcdef\x7f@x", ""},
        {"0123456789abcdef0123456789abcd \x01@x", ""},
        {"0123456789abcdef0123456789abcd\xff@x", "<0123456789abcdef0123456789abcd\xff@x>"},
        // The usual bracketed form, checked at once, refuses the same.
        {"<a b@c>", ""},
        {"<0123456789abcdef0123456789\x7f@x>", ""},
        {"<0123456789abcdef<0123456789@x>", ""},
        {"<a@b> ", "<a@b>"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(normalise_message_id(r.in), r.want) << r.in;
    // At most 250 bytes with the brackets (RFC 3977).
    const std::string longest = "<" + std::string(246, 'a') + "@b>";
    // 1 + 246 + 3 makes exactly 250 bytes, which is accepted. One more 'a' makes 251 and is
    // refused. The inner 248 bytes without brackets are accepted too, since adding the brackets
    // gives 250 again.
    EXPECT_EQ(normalise_message_id(longest), longest);
    EXPECT_EQ(normalise_message_id("<a" + longest.substr(1)), "");
    EXPECT_EQ(normalise_message_id(longest.substr(1, 248)), longest);
}

TEST(NzbRead, HundredMegabytesInPiecesWithFlatMemory)
{
    std::string piece = "<file poster=\"p\" date=\"1\" subject=\"s\"><groups><group>a.b</group>"
                        "</groups><segments>";
    for (int s = 1; s <= 100; ++s)
        piece += "<segment bytes=\"750000\" number=\"" + std::to_string(s) + "\">part" +
                 std::to_string(s) + "-abcdefghijklmnop@example.test</segment>\n";
    piece += "</segments></file>\n";
    // The division rounds down and one is added, so the total is just over 100 MiB whatever the
    // length of a piece.
    const std::size_t files = (100u << 20) / piece.size() + 1;
    long seen = 0;
    std::size_t segments = 0;
    // The handler counts and lets each file go, so growth in memory would come from what the
    // reader itself keeps.
    nzb_reader reader([&](nzb_file&& f) {
        ++seen;
        segments += f.segments.size();
        return true;
    });
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // Opens the root element and leaves it open; the pieces that follow are its children and the
    // closing tag comes with the last feed.
    ASSERT_TRUE(reader.feed(std::string_view("<?xml version=\"1.0\"?>\n<nzb>"), false));
    for (std::size_t i = 0; i < files; ++i)
        ASSERT_TRUE(reader.feed(piece, false)) << reader.error();
    ASSERT_TRUE(reader.feed(std::string_view("</nzb>"), true)) << reader.error();
    EXPECT_EQ(seen, static_cast<long>(files));
    EXPECT_EQ(segments, files * 100);
#if !defined(__SANITIZE_ADDRESS__)
    // ru_maxrss is a peak in kB on Linux, so the bound is 16 MiB for more than 100 MiB of input.
    // AddressSanitizer holds back freed memory, which would raise the peak for reasons other than
    // the reader.
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kB more at the peak";
#endif
}

TEST(NzbRead, StopsWhenTheHandlerSaysSo)
{
    std::string doc = "<nzb><file subject=\"a\"/><file subject=\"b\"/><file subject=\"c\"/></nzb>";
    int n = 0;
    // Returns true for the first file and false for the second. The feed then fails with an empty
    // error, which is how a caller tells its own stop from a refused document, and the third file
    // is not delivered although it was in the same piece.
    nzb_reader reader([&](nzb_file&&) { return ++n < 2; });
    EXPECT_FALSE(reader.feed(doc, true));
    EXPECT_EQ(reader.error(), "");
    EXPECT_EQ(n, 2);
}

TEST(NzbWrite, EscapesAndReadsBack)
{
    // Tabs and line breaks in attributes become character references because an XML parser would
    // otherwise turn them into blanks. Bytes that are not valid UTF-8 are taken as Latin-1 one by
    // one: the cut sequence e2 82 becomes c3 a2 c2 82, and an encoded surrogate is handled the
    // same way. Control bytes, which have no usable form in the document, become '?'.
    struct row {
        const char* label;
        std::string in;
        bool attribute;
        std::string want;
    } rows[] = {
        {"markup", "a<b>&\"c'", true, "a&lt;b&gt;&amp;&quot;c&apos;"},
        {"markup in text", "a<b>&\"c'", false, "a&lt;b&gt;&amp;\"c'"},
        {"blanks in attribute", "a\tb\nc\rd", true, "a&#9;b&#10;c&#13;d"},
        {"control bytes", std::string("a\x01\x7f", 3), false, "a??"},
        {"utf-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true,
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"latin-1 converted", "caf\xe9", true, "caf\xc3\xa9"},
        {"cut sequence", "\xe2\x82", true, "\xc3\xa2\xc2\x82"},
        {"surrogate", "\xed\xa0\x80", true, "\xc3\xad\xc2\xa0\xc2\x80"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(xml_escape(r.in, r.attribute), r.want) << r.label;

    nzb_file f;
    f.poster = "Poster <p@example.test> & co";
    f.date = 1797927366;
    f.subject = "\"caf\xe9.bin\" yEnc (1/2) \x01";
    f.groups = {"alt.binaries.x", "a.b.<y>"};
    f.segments = {{1, 528413, "<one@x>"}, {2, 0, "<two&@x>"}};
    std::string doc;
    nzb_writer w([&](std::string_view s) {
        doc += s;
        return true;
    });
    // Metadata goes first, then the files, and finish closes the document; without it the text
    // could not be read back.
    w.meta("title", "T & \"U\"");
    w.file(f);
    w.finish();
    ASSERT_TRUE(w.ok());
    // The ID is written without its brackets, and reading it back adds them again.
    EXPECT_NE(doc.find(">one@x</segment>"), std::string::npos) << doc;
    auto back = read_doc(doc);
    ASSERT_TRUE(back.ok) << back.error << "\n" << doc;
    ASSERT_EQ(back.files.size(), 1u);
    EXPECT_EQ(back.files[0].poster, f.poster);
    // The subject does not come back as it went in: the Latin-1 byte returns as UTF-8 and the
    // control byte as '?'.
    EXPECT_EQ(back.files[0].subject, "\"caf\xc3\xa9.bin\" yEnc (1/2) ?");
    EXPECT_EQ(back.files[0].groups, f.groups);
    EXPECT_EQ(back.files[0].date, f.date);
    ASSERT_EQ(back.files[0].segments.size(), 2u);
    EXPECT_EQ(back.files[0].segments[1].message_id, "<two&@x>");

    int calls = 0;
    // The sink accepts the first call and refuses the second. The count must stay at 2 although
    // finish is still called, so a writer that was refused once does not call its sink again.
    nzb_writer refusing([&](std::string_view) { return ++calls < 2; });
    refusing.file(f);
    refusing.finish();
    EXPECT_FALSE(refusing.ok());
    EXPECT_EQ(calls, 2);
}

} // namespace

namespace {

// The process number keeps test programs that run at the same time from using each other's files.
std::string temp_path(const char* name)
{
    return ::testing::TempDir() + "kestrova-" + std::to_string(::getpid()) + "-" + name;
}

// A gzipped NZB (made by gzip, the tool) is read like the plain one; a cut
// one and a damaged one are refused with a reason, never read in part.
TEST(NzbRead, GzipCompressedFiles)
{
    std::string plain = temp_path("set.nzb");
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // gzip reads it.
    std::ofstream(plain, std::ios::binary) << NYUU;
    ASSERT_EQ(std::system(("gzip -c '" + plain + "' >'" + plain + ".gz'").c_str()), 0);
    // Two members one after the other, as `cat a.gz b.gz` makes.
    std::string half = std::string(NYUU).substr(0, 400);
    // The split at byte 400 falls inside the document, so neither member is a complete NZB. A
    // reader that stopped after the first member would fail the ".two.gz" case.
    std::ofstream(plain + ".1", std::ios::binary) << half;
    std::ofstream(plain + ".2", std::ios::binary) << std::string(NYUU).substr(400);
    ASSERT_EQ(std::system(
                  ("(gzip -c '" + plain + ".1'; gzip -c '" + plain + ".2') >'" + plain + ".two.gz'")
                      .c_str()),
              0);
    std::ifstream in(plain + ".gz", std::ios::binary);
    std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A gzip file ends with 8 bytes of checksum and length, so removing 12 also takes the last 4
    // bytes of compressed data.
    std::ofstream(plain + ".cut.gz", std::ios::binary) << gz.substr(0, gz.size() - 12);
    std::string damaged = gz;
    damaged[damaged.size() / 2] ^= 0x55;
    std::ofstream(plain + ".bad.gz", std::ios::binary) << damaged;

    struct {
        std::string path;
        const char* error; // empty: read
    } cases[] = {
        {plain + ".gz", ""},
        {plain + ".two.gz", ""},
        {plain + ".cut.gz", "cut short"},
        // Its inflated text is refused by the reader or by the CRC at the end.
        {plain + ".bad.gz", ":"},
    };
    for (const auto& c : cases) {
        std::vector<nzb_file> files;
        std::string error;
        bool ok = read_nzb_file(
            c.path.c_str(),
            [&](nzb_file&& f) {
                files.push_back(std::move(f));
                return true;
            },
            error);
        if (*c.error == 0) {
            EXPECT_TRUE(ok) << c.path << ": " << error;
            ASSERT_EQ(files.size(), 1u) << c.path;
            EXPECT_EQ(files[0].segments.size(), 3u) << c.path;
        } else {
            EXPECT_FALSE(ok) << c.path;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // The empty tail removes the plain file itself; a file added to the test needs its tail here.
    for (const char* tail : {"", ".gz", ".1", ".2", ".two.gz", ".cut.gz", ".bad.gz"})
        std::remove((plain + tail).c_str());
}

TEST(NzbExport, DatesAreTheRecordsDays)
{
    // The seconds are those of midnight UTC: 5 Feb 2000 is day 10992 after 1 Jan 1970, times
    // 86400. Text that is not a date gives 0, the same value as 1 Jan 1970 itself.
    struct {
        const char* text;
        long long seconds;
    } cases[] = {
        {"5 Feb 2000", 949708800},   {"1 Jan 1970", 0}, {"29 Feb 2024", 1709164800},
        {"31 Dec 2026", 1798675200}, {"5 Foo 2000", 0}, {"", 0},
        {"32 Jan 2000", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nzb_date_of_record(c.text), c.seconds) << c.text;

    // Through export-nzb: a set of two records and a single post.
    std::string header = temp_path("alt.test.log");
    std::ofstream(header, std::ios::binary)
        << "3 1 3 UTF-8\r\n"
           "1\t10\t100\t5 Feb 2000\tDana <d@x>\tset (1/2)\t<a@x>\r\n"
           "2\t10\t100\t5 Feb 2000\tDana <d@x>\tset (2/2)\t<b@x>\r\n"
           "3\t10\t100\t29 Feb 2024\tDana <d@x>\tsingle\t<c@x>\r\n";
    std::string doc;
    nzb_export_result r = export_nzb(header, "alt.test", "*", [&](std::string_view s) {
        doc += s;
        return true;
    });
    // Removed before the checks, because a failing ASSERT leaves the test at once.
    std::remove(header.c_str());
    ASSERT_TRUE(r.ok) << r.error;
    // The (1/2) and (2/2) records join into one file and the single post makes the second.
    EXPECT_EQ(r.files, 2);
    EXPECT_NE(doc.find("date=\"949708800\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("date=\"1709164800\""), std::string::npos) << doc;
    EXPECT_EQ(doc.find("date=\"0\""), std::string::npos) << doc;
}

} // namespace

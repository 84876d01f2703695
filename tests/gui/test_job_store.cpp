// The downloads file: what the window keeps of its queue and history, read
// back whole; damaged and foreign files read without harm, with a note, and
// set aside rather than overwritten.
#include "job_store.h"
#include "platform/faults.h"
#include "window_test.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Checks the store at two levels that share the jobs built by sample(). In memory, job_store_text
// turns them into text and parse_job_store turns text back, giving a note that is empty unless
// something could not be read. On disk, write_job_store and read_job_store do the same with a
// path, in a temporary folder made for each test. A job that does not read is dropped with a note
// while the others stay, and a write that fails leaves the old file untouched.
stored_downloads sample()
{
    stored_downloads d;
    stored_job nzb;
    nzb.kind = "nzb";
    nzb.state = "queued";
    nzb.title = "holiday pictures.nzb";
    nzb.server = "nntps://news.example.com:563";
    nzb.newsgroup = "holiday pictures";
    nzb.folder = "news.example.com:563/Attachments/holiday pictures";
    nzb.nzb_path = "/home/ann/Downloads/holiday pictures.nzb";
    // The values are picked to strain a format of one line a value: a state with a space and
    // brackets, a backslash and a tab in a name, an empty name and a zero.
    nzb.files = {{"queued", "[1/2] - \"holiday.bin\" yEnc (1/3) 250000", 250000},
                 {"done (verified)", "back\\slash and\ttab", 0},
                 {"queued", "", 7}};
    stored_job picked;
    picked.kind = "articles";
    picked.state = "paused";
    picked.title = "alt.binaries.test: 6 selected articles";
    picked.server = "127.0.0.1:1190";
    picked.newsgroup = "alt.binaries.test";
    picked.folder = "127.0.0.1:1190/Attachments/alt.binaries.test";
    picked.has_selection = true;
    // Runs and single numbers are mixed so that the text has to hold both: 3, 4, 5 become 3-5, 9
    // stands alone and 12, 13 become 12-13. The last number is the largest that 64 bits hold, so
    // adding one to it anywhere would wrap to 0.
    picked.selection = {3, 4, 5, 9, 12, 13, 18446744073709551615ull};
    picked.article_text = true;
    picked.urls = true;
    stored_job pattern;
    pattern.kind = "articles";
    pattern.state = "queued";
    pattern.title = "alt.test: *holiday*";
    pattern.server = "news.example.com";
    pattern.newsgroup = "alt.test";
    // The value holds " = " itself, so a line has to be split at its first equals sign only.
    pattern.pattern = "*holiday* = [a-z]?";
    pattern.days = 3;
    pattern.attachments = false;
    d.queue = {nzb, picked, pattern};
    stored_job done;
    done.kind = "nzb";
    done.state = "incomplete";
    done.title = "nyuu.nzb";
    done.server = "127.0.0.1:1190";
    done.newsgroup = "nyuu";
    done.folder = "127.0.0.1:1190/Attachments/nyuu";
    done.nzb_path = "/tmp/nyuu.nzb";
    done.result = "Saved 1 file; holiday.bin: incomplete, part 3 of 3 missing\r\nline two";
    done.files = {{"incomplete", "\"holiday.bin\" yEnc (1/3)", 1}};
    d.history = {done};
    return d;
}

TEST(JobStore, WhatIsWrittenReadsBackTheSame)
{
    stored_downloads d = sample();
    std::string text = job_store_text(d);
    // One line a value: the line breaks and the tab are escaped.
    EXPECT_NE(text.find("result = Saved 1 file; holiday.bin: incomplete, part 3 of 3 "
                        "missing\\x0d\\x0aline two\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("selection = 3-5 9 12-13 18446744073709551615\n"), std::string::npos)
        << text;
    std::string note;
    stored_downloads back = parse_job_store(text, note);
    EXPECT_EQ(note, "");
    // The comparison shows a lost field only where sample() gives it a value other than its
    // default, so a field added to stored_job needs one there too.
    EXPECT_EQ(back.queue, d.queue);
    EXPECT_EQ(back.history, d.history);
    // Only the newest finished jobs are kept.
    d.history.assign(MAX_STORED_HISTORY + 3, d.history[0]);
    // The copies are all alike, so the last gets a title of its own; it shows that the three
    // surplus jobs are dropped from the front.
    d.history.back().title = "the newest";
    back = parse_job_store(job_store_text(d), note);
    ASSERT_EQ(back.history.size(), MAX_STORED_HISTORY);
    EXPECT_EQ(back.history.back().title, "the newest");
}

TEST(JobStore, DamagedAndForeignFilesAreReadWithANote)
{
    const std::string head = "kestrova-downloads 1\n";
    const std::string good = "[queued]\nkind = nzb\nstate = queued\ntitle = a.nzb\nserver = s\n"
                             "newsgroup = a\nnzb = /a.nzb\n";
    struct row {
        const char* label;
        // A std::string, since the binary row holds zero bytes and gives its length, 10, to keep
        // them. Its literal is split after \x7f because the E that follows would be read as
        // another hex digit.
        std::string text;
        std::size_t queued; // jobs read
        const char* note;   // empty: none
    } rows[] = {
        {"empty", "", 0, ""},
        {"comments only", "# nothing yet\n", 0, ""},
        {"a later key is passed over", head + good + "colour = blue\n", 1, ""},
        {"CR LF line ends",
         "kestrova-downloads 1\r\n[queued]\r\nkind = nzb\r\nstate = "
         "queued\r\ntitle = a.nzb\r\nserver = s\r\nnewsgroup = a\r\nnzb = "
         "/a.nzb\r\n",
         1, ""},
        {"a foreign file", "[General]\ncolour=blue\n", 0, "it is not a downloads file of Kestrova"},
        {"binary bytes",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0",
                     10),
         0, "it is not a downloads file of Kestrova"},
        {"a later version", "kestrova-downloads 7\n" + good, 0,
         "a later version of Kestrova wrote it"},
        {"a job without its server",
         head +
             "[queued]\nkind = nzb\nstate = queued\ntitle = b.nzb\nnewsgroup = b\nnzb = "
             "/b.nzb\n" +
             good,
         1, "1 job could not be read (no server)"},
        {"a bad number", head + good + "days = many\n" + good, 1,
         "1 job could not be read (line 9: days does not read)"},
        {"a bad escape", head + good + "title = a\\q\n" + good, 1,
         "1 job could not be read (line 9 has a bad escape)"},
        {"a selection past all bounds",
         head + "[queued]\nkind = articles\nstate = queued\ntitle = t\nserver = s\nnewsgroup = "
                "g\nselection = 1-99999999999\n",
         0, "1 job could not be read (line 8: selection does not read)"},
        {"a selection of nothing",
         head + "[queued]\nkind = articles\nstate = queued\ntitle = t\nserver = s\nnewsgroup = "
                "g\nselection =\n",
         0, "1 job could not be read (no articles picked)"},
        {"cut short in a section", head + good.substr(0, good.size() - 14), 0,
         "1 job could not be read (no NZB file)"},
        {"a line outside any section", head + "oops\n" + good, 1, "line 2 does not read"},
    };
    for (const auto& r : rows) {
        std::string note;
        stored_downloads d = parse_job_store(r.text, note);
        EXPECT_EQ(d.queue.size(), r.queued) << r.label;
        // The note is compared whole, so its wording, its count of jobs and its line numbers are
        // all fixed by the table.
        EXPECT_EQ(note, r.note) << r.label;
    }
}

class JobStoreFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "kestrova-jobstore-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so it needs the string's own buffer;
        // dir is taken from it afterwards.
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        dir = tmpl;
    }
    void TearDown() override
    {
        // A test that ends early may leave a fault set, which would otherwise reach the removal
        // below and the next test.
        clear_faults();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

// A damaged file is set aside whole before the next write replaces it.
TEST_F(JobStoreFile, ADamagedFileIsSetAsideNotLost)
{
    // The folder kestrova does not exist yet, so the first write has to make it.
    std::string path = dir + "/kestrova/downloads";
    std::string note;
    EXPECT_TRUE(read_job_store(path, note).queue.empty()) << "no file yet";
    EXPECT_EQ(note, "");
    std::string error;
    ASSERT_TRUE(write_job_store(path, sample(), error)) << error;
    stored_downloads back = read_job_store(path, note);
    EXPECT_EQ(note, "");
    EXPECT_EQ(back.queue, sample().queue);

    std::string damaged = read_whole_file(path);
    // 11 is the length of the line looked for, so the bad kind goes right after the first job's
    // good one and spoils that job alone: two of the three queued remain.
    damaged.insert(damaged.find("kind = nzb\n") + 11, "kind = ???\n");
    write_whole_file(path, damaged);
    back = read_job_store(path, note);
    EXPECT_EQ(back.queue.size(), 2u) << "the others are read";
    EXPECT_EQ(note, "The downloads kept in " + path +
                        " were not all read: 1 job could not be "
                        "read (no kind (nzb or articles)). The file as it was is kept as " +
                        path + ".unreadable.");
    EXPECT_EQ(read_whole_file(path + ".unreadable"), damaged);
    // Reading moves the damaged file away, so nothing is left at the path for a later write to
    // replace.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(JobStoreFile, AFailedWriteLeavesTheFileAsItWas)
{
    std::string path = dir + "/downloads";
    std::string error;
    ASSERT_TRUE(write_job_store(path, sample(), error)) << error;
    std::string before = read_whole_file(path);
    // A full disk at the write, then at the sync.
    for (platform_call call : {platform_call::write, platform_call::fsync}) {
        fail_nth_call(call, 1);
        // An empty store differs from what the file holds, so a write that got through in spite of
        // the fault would show in the comparison with before.
        stored_downloads other;
        EXPECT_FALSE(write_job_store(path, other, error));
        clear_faults();
        EXPECT_NE(error.find(dir), std::string::npos) << error;
        EXPECT_NE(error.find("kept for this run only"), std::string::npos) << error;
        EXPECT_EQ(read_whole_file(path), before);
        // Counts the entries of the folder: the one allowed is the downloads file itself.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                                std::filesystem::directory_iterator()),
                  1)
            << "no temporary left";
    }
}

} // namespace

// Checked writing (platform/file_write.h): every failure point of a plain
// file, a replacement and a staged file, driven by the fault layer. After a
// failure the old file is byte for byte as it was, no temporary is left, and
// the message names the file and the reason.
#include "engine_test.h"
#include "platform/file_lock.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/work_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Fixture for the write tests. Each test gets a temporary folder of its own as the current
// directory, with an empty `srv` in it, so the tests can use short relative paths and compare
// whole messages such as "Can't write srv/out.txt: ..." without knowing where the folder lies.
struct FileWrite : ::testing::Test {
    std::string workdir;
    std::string previous;
    void SetUp() override
    {
        clear_faults();
        // mkdtemp fills in the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/kestrova-write-XXXXXX";
        workdir = ::mkdtemp(tmpl);
        previous = std::filesystem::current_path();
        ASSERT_EQ(::chdir(workdir.c_str()), 0);
        ASSERT_EQ(::mkdir("srv", 0777), 0);
    }
    void TearDown() override
    {
        // An ASSERT that fails leaves the test body at once, past its own clear_faults, so an
        // armed fault is dropped here before the next test can meet it.
        clear_faults();
        // Leave the folder before deleting it. With the current directory gone, current_path() in
        // the next SetUp would throw.
        ASSERT_EQ(::chdir(previous.c_str()), 0);
        std::filesystem::remove_all(workdir);
    }
};

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Hidden
// names are included, which is how a forgotten temporary shows up in the comparisons.
std::vector<std::string> entries_of(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned mode_of(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits and masks off the file type, so the
    // result compares directly with an octal mode such as 0604.
    return st.st_mode & 07777;
}

// A body larger than the file's buffer, so that it goes out in several writes.
std::string big_body()
{
    std::string body;
    // The line number stands twice in each line, so a piece lost, repeated or out of order changes
    // the text. Lines grow from 28 bytes (one digit) to 34 (four digits), and the loop stops with
    // the line that reaches 204800 bytes, at 204806.
    for (int i = 0; body.size() < 200 * 1024; ++i)
        body += std::to_string(i) + "\tSubject " + std::to_string(i) + "\tDana\t5 Feb 2000\n";
    return body;
}

// One injected failure and the exact message it must lead to. The tests go through a table of
// these, arming one fault per row.
struct fault_row {
    const char* label;
    platform_call call;
    // Counted from 1. A 2 lets the first call through and fails the next, which puts the failure
    // in the middle of a job.
    int nth;
    int error;
    const char* message; // what message() holds
};

} // namespace

// A write that the system takes in pieces, or breaks off with EINTR, still
// goes out whole.
TEST_F(FileWrite, WriteAllRetriesShortWritesAndInterrupts)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string body = big_body(); // more than a pipe holds: the writes come back short
    std::string got;
    // A slow reader, and signals without SA_RESTART at the writer meanwhile:
    // its write(2) calls come back short or with EINTR.
    struct sigaction sa {};
    // The handler does nothing but has to be there: the default action of SIGUSR1 ends the
    // process.
    sa.sa_handler = [](int) {};
    struct sigaction old_action {};
    ::sigaction(SIGUSR1, &sa, &old_action);
    // Taken before the reader starts, so the signals go to the very thread that sits in write_all.
    // A signal sent to the whole process could land in the reader instead.
    pthread_t writer = ::pthread_self();
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        char buf[777];
        ssize_t n;
        // Ends when read returns 0, which happens once the write end is closed and the pipe is
        // drained.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            if (writing)
                ::pthread_kill(writer, SIGUSR1);
            // The pause keeps the reader behind, so the pipe fills up and the writer blocks. A
            // blocked write is what a signal can break off.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // write_all gives back 0 or the errno value itself, as the ENOSPC check below also relies on.
    EXPECT_EQ(write_all(fds[1], body.data(), body.size()), 0);
    writing = false;
    ::close(fds[1]);
    // The write end must be closed before this join, or the reader waits for more and the join
    // hangs. The join in turn comes before the old signal action is restored, because a last
    // signal may still be on its way, and before `got` is read, because the reader appends to it.
    reader.join();
    ::sigaction(SIGUSR1, &old_action, nullptr);
    ::close(fds[0]);
    EXPECT_EQ(got, body);

    // On Linux this device fails writes with ENOSPC, a real error that needs no fault layer. Where
    // it can't be opened the check is skipped.
    int full = ::open("/dev/full", O_WRONLY);
    if (full >= 0) {
        EXPECT_EQ(write_all(full, "x", 1), ENOSPC);
        ::close(full);
    }
}

TEST_F(FileWrite, CheckedFileKeepsTheFirstFailure)
{
    const fault_row rows[] = {
        {"open", platform_call::file_open, 1, EROFS,
         "Can't create srv/out.txt: Read-only file system"},
        {"second write", platform_call::write, 2, ENOSPC,
         "Can't write srv/out.txt: No space left on device"},
        {"flush", platform_call::flush, 1, EIO, "Can't write srv/out.txt: Input/output error"},
        {"fsync", platform_call::fsync, 1, EIO, "Can't write srv/out.txt: Input/output error"},
        {"close", platform_call::close, 1, EDQUOT, "Can't write srv/out.txt: Disk quota exceeded"},
    };
    std::string body = big_body();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        clear_faults();
        fail_nth_call(r.call, r.nth, r.error);
        checked_file f;
        bool opened = f.open("srv/out.txt", checked_file::open_mode::truncate);
        // The chain stops at the first step that fails. The body goes out in more than one write
        // call, so the "second write" row has a second call to hit.
        bool all = opened && f.write(body) && f.print("%d lines\n", 3) && f.sync();
        // close() stands on the left so that it runs even when `all` is already false. With the
        // operands swapped, a failed write would skip the close.
        all = f.close() && all;
        EXPECT_FALSE(all);
        EXPECT_FALSE(f.ok());
        // Compared after close(), so the message of the first failure has to survive the steps
        // that follow it.
        EXPECT_EQ(f.message(), r.message);
        // Nothing more is taken after the failure.
        EXPECT_FALSE(f.write("more"));
        EXPECT_EQ(f.message(), r.message);
    }
    clear_faults();
    // One object serves the three opens below, so open() must also work on a checked_file that was
    // used and closed before.
    checked_file f;
    ASSERT_TRUE(f.open("srv/out.txt", checked_file::open_mode::truncate));
    EXPECT_TRUE(f.write(body) && f.put('!') && f.sync() && f.close());
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 200 KB texts on a
    // mismatch.
    EXPECT_TRUE(read_file("srv/out.txt") == body + "!");
    ASSERT_TRUE(f.open("srv/out.txt", checked_file::open_mode::append));
    // No sync() here: close() alone has to bring buffered bytes to the file.
    EXPECT_TRUE(f.write("tail") && f.close());
    EXPECT_TRUE(read_file("srv/out.txt") == body + "!tail");
    EXPECT_FALSE(f.open("srv/out.txt", checked_file::open_mode::exclusive));
    EXPECT_EQ(f.message(), "Can't create srv/out.txt: File exists");
}

TEST_F(FileWrite, FailedReplacementLeavesTheOldFileAsItWas)
{
    const std::string old_text = "1 3\n1\t10\t200\tDana\t5 Feb 2000\told subject\n";
    // Once the temporary exists, the messages name the target and not the temporary, since the
    // target is the name the user knows. When the temporary can't be made, the folder is named.
    const fault_row rows[] = {
        {"temporary not made", platform_call::file_open, 1, ENOSPC,
         "Can't create a file in srv: No space left on device"},
        {"a write", platform_call::write, 1, ENOSPC,
         "Can't write srv/alt.test.log: No space left on device"},
        {"the flush", platform_call::flush, 1, ENOSPC,
         "Can't write srv/alt.test.log: No space left on device"},
        {"fsync", platform_call::fsync, 1, EIO, "Can't write srv/alt.test.log: Input/output error"},
        {"close", platform_call::close, 1, EIO, "Can't write srv/alt.test.log: Input/output error"},
        {"rename", platform_call::rename, 1, EXDEV,
         "Can't replace srv/alt.test.log: Invalid cross-device link"},
    };
    std::string body = big_body();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // The old file is laid down anew for each row and before the fault is armed, so the
        // set-up's own calls can't be the ones that fail.
        write_file("srv/alt.test.log", old_text);
        ::chmod("srv/alt.test.log", 0640);
        clear_faults();
        fail_nth_call(r.call, r.nth, r.error);
        {
            // A caller that meets a failure part way lets the replacement go.
            replacement_file rf;
            // A failed begin or write skips commit, so in those rows the clean-up is left to the
            // destructor at the end of this block.
            bool done = rf.begin("srv/alt.test.log") && rf.file().write(body) && rf.commit();
            EXPECT_FALSE(done);
            EXPECT_EQ(rf.message(), r.message);
        }
        // Checked after the block, when the destructor has run. The one name in the listing shows
        // that the temporary went with it.
        EXPECT_TRUE(read_file("srv/alt.test.log") == old_text);
        EXPECT_EQ(entries_of("srv"), std::vector<std::string>{"alt.test.log"});
    }
    // A failure of the folder's sync comes after the rename: the new file is
    // in place, and the failure is still reported.
    clear_faults();
    // The first fsync is the new file's, the second the folder's. A false from commit() therefore
    // does not prove that the old file is still there: here it already holds the new body.
    fail_nth_call(platform_call::fsync, 2, EIO);
    replacement_file rf;
    EXPECT_FALSE(rf.begin("srv/alt.test.log") && rf.file().write(body) && rf.commit());
    EXPECT_EQ(rf.message(), "Can't write srv: Input/output error");
    EXPECT_TRUE(read_file("srv/alt.test.log") == body);
}

TEST_F(FileWrite, ReplacementKeepsTheModeAndRefusesReadOnlyTargets)
{
    write_file("srv/alt.test.log", "old\n");
    ::chmod("srv/alt.test.log", 0604);
    {
        replacement_file rf;
        ASSERT_TRUE(rf.begin("srv/alt.test.log"));
        // Nothing of the old file has changed while the new one is written.
        ASSERT_TRUE(rf.file().write("new\n"));
        EXPECT_EQ(read_file("srv/alt.test.log"), "old\n");
        // The old file and the temporary, side by side in the same folder.
        EXPECT_EQ(entries_of("srv").size(), 2u);
        EXPECT_TRUE(rf.commit()) << rf.message();
    }
    EXPECT_EQ(read_file("srv/alt.test.log"), "new\n");
    // 0604 is not a mode that a usual umask gives a new file, so finding it here means it was
    // carried over from the old file.
    EXPECT_EQ(mode_of("srv/alt.test.log"), 0604u);

    ::chmod("srv/alt.test.log", 0444);
    replacement_file ro;
    // Rename needs write permission on the folder and not on the file it replaces, so the system
    // would let this through. The refusal has to come from an explicit check, made in begin()
    // before a temporary exists.
    EXPECT_FALSE(ro.begin("srv/alt.test.log"));
    EXPECT_EQ(ro.message(), "Can't replace srv/alt.test.log: it is read-only");
    EXPECT_EQ(read_file("srv/alt.test.log"), "new\n");
    EXPECT_EQ(mode_of("srv/alt.test.log"), 0444u);

    // A relative link target is resolved from the link's own folder, so this points to
    // srv/alt.test.log. That file is still read-only, yet the message speaks of the link, so the
    // link is noticed first.
    ASSERT_EQ(::symlink("alt.test.log", "srv/alt.link.log"), 0);
    replacement_file link;
    EXPECT_FALSE(link.begin("srv/alt.link.log"));
    EXPECT_EQ(link.message(),
              "srv/alt.link.log is a symbolic link; nothing was written through it");
    ASSERT_EQ(::mkdir("srv/alt.folder.log", 0777), 0);
    replacement_file folder;
    EXPECT_FALSE(folder.begin("srv/alt.folder.log"));
    EXPECT_EQ(folder.message(), "Can't replace srv/alt.folder.log: it is not a regular file");
    // Removed so that the listing at the end holds just the link and the log.
    ASSERT_EQ(::rmdir("srv/alt.folder.log"), 0);

    // An abandoned replacement (a destructor after a failure elsewhere)
    // leaves nothing behind.
    {
        replacement_file gone;
        // begin() also accepts a target that does not exist yet. Without a commit the name must
        // not appear.
        ASSERT_TRUE(gone.begin("srv/new.log"));
        gone.file().write("never kept");
    }
    EXPECT_FALSE(file_exists("srv/new.log"));
    EXPECT_EQ(entries_of("srv"), (std::vector<std::string>{"alt.link.log", "alt.test.log"}));
}

TEST_F(FileWrite, StagedFileAppearsOnlyWhenCompleteAndNeverReplaces)
{
    std::string body = big_body();
    staged_file sf;
    ASSERT_TRUE(sf.begin("srv", "photo.jpg"));
    ASSERT_TRUE(sf.file().write(body));
    EXPECT_FALSE(file_exists("srv/photo.jpg"));
    std::vector<std::string> during = entries_of("srv");
    ASSERT_EQ(during.size(), 1u);
    // rfind with position 0 tests for a prefix: it matches at the very start or not at all.
    EXPECT_EQ(during[0].rfind(".photo.jpg.part-", 0), 0u) << during[0];
    EXPECT_TRUE(is_temporary_name(during[0]));

    // Stands for a file that appears under the wanted name while the staged one is being written.
    write_file("srv/photo.jpg", "someone else's");
    // name_taken is not a failure of the staged file. Its bytes are kept, and place() can be
    // called again with another name, as the line after next does.
    EXPECT_EQ(sf.place("srv/photo.jpg"), staged_file::outcome::name_taken);
    EXPECT_EQ(read_file("srv/photo.jpg"), "someone else's");
    EXPECT_EQ(sf.place("srv/photo-1.jpg"), staged_file::outcome::placed) << sf.message();
    EXPECT_TRUE(read_file("srv/photo-1.jpg") == body);
    EXPECT_EQ(entries_of("srv"), (std::vector<std::string>{"photo-1.jpg", "photo.jpg"}));

    const fault_row rows[] = {
        {"a write", platform_call::write, 1, ENOSPC,
         "Can't write srv/data.bin: No space left on device"},
        {"fsync", platform_call::fsync, 1, EIO, "Can't write srv/data.bin: Input/output error"},
        {"close", platform_call::close, 1, EIO, "Can't write srv/data.bin: Input/output error"},
        {"rename", platform_call::rename, 1, EIO, "Can't create srv/data.bin: Input/output error"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        clear_faults();
        fail_nth_call(r.call, r.nth, r.error);
        {
            staged_file f;
            bool done = f.begin("srv", "data.bin") && f.file().write(body) &&
                        f.place("srv/data.bin") == staged_file::outcome::placed;
            EXPECT_FALSE(done);
            EXPECT_EQ(f.message(), r.message);
        }
        // Looked at after `f` is destroyed: neither data.bin nor its temporary has joined the two
        // files from above.
        EXPECT_EQ(entries_of("srv"), (std::vector<std::string>{"photo-1.jpg", "photo.jpg"}));
    }
}

TEST_F(FileWrite, TemporaryNamesFitTheLimitAndAreClearedAfterAKill)
{
    // 300 bytes is past the 255 that the usual Linux file systems allow for a name, so the
    // temporary's name has to be shortened and still be recognised as a temporary.
    std::string long_name(300, 'n');
    staged_file sf;
    ASSERT_TRUE(sf.begin("srv", long_name)) << sf.message();
    std::string leaf = entries_of("srv").at(0);
    EXPECT_LE(leaf.size(), max_name_length("srv"));
    EXPECT_TRUE(is_temporary_name(leaf));
    sf.file().write("x");
    // Placed under a short name, since the long one would not fit as a final name either. The
    // listing below shows whether it worked.
    sf.place("srv/short");

    // What a killed run leaves: temporaries of both kinds. Files that only
    // look a little like them stay.
    write_file("srv/.alt.test.log.new-a1B2c3", "half");
    write_file("srv/.photo.jpg.part-zzzzzz", "half");
    write_file("srv/.hidden", "mine");
    write_file("srv/photo.part-abcdef", "a visible name");
    // The count is of files removed. ".hidden" has the leading dot but no suffix,
    // "photo.part-abcdef" has the suffix but no dot: a name needs both to be taken for a
    // temporary.
    EXPECT_EQ(remove_temporaries("srv"), 2);
    EXPECT_EQ(entries_of("srv"),
              (std::vector<std::string>{".hidden", "photo.part-abcdef", "short"}));
}

namespace {

// What a writer made of its file: "" when it wrote, else its message.
using writer = std::function<std::string(const std::string& path)>;

// ELOOP is what an open that refuses links reports for one. Other errors keep their system text,
// so a refusal for the wrong reason does not pass as "link".
std::string errno_word(int e)
{
    return e == ELOOP ? "link" : std::strerror(e);
}

// Opens the parent folder first and then the leaf name relative to that folder. This is why a link
// in the folder part is followed while one in the last place is refused.
std::string positional(const std::string& path, positional_file::open_how how)
{
    folder_handle folder;
    if (int e = folder.open_folder_of(path))
        return std::strerror(e);
    positional_file f;
    int e = f.open(folder, name_of_path(path), how);
    if (e == 0) {
        const unsigned char bytes[] = {'p', 'w'};
        // Writes at offset 3, so an existing "abcdef" becomes "abcpwf". An error of the open or of
        // this write ends up in `e` alike.
        e = f.write_at(3, bytes);
    }
    return e == 0 ? "" : errno_word(e);
}

} // namespace

// Every way of writing (or reading back) a file the engine owns, at a name
// where someone planted a symbolic link: refused, the link and what it
// points to byte for byte as they were. The same through a folder that is
// itself a link works: only the last component is refused.
TEST_F(FileWrite, NothingIsWrittenOrReadThroughALink)
{
    const std::string refused = " is a symbolic link; nothing was written through it";
    auto checked = [](checked_file::open_mode mode) {
        // The mode is captured by value because the returned function outlives the call that made
        // it.
        return [mode](const std::string& path) {
            checked_file f;
            bool done = f.open(path, mode) && f.write("checked") && f.close();
            return done ? std::string() : f.message();
        };
    };
    struct row {
        const char* label;
        writer write;
        std::string refusal; // what the writer says of the link ("%" for the path)
    };
    const row rows[] = {
        {"checked file, made anew", checked(checked_file::open_mode::truncate), "%" + refused},
        {"checked file, appended to", checked(checked_file::open_mode::append), "%" + refused},
        {"checked file, exclusive", checked(checked_file::open_mode::exclusive), "%" + refused},
        {"replacement",
         [](const std::string& path) {
             replacement_file f;
             bool done = f.begin(path) && f.file().write("replaced") && f.commit();
             return done ? std::string() : f.message();
         },
         "%" + refused},
        {"lock",
         [](const std::string& path) {
             file_lock lock;
             return lock.acquire(path, 0) == file_lock::outcome::locked ? std::string()
                                                                        : lock.message();
         },
         "%" + refused},
        {"exclusive stream",
         [](const std::string& path) {
             FILE* f = open_exclusive(path.c_str());
             if (!f)
                 return errno_word(errno);
             std::fputs("spooled", f);
             std::fclose(f);
             return std::string();
         },
         "link"},
        {"own file read back",
         [](const std::string& path) {
             FILE* f = open_own_file(path.c_str());
             if (!f)
                 return errno_word(errno);
             std::fclose(f);
             return std::string();
         },
         "link"},
        {"small file read back",
         [](const std::string& path) {
             folder_handle folder;
             folder.open_folder_of(path);
             std::string text;
             int e = read_small_file(folder, name_of_path(path), text, 1000);
             return e == 0 ? std::string() : errno_word(e);
         },
         "link"},
        {"work file, existing",
         [](const std::string& p) { return positional(p, positional_file::open_how::existing); },
         "link"},
        {"work file, made when missing",
         [](const std::string& p) { return positional(p, positional_file::open_how::may_create); },
         "link"},
        {"work file, made anew",
         [](const std::string& p) { return positional(p, positional_file::open_how::create_new); },
         "link"},
    };
    const std::string target_text = "the target's own bytes\n";
    ASSERT_EQ(::mkdir("elsewhere", 0777), 0);
    ASSERT_EQ(::symlink("../elsewhere", "srv/linked"), 0);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        write_file("target.txt", target_text);
        // Removes the link left by the row before, not its target: filesystem::remove does not
        // follow links.
        std::filesystem::remove("srv/file");
        ASSERT_EQ(::symlink("../target.txt", "srv/file"), 0);
        std::string said = r.write("srv/file");
        std::string want = r.refusal;
        // Rows that expect plain "link" have no "%" and are compared as they stand.
        if (std::size_t at = want.find('%'); at != std::string::npos)
            want.replace(at, 1, "srv/file");
        EXPECT_EQ(said, want);
        EXPECT_EQ(read_file("target.txt"), target_text);
        // is_symlink looks at the name itself, so a writer that swapped the link for a regular
        // file is caught even with the target unharmed.
        EXPECT_TRUE(std::filesystem::is_symlink("srv/file"));

        // Through the linked folder: a real file there is used.
        std::filesystem::remove("elsewhere/file");
        write_file("elsewhere/file", "abcdef");
        // The label text decides this. Rows with "exclusive" or "anew" start without the file,
        // because an exclusive open fails on one that exists. Keep these words when renaming a
        // label.
        if (std::string(r.label).find("exclusive") != std::string::npos ||
            std::string(r.label).find("anew") != std::string::npos)
            std::filesystem::remove("elsewhere/file"); // these make it
        EXPECT_EQ(r.write("srv/linked/file"), "");
        EXPECT_TRUE(file_exists("elsewhere/file"));
    }
}

// A FIFO planted where the log or a state file goes: opening it neither
// waits for a peer nor feeds the reader anything.
TEST_F(FileWrite, FifoInAFilesPlaceDoesNotHangTheRun)
{
    ASSERT_EQ(::mkfifo("srv/log.txt", 0666), 0);
    checked_file log;
    EXPECT_FALSE(log.open("srv/log.txt", checked_file::open_mode::append));
    // This is ENXIO, which a non-blocking open for writing gives on a FIFO without a reader. A
    // blocking open would wait here for ever.
    EXPECT_EQ(log.message(), "Can't open srv/log.txt: No such device or address");

    folder_handle folder;
    ASSERT_EQ(folder.open("srv"), 0);
    // Filled beforehand to show that the read replaces old contents even when nothing arrives. A
    // non-blocking read from a FIFO without a writer reports end of file at once, hence success
    // with an empty text.
    std::string text = "left over";
    EXPECT_EQ(read_small_file(folder, "log.txt", text, 1000), 0);
    EXPECT_EQ(text, "");
}

// One writer per newsgroup (platform/file_lock.h), with a second process
// holding the lock: the waiter gives up with "in use" after its wait, gets the
// lock as soon as the holder lets go, and a holder killed with SIGKILL does
// not keep it.
#include "engine_test.h"
#include "platform/file_lock.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct FileLock : ::testing::Test {
    std::string workdir;
    std::string previous;
    void SetUp() override
    {
        clear_faults();
        char tmpl[] = "/tmp/kestrova-lock-XXXXXX";
        workdir = ::mkdtemp(tmpl);
        previous = std::filesystem::current_path();
        ASSERT_EQ(::chdir(workdir.c_str()), 0);
        ASSERT_EQ(::mkdir("srv", 0777), 0);
    }
    void TearDown() override
    {
        clear_faults();
        ASSERT_EQ(::chdir(previous.c_str()), 0);
        std::filesystem::remove_all(workdir);
    }
};

// A second process that locks alt.test, says so on `ready`, and holds the
// lock until a byte comes on `go` (or it is killed).
struct holder {
    pid_t pid = -1;
    int ready = -1;
    int go = -1;

    holder()
    {
        int r[2], g[2];
        if (::pipe(r) != 0 || ::pipe(g) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(r[0]);
            ::close(g[1]);
            file_lock lock;
            char c = lock_newsgroup(lock, "srv", "alt.test", 0) == file_lock::outcome::locked ? 'L'
                                                                                              : 'F';
            (void)!::write(r[1], &c, 1);
            (void)!::read(g[0], &c, 1);
            ::_exit(0);
        }
        ::close(r[1]);
        ::close(g[0]);
        ready = r[0];
        go = g[1];
    }
    bool locked()
    {
        char c = 0;
        return ::read(ready, &c, 1) == 1 && c == 'L';
    }
    void let_go()
    {
        (void)!::write(go, "x", 1);
        finish();
    }
    void finish()
    {
        int status = 0;
        if (pid > 0)
            ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~holder()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            finish();
        }
        ::close(ready);
        ::close(go);
    }
};

} // namespace

TEST_F(FileLock, SecondRunWaitsThenIsRefused)
{
    holder other;
    ASSERT_TRUE(other.locked());

    file_lock mine;
    EXPECT_EQ(lock_newsgroup(mine, "srv", "alt.test", 200), file_lock::outcome::busy);
    EXPECT_EQ(mine.message(), "The newsgroup alt.test is in use by another run of Kestrova");
    EXPECT_FALSE(mine.held());
    // Another newsgroup of the same server is free.
    file_lock other_group;
    EXPECT_EQ(lock_newsgroup(other_group, "srv", "alt.other", 0), file_lock::outcome::locked);

    // The holder lets go while the second run waits: it gets the lock.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.let_go();
    });
    EXPECT_EQ(lock_newsgroup(mine, "srv", "alt.test", 5000), file_lock::outcome::locked);
    release.join();
    EXPECT_TRUE(mine.held());

    // The lock file sits in a hidden folder: the newsgroup pick list, which
    // offers the server folder's "*.log" files, never sees it.
    EXPECT_TRUE(std::filesystem::is_regular_file("srv/.lock/alt.test"));
    for (const auto& e : std::filesystem::directory_iterator("srv"))
        EXPECT_NE(e.path().extension(), ".log") << e.path();
}

TEST_F(FileLock, KilledHolderReleasesTheLock)
{
    holder other;
    ASSERT_TRUE(other.locked());
    ::kill(other.pid, SIGKILL);
    other.finish();
    file_lock mine;
    EXPECT_EQ(lock_newsgroup(mine, "srv", "alt.test", 0), file_lock::outcome::locked);
}

TEST_F(FileLock, FailuresSayWhy)
{
    fail_nth_call(platform_call::make_folder, 1, EROFS);
    file_lock lock;
    EXPECT_EQ(lock_newsgroup(lock, "srv", "alt.test", 0), file_lock::outcome::failed);
    EXPECT_EQ(lock.message(), "Can't create directory srv/.lock: Read-only file system");
    clear_faults();
    fail_nth_call(platform_call::lock, 1, ENOLCK);
    EXPECT_EQ(lock_newsgroup(lock, "srv", "alt.test", 0), file_lock::outcome::failed);
    EXPECT_EQ(lock.message(), "Can't lock srv/.lock/alt.test: No locks available");
    clear_faults();
    EXPECT_EQ(lock_newsgroup(lock, "srv", "alt.test", 0), file_lock::outcome::locked);
}

// One writer per newsgroup: an advisory lock (flock) held for a whole
// conversation that writes a newsgroup's header file or its article and
// attachment folders, so that two runs never write one header file at once.
//
// The lock file is "<server folder>/.lock/<newsgroup>": an empty file in a
// hidden folder of its own, made on first use, so that folders made before
// it keep working and the newsgroup pick list (the "*.log" files of a server
// folder) never offers it. Lock files are never removed: removing one while
// another run waits on it would let a third run lock a new file of the same
// name at the same time. The lock goes with the descriptor, so a run that is
// killed releases it.
#pragma once

#include <string>

class file_lock {
  public:
    enum class outcome { locked, busy, failed };

    file_lock() = default;
    ~file_lock() { release(); }
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;

    // Locks the file (made when missing, its folder too), trying again every
    // 50 ms for up to `wait_ms`. busy: another holder kept it all that time;
    // message() is then `busy_text`, or a plain text when that is empty.
    outcome acquire(const std::string& path, int wait_ms, const std::string& busy_text = {});
    void release();
    bool held() const { return fd_ >= 0; }
    // Why the last acquire did not lock: "Can't create ...: reason" for failed.
    const std::string& message() const { return message_; }

  private:
    int fd_ = -1;
    std::string message_;
};

// "<server_folder>/.lock/<newsgroup>".
std::string newsgroup_lock_path(const std::string& server_folder, const std::string& newsgroup);

// How long a second run waits for the first before it gives up.
inline constexpr int newsgroup_lock_wait_ms = 3000;

// Locks the newsgroup for the conversation. busy comes with the message
// "The newsgroup NAME is in use by another run of Kestrova".
file_lock::outcome lock_newsgroup(file_lock& lock, const std::string& server_folder,
                                  const std::string& newsgroup,
                                  int wait_ms = newsgroup_lock_wait_ms);

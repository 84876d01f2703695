// Fault injection for tests: make the Nth call of one kind fail, so that the
// error paths and the clean-up after them can be exercised. Production code
// never arms a fault; an unarmed check costs one comparison.
#pragma once

enum class platform_call {
    file_open,   // open_file, open_exclusive, open_own_file, checked_file::open, the temporaries
    make_folder, // make_folder
    rename,      // rename_file and the renames of file_write.h
    remove,      // remove_file
    stat,        // file_status (fails with EACCES)
    recv,        // net_recv (fails as a read error)
    alloc,       // engine allocations that report their own failure
    list_next,   // list_folder_checked: reading the next entry
    list_close,  // list_folder_checked: closing the folder
    write,       // write_all: one write(2) call (ENOSPC unless told)
    flush,       // checked_file::flush: handing the buffer on (ENOSPC unless told)
    fsync,       // checked_file::sync and the folder sync after a rename (EIO unless told)
    close,       // checked_file::close (EIO unless told)
    lock,        // newsgroup_lock: one flock attempt (EWOULDBLOCK unless told)
    writeback,   // positional_file::start_writeback (EIO unless told)
    lookup,      // resolve_host: getaddrinfo's answer (EAI_NONAME unless told)
    count_
};

// The nth call of that kind from now on (1 = the next one) fails; 0 disarms.
// `error` is the errno the failed call reports; 0 keeps the kind's own.
void fail_nth_call(platform_call call, int nth, int error = 0);
void clear_faults();
// Counts the call; true when this one is to fail.
bool fault_due(platform_call call);
// The errno an injected failure of that kind reports: the one given to
// fail_nth_call, else `usual`.
int fault_errno(platform_call call, int usual);

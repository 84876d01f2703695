// Fault injection for tests: make the Nth call of one kind fail, so that the
// error paths and the clean-up after them can be exercised. Production code
// never arms a fault; an unarmed check costs one comparison.
#pragma once

enum class platform_call {
    file_open,   // open_file, open_exclusive
    make_folder, // make_folder
    rename,      // rename_file
    remove,      // remove_file
    stat,        // file_status (fails with EACCES)
    recv,        // net_recv (fails as a read error)
    alloc,       // engine allocations that report their own failure
    list_next,   // list_folder_checked: reading the next entry
    list_close,  // list_folder_checked: closing the folder
    count_
};

// The nth call of that kind from now on (1 = the next one) fails; 0 disarms.
void fail_nth_call(platform_call call, int nth);
void clear_faults();
// Counts the call; true when this one is to fail.
bool fault_due(platform_call call);

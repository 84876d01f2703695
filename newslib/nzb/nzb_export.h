// export-nzb: an NZB of the sets whose subjects match a pattern, from a
// newsgroup's header file alone (nothing is asked of the server).
//
// Records are taken as Get Articles' walk takes them (the same pattern
// rules, every date). Records of one set (part_of_set: the subject without
// its part counter, and the sender) make one <file>, whose subject is that
// of its lowest part, whose segments are the parts by number (bytes: the
// record's byte count) and whose date is the record's day; any other
// record is a <file> of one segment. Files come in the order of their first
// record. Records without a Message-ID (header files of earlier versions)
// are left out and counted: a fresh Show Headers after removing the header
// file brings them with their ids.
#pragma once

#include "protocol/numbers.h"

#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

struct nzb_export_result {
    bool ok = false;
    std::string error;   // when !ok: why (the header file, the output)
    long files = 0;      // <file> elements written
    long records = 0;    // matching records exported
    long without_id = 0; // matching records left out: no Message-ID
};

// The NZB date (Unix seconds) of a header file's record date ("5 Feb
// 2000"): that day's midnight UTC; 0 when the text is no such date.
long long nzb_date_of_record(std::string_view date);

nzb_export_result export_nzb(const std::string& header_file, const std::string& newsgroup,
                             const std::string& pattern,
                             const std::function<bool(std::string_view)>& out);
// The same for the records of these article numbers (ascending) in place of
// a pattern: the rows picked in the window's header table.
nzb_export_result export_nzb(const std::string& header_file, const std::string& newsgroup,
                             std::shared_ptr<const std::vector<article_number>> selected,
                             const std::function<bool(std::string_view)>& out);

// The lists of the main window as tables (table_view.h): the cached headers
// of a newsgroup and the server's newsgroups.
//
// The header table reads the newsgroup's header file (its format is given at
// the top of newslib/cache/group.cpp) through a small cache of blocks
// (platform/cached_file.h) and keeps only where each record starts; a cell
// is parsed from its record when it is drawn. A header file that another
// program cuts short while it is shown leaves the rows past its new end
// unreadable: they say so, damage() says it in words, and the observer is
// told once. Records of one multi-part set (newslib/extract/part_subject.h: the
// subject without its part counter, and the sender) make one row, the file,
// with the parts present of its total and their size; its parts are the
// row's children. Sorting and filtering work on row numbers, never on
// copies of the texts, so a million records sort within a second.
//
// The filter takes the Get Articles pattern ('*', '?', '[...]', matched
// against the whole subject, letter case ignored) when the text holds one of
// those characters, and plain words otherwise: a row passes when each word
// is somewhere in its subject or sender, letter case ignored.
#pragma once

#include "platform/cached_file.h"
#include "platform/table_view.h"
#include "protocol/numbers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What a filter text asks for, shared by the two tables.
class list_filter {
  public:
    void set(std::string_view text);
    bool empty() const { return words_.empty() && pattern_.empty(); }
    bool is_pattern() const { return !pattern_.empty(); }
    // Whether a row with these texts passes: the pattern against `subject`
    // alone, the words against any of the texts.
    bool passes(std::string_view subject, std::string_view other) const;

  private:
    std::vector<std::string> words_; // lower case
    std::string pattern_;            // upper case, as the matcher takes it
    mutable std::string upper_;      // room for a subject in upper case
};

class header_table : public table_source {
  public:
    enum column_id { LINES, DATE, SENDER, SUBJECT, PARTS, SIZE, COLUMNS };

    // Loads a newsgroup's header file. past_days > 0 keeps only the records
    // of that many past days (as the listing's "Past" does), counted from
    // `today` (days since 1970-01-01; -1: the local date now). False with
    // `error` when the file cannot be read.
    bool load(const std::string& path, int past_days, std::string& error, long today = -1);
    void clear();

    long record_count() const { return static_cast<long>(starts_.size()); }
    // Empty while the header file reads as it did; else why it does not.
    const std::string& damage() const { return file_.damage(); }
    // Looks whether the file is still whole (cheap: one fstat); the observer
    // is told as for a read.
    void check_file() const;
    // Called once when a read first finds the file cut short or unreadable.
    void set_damage_observer(std::function<void()> observer) { on_damage_ = std::move(observer); }
    long set_count() const { return static_cast<long>(sets_.size()); }
    long row_total() const { return static_cast<long>(entries_.size()); }

    int columns() const override { return COLUMNS; }
    std::string column_title(int column) const override;
    bool column_is_number(int column) const override;
    long rows() const override { return static_cast<long>(shown_.size()); }
    long children(long row) const override;
    std::string cell(long row, long child, int column) const override;
    // Column -1: article order (the header file's own).
    void sort(int column, bool descending) override;
    void filter(std::string_view text) override;

    // The article numbers of these rows (a set's row: all its parts), each
    // once, ascending.
    std::vector<article_number> articles_of(const std::vector<table_row>& rows) const;

  private:
    struct entry {
        std::uint32_t record; // a single article, or a set's lowest part
        std::uint32_t set;    // index into sets_, or NO_SET
    };
    struct set_info {
        std::string key;                  // the subject without its counter
        std::vector<std::uint32_t> parts; // records, by part number, each part once
        long total = 0;
        std::uint64_t lines = 0, bytes = 0;
    };
    static constexpr std::uint32_t NO_SET = 0xffffffffu;

    std::string_view record_line(std::uint32_t record) const;
    void tell_damage() const;
    std::uint32_t record_of(long row, long child) const;
    void refilter();

    mutable cached_file file_; // its cache changes as rows are read
    mutable bool damage_told_ = false;
    std::function<void()> on_damage_;
    std::vector<std::uint64_t> starts_; // where each record's line starts
    std::vector<std::uint32_t> lengths_;
    std::vector<entry> entries_;
    std::vector<set_info> sets_;
    std::vector<std::uint32_t> order_; // every entry, in the order sorted by
    std::vector<bool> passes_;         // per entry: the filter lets it through
    std::vector<std::uint32_t> shown_; // the entries of order_ that pass
    list_filter filter_;
};

// The newsgroup list as the engine shows it in the pane, one group a line:
// "NAME DESCRIPTION" from LIST NEWSGROUPS, or "NAME LAST FIRST FLAG" from
// LIST (the active file), which gives the article count.
class newsgroup_table : public table_source {
  public:
    enum column_id { NAME, DESCRIPTION, ARTICLES, COLUMNS };

    void load(std::string_view listing);
    long group_count() const { return static_cast<long>(groups_.size()); }
    std::string name_of(long row) const;

    int columns() const override { return COLUMNS; }
    std::string column_title(int column) const override;
    bool column_is_number(int column) const override { return column == ARTICLES; }
    bool has_child_rows() const override { return false; }
    long rows() const override { return static_cast<long>(shown_.size()); }
    std::string cell(long row, long child, int column) const override;
    void sort(int column, bool descending) override;
    void filter(std::string_view text) override;

  private:
    struct group {
        std::string name, description;
        long long count = -1; // -1: not given
    };
    void refilter();
    std::vector<group> groups_;
    std::vector<std::uint32_t> order_, shown_;
    list_filter filter_;
};

// "5 Feb 2000" as days since 1970-01-01; -1 when it does not read as a date.
long header_date_days(std::string_view date);

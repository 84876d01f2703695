// The newsgroup list: LIST NEWSGROUPS (RFC 2980 2.1.6), falling back to LIST
// (RFC 977 3.6.1) when the server does not know it. Every line of the list is
// kept until the end marker, then sorted by newsgroup name and shown in the
// output pane; nothing of it is written to disk.
//
// A list of 100,000 groups is some megabytes: its lines go one after another
// into one text block (no allocation per line), each with a small entry that
// carries its sort key's first bytes, so sorting rarely touches the text; the
// sorted list goes to the pane in blocks of OUTPUT_BLOCK bytes, cut at line
// ends, so no second copy of the whole list is ever made.
#include "protocol.h"

#include "platform/faults.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned list_step = 1024;
constexpr std::size_t text_step = 256 * 1024;
constexpr std::size_t OUTPUT_BLOCK = 256 * 1024;

void* checked_malloc(std::size_t n)
{
    return fault_due(platform_call::alloc) ? nullptr : std::malloc(n);
}

void* checked_realloc(void* p, std::size_t n)
{
    return fault_due(platform_call::alloc) ? nullptr : std::realloc(p, n);
}

// The status of a LIST or LIST NEWSGROUPS reply line; false after the parse
// error has been reported. *waiting: the line has not fully arrived.
int read_list_reply(Conversation& c, int waiting_state, bool* done)
{
    const stateMachine& s = c.sm;
    *done = true;
    int r = read_reply_line(c);
    if (r == 0)
        return waiting_state;
    if (r < 0) {
        message_box(c.display, s.hwndDlg, "Can't read list newsgroups reply", "Message parse error",
                    MB_OK);
        return QUITTING;
    }
    *done = false;
    return 0;
}

int start_listing(Conversation& c)
{
    clear_pane(c.display, c.hwndEdit2);
    set_status_text(c.display, c.hwndStatusBar, 1, "Listing newsgroups");
    // What an earlier list of this conversation left is reused, not kept.
    c.newsgroup_list_count = 0;
    c.newsgroup_text_used = 0;
    start_reply_bound(c, c.list_size_limit);
    return LISTING_NEWSGROUPS;
}

std::uint64_t key_prefix(const char* key, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = (v << 8) | (i < n ? static_cast<unsigned char>(key[i]) : 0u);
    return v;
}

// Room for one more entry and `n` more bytes of text; false after the
// message has been shown.
bool make_room(Conversation& c, std::size_t n)
{
    const stateMachine& s = c.sm;
    if (!c.newsgroup_list) {
        c.newsgroup_list =
            static_cast<newsgroup_entry*>(checked_malloc(list_step * sizeof(newsgroup_entry)));
        if (!c.newsgroup_list) {
            message_box(c.display, s.hwndDlg, "malloc() failed", "Virtual memory error", MB_OK);
            return false;
        }
        c.newsgroup_list_capacity = list_step;
    } else if (c.newsgroup_list_count == c.newsgroup_list_capacity) {
        if (c.newsgroup_list_capacity > UINT32_MAX / 2) {
            message_box(c.display, s.hwndDlg, "Array expansion failed", "Virtual memory error",
                        MB_OK);
            return false;
        }
        unsigned bigger_capacity = c.newsgroup_list_capacity * 2;
        auto* bigger = static_cast<newsgroup_entry*>(
            checked_realloc(c.newsgroup_list, bigger_capacity * sizeof(newsgroup_entry)));
        if (!bigger) {
            message_box(c.display, s.hwndDlg, "Array expansion failed", "Virtual memory error",
                        MB_OK);
            return false;
        }
        c.newsgroup_list = bigger;
        c.newsgroup_list_capacity = bigger_capacity;
    }
    if (c.newsgroup_text_capacity - c.newsgroup_text_used < n) {
        // Doubling: a large block grows in place (glibc remaps it), so the
        // text is seldom copied.
        std::size_t want = std::max(c.newsgroup_text_capacity * 2, text_step);
        while (want - c.newsgroup_text_used < n)
            want *= 2;
        char* bigger = static_cast<char*>(checked_realloc(c.newsgroup_text, want));
        if (!bigger) {
            message_box(c.display, s.hwndDlg, "Add string to array failed", "Virtual memory error",
                        MB_OK);
            return false;
        }
        c.newsgroup_text = bigger;
        c.newsgroup_text_capacity = want;
    }
    return true;
}

// The sorted list into the pane, a block at a time.
void show_list(Conversation& c)
{
    const char* text = c.newsgroup_text;
    newsgroup_entry* begin = c.newsgroup_list;
    newsgroup_entry* end = begin + c.newsgroup_list_count;
    auto before = [text](const newsgroup_entry& a, const newsgroup_entry& b) {
        return newsgroup_before(text, a, b);
    };
    // Equal names keep the order they came in. Servers often send their
    // list sorted already: that is seen in one pass.
    if (!std::is_sorted(begin, end, before))
        std::stable_sort(begin, end, before);
    std::string block;
    block.reserve(OUTPUT_BLOCK);
    for (const newsgroup_entry* e = begin; e != end; ++e) {
        if (!block.empty() && block.size() + e->length > OUTPUT_BLOCK) {
            append_to_pane(c.display, c.hwndEdit2, block);
            block.clear();
        }
        block.append(text + e->offset, e->length);
    }
    if (!block.empty())
        append_to_pane(c.display, c.hwndEdit2, block);
}

} // namespace

void release_newsgroup_list(Conversation& c)
{
    std::free(c.newsgroup_list);
    std::free(c.newsgroup_text);
    c.newsgroup_list = nullptr;
    c.newsgroup_list_count = 0;
    c.newsgroup_list_capacity = 0;
    c.newsgroup_text = nullptr;
    c.newsgroup_text_used = 0;
    c.newsgroup_text_capacity = 0;
}

// Reply to LIST NEWSGROUPS: 215 starts the list, 480 the login, anything else
// the fallback to LIST.
int process_list_newsgroups_reply(Conversation& c)
{
    const stateMachine& s = c.sm;
    bool done;
    int next = read_list_reply(c, WAITING_FOR_LIST_NEWSGROUPS_REPLY, &done);
    if (done)
        return next;
    if (c.status == AUTH_REQUIRED)
        return start_login(c);
    if (c.status != INFORMATION_FOLLOWS) {
        send_command(c, s.sockNews, "LIST\r\n");
        return WAITING_FOR_LIST_REPLY;
    }
    return start_listing(c);
}

// Reply to LIST: 215 starts the list, 480 the login; anything else ends it.
int process_list_reply(Conversation& c)
{
    const stateMachine& s = c.sm;
    bool done;
    int next = read_list_reply(c, WAITING_FOR_LIST_REPLY, &done);
    if (done)
        return next;
    if (c.status == AUTH_REQUIRED)
        return start_login(c);
    if (c.status != INFORMATION_FOLLOWS) {
        std::string text = "Tried LIST NEWSGROUPS and LIST\r\nThe server answered " +
                           server_said(c.status, c.reply);
        message_box(c.display, s.hwndDlg, text, "List error", MB_OK);
        return QUITTING;
    }
    return start_listing(c);
}

namespace {

// The list brought more than its bound: nothing of it is shown.
int list_over_bound(Conversation& c)
{
    release_newsgroup_list(c);
    report_reply_over_bound(c, "the newsgroup list");
    return QUITTING;
}

} // namespace

int process_listing_newsgroups(Conversation& c)
{
    int n;
    while ((n = get_one_line(c, c.szResponse)) > 0) {
        if (reply_over_bound(c))
            return list_over_bound(c);
        auto length = static_cast<std::size_t>(n);
        if (!make_room(c, length))
            return QUITTING;
        const char* line = c.szResponse.data();
        const void* tab = std::memchr(line, '\t', length);
        std::size_t key =
            tab ? static_cast<std::size_t>(static_cast<const char*>(tab) - line) : length;
        newsgroup_entry& e = c.newsgroup_list[c.newsgroup_list_count++];
        e.key_prefix = key_prefix(line, key);
        e.offset = c.newsgroup_text_used;
        e.length = static_cast<std::uint32_t>(length);
        e.key_length = static_cast<std::uint32_t>(key);
        std::memcpy(c.newsgroup_text + c.newsgroup_text_used, line, length);
        c.newsgroup_text_used += length;
    }
    if (n == 0)
        return reply_over_bound(c) ? list_over_bound(c) : LISTING_NEWSGROUPS;
    c.session.reply_limit = 0;

    if (c.newsgroup_list_count)
        show_list(c);
    release_newsgroup_list(c);
    return QUITTING;
}

// Byte order of the names: the entry up to its first TAB (LIST NEWSGROUPS),
// or the whole line (LIST, or a description set off by blanks). The first 8
// bytes (zero-padded) decide most pairs; when they tie, a key of 8 bytes or
// fewer is a prefix of the other, and otherwise the rest decides.
bool newsgroup_before(const char* text, const newsgroup_entry& a, const newsgroup_entry& b)
{
    if (a.key_prefix != b.key_prefix)
        return a.key_prefix < b.key_prefix;
    std::size_t na = a.key_length;
    std::size_t nb = b.key_length;
    if (na > 8 && nb > 8) {
        int r = std::memcmp(text + a.offset + 8, text + b.offset + 8, std::min(na, nb) - 8);
        if (r != 0)
            return r < 0;
    }
    return na < nb;
}

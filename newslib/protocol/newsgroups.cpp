// The newsgroup list: LIST NEWSGROUPS (RFC 2980 2.1.6), falling back to LIST
// (RFC 977 3.6.1) when the server does not know it. Every line of the list is
// kept until the end marker, then sorted by newsgroup name and shown in the
// output pane; nothing of it is written to disk.
#include "protocol.h"

#include "platform/faults.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned list_step = 1024;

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
    return LISTING_NEWSGROUPS;
}

// The sort key: the entry up to its first TAB, or the whole entry.
std::size_t key_length(const char* entry)
{
    const char* tab = std::strchr(entry, '\t');
    return tab ? static_cast<std::size_t>(tab - entry) : std::strlen(entry);
}

} // namespace

void release_newsgroup_list(Conversation& c)
{
    if (c.newsgroup_list) {
        for (unsigned i = 0; i < c.newsgroup_list_count; ++i)
            std::free(c.newsgroup_list[i]);
        std::free(c.newsgroup_list);
    }
    c.newsgroup_list = nullptr;
    c.newsgroup_list_count = 0;
    c.newsgroup_list_capacity = 0;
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
        std::snprintf(c.gszTemp, sizeof c.gszTemp, "Tried LIST NEWSGROUPS and LIST\r\nStatus = %d",
                      static_cast<int>(c.status));
        message_box(c.display, s.hwndDlg, c.gszTemp, "List error", MB_OK);
        return QUITTING;
    }
    return start_listing(c);
}

int process_listing_newsgroups(Conversation& c)
{
    const stateMachine& s = c.sm;
    int n;
    while ((n = get_one_line(c, c.szResponse)) > 0) {
        if (c.newsgroup_list_count == 0 && !c.newsgroup_list) {
            c.newsgroup_list = static_cast<char**>(checked_malloc(list_step * sizeof(char*)));
            if (!c.newsgroup_list) {
                message_box(c.display, s.hwndDlg, "malloc() failed", "Virtual memory error", MB_OK);
                return QUITTING;
            }
            c.newsgroup_list_capacity = list_step;
        } else if (c.newsgroup_list_count == c.newsgroup_list_capacity) {
            auto** bigger = static_cast<char**>(checked_realloc(
                c.newsgroup_list, (c.newsgroup_list_capacity + list_step) * sizeof(char*)));
            if (!bigger) {
                message_box(c.display, s.hwndDlg, "Array expansion failed", "Virtual memory error",
                            MB_OK);
                return QUITTING;
            }
            c.newsgroup_list = bigger;
            c.newsgroup_list_capacity += list_step;
        }
        char* line = static_cast<char*>(checked_malloc(static_cast<std::size_t>(n) + 1));
        if (!line) {
            message_box(c.display, s.hwndDlg, "Add string to array failed", "Virtual memory error",
                        MB_OK);
            return QUITTING;
        }
        std::memcpy(line, c.szResponse.data(), static_cast<std::size_t>(n));
        line[n] = '\0';
        c.newsgroup_list[c.newsgroup_list_count++] = line;
    }
    if (n == 0)
        return LISTING_NEWSGROUPS;

    if (c.newsgroup_list_count) {
        std::qsort(c.newsgroup_list, c.newsgroup_list_count, sizeof(char*), compare_newsgroups);
        std::string all;
        for (unsigned i = 0; i < c.newsgroup_list_count; ++i)
            all.append(c.newsgroup_list[i]);
        append_to_pane(c.display, c.hwndEdit2, all);
    }
    release_newsgroup_list(c);
    return QUITTING;
}

// Byte order of the names: the entry up to its first TAB (LIST NEWSGROUPS),
// or the whole line (LIST, or a description set off by blanks).
int compare_newsgroups(const void* a, const void* b)
{
    const char* x = *static_cast<char* const*>(a);
    const char* y = *static_cast<char* const*>(b);
    std::size_t nx = key_length(x);
    std::size_t ny = key_length(y);
    int c = std::memcmp(x, y, nx < ny ? nx : ny);
    if (c != 0)
        return c;
    return nx < ny ? -1 : nx > ny ? 1 : 0;
}

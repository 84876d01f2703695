/*
 * Carries a worker's display calls to the window's thread through a shared channel. Calls without
 * an answer become ops in a queue; the first to arrive with no drain pending posts one, and that
 * drain takes the whole batch and carries it out in order. Calls that need an answer go through
 * ask, which runs the waiting ops first and blocks the worker until the window's thread is done.
 * The channel is held by a shared pointer apart from the display object, so a drain that comes
 * late finds either no channel or the detached flag.
 */
#include "run_display.h"

#include "platform/winmsg.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

enum class op_kind { status, progress, counts, clear, append, limit, caret, placed, state, call };

// One queued call. What `number` holds depends on the kind: a status bar part, a percentage, a
// byte limit, a caret position or a state. The calls below fill this struct by position, so its
// fields must keep their order.
struct op {
    op_kind kind;
    HWND window = nullptr;
    long number = 0;
    std::string text;
    progress_record record; // `current` points into `text`
    std::function<void()> call;
};

} // namespace

struct run_display::channel {
    display_surface* target; // used on the window's thread only
    std::atomic<bool> detached{false};
    bool quiet = false;      // the window's thread
    std::string last_detail; // the window's thread
    std::function<void(int)> state_seen;

    std::mutex m; // guards what follows
    std::vector<op> ops;
    bool drain_posted = false;
    // Handles already found, by dialog and id, so a repeated lookup need not wait for the window's
    // thread.
    std::map<std::pair<HWND, int>, HWND> items;

    explicit channel(display_surface* t) : target(t) {}

    // The window's thread: what is queued, carried out in order.
    void drain()
    {
        // The batch is swapped out so that `m` is free while it runs: a callback that queues
        // something locks `m` again, and a std::mutex can't be locked twice by one thread.
        std::vector<op> taken;
        {
            std::lock_guard<std::mutex> lock(m);
            taken.swap(ops);
            // Cleared under the same lock as the swap, so an op queued after it posts a new drain
            // and is not left waiting.
            drain_posted = false;
        }
        for (op& o : taken) {
            // Asked before each op, since one of them may itself detach the display; the rest of
            // the batch is then dropped.
            if (detached)
                return;
            carry_out(o);
        }
    }

    void carry_out(op& o)
    {
        switch (o.kind) {
        case op_kind::status:
            // Part 1 is the detail part. It is noted before `quiet` is asked, so last_detail stays
            // current while the status bar is left alone.
            if (o.number == 1)
                last_detail = o.text;
            if (!quiet)
                set_status_text(target, o.window, static_cast<int>(o.number), o.text);
            break;
        case op_kind::progress:
            if (!quiet)
                set_progress(target, o.window, static_cast<int>(o.number));
            break;
        case op_kind::counts:
            // Pointed at the text only now: moving an op can move the characters of a short
            // string, which would leave an earlier view dangling.
            o.record.current = o.text;
            report_progress(target, o.window, o.record);
            break;
        case op_kind::clear:
            if (!quiet)
                clear_pane(target, o.window);
            break;
        case op_kind::append:
            if (!quiet)
                append_to_pane(target, o.window, o.text);
            break;
        case op_kind::limit:
            if (!quiet)
                limit_pane(target, o.window, static_cast<std::size_t>(o.number));
            break;
        case op_kind::caret:
            if (!quiet)
                set_pane_caret(target, o.window, o.number);
            break;
        case op_kind::placed:
            report_file_placed(target, o.text);
            break;
        case op_kind::state:
            if (state_seen)
                state_seen(static_cast<int>(o.number));
            break;
        case op_kind::call:
            if (o.call)
                o.call();
            break;
        }
    }

    // The worker: queued, joined with the last one where that keeps the
    // meaning (appends to one pane, a value that replaces the one before; a
    // step after the fetch is never folded into another).
    void queue(op o)
    {
        if (detached)
            return;
        bool post = false;
        {
            std::lock_guard<std::mutex> lock(m);
            op* last = ops.empty() ? nullptr : &ops.back();
            // Only the newest op is a candidate, which keeps the order: appending "a" and then "b"
            // to one pane leaves a single "ab", but with a status between them all three ops stay.
            // Progress 10 followed by 11 leaves 11. Of two adjacent states the later one stays, so
            // `state_seen` may not hear of the first. Counts replace each other only with the same
            // text and while both are downloading.
            if (last && last->kind == o.kind && last->window == o.window &&
                (o.kind == op_kind::append || o.kind == op_kind::progress ||
                 o.kind == op_kind::state ||
                 (o.kind == op_kind::counts && last->text == o.text &&
                  last->record.phase == download_phase::downloading &&
                  o.record.phase == download_phase::downloading))) {
                if (o.kind == op_kind::append)
                    last->text += o.text;
                else
                    *last = std::move(o);
            } else {
                ops.push_back(std::move(o));
            }
            // One posted drain serves whatever is queued until it runs, so a burst of calls costs
            // one post.
            if (!drain_posted) {
                drain_posted = true;
                post = true;
            }
        }
        if (post) {
            // Weak, so that a posted drain does not keep the channel alive once the display has
            // gone.
            std::weak_ptr<channel> self = weak_self;
            run_on_window_thread(
                [self] {
                    if (auto c = self.lock())
                        c->drain();
                },
                false);
        }
    }

    // The worker: `f` on the window's thread after what is queued; its
    // answer, or `otherwise` once the window has gone.
    template <typename T> T ask(std::function<T()> f, T otherwise)
    {
        if (detached)
            return otherwise;
        T answer = otherwise;
        // Strong, so the channel lasts through the wait. `f` and `answer` can be captured by
        // reference because this call waits for the lambda.
        std::shared_ptr<channel> self = weak_self.lock();
        run_on_window_thread(
            [self, &f, &answer] {
                if (!self || self->detached)
                    return;
                self->drain();
                // The drain may have detached the display; `answer` then stays at `otherwise`.
                if (!self->detached)
                    answer = f();
            },
            true);
        return answer;
    }

    std::weak_ptr<channel> weak_self;
};

run_display::run_display(display_surface* target) : ch_(std::make_shared<channel>(target))
{
    // Set here because the channel's constructor runs before the shared pointer that owns it
    // exists.
    ch_->weak_self = ch_;
}

run_display::~run_display()
{
    ch_->detached = true;
}

void run_display::detach()
{
    ch_->detached = true;
}

void run_display::set_quiet(bool quiet)
{
    ch_->quiet = quiet;
}

std::string run_display::last_detail() const
{
    return ch_->last_detail;
}

void run_display::on_state(std::function<void(int)> f)
{
    ch_->state_seen = std::move(f);
}

void run_display::state(int s)
{
    ch_->queue({op_kind::state, nullptr, s, {}, {}, {}});
}

void run_display::then(std::function<void()> f)
{
    ch_->queue({op_kind::call, nullptr, 0, {}, {}, std::move(f)});
}

HWND run_display::dlg_item(HWND dlg, int id)
{
    {
        std::lock_guard<std::mutex> lock(ch_->m);
        auto at = ch_->items.find({dlg, id});
        if (at != ch_->items.end())
            return at->second;
    }
    display_surface* target = ch_->target;
    // Asked with the lock released: the window's thread takes `m` in drain, and the two would wait
    // for each other. A null answer is not kept, so the next call asks again.
    HWND found = ch_->ask<HWND>([&] { return get_dlg_item(target, dlg, id); }, nullptr);
    std::lock_guard<std::mutex> lock(ch_->m);
    if (found)
        ch_->items[{dlg, id}] = found;
    return found;
}

void run_display::status_text(HWND status_bar, int part, std::string_view text)
{
    ch_->queue({op_kind::status, status_bar, part, std::string(text), {}, {}});
}

void run_display::progress(HWND progress_bar, int percent)
{
    ch_->queue({op_kind::progress, progress_bar, percent, {}, {}, {}});
}

void run_display::progress_counts(HWND progress_bar, const progress_record& r)
{
    op o{op_kind::counts, progress_bar, 0, std::string(r.current), r, {}};
    // The copied record still views the caller's text, which may be gone by the time the op runs;
    // carry_out points it at the op's own copy.
    o.record.current = {};
    ch_->queue(std::move(o));
}

void run_display::pane_clear(HWND pane)
{
    ch_->queue({op_kind::clear, pane, 0, {}, {}, {}});
}

void run_display::pane_append(HWND pane, std::string_view text)
{
    ch_->queue({op_kind::append, pane, 0, std::string(text), {}, {}});
}

void run_display::pane_limit(HWND pane, std::size_t bytes)
{
    ch_->queue({op_kind::limit, pane, static_cast<long>(bytes), {}, {}, {}});
}

void run_display::pane_caret(HWND pane, long position)
{
    ch_->queue({op_kind::caret, pane, position, {}, {}, {}});
}

long run_display::pane_find_and_show(HWND pane, long from, std::string_view text)
{
    display_surface* target = ch_->target;
    std::string copy(text);
    return ch_->ask<long>([&] { return find_and_show(target, pane, from, copy); }, -1L);
}

int run_display::message_box(HWND owner, std::string_view text, std::string_view caption,
                             unsigned style)
{
    display_surface* target = ch_->target;
    std::string t(text), c(caption);
    // The low four bits of the style name the set of buttons, so MB_YESNO combined with an icon
    // flag still answers IDNO.
    int otherwise = (style & 0x0f) == MB_YESNO ? IDNO : IDOK;
    return ch_->ask<int>([&] { return ::message_box(target, owner, t, c, style); }, otherwise);
}

void run_display::file_placed(std::string_view path)
{
    ch_->queue({op_kind::placed, nullptr, 0, std::string(path), {}, {}});
}

// The application event queue. Signal handlers and the timer append; the
// event loop takes the oldest. The queue lives on the GTK main thread; the
// output worker reaches it through GLib's main loop.
#include "app/window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace {

struct QueuedEvent {
    AppEvent event;
    uint64_t serial;
};

std::deque<QueuedEvent> queue;
// Serial number of the most recently appended event; it is still waiting
// exactly when the newest entry of the queue carries this number.
uint64_t last_serial = 0;

bool same_event(const AppEvent &a, const AppEvent &b)
{
    return a.kind == b.kind && a.source == b.source && a.window == b.window && a.type == b.type;
}

// Events from other threads, oldest first, until the main loop takes them:
// under a lock of this program's own, so that what is handed over is seen
// whole whatever GLib's wake-up does.
std::mutex handed_over_lock;
std::vector<AppEvent> handed_over;

gboolean post_handed_over(gpointer)
{
    std::vector<AppEvent> events;
    {
        std::lock_guard<std::mutex> hold(handed_over_lock);
        events.swap(handed_over);
    }
    for (const AppEvent &event : events)
        post_event(event.kind, event.source, event.window, event.type);
    return G_SOURCE_REMOVE;
}

bool is_search_click(const AppEvent &event)
{
    return event.kind == EVENT_GADGET && event.source == GADGET_SEARCH_BUTTON &&
           event.type == GADGET_EVENT_LEFT_CLICK;
}

}  // namespace

void event_queue_init()
{
    queue.clear();
}

void post_event(int kind, int source, int window, int type)
{
    const AppEvent event{kind, source, window, type};
    // A search started behind a close request would delay the shutdown
    // by a whole bus search.
    if (is_search_click(event) && !queue.empty() && queue.front().event.kind == EVENT_CLOSE_WINDOW)
        return;
    if (!queue.empty() && queue.back().serial == last_serial && same_event(queue.back().event, event))
        return;
    queue.push_back({event, ++last_serial});
}

void post_event_from_thread(int kind, int source, int window, int type)
{
    {
        std::lock_guard<std::mutex> hold(handed_over_lock);
        handed_over.push_back({kind, source, window, type});
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, post_handed_over, nullptr, nullptr);
}

AppEvent wait_event()
{
    while (queue.empty())
        gtk_main_iteration();
    const AppEvent event = queue.front().event;
    queue.pop_front();
    return event;
}

int waiting_event_count()
{
    return static_cast<int>(queue.size());
}

void drop_window_events(int window)
{
    std::erase_if(queue, [window](const QueuedEvent &entry) { return entry.event.window == window; });
}

// Window layer: the main window, its gadgets, the poll timer and the
// application event queue. GTK signal handlers, the timer and the output
// worker's answers only post events; the event loop takes them one at a time.
//
//   build_main_window          build and show the main window: 0
//   event_queue_init           empty the event queue
//   post_event                 append an event, unless it equals the last one still waiting;
//                              a search click is dropped while a close request is the oldest
//   post_event_from_thread     post_event from another thread: appended on the GTK main thread
//   wait_event                 the oldest waiting event; runs GTK until there is one
//   waiting_event_count        number of events waiting
//   drop_window_events         remove the waiting events of one window
//   port_selector_add          append an entry to the port selector, no event
//   port_selector_text         text of the selected entry, "" when none
//   sensor_table_clear         remove every row of the sensor table
//   sensor_table_add_row       insert a row from line-feed separated cell texts
//   sensor_table_set_cell      replace one cell; no such row or column: nothing
//   sensor_table_selected_row  index of the selected row, -1 when none
//   busy_cursor_on             the busy cursor ("wait") over the main window, shown at once
//   busy_cursor_off            the normal cursor over the main window again, shown at once
//   start_poll_timer           start TIMER_POLL (1000 ms)
//   keep_over_main_window      a dialog modal and transient for the main window, shown over it
//                              again when a click has brought the main window to the front
//   destroy_main_window        destroy the window, its timer and style sheet
#ifndef VORLIX_WINDOW_H
#define VORLIX_WINDOW_H

#include <cstdint>
#include <string>

typedef struct _GtkWindow GtkWindow;

constexpr int WINDOW_MAIN = 0;

constexpr int GADGET_PORT_LABEL = 0;
constexpr int GADGET_PORT_COMBO = 1;
constexpr int GADGET_SEARCH_BUTTON = 2;
constexpr int GADGET_SENSOR_LIST = 3;

constexpr int TIMER_POLL = 2;
constexpr int POLL_PERIOD_MS = 1000;

constexpr int EVENT_CLOSE_WINDOW = 2;
constexpr int EVENT_GADGET = 3;
constexpr int EVENT_TIMER = 15;
// The output worker has written a mask (output_worker.h).
constexpr int EVENT_OUTPUTS_WRITTEN = 16;

constexpr int GADGET_EVENT_LEFT_CLICK = 0;
constexpr int GADGET_EVENT_RIGHT_CLICK = 1;
constexpr int GADGET_EVENT_LEFT_DOUBLE_CLICK = 2;
constexpr int GADGET_EVENT_RIGHT_DOUBLE_CLICK = 3;
constexpr int GADGET_EVENT_CHANGE = 768;

constexpr int MAIN_WINDOW_WIDTH = 512;
constexpr int MAIN_WINDOW_HEIGHT = 268;

extern const char MAIN_WINDOW_TITLE[];
// Style sheet for the whole screen while the main window exists.
extern const char MAIN_WINDOW_CSS[];

struct AppEvent {
    int32_t kind;
    int32_t source;
    int32_t window;
    int32_t type;
};

int build_main_window(int x, int y, int width, int height);
void destroy_main_window();
void start_poll_timer();

// Some compositors raise the main window over its own transient dialog on
// a click; the dialog, and the program with it, would then wait unseen.
// Without a main window the dialog is only modal.
void keep_over_main_window(GtkWindow *dialog);

void event_queue_init();
void post_event(int kind, int source, int window, int type);
void post_event_from_thread(int kind, int source, int window, int type);
AppEvent wait_event();
int waiting_event_count();
void drop_window_events(int window);

void port_selector_add(const char *text);
std::string port_selector_text();
void sensor_table_clear();
void sensor_table_add_row(int position, const char *row_text);
void sensor_table_set_cell(int row, int column, const char *text);
int sensor_table_selected_row();

// A handler that works the bus keeps GTK from running until it ends, so the
// cursor changes are sent to the display at once.
void busy_cursor_on();
void busy_cursor_off();

#endif

// The event loop: one event at a time, each handler runs to its end.
#include "app/event_loop.h"

#include <string>

#include "app/sensor_table.h"
#include "onewire/onewire.h"

int dispatch_event(const AppEvent &event)
{
    switch (event.kind) {
    case EVENT_GADGET:
        if (event.source == GADGET_PORT_COMBO) {
            const std::string path = "/dev/" + port_selector_text();
            // A silent adapter holds the open for its slot timeouts.
            busy_cursor_on();
            ow_open_port(path.c_str(), OW_DEFAULT_PORT);
            busy_cursor_off();
        } else if (event.source == GADGET_SEARCH_BUTTON) {
            search_sensors();
        } else if (event.source == GADGET_SENSOR_LIST && event.type == GADGET_EVENT_LEFT_DOUBLE_CLICK) {
            edit_threshold();
        }
        return 1;
    case EVENT_TIMER:
        if (event.source == TIMER_POLL)
            poll_sensors();
        return 1;
    case EVENT_OUTPUTS_WRITTEN:
        show_output_states();
        return 1;
    case EVENT_CLOSE_WINDOW:
        return 0;
    default:
        return 1;
    }
}

void run_event_loop()
{
    while (dispatch_event(wait_event())) {
    }
}

// The outputs started for the window: a path that cannot be used is told
// in a message before the window opens, and the program ends.
#include <cstdlib>
#include <string>

#include "app/sensor_table.h"
#include "app/window.h"

namespace {

// On the worker's thread: the window takes the answer on its own.
void tell_window_outputs_written()
{
    post_event_from_thread(EVENT_OUTPUTS_WRITTEN, 0, WINDOW_MAIN, 0);
}

}  // namespace

void init_gpio()
{
    init_gpio_in("/dev/");
}

void init_gpio_in(const char *directory)
{
    std::string failure = output_path_start(directory, tell_window_outputs_written);
    if (failure.empty())
        return;
    show_message("", failure.c_str());
    std::exit(0);
}

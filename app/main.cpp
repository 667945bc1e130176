// Start-up, event loop and shutdown of the program.
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/event_loop.h"
#include "app/sensor_table.h"
#include "app/window.h"
#include "onewire/onewire.h"

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    static char gdk_backend[] = "GDK_BACKEND=x11";
    putenv(gdk_backend);
    XInitThreads();
    gtk_init(&argc, &argv);

    event_queue_init();
    ow_init();
    sensor_list.clear();
    init_gpio();

    build_main_window(0, 0, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
    scan_serial_ports();
    start_poll_timer();

    run_event_loop();

    int outputs_closed = close_gpio();
    // The outputs and the bus keep their levels: no port is closed through
    // the bus master, which would lower DTR and RTS.
    ow_close_all_ports();
    destroy_main_window();
    while (gtk_events_pending())
        gtk_main_iteration();
    // A write left running must not meet the static destructors.
    if (!outputs_closed) {
        std::fflush(nullptr);
        _exit(0);
    }
    exit(0);
}

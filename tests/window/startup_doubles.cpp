// Recorders for the calls that main makes, so that a test can see their
// order; linked with the real main instead of the program's libraries.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "app/sensor_table.h"
#include "app/window.h"
#include "onewire/onewire.h"

std::vector<SensorRecord> sensor_list(1);
int pi_handle = -1;

namespace {

void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
void record(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::putchar('\n');
    std::fflush(stdout);
}

}  // namespace

void event_queue_init() { record("queue"); }
void ow_init() { record("ow_init"); }

void init_gpio()
{
    const char *backend = std::getenv("GDK_BACKEND");
    record("init_gpio backend=%s sensors=%zu handle=%d", backend ? backend : "", sensor_list.size(), pi_handle);
    pi_handle = 7;
}

int build_main_window(int x, int y, int width, int height)
{
    record("build %d %d %d %d", x, y, width, height);
    return 0;
}

int scan_serial_ports()
{
    record("scan");
    return 0;
}

void start_poll_timer() { record("timer"); }
void run_event_loop() { record("loop"); }
int close_gpio()
{
    record("close_gpio handle=%d", pi_handle);
    return 1;
}
void ow_close_all_ports() { record("close_ports"); }
void destroy_main_window() { record("destroy"); }

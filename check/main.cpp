// vorlix-check [PORT]: with a port, every stage on it; without, the ports
// the window would offer, and no bus touched.
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "check/check.h"

namespace {

constexpr char USAGE[] = "использование: vorlix-check [ПОРТ] (например ttyAMA0, serial0 или /dev/ttyUSB0)\n";

void on_signal(int)
{
    check_interrupted = 1;
}

// The bus stages in order, each only after the one before has passed. The
// port is closed as the window closes it: modem lines down, the low-latency
// flag given back; then its line settings as they were.
void run_bus_stages(const PortFacts &port)
{
    std::vector<FoundSensor> sensors;
    if (check_line(port) && !check_interrupted && check_search(&sensors) && !check_interrupted)
        check_sensors(sensors);
    ow_close_port(OW_DEFAULT_PORT);
    restore_port_settings(port);
}

}  // namespace

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc > 2 || (argc == 2 && (argv[1][0] == '-' || argv[1][0] == '\0'))) {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (argc == 1)
        return list_ports("/dev/");

    ow_init();
    const PortFacts port = check_port(argv[1]);
    if (port.may_use_bus)
        run_bus_stages(port);
    if (check_interrupted) {
        say(V_SUMMARY_INTERRUPTED);
        return EXIT_INTERRUPTED;
    }
    check_outputs();
    const int status = first_failure();
    if (status == 0)
        say(V_SUMMARY_OK);
    else
        say(V_SUMMARY_FAILED, {stage_of_status(status), std::to_string(status)});
    return status;
}

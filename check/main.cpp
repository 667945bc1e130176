// vorlix-check [PORT]: with a port, every stage on it; without, the ports
// the window would offer, and no bus touched.
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/outputs/gpio_outputs.h"
#include "check/check.h"

namespace {

constexpr char USAGE[] = "использование: vorlix-check [ПОРТ] (например ttyAMA0, serial0 или /dev/ttyUSB0)\n";

// Only the first signal counts; the stages end at their next exchange.
void on_signal(int signal_number)
{
    if (!check_interrupted)
        check_interrupted = signal_number;
    // The daemon's probe may wait a whole second for a daemon away from
    // this machine; this ends its wait at once.
    DAEMON_OUTPUT_PATH.interrupt();
}

// The bus stages in order, each only after the one before has passed. The
// port is closed as the window closes it: modem lines down, the low-latency
// flag given back; then its line settings as they were.
void run_bus_stages(const PortFacts &port)
{
    std::vector<FoundSensor> sensors;
    if (check_line(port) && !check_interrupted && check_search(port, &sensors) && !check_interrupted)
        check_sensors(port, sensors);
    ow_close_port(OW_DEFAULT_PORT);
    restore_port_settings(port);
}

int interrupted()
{
    say(V_SUMMARY_INTERRUPTED);
    return EXIT_SIGNAL_BASE + check_interrupted;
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
    // Without SA_RESTART: a wait in a system call ends with the signal.
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    ow_set_stop_flag(&check_interrupted);

    if (argc == 1) {
        const int status = list_ports("/dev/");
        return check_interrupted ? interrupted() : status;
    }

    ow_init();
    const PortFacts port = check_port(argv[1]);
    if (port.may_use_bus && !check_interrupted)
        run_bus_stages(port);
    if (check_interrupted)
        return interrupted();
    check_outputs();
    if (check_interrupted)
        return interrupted();
    const int status = first_failure();
    if (status == 0)
        say(V_SUMMARY_OK);
    else
        say(V_SUMMARY_FAILED, {stage_of_status(status), std::to_string(status)});
    return status;
}

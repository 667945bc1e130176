// The output path chosen at start-up: the pigpio daemon when it takes
// connections, else the Pi's GPIO chip, else the start-up message that ends
// the process. The chips are looked up in a directory of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/outputs/pigpio_client.h"
#include "app/sensor_table.h"
#include "tests/support/gui_probe.h"
#include "tests/support/scratch.h"
#include "tests/thermostat/fake_daemon.h"
#include "tests/thermostat/thermostat_test_support.h"

namespace {

class OutputChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(chips.empty());
        // Something the lookup would have to look at: no chip, but a name like one.
        ASSERT_EQ(symlink("/dev/null", (chips + "gpiochip0").c_str()), 0);
    }

    ScratchDirectory scratch;
    const std::string &chips = scratch.path;
};

TEST_F(OutputChoice, ADaemonThatTakesConnectionsDrivesTheOutputsAndStderrSaysSoOnce)
{
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start());
    daemon.export_env();
    testing::internal::CaptureStderr();
    init_gpio_in(chips.c_str());
    std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(said, "vorlix: outputs through the pigpio daemon at 127.0.0.1:" + std::to_string(daemon.port()) + "\n");
    EXPECT_EQ(pi_handle, 0);
    for (int pin : EXPECTED_PINS)
        EXPECT_EQ(daemon.mode(pin), 1) << pin;
    close_gpio();
    EXPECT_EQ(daemon.closed_by_nc(), 1);
}

// Where the daemon should be: nothing but a bound port, a service of
// another kind that takes connections and never answers, or no port at
// all, as an address that does not resolve or a port that is no number
// gives.
enum class NoDaemon { REFUSED, SILENT, BAD_ADDRESS, BAD_PORT };

// In a child process: the message is shown, answered, and the process ends.
void start_without_daemon_or_chip(const std::string &chips, NoDaemon kind)
{
    // The child ends in exit(), past its fixture's clean-up: its own
    // directory goes then.
    static std::string child_chips;
    child_chips = chips;
    std::atexit([] { ScratchDirectory::remove(child_chips); });
    FakeDaemon refusing;
    if (!refusing.start(kind == NoDaemon::REFUSED))
        std::_Exit(2);
    if (kind == NoDaemon::SILENT) {
        // The daemon's port taken by a listener that never answers.
        int port = refusing.port();
        refusing.stop();
        if (listen_on_loopback(port) < 0)
            std::_Exit(4);
        setenv("PIGPIO_ADDR", "127.0.0.1", 1);
        setenv("PIGPIO_PORT", std::to_string(port).c_str(), 1);
    } else if (kind == NoDaemon::BAD_ADDRESS) {
        setenv("PIGPIO_ADDR", "no-such-host.invalid", 1);
        setenv("PIGPIO_PORT", std::to_string(refusing.port()).c_str(), 1);
    } else if (kind == NoDaemon::BAD_PORT) {
        setenv("PIGPIO_ADDR", "127.0.0.1", 1);
        setenv("PIGPIO_PORT", "pigpio", 1);
    } else {
        refusing.export_env();
    }
    static auto start = std::chrono::steady_clock::now();
    start = std::chrono::steady_clock::now();
    DialogAnswerer answerer({[](GtkWidget *dialog) {
        // Generous, for a first dialog under an emulated processor on a busy
        // machine: a start-up that waited for an answer would show nothing.
        auto shown = std::chrono::steady_clock::now() - start;
        std::fprintf(stderr, "dialog \"%s\" %s: %s\n", gtk_window_get_title(GTK_WINDOW(dialog)),
                     shown < std::chrono::seconds(10) ? "in time" : "late", probe_window_text(dialog).c_str());
        press_return(dialog);
    }});
    init_gpio_in(chips.c_str());
    std::_Exit(3);
}

TEST_F(OutputChoice, WithoutADaemonOrAPiChipTheStartUpMessageEndsTheProcessWithStatusZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        NoDaemon kind;
        const char *name;
        const char *said;
    } cases[] = {
        {NoDaemon::REFUSED, "refused", "dialog \"\" in time: Ошибка функции pigpio_start\n"},
        {NoDaemon::SILENT, "silent", "dialog \"\" in time: Ошибка функции pigpio_start\n"},
        {NoDaemon::BAD_ADDRESS, "address that does not resolve",
         "dialog \"\" in time: Ошибка функции pigpio_start: адрес демона pigpio "
         "PIGPIO_ADDR=«no-such-host\\.invalid» не находится\\.\nУкажите в PIGPIO_ADDR IP-адрес"},
        {NoDaemon::BAD_PORT, "port that is no number",
         "dialog \"\" in time: Ошибка функции pigpio_start: PIGPIO_PORT=«pigpio» — не номер порта\\.\n"
         "Укажите в PIGPIO_PORT номер порта демона pigpio"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(start_without_daemon_or_chip(chips, c.kind), testing::ExitedWithCode(0), c.said) << c.name;
}

}  // namespace

// The output path chosen at start-up: the pigpio daemon when it takes
// connections, else the Pi's GPIO chip, else the start-up message that ends
// the process. The chips are looked up in a directory of the test's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/pigpio_client.h"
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

// In a child process: the message is shown, answered, and the process ends.
void start_without_daemon_or_chip(const std::string &chips)
{
    // The child ends in exit(), past its fixture's clean-up: its own
    // directory goes then.
    static std::string child_chips;
    child_chips = chips;
    std::atexit([] { ScratchDirectory::remove(child_chips); });
    FakeDaemon refusing;
    if (!refusing.start(true))
        std::_Exit(2);
    refusing.export_env();
    DialogAnswerer answerer({[](GtkWidget *dialog) {
        std::fprintf(stderr, "dialog \"%s\": %s\n", gtk_window_get_title(GTK_WINDOW(dialog)),
                     probe_window_text(dialog).c_str());
        press_return(dialog);
    }});
    init_gpio_in(chips.c_str());
    std::_Exit(3);
}

TEST_F(OutputChoice, WithoutADaemonOrAPiChipTheStartUpMessageEndsTheProcessWithStatusZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_without_daemon_or_chip(chips), testing::ExitedWithCode(0),
                "dialog \"\": Ошибка функции pigpio_start\n");
}

}  // namespace

// A daemon that answers every request late, as one on another machine
// reached over Wi-Fi or a VPN does, below the time after which a request
// counts as lost: the real client library against the fake daemon, with
// the real window and a simulated bus.
#include <chrono>

#include "tests/support/gui_probe.h"
#include "tests/thermostat/thermostat_test_support.h"

namespace {

// Below the 300 ms a request may wait for its reply; eight writes of a
// cycle take two seconds.
constexpr int REPLY_DELAY_MS = 250;
// Far above a shutdown that waits for one request and the disconnect,
// far below one that waits for a cycle's eight writes.
constexpr long CLOSE_BOUND_MS = 1800;

double epoch_seconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SlowDaemon : public ThermostatTest {
protected:
    // Two sensors, the hot one on and the cold one off, then the daemon slows down.
    void SetUp() override
    {
        ThermostatTest::SetUp();
        sim.add_ds18b20(hot, 95.0).add_ds18b20(cold, 20.0);
        press_search();
        cycle();
        cycle();
        daemon.delay_replies(REPLY_DELAY_MS);
    }

    std::vector<std::string> states(const std::string &hot_text, const std::string &cold_text)
    {
        std::vector<std::string> texts(2);
        texts[static_cast<size_t>(row_of(hot))] = hot_text;
        texts[static_cast<size_t>(row_of(cold))] = cold_text;
        return texts;
    }

    SimRom hot = sim_rom(0x28, 0x0A01);
    SimRom cold = sim_rom(0x28, 0x0B02);
};

TEST_F(SlowDaemon, ACycleEndsBeforeTheDaemonHasAnsweredItsWritesAndTheStatesFollowTheAnswers)
{
    sim.set_temperature(cold, 96.0);
    for (int n = 0; n < 2; ++n) {
        daemon.clear_log();
        poll_sensors();
        double returned = epoch_seconds();
        await_outputs();
        std::vector<FakeCall> writes = daemon.writes();
        ASSERT_EQ(writes.size(), static_cast<size_t>(OUTPUT_COUNT)) << "cycle " << n;
        // The daemon took the last write about seven late replies after the
        // first: the window's thread had long gone on.
        EXPECT_LT(returned, writes.back().time) << "cycle " << n;
    }
    // The second cycle read the new temperature.
    EXPECT_EQ(column(COLUMN_STATE), states("Вкл", "Вкл"));
    EXPECT_EQ(daemon.level(EXPECTED_PINS[row_of(cold)]), 1);
}

TEST_F(SlowDaemon, ClosingWhileTheOutputsAreWrittenWaitsForOneRequestOnly)
{
    daemon.clear_log();
    poll_sensors();
    ASSERT_TRUE(probe_pump_until([this] { return !daemon.writes().empty(); }, 10000));
    auto start = std::chrono::steady_clock::now();
    close_gpio();
    long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_LT(took, CLOSE_BOUND_MS);
    // The writes stopped where the shutdown came, and the connection was
    // given back to the daemon.
    EXPECT_LT(daemon.writes().size(), static_cast<size_t>(OUTPUT_COUNT));
    EXPECT_EQ(daemon.closed_by_nc(), 1);
}

}  // namespace

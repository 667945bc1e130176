// The pigpio daemon going away while the program runs and coming back on
// its port, or answering every request late, as one on another machine
// reached over Wi-Fi or a VPN does: the real client library against the
// fake daemon, with the real window and a simulated bus.
#include <chrono>

#include "app/outputs/daemon_link.h"
#include "app/outputs/pigpio_client.h"
#include "tests/support/gui_probe.h"
#include "tests/support/scratch.h"
#include "tests/thermostat/tcp_counters.h"
#include "tests/thermostat/thermostat_test_support.h"

namespace {

const std::string WRITE_FAILED = "Ошибка функции gpio_write";
constexpr int PI_NOT_PERMITTED = -41;
// More cycles than the client library has connection slots (32): a failed
// pigpio_start per cycle would leave none for the daemon's return.
constexpr int LONG_ABSENCE_CYCLES = 40;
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

class DaemonLossTest : public ThermostatTest {
protected:
    // Two sensors, the hot one on and the cold one off, the cycle running.
    void SetUp() override
    {
        ThermostatTest::SetUp();
        sim.add_ds18b20(hot, 95.0).add_ds18b20(cold, 20.0);
        press_search();
        cycle();
        ASSERT_EQ(cycle(), expected({1, 0}));
        port = daemon.port();
    }

    // Levels of all eight pins in table order, from the rows' levels by sensor.
    std::vector<int> expected(std::vector<int> by_sensor)
    {
        std::vector<int> levels(OUTPUT_COUNT, 0);
        levels[static_cast<size_t>(row_of(hot))] = by_sensor[0];
        levels[static_cast<size_t>(row_of(cold))] = by_sensor[1];
        return levels;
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
    int port = 0;
};

TEST_F(DaemonLossTest, WhileTheDaemonIsAwayTheStateCellsSayTheWritesFailedAndItsReturnRestoresPinsAndCells)
{
    daemon.stop();
    sim.set_temperature(cold, 96.0);
    for (int n = 0; n < 3; ++n) {
        full_cycle();
        EXPECT_EQ(column(COLUMN_STATE), states(WRITE_FAILED, WRITE_FAILED)) << "cycle " << n;
    }
    // The readings go on meanwhile.
    EXPECT_EQ(probe_cell(row_of(cold), COLUMN_TEMPERATURE), "96.0");

    ASSERT_TRUE(daemon.start(false, port));
    EXPECT_EQ(cycle(), expected({1, 1}));
    EXPECT_EQ(column(COLUMN_STATE), states("Вкл", "Вкл"));
    // The daemon came back knowing nothing: the pins are made outputs again
    // before that cycle's writes.
    std::vector<FakeCall> calls = daemon.log();
    ASSERT_EQ(calls.size(), 2u * OUTPUT_COUNT);
    for (int i = 0; i < OUTPUT_COUNT; ++i) {
        EXPECT_EQ(calls[static_cast<size_t>(i)].op, "MODES");
        EXPECT_EQ(calls[static_cast<size_t>(i)].gpio, EXPECTED_PINS[i]);
        EXPECT_EQ(calls[static_cast<size_t>(i)].value, 1);
        EXPECT_EQ(calls[static_cast<size_t>(OUTPUT_COUNT + i)].op, "WRITE");
    }
}

TEST_F(DaemonLossTest, WhileTheDaemonHangsTheTableFollowsTheBusTheStateCellsSayTheWritesFailedAndItsAnswersRestoreThem)
{
    SKIP_WITHOUT_TCP_BYTE_COUNTERS();
    daemon.hang();
    sim.set_temperature(cold, 96.0);
    for (int n = 0; n < 3; ++n) {
        auto start = std::chrono::steady_clock::now();
        full_cycle();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Generous: a cycle that waited for the daemon would never end; the
        // worker's answer takes one request's limit and one probe.
        EXPECT_LT(took.count(), 2 * (DAEMON_REPLY_MS + DAEMON_PROBE_MS)) << "cycle " << n;
        EXPECT_EQ(column(COLUMN_STATE), states(WRITE_FAILED, WRITE_FAILED)) << "cycle " << n;
        // The first cycle reads the conversion started before the change.
        EXPECT_EQ(probe_cell(row_of(cold), COLUMN_TEMPERATURE), n == 0 ? "20.0" : "96.0") << "cycle " << n;
    }

    daemon.resume();
    full_cycle();
    if (column(COLUMN_STATE) != states("Вкл", "Вкл"))
        full_cycle();
    EXPECT_EQ(column(COLUMN_STATE), states("Вкл", "Вкл"));
    EXPECT_EQ(daemon.level(EXPECTED_PINS[row_of(hot)]), 1);
    EXPECT_EQ(daemon.level(EXPECTED_PINS[row_of(cold)]), 1);
}

TEST_F(DaemonLossTest, AHandshakeHeldAfterARestartShowsTheWriteErrorInEveryRowByTheNextCycleAndItsReleaseBringsTheWritesBack)
{
    // The daemon restarted, answering the probe at once but holding its
    // reply to the client library's notification request.
    daemon.stop();
    ASSERT_TRUE(daemon.start(false, port));
    daemon.hold(R"("noib")");
    sim.set_temperature(cold, 96.0);
    poll_sensors();
    ASSERT_TRUE(probe_pump_until(
        [this] {
            dispatch_pending();
            return daemon.held() == 1;
        },
        10000))
        << "the reconnect never reached the handshake";
    // The next cycle hands its levels over while that write hangs.
    poll_sensors();
    dispatch_pending();
    EXPECT_EQ(column(COLUMN_STATE), states(WRITE_FAILED, WRITE_FAILED));
    EXPECT_EQ(daemon.level(EXPECTED_PINS[row_of(cold)]), -1);

    daemon.release();
    for (int n = 0; n < 4 && daemon.level(EXPECTED_PINS[row_of(cold)]) != 1; ++n)
        full_cycle();
    EXPECT_EQ(daemon.level(EXPECTED_PINS[row_of(hot)]), 1);
    EXPECT_EQ(daemon.level(EXPECTED_PINS[row_of(cold)]), 1);
    EXPECT_EQ(column(COLUMN_STATE), states("Вкл", "Вкл"));
}

TEST_F(DaemonLossTest, ALongAbsenceCostsNoDescriptorAndNoLibrarySlot)
{
    daemon.stop();
    full_cycle();
    int descriptors = open_descriptors();
    for (int n = 0; n < LONG_ABSENCE_CYCLES; ++n)
        full_cycle();
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(column(COLUMN_STATE), states(WRITE_FAILED, WRITE_FAILED));

    ASSERT_TRUE(daemon.start(false, port));
    EXPECT_EQ(cycle(), expected({1, 0}));
    EXPECT_EQ(column(COLUMN_STATE), states("Вкл", "Выкл"));
    EXPECT_GE(pi_handle, 0);
}

TEST_F(DaemonLossTest, ADaemonRestartedBetweenTwoCyclesIsReconnectedWithinTheNextOne)
{
    daemon.stop();
    ASSERT_TRUE(daemon.start(false, port));
    EXPECT_EQ(cycle(), expected({1, 0}));
    EXPECT_EQ(column(COLUMN_STATE), states("Вкл", "Выкл"));
    EXPECT_EQ(daemon.mode(EXPECTED_PINS[OUTPUT_COUNT - 1]), 1);
}

TEST_F(DaemonLossTest, APinTheDaemonRefusesShowsInItsRowAloneAndBringsNoReconnect)
{
    int refused = EXPECTED_PINS[row_of(cold)];
    int connections = daemon.accepted();
    daemon.fail_writes(refused, PI_NOT_PERMITTED);
    sim.set_temperature(cold, 97.0);
    for (int n = 0; n < 3; ++n) {
        full_cycle();
        EXPECT_EQ(column(COLUMN_STATE), states("Вкл", WRITE_FAILED)) << "cycle " << n;
    }
    EXPECT_EQ(daemon.level(EXPECTED_PINS[row_of(hot)]), 1);
    EXPECT_EQ(daemon.level(refused), 0);
    // Neither a probe nor a new connection reached the daemon.
    EXPECT_EQ(daemon.accepted(), connections);

    daemon.fail_writes(refused, 0);
    EXPECT_EQ(cycle(), expected({1, 1}));
    EXPECT_EQ(column(COLUMN_STATE), states("Вкл", "Вкл"));
}

// A daemon that answers late, below the time after which a request counts
// as lost.
class SlowDaemon : public DaemonLossTest {
protected:
    void SetUp() override
    {
        DaemonLossTest::SetUp();
        daemon.delay_replies(REPLY_DELAY_MS);
    }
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

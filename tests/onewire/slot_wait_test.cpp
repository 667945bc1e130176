// What the slot wait decides, on a clock of the test's own: when it sleeps,
// how long it polls, when it blocks, and what it learns from each echo. The
// port calls of the wait are a scripted adapter whose echo comes at a set
// time after the write, and whose timed sleeps wake a set time late; time
// moves only when the wait sleeps or yields, so nothing here depends on how
// busy the machine is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "onewire/clock.h"
#include "onewire/link_waits.h"
#include "onewire/port_table.h"
#include "tests/onewire/elapsed.h"
#include "tests/support/scratch.h"

namespace {

constexpr PortId PORT = 4;
// One pass of the wait's poll: the pending count, the clock, a yield.
constexpr int64_t YIELD_US = 2;
// An echo wakes a sleeper this late.
constexpr int64_t INPUT_WAKE_US = 30;
// The most a slot may poll once its delay is known, and the stretch it
// polls while it is not.
constexpr int64_t POLL_WINDOW_US = 150;
constexpr int64_t FIRST_POLL_US = 130;
constexpr int64_t SLOT_GIVE_UP_US = 35000;
constexpr int64_t NO_ECHO = INT64_MAX / 2;

struct World {
    int64_t now_us;
    int64_t echo_at_us;
    int64_t timer_late_us;
    // Every wakeup held up this long besides.
    int64_t stall_us;
    // What the wait did in the current exchange.
    int yields;
    std::vector<int64_t> timeouts_us;
};
World world;

int clock_of_the_world(clockid_t clock, struct timespec *now)
{
    if (clock != CLOCK_MONOTONIC)
        return clock_gettime(clock, now);
    now->tv_sec = static_cast<time_t>(world.now_us / 1000000);
    now->tv_nsec = static_cast<long>(world.now_us % 1000000) * 1000;
    return 0;
}

int echo_pending(PortId)
{
    return world.now_us >= world.echo_at_us ? 1 : 0;
}

// poll on the descriptor and a timer: back at the echo or at the timeout,
// whichever comes first, each as late as this world wakes a sleeper.
OwSleepEnd sleep_for_echo(PortId port, int64_t timeout_us)
{
    world.timeouts_us.push_back(timeout_us);
    if (echo_pending(port) || timeout_us <= 0)
        return echo_pending(port) > 0 ? OW_SLEEP_INPUT_EARLY : OW_SLEEP_TIMED_OUT;
    const int64_t timer_wake = world.now_us + timeout_us + world.timer_late_us;
    const int64_t input_wake = world.echo_at_us + INPUT_WAKE_US;
    world.now_us = std::min(timer_wake, input_wake) + world.stall_us;
    if (echo_pending(port) == 0)
        return OW_SLEEP_TIMED_OUT;
    return input_wake < timer_wake ? OW_SLEEP_INPUT_EARLY : OW_SLEEP_INPUT;
}

bool wait_for_echo(PortId port, int64_t timeout_us)
{
    return sleep_for_echo(port, timeout_us) != OW_SLEEP_TIMED_OUT;
}

int yield_a_pass()
{
    ++world.yields;
    world.now_us += YIELD_US;
    return 0;
}

struct Exchange {
    int64_t took_us;         // from the end of the write to the wait's return
    int64_t taken_late_us;   // from the echo to the wait's return
    int64_t polled_us;
    std::vector<int64_t> timeouts_us;  // of each sleep or block, in turn
    bool seen;
};

// One slot exchange whose echo comes delay_us after its write.
Exchange exchange(int64_t delay_us)
{
    const int64_t start = world.now_us;
    world.echo_at_us = delay_us == NO_ECHO ? NO_ECHO : start + delay_us;
    world.yields = 0;
    world.timeouts_us.clear();
    ow_wait_slot_echo(PORT);
    Exchange e{world.now_us - start, world.now_us - world.echo_at_us, world.yields * YIELD_US, world.timeouts_us,
               echo_pending(PORT) > 0};
    // The echo read, the next slot written.
    world.now_us += 40;
    return e;
}

void exchanges(int count, int64_t delay_us)
{
    for (int i = 0; i < count; ++i)
        exchange(delay_us);
}

// The echo taken as it came, by polling, after one sleep that ended before it.
void expect_slept_then_polled(const Exchange &e, int64_t delay_us, const std::string &what)
{
    ASSERT_EQ(e.timeouts_us.size(), 1u) << what;
    EXPECT_LT(e.timeouts_us[0] + world.timer_late_us, delay_us) << what << ": woke before the echo";
    EXPECT_GT(e.polled_us, 0) << what;
    EXPECT_LE(e.polled_us, POLL_WINDOW_US) << what;
    EXPECT_TRUE(e.seen) << what;
    EXPECT_LE(e.taken_late_us, YIELD_US) << what;
}

// Polled for the first stretch, then blocked until the echo or the give-up.
void expect_polled_briefly_then_blocked(const Exchange &e, const std::string &what)
{
    EXPECT_GE(e.polled_us, FIRST_POLL_US - YIELD_US) << what;
    EXPECT_LE(e.polled_us, FIRST_POLL_US + YIELD_US) << what;
    ASSERT_EQ(e.timeouts_us.size(), 1u) << what;
    EXPECT_GE(e.timeouts_us[0], SLOT_GIVE_UP_US - FIRST_POLL_US) << what << ": blocked up to the give-up";
    EXPECT_EQ(e.taken_late_us, INPUT_WAKE_US) << what;
}

class SlotWaitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world = World{1000000000, NO_ECHO, 60, 0, 0, {}};
        ow_clock_read_fn = clock_of_the_world;
        ow_wait_calls = OwWaitCalls{echo_pending, wait_for_echo, sleep_for_echo, yield_a_pass};
        // The port is a file of the test's own: the table locks what it
        // opens, and a node that other programs lock too (/dev/null) would
        // be refused whenever one of them holds it at that moment.
        ASSERT_FALSE(scratch_.path.empty());
        port_file_ = scratch_.path + "port";
        ASSERT_EQ(close(open(port_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)), 0);
        reopen();
        // Whatever an earlier case taught about this world's sleeps is
        // learned again.
        exchanges(40, 600);
    }

    void TearDown() override
    {
        ow_pt_close_all();
        ow_wait_calls = OwWaitCalls{ow_pt_pending, ow_pt_wait_input, ow_pt_sleep_for_input, sched_yield};
        ow_clock_read_fn = clock_gettime;
    }

    void reopen() { ASSERT_GT(ow_pt_open(port_file_.c_str(), 115200, PORT), 0); }

    ScratchDirectory scratch_;
    std::string port_file_;
};

TEST_F(SlotWaitTest, UntilAFewDelaysAreKnownItPollsBrieflyThenBlocks)
{
    // An echo straight from a UART is taken while polling.
    reopen();
    const Exchange e = exchange(60);
    EXPECT_TRUE(e.timeouts_us.empty());
    EXPECT_LE(e.polled_us, 60 + YIELD_US);
    EXPECT_LE(e.taken_late_us, YIELD_US);

    reopen();
    for (int i = 0; i < 4; ++i)
        expect_polled_briefly_then_blocked(exchange(400), "delay " + std::to_string(i + 1));
    // Four known: asleep from the write on, until about the echo.
    const Exchange fifth = exchange(400);
    ASSERT_FALSE(fifth.timeouts_us.empty());
    EXPECT_LT(fifth.timeouts_us[0], 400);
    EXPECT_GE(fifth.timeouts_us[0] + world.timer_late_us, 400 - POLL_WINDOW_US);
    EXPECT_LE(fifth.taken_late_us, INPUT_WAKE_US);
    exchanges(10, 400);
    expect_slept_then_polled(exchange(400), 400, "learned");
}

TEST_F(SlotWaitTest, ALearnedDelayIsSleptThroughAndPolledOnlyAroundIt)
{
    for (const int64_t delay : {250, 400, 1000, 1400}) {
        reopen();
        // Echoes that wander 20 us either way.
        const auto delay_of = [delay](int i) { return delay + (i % 5 - 2) * 10; };
        for (int i = 0; i < 30; ++i)
            exchange(delay_of(i));
        for (int i = 30; i < 40; ++i) {
            const Exchange e = exchange(delay_of(i));
            expect_slept_then_polled(e, delay_of(i), "delay " + std::to_string(delay_of(i)));
            EXPECT_LE(e.polled_us, delay / 4);
        }
    }
}

TEST_F(SlotWaitTest, ItsSleepEndsEarlyByHowLateTimedSleepsWakeHere)
{
    constexpr int64_t DELAY = 600;
    for (const int64_t late : {0, 60, 250, 60}) {
        world.timer_late_us = late;
        exchanges(40, DELAY);
        const Exchange e = exchange(DELAY);
        const std::string what = "timers " + std::to_string(late) + " us late";
        expect_slept_then_polled(e, DELAY, what);
        EXPECT_GE(e.timeouts_us[0] + late, DELAY - POLL_WINDOW_US) << what << ": slept up to the window";
    }
}

// Each thread learns for itself how late its sleeps wake: another thread on
// the same port, whose sleeps wake later, does not shorten this one's.
TEST_F(SlotWaitTest, HowLateSleepsWakeIsLearnedByEachThreadForItself)
{
    constexpr int64_t DELAY = 600;
    const int64_t own_late = world.timer_late_us;
    expect_slept_then_polled(exchange(DELAY), DELAY, "this thread, before");
    std::thread other([] {
        world.timer_late_us = 250;
        exchanges(40, DELAY);
        const Exchange e = exchange(DELAY);
        expect_slept_then_polled(e, DELAY, "the other thread");
        EXPECT_LT(e.timeouts_us[0], DELAY - 250) << "the other thread learned its own lateness";
    });
    other.join();
    world.timer_late_us = own_late;
    const Exchange e = exchange(DELAY);
    expect_slept_then_polled(e, DELAY, "this thread, after");
    EXPECT_GE(e.timeouts_us[0] + own_late, DELAY - POLL_WINDOW_US) << "slept up to the window as before";
}

TEST_F(SlotWaitTest, AStallOfTheMachineDoesNotStopItsSleepsForGood)
{
    constexpr int64_t DELAY = 600;
    // Every sleep held up for milliseconds: the lateness learned then
    // forbids sleeps, and no sleep would measure it again.
    world.stall_us = 3000;
    bool stopped_sleeping = false;
    for (int i = 0; i < 20; ++i)
        stopped_sleeping = exchange(DELAY).timeouts_us.empty() || stopped_sleeping;
    EXPECT_TRUE(stopped_sleeping) << "polled from the write";
    world.stall_us = 0;
    int polled = 0;
    while (polled < 300 && exchange(DELAY).timeouts_us.empty())
        ++polled;
    EXPECT_LT(polled, 300) << "never slept again";
    // The lateness comes down slowly, a ninth as fast as it goes up.
    exchanges(100, DELAY);
    expect_slept_then_polled(exchange(DELAY), DELAY, "after the stall");
}

TEST_F(SlotWaitTest, AWrongEstimateMovesBackInsteadOfLockingIn)
{
    reopen();
    exchanges(30, 300);

    // Later than learned: past the window it blocks, and each such echo
    // moves the estimate up until the window holds it again.
    Exchange e = exchange(900);
    EXPECT_EQ(e.timeouts_us.size(), 2u) << "the sleep, then the block";
    EXPECT_EQ(e.taken_late_us, INPUT_WAKE_US);
    int late = 1;
    while (late < 12 && exchange(900).timeouts_us.size() == 2)
        ++late;
    EXPECT_LT(late, 12) << "still blocking for an echo at 900 us";
    exchanges(20, 900);
    expect_slept_then_polled(exchange(900), 900, "learned 900 us");

    // Sooner than learned: it wakes the sleep, and each such echo moves the
    // estimate down until the poll comes before it again.
    e = exchange(300);
    EXPECT_EQ(e.timeouts_us.size(), 1u);
    EXPECT_EQ(e.polled_us, 0);
    EXPECT_EQ(e.taken_late_us, INPUT_WAKE_US) << "woken by the echo";
    int early = 1;
    while (early < 12 && exchange(300).polled_us == 0)
        ++early;
    EXPECT_LT(early, 12) << "still woken by an echo at 300 us";
    exchanges(20, 300);
    expect_slept_then_polled(exchange(300), 300, "learned 300 us again");
}

TEST_F(SlotWaitTest, ALongDelayIsBlockedForAtOnce)
{
    reopen();
    exchanges(10, 4000);
    for (int i = 0; i < 5; ++i) {
        const Exchange e = exchange(4000);
        EXPECT_EQ(e.polled_us, 0);
        ASSERT_EQ(e.timeouts_us.size(), 1u);
        EXPECT_GE(e.timeouts_us[0], SLOT_GIVE_UP_US) << "one block up to the give-up";
        EXPECT_EQ(e.taken_late_us, INPUT_WAKE_US);
    }
    // A latency timer turned down: sleeping and polling again.
    exchanges(30, 1200);
    expect_slept_then_polled(exchange(1200), 1200, "1.2 ms");
}

TEST_F(SlotWaitTest, WithoutAnEchoItGivesUpAtItsTimeWhateverItLearned)
{
    for (const int64_t learned : {0, 400, 4000}) {
        reopen();
        exchanges(learned == 0 ? 0 : 20, learned);
        const Exchange e = exchange(NO_ECHO);
        const std::string what = "learned " + std::to_string(learned) + " us";
        EXPECT_FALSE(e.seen) << what;
        EXPECT_GE(e.took_us, SLOT_GIVE_UP_US) << what;
        EXPECT_LE(e.took_us, SLOT_GIVE_UP_US + 1000 + world.timer_late_us) << what;
        // Nothing learned from it: the next echo is polled for as before.
        if (learned == 400)
            expect_slept_then_polled(exchange(400), 400, what + ", next echo");
    }
}

// A pseudo-terminal behind a link, as a USB adapter behind its name: it can
// hang up and another can come at the same path.
class Adapter {
public:
    Adapter()
    {
        char pattern[] = "/tmp/vorlix-slot-wait-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            dir_ = pattern;
        link_ = dir_ + "/ttyOW0";
        plug();
    }
    ~Adapter()
    {
        if (master_ >= 0)
            close(master_);
        unlink(link_.c_str());
        rmdir(dir_.c_str());
    }
    Adapter(const Adapter &) = delete;
    Adapter &operator=(const Adapter &) = delete;

    const std::string &path() const { return link_; }
    void send(uint8_t byte)
    {
        if (write(master_, &byte, 1) != 1)
            ADD_FAILURE() << "the adapter's echo was not sent";
    }
    void hang_up()
    {
        close(master_);
        master_ = -1;
    }
    void plug()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        unlink(link_.c_str());
        if (symlink(ptsname(master_), link_.c_str()) != 0)
            return;
    }

private:
    std::string dir_;
    std::string link_;
    int master_ = -1;
};

TEST_F(SlotWaitTest, AnOpenOrAReopenForgetsWhatWasLearned)
{
    Adapter adapter;
    ASSERT_GT(ow_pt_open(adapter.path().c_str(), 115200, PORT), 0);
    exchanges(10, 4000);
    ASSERT_EQ(exchange(4000).polled_us, 0) << "learned";

    adapter.hang_up();
    // The port table sees the hang-up through the real port calls.
    ow_pt_wait_input(PORT, 1000);
    ASSERT_TRUE(ow_pt_is_away(PORT));
    adapter.plug();
    ASSERT_TRUE(ow_pt_reopen(PORT));
    expect_polled_briefly_then_blocked(exchange(4000), "after a reopen");

    exchanges(10, 4000);
    ASSERT_EQ(exchange(4000).polled_us, 0) << "learned again";
    ASSERT_GT(ow_pt_open(adapter.path().c_str(), 115200, PORT), 0);
    expect_polled_briefly_then_blocked(exchange(4000), "after an open");
}

// The sleep itself, on a real port: a timer of its own, armed afresh for
// each sleep. Only lower bounds on time, and upper ones far from any sleep.
TEST_F(SlotWaitTest, ATimedSleepOnAPortEndsAtInputOrAtItsOwnTime)
{
    Adapter adapter;
    ASSERT_GT(ow_pt_open(adapter.path().c_str(), 115200, PORT), 0);
    long took = elapsed_ms([] { EXPECT_EQ(ow_pt_sleep_for_input(PORT, 20000), OW_SLEEP_TIMED_OUT); });
    EXPECT_GE(took, 20);
    // The expiry that sleep left behind does not end the next one.
    took = elapsed_ms([] { EXPECT_EQ(ow_pt_sleep_for_input(PORT, 200000), OW_SLEEP_TIMED_OUT); });
    EXPECT_GE(took, 200);

    adapter.send(0xff);
    took = elapsed_ms([] { EXPECT_EQ(ow_pt_sleep_for_input(PORT, 20000000), OW_SLEEP_INPUT_EARLY); });
    EXPECT_LT(took, 10000) << "woken by the input";
    uint8_t echo = 0;
    EXPECT_EQ(ow_pt_read(PORT, &echo, 1), 1);

    adapter.hang_up();
    took = elapsed_ms([] { EXPECT_EQ(ow_pt_sleep_for_input(PORT, 200000), OW_SLEEP_TIMED_OUT); });
    EXPECT_GE(took, 200) << "a port hung up keeps the sleep's time";
    EXPECT_TRUE(ow_pt_is_away(PORT));
}

}  // namespace

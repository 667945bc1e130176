// The fake pigpio daemon against pigpio's real client library.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>

#include <csignal>
#include <cstdlib>

#include "app/outputs/pigpio_client.h"
#include "tests/thermostat/fake_daemon.h"

namespace {

// Drives pigpio's real client calls at a fake daemon in a child process, then compares what the
// calls return with what the daemon recorded. The fixture starts a daemon and exports its address
// before a test opens a connection. Cases that leave the client library unusable, or that may kill
// the process, run in death-test children: exit status 0 means the expected result came, and
// another number tells which step went wrong. The constants are the client-side results these
// cases compare against.
constexpr int PI_BAD_GPIO = -3;
constexpr int PI_BAD_LEVEL = -5;
constexpr int PI_SEND_FAILED = -2000;
constexpr int PI_RECV_FAILED = -2001;
constexpr int PI_CONNECT_FAILED = -2003;
constexpr int PI_BAD_NOIB = -2005;

// Seconds since the epoch, the same scale as FakeCall::time, so that log entries can be checked
// against times taken here.
double wall_clock()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

class FakeDaemonClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // daemon that did not start.
        ASSERT_TRUE(daemon.start());
        daemon.export_env();
    }

    FakeDaemon daemon;
};

TEST_F(FakeDaemonClient, HandshakeGivesTheFirstSlotOverTwoSocketsAndStopClosesBoth)
{
    int pi = pigpio_start(nullptr, nullptr);
    // Slot 0 is free only while no earlier pigpio_start in this process still holds it, so each
    // test has to stop what it started.
    ASSERT_EQ(pi, 0);
    EXPECT_EQ(daemon.connections(), 2);
    pigpio_stop(pi);
    EXPECT_EQ(daemon.closed_by_nc(), 1);
    // The daemon sees the closed sockets in its own time: poll up to 100 times 10 ms, about one
    // second, before the final check.
    for (int i = 0; i < 100 && daemon.connections() != 0; ++i)
        usleep(10000);
    EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(FakeDaemonClient, LogsModesAndWritesInOrderAndKeepsEveryPinsState)
{
    double before = wall_clock();
    int pi = pigpio_start(nullptr, nullptr);
    ASSERT_EQ(pi, 0);
    EXPECT_EQ(set_mode(pi, 17, 1), 0);
    EXPECT_EQ(gpio_write(pi, 27, 1), 0);
    EXPECT_EQ(gpio_write(pi, 17, 1), 0);
    EXPECT_EQ(gpio_write(pi, 17, 0), 0);
    // The two refused writes, a bad pin and a bad level, must leave no trace: six calls are made
    // and the log holds four.
    EXPECT_EQ(gpio_write(pi, 60, 1), PI_BAD_GPIO);
    EXPECT_EQ(gpio_write(pi, 17, 2), PI_BAD_LEVEL);
    double after = wall_clock();

    std::vector<FakeCall> calls = daemon.log();
    ASSERT_EQ(calls.size(), 4u);
    struct Expected {
        const char *op;
        int gpio;
        int value;
    } expected[] = {{"MODES", 17, 1}, {"WRITE", 27, 1}, {"WRITE", 17, 1}, {"WRITE", 17, 0}};
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].op, expected[i].op);
        EXPECT_EQ(calls[i].gpio, expected[i].gpio);
        EXPECT_EQ(calls[i].value, expected[i].value);
        // The stamps come from another process, so half a second of slack is allowed on either
        // side.
        EXPECT_GE(calls[i].time, before - 0.5);
        EXPECT_LE(calls[i].time, after + 0.5);
        if (i > 0) {
            EXPECT_GE(calls[i].time, calls[i - 1].time);
            // Two calls may share a time stamp, but seq must strictly grow; it is what proves the
            // order.
            EXPECT_GT(calls[i].seq, calls[i - 1].seq);
        }
    }
    EXPECT_EQ(daemon.level(17), 0);
    EXPECT_EQ(daemon.mode(17), 1);
    EXPECT_EQ(daemon.level(27), 1);
    EXPECT_EQ(daemon.mode(27), 1);  // a write makes the pin an output
    EXPECT_EQ(daemon.level(22), -1);

    daemon.clear_log();
    EXPECT_TRUE(daemon.log().empty());
    // Clearing the log drops the history only; the state of the pins stays.
    EXPECT_EQ(daemon.level(27), 1);
    pigpio_stop(pi);
}

// A failed pigpio_start keeps its slot in the client library, so each case
// that fails runs in a process of its own.
TEST(FakeDaemonRefusing, ConnectionIsRefused)
{
    EXPECT_EXIT(
        {
            FakeDaemon refusing;
            if (!refusing.start(true))
                std::_Exit(2);
            refusing.export_env();
            std::_Exit(pigpio_start(nullptr, nullptr) == PI_CONNECT_FAILED ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A daemon that answers every command but the notification request: the
// client library's start fails as it does against a daemon out of handles
// or one that drops the connection.
void start_against_notification_answer(const char *how)
{
    FakeDaemon daemon;
    if (!daemon.start())
        std::_Exit(2);
    daemon.export_env();
    // Affects later requests only, so it has to come before pigpio_start.
    daemon.answer_noib(how);
    std::_Exit(pigpio_start(nullptr, nullptr) == PI_BAD_NOIB ? 0 : 1);
}

TEST(FakeDaemonNotification, ARefusedOrDroppedRequestFailsTheStart)
{
    for (const char *how : {"refuse", "close"})
        EXPECT_EXIT(start_against_notification_answer(how), ::testing::ExitedWithCode(0), "") << how;
}

// A stopped daemon's port still takes connections, and nothing is answered
// until it runs again.
TEST_F(FakeDaemonClient, AHangingDaemonTakesConnectionsAndAnswersOnlyOnceItRunsAgain)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(daemon.port()));
    // Stopped before connecting: the kernel completes the handshake from the listen queue without
    // the daemon's help.
    daemon.hang();
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A request is four 32-bit words, 16 bytes, with the command first. The reply has the same
    // size, repeats the command and carries the result, here 78, in its last word.
    const uint32_t version_request[4] = {26, 0, 0, 0};
    ASSERT_EQ(send(fd, version_request, sizeof version_request, 0), 16);
    pollfd readable = {fd, POLLIN, 0};
    // 300 ms of silence shows that the request waits unread.
    EXPECT_EQ(poll(&readable, 1, 300), 0);
    daemon.resume();
    ASSERT_EQ(poll(&readable, 1, 5000), 1);
    int32_t reply[4] = {};
    EXPECT_EQ(recv(fd, reply, sizeof reply, MSG_WAITALL), 16);
    EXPECT_EQ(reply[0], 26);
    EXPECT_EQ(reply[3], 78);
    close(fd);
}

// After the daemon has gone, the first call fails on its read and the next
// one writes into a reset connection.
void call_after_vanish(bool ignore_sigpipe)
{
    // Has to be set before the first write into a dead connection, since the default action of
    // SIGPIPE ends the process.
    if (ignore_sigpipe)
        std::signal(SIGPIPE, SIG_IGN);
    FakeDaemon daemon;
    if (!daemon.start())
        std::_Exit(2);
    daemon.export_env();
    int pi = pigpio_start(nullptr, nullptr);
    if (pi != 0 || gpio_write(pi, 17, 1) != 0)
        std::_Exit(3);
    daemon.vanish();
    // Gives the closing of the connection time to arrive. The next send still succeeds, as the
    // kernel just queues it, and the failure shows when the reply is read.
    usleep(50000);
    if (gpio_write(pi, 17, 0) != PI_RECV_FAILED)
        std::_Exit(4);
    // That send is answered by a reset; once it has arrived, later sends fail at once.
    usleep(50000);
    if (gpio_write(pi, 17, 0) != PI_SEND_FAILED || gpio_write(pi, 27, 0) != PI_SEND_FAILED)
        std::_Exit(5);
    // Stopping a dead connection must return too, or the exit status 0 below is never reached.
    pigpio_stop(pi);
    std::_Exit(0);
}

TEST(FakeDaemonVanishing, SecondCallAfterwardsRaisesSigpipe)
{
    // Holds only while SIGPIPE has its default action in the test process, because the child
    // inherits it.
    EXPECT_EXIT(call_after_vanish(false), ::testing::KilledBySignal(SIGPIPE), "");
}

TEST(FakeDaemonVanishing, CallsFailWithoutHarmWhenSigpipeIsIgnored)
{
    EXPECT_EXIT(call_after_vanish(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The outputs through the real client library when the daemon misbehaves:
// a start that fails after a passing probe, a daemon that hangs, a service
// of another kind on the daemon's port, an address that refuses before the
// daemon's. Without a window: only the output path and the fake daemon.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/outputs/daemon_link.h"
#include "app/outputs/output_path.h"
#include "app/outputs/pigpio_client.h"
#include "app/sensor_table.h"
#include "tests/support/scratch.h"
#include "tests/thermostat/fake_daemon.h"
#include "tests/thermostat/tcp_counters.h"

namespace {

constexpr unsigned ALL = (1u << OUTPUT_COUNT) - 1;
constexpr int PINS[OUTPUT_COUNT] = {17, 27, 22, 10, 9, 11, 5, 6};
// More than the client library's 32 connection slots.
constexpr int FAILED_RECONNECTS = 100;
// Far above what any step may take, far below a hang.
constexpr long NO_HANG_MS = 3000;

long ms_since(std::chrono::steady_clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// drive_outputs, and how long it took.
unsigned timed_drive(unsigned mask, long *took)
{
    auto start = std::chrono::steady_clock::now();
    unsigned written = drive_outputs(mask);
    *took = ms_since(start);
    return written;
}

// A service that takes every connection on a port and never answers, in a
// process of its own, so that what it holds is not counted as the
// program's.
struct SilentService {
    explicit SilentService(int port)
    {
        int fd = listen_on_loopback(port);
        bound = fd >= 0;
        if (!bound)
            return;
        pid = fork();
        if (pid == 0) {
            while (accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) >= 0) {
            }
            _exit(0);
        }
        close(fd);
    }
    ~SilentService()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool bound = false;
    pid_t pid = -1;
};

class DaemonReconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch.path.empty());
        ASSERT_TRUE(daemon.start());
        daemon.export_env();
        init_gpio_in(scratch.path.c_str());
        ASSERT_EQ(pi_handle, 0);
        ASSERT_EQ(drive_outputs(0x05), ALL);
        port = daemon.port();
    }
    void TearDown() override { close_gpio(); }

    // The daemon's levels of the eight pins as a mask.
    unsigned levels()
    {
        unsigned mask = 0;
        for (int i = 0; i < OUTPUT_COUNT; ++i)
            if (daemon.level(PINS[i]) == 1)
                mask |= 1u << i;
        return mask;
    }

    ScratchDirectory scratch;
    FakeDaemon daemon;
    int port = 0;
};

TEST_F(DaemonReconnect, StartsThatFailAfterTheProbeCostNothingAndTheDaemonIsUsedAgainAfterAll)
{
    for (const char *how : {"close", "refuse"}) {
        SCOPED_TRACE(how);
        // The daemon restarted, now answering everything but the
        // notification request.
        daemon.stop();
        ASSERT_TRUE(daemon.start(false, port));
        daemon.answer_noib(how);
        EXPECT_EQ(drive_outputs(0x0F), 0u);
        int descriptors = open_descriptors();
        for (int n = 0; n < FAILED_RECONNECTS; ++n)
            ASSERT_EQ(drive_outputs(0x0F), 0u) << "reconnect " << n;
        EXPECT_EQ(open_descriptors(), descriptors);
        // Every failed start reached the daemon: a probe and the library's
        // two connections each.
        EXPECT_GE(daemon.accepted(), 3 * FAILED_RECONNECTS);

        daemon.answer_noib("handle");
        EXPECT_EQ(drive_outputs(0x3C), ALL);
        EXPECT_EQ(levels(), 0x3Cu);
        EXPECT_EQ(daemon.mode(PINS[OUTPUT_COUNT - 1]), 1);
    }
}

TEST_F(DaemonReconnect, ADaemonThatHangsDelaysNoCallLongAndIsUsedAgainWhenItAnswers)
{
    SKIP_WITHOUT_TCP_BYTE_COUNTERS();
    testing::internal::CaptureStderr();
    // The notification connection waits for reports as long as it takes:
    // after a keep-alive, its next wait lasts longer than a reply may take.
    ASSERT_EQ(daemon.keep_alive(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * DAEMON_REPLY_MS));
    daemon.hang();
    for (int n = 0; n < 3; ++n) {
        long took = 0;
        EXPECT_EQ(timed_drive(0x81, &took), 0u) << n;
        EXPECT_LT(took, NO_HANG_MS) << n;
    }
    daemon.resume();
    unsigned written = drive_outputs(0x81);
    if (written != ALL)
        written = drive_outputs(0x81);
    EXPECT_EQ(written, ALL);
    EXPECT_EQ(levels(), 0x81u);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("notify thread"), std::string::npos) << said;
}

TEST_F(DaemonReconnect, ClosingWhileTheDaemonHangsDoesNotWaitForIt)
{
    SKIP_WITHOUT_TCP_BYTE_COUNTERS();
    daemon.hang();
    auto start = std::chrono::steady_clock::now();
    close_gpio();
    EXPECT_LT(ms_since(start), NO_HANG_MS);
    daemon.resume();
    // Once it answers again, a new start-up uses it (the fixture closes that one).
    init_gpio_in(scratch.path.c_str());
    EXPECT_GE(pi_handle, 0);
}

TEST_F(DaemonReconnect, AServiceOfAnotherKindOnTheDaemonsPortIsNotTakenForIt)
{
    daemon.stop();
    {
        SilentService foreign(port);
        ASSERT_TRUE(foreign.bound);
        EXPECT_EQ(drive_outputs(0x11), 0u);
        int descriptors = open_descriptors();
        for (int n = 0; n < 5; ++n) {
            long took = 0;
            EXPECT_EQ(timed_drive(0x11, &took), 0u) << n;
            EXPECT_LT(took, NO_HANG_MS) << n;
        }
        EXPECT_EQ(open_descriptors(), descriptors);
    }
    ASSERT_TRUE(daemon.start(false, port));
    EXPECT_EQ(drive_outputs(0x11), ALL);
    EXPECT_EQ(levels(), 0x11u);
}

// A name whose first address refuses, as localhost does on a Pi that maps
// ::1 to it while the daemon listens on IPv4 only: the client library
// leaves an unconnected socket behind for it on each of its two connects.
// The name comes from an /etc/hosts of a mount namespace of its own.
constexpr int NO_NAMESPACE = 77;

void start_through_a_name_that_refuses_first(int port)
{
    char hosts[] = "/tmp/vorlix-hosts-XXXXXX";
    int fd = mkstemp(hosts);
    const char text[] = "::1 vorlix-two-addresses\n127.0.0.1 vorlix-two-addresses\n";
    if (fd < 0 || write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
        _exit(10);
    close(fd);
    bool isolated = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(hosts);
    if (!isolated)
        _exit(NO_NAMESPACE);
    setenv("PIGPIO_ADDR", "vorlix-two-addresses", 1);
    setenv("PIGPIO_PORT", std::to_string(port).c_str(), 1);
    ScratchDirectory chips;
    int before = open_descriptors();
    init_gpio_in(chips.path.c_str());
    if (pi_handle < 0 || drive_outputs(0x01) != ALL)
        _exit(12);
    // The command and the notification connection, nothing else.
    int started = open_descriptors();
    if (started != before + 2) {
        std::fprintf(stderr, "%d descriptors before the start, %d after\n", before, started);
        _exit(13);
    }
    close_gpio();
    _exit(open_descriptors() == before ? 0 : 14);
}

TEST(DaemonAddress, SocketsLeftByAnAddressThatRefusedAreClosed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.start());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        start_through_a_name_that_refuses_first(daemon.port());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == NO_NAMESPACE)
        GTEST_SKIP() << "no mount namespace of its own could be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

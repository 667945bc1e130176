// The program started with no pigpio daemon to talk to: its message, then
// exit status 0, and its main window never shown. And the program closed
// while a request to the daemon hangs: exit status 0, soon.
//
//   startup_test <path of the vorlix binary>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/thermostat/fake_daemon.h"

extern char **environ;

namespace {

std::string vorlix_binary;

// A word for the shell, whatever it holds: a path with a space stays one.
std::string quoted(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Output of a shell command, trailing line feeds removed.
std::string run(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

bool main_window_exists()
{
    return !run("xdotool search --name '^Vorlix 1\\.2$' 2>/dev/null").empty();
}

class StartUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The X server of the test resets when its last client leaves; this
        // connection keeps it up between the program and the xdotool runs.
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        XCloseDisplay(display);
    }

    bool spawn_program()
    {
        char *argv[] = {vorlix_binary.data(), nullptr};
        return posix_spawn(&pid, vorlix_binary.c_str(), nullptr, nullptr, argv, environ) == 0;
    }

    // The exit status, or -1 when the program has not ended in time.
    int wait_exit(int timeout_ms)
    {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            EXPECT_FALSE(main_window_exists()) << "the main window came up";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    Display *display = nullptr;
    pid_t pid = -1;
};

TEST_F(StartUp, WithoutADaemonShowsTheMessageAndExitsWithStatusZeroAndNoWindow)
{
    FakeDaemon refusing;
    ASSERT_TRUE(refusing.start(true));
    refusing.export_env();
    ASSERT_TRUE(spawn_program());

    std::string dialog;
    for (int i = 0; i < 200 && dialog.empty(); ++i) {
        ASSERT_FALSE(main_window_exists());
        dialog = run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | head -n 1");
        if (dialog.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(dialog.empty()) << "no dialog came up";
    EXPECT_EQ(run("xdotool getwindowname " + dialog), "");
    EXPECT_EQ(run(quoted(ATSPI_PYTHON) + " " + quoted(WINDOW_TEXTS_SCRIPT) + " " + std::to_string(pid)),
              "Ошибка функции pigpio_start");
    EXPECT_FALSE(main_window_exists());
    // The program waits for the operator.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);

    run("xdotool windowfocus --sync " + dialog + " key Return");
    EXPECT_EQ(wait_exit(10000), 0);
    EXPECT_FALSE(main_window_exists());
}

// The main window closed as a window manager closes it: WM_DELETE_WINDOW.
void close_window(Display *display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Far above a close that cuts the hanging request short and gives the
// connection back; a close that waits its shutdown wait out and then
// crashes as the reply comes fails on the status.
constexpr long CLOSE_BOUND_MS = 1500;
constexpr int NO_REQUEST_AFTER_MS = 250;

TEST_F(StartUp, ClosedWhileTheDaemonHoldsAHandshakeItExitsWithStatusZeroSoonWhenEverTheReplyComes)
{
    // Around the shutdown's wait for the worker (500 ms), and after it.
    const int release_after_ms[] = {0, 250, 490, 500, 505, 510, 520, 540, 560, 800};
    std::vector<long> closes;
    for (int offset : release_after_ms) {
        SCOPED_TRACE("reply released " + std::to_string(offset) + " ms after the close");
        FakeDaemon daemon;
        ASSERT_TRUE(daemon.start());
        daemon.export_env();
        ASSERT_TRUE(spawn_program());
        std::string window;
        for (int i = 0; i < 400 && window.empty(); ++i) {
            window = run("xdotool search --name '^Vorlix 1\\.2$' 2>/dev/null | head -n 1");
            if (window.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(window.empty()) << "the main window never came up";
        // A cycle wrote the outputs; then the daemon restarts, answering the
        // probe but holding the reconnect's handshake.
        for (int i = 0; i < 200 && daemon.writes().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(daemon.writes().empty()) << "no cycle wrote the outputs";
        int port = daemon.port();
        daemon.stop();
        ASSERT_TRUE(daemon.start(false, port));
        daemon.hold(R"("noib")");
        for (int i = 0; i < 200 && daemon.held() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(daemon.held(), 1) << "the reconnect never reached the handshake";

        auto closed = std::chrono::steady_clock::now();
        close_window(display, static_cast<Window>(std::strtoul(window.c_str(), nullptr, 10)));
        std::thread releaser([&daemon, offset] {
            std::this_thread::sleep_for(std::chrono::milliseconds(offset));
            daemon.release();
        });
        int status = -1;
        for (int waited = 0; waited < 10000 && status < 0; waited += 5) {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) {
                pid = -1;
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        long took = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count());
        releaser.join();
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, CLOSE_BOUND_MS);
        closes.push_back(took);
        // A reply released once the close has long been taken brings no
        // request after it: the outputs keep their levels. (One released at
        // once may still come before the close and the reconnect go on.)
        if (offset >= NO_REQUEST_AFTER_MS) {
            EXPECT_TRUE(daemon.log().empty());
        }
    }
    std::string times;
    for (long took : closes)
        times += std::to_string(took) + " ";
    RecordProperty("close_to_exit_ms", times);
    std::printf("close to exit (ms): %s\n", times.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <vorlix binary>\n", argv[0]);
        return 2;
    }
    vorlix_binary = argv[1];
    return RUN_ALL_TESTS();
}

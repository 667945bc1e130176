// The program started with no pigpio daemon to talk to: its message, then
// exit status 0, and its main window never shown.
//
//   startup_test <path of the vorlix binary>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

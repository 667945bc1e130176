// The real main, linked with recorders: start-up and shutdown in their order.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct ProgramRun {
    std::vector<std::string> lines;
    // If the program never ran, -1 stays here. WIFEXITED is false for it, so the tests fail
    // instead of taking it for a clean exit.
    int status = -1;
};

// Runs the program built from main with the recorders, GDK_BACKEND as given.
ProgramRun run_main(const char *backend)
{
    ProgramRun run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return run;
    std::vector<std::string> environment;
    // An inherited GDK_BACKEND is dropped first, so the child sees only the value given, or none
    // when backend is null.
    for (char **entry = environ; *entry; ++entry)
        if (std::string(*entry).rfind("GDK_BACKEND=", 0) != 0)
            environment.emplace_back(*entry);
    if (backend)
        environment.push_back(std::string("GDK_BACKEND=") + backend);
    // These pointers refer to the strings in environment, so that vector must not change again
    // before the spawn. The list has to end with a null pointer.
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char program[] = STARTUP_ORDER_PROGRAM;
    char *argv[] = {program, nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or the read loop would never reach end of file.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return run;
    }
    FILE *output = fdopen(pipe_fds[0], "r");
    char line[256];
    // Output is read to its end before waitpid, so the child cannot block on a full pipe while the
    // parent waits for it. A line of more than 255 characters would be split into several entries.
    while (std::fgets(line, sizeof line, output)) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        run.lines.push_back(text);
    }
    std::fclose(output);
    waitpid(child, &run.status, 0);
    return run;
}

}  // namespace

TEST(Startup, CallsEachPieceInOrderAndExitsWithStatusZero)
{
    const ProgramRun run = run_main(nullptr);
    // The recorder's sensor list starts with one entry, so sensors=0 shows that main empties it
    // before init_gpio. The handle goes from -1 to 7 inside that recorder, so close_gpio reporting
    // 7 shows that it runs on the handle set there.
    const std::vector<std::string> expected = {
        "queue", "ow_init", "init_gpio backend=x11 sensors=0 handle=-1", "build 0 0 512 268", "scan", "timer",
        "loop",  "close_gpio handle=7", "close_ports", "destroy",
    };
    EXPECT_EQ(run.lines, expected);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
}

TEST(Startup, UsesTheX11BackendWhateverTheEnvironmentAsks)
{
    const ProgramRun run = run_main("wayland");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    // The third line is indexed below, so a shorter output has to stop the test here.
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[2], "init_gpio backend=x11 sensors=0 handle=-1");
}

// The owsim program driven as the end-to-end tests drive it: arguments,
// one command a line on stdin, one answer a line on stdout.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/owsim/slave_port.h"
#include "tools/owsim/bus_sim.h"

namespace {

// Runs the owsim program as a child process and checks its command line, its answers on stdout and
// the bus it serves. Owsim forks the program with a pipe to its stdin and one from its stdout; the
// first line it prints is the path of the port and has to be read before ask() can pair commands
// with answers. Tests then open that path, or the symbolic link to it, with a SlavePort, so faults
// and temperatures go in through the pipe and their effects are read from the bus. The fixture
// provides a temporary directory for the link.
const SimRom SENSOR = sim_rom(0x28, 0x0316006A4CFF);
const SimRom SENSOR_S = sim_rom(0x10, 0x0008025B1E44);

// Writes family, serial number and CRC with dashes, the serial number high byte first and so in
// reverse of the stored order: 28-0316006A4CFF-AF. That is 18 characters, and the buffer has one
// more for the terminating zero.
std::string display_form(const SimRom &rom)
{
    char text[19];
    std::snprintf(text, sizeof text, "%02X-%02X%02X%02X%02X%02X%02X-%02X", rom[0], rom[6], rom[5], rom[4], rom[3],
                  rom[2], rom[1], rom[7]);
    return text;
}

// Owns the child process and the parent's ends of both pipes. A negative pid or descriptor means
// that there is nothing to release.
class Owsim {
public:
    explicit Owsim(std::vector<std::string> args)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            // The child must not keep the write end of its own stdin, or it would never see the
            // end of input after close_stdin().
            close(in[1]);
            close(out[0]);
            // Holds pointers into the strings of args, so the program name is inserted before they
            // are collected; a later insertion could move the strings.
            std::vector<char *> argv;
            args.insert(args.begin(), OWSIM_PROGRAM);
            for (std::string &arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(OWSIM_PROGRAM, argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffered output
            // copied from the test process, and 127 is the shell's usual status for a program that
            // could not be run.
            _exit(127);
        }
        // The parent gives up the child's ends. With out[1] still open here, line() could not see
        // the end of output when the program exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }

    ~Owsim()
    {
        close_stdin();
        if (from_ >= 0)
            close(from_);
        // The test on pid_ matters: kill() with -1, the value after a failed fork, would signal
        // every process the user may reach. A child already reaped is left alone too, as its
        // number may belong to another process by now.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Returns one line without its newline. One read may bring several lines, and the rest waits
    // in buffer_ for the next call. Failures come back as texts in parentheses, which match no
    // expected answer and show up in the test output.
    std::string line(int timeout_ms = 5000)
    {
        const double give_up = monotonic_ms() + timeout_ms;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const double left = give_up - monotonic_ms();
            struct pollfd p {from_, POLLIN, 0};
            // The remaining time is rounded up, so 0.4 ms becomes 1 and poll() does not spin with
            // a timeout of 0.
            if (left <= 0 || poll(&p, 1, int(left) + 1) <= 0)
                return "(no answer)";
            char chunk[512];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0)
                return "(end of output)";
            buffer_.append(chunk, size_t(n));
        }
    }

    // Sends one command and takes the next line as its answer. Pairing is by order alone, so a
    // line left unread earlier would be returned here instead.
    std::string ask(const std::string &command)
    {
        const std::string text = command + "\n";
        if (write(to_, text.data(), text.size()) != ssize_t(text.size()))
            return "(stdin closed)";
        return line();
    }

    void close_stdin()
    {
        if (to_ >= 0)
            close(to_);
        // Makes a second call harmless, as when the destructor runs after a test has closed stdin
        // itself.
        to_ = -1;
    }

    // The exit status, or -1 when it has not ended within the timeout.
    int wait_exit(int timeout_ms = 5000)
    {
        // Polls every 10 ms without blocking. A child ended by a signal is reported as 128 plus
        // its number, 143 for SIGTERM, which keeps it apart from an ordinary exit with 0 or 2.
        // After a timeout the child goes on running and can be waited for again.
        const double give_up = monotonic_ms() + timeout_ms;
        while (monotonic_ms() < give_up) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Tells the destructor that the process has been reaped.
                waited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    bool waited_ = false;
    std::string buffer_;
};

class OwsimCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array and not a pointer to a literal, because mkdtemp() replaces the X
        // characters in place.
        char pattern[] = "/tmp/owsim_cli_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Only the name is set; the program creates the link when it gets --link.
        link_ = dir_ + "/ttyOW";
    }
    void TearDown() override
    {
        // The link has to go first, since rmdir() removes only an empty directory. It fails
        // without effect where the program has already taken the link away.
        unlink(link_.c_str());
        rmdir(dir_.c_str());
    }

    std::string link_target() const
    {
        char target[256];
        // readlink() adds no terminating zero, so the string is built from the returned length.
        const ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
        return n > 0 ? std::string(target, size_t(n)) : std::string();
    }

    bool link_exists() const
    {
        struct stat st;
        // lstat() looks at the link itself. stat() would follow it and also fail for a link left
        // behind whose pty is gone, which would hide exactly what the tests look for.
        return lstat(link_.c_str(), &st) == 0;
    }

    std::string dir_;
    std::string link_;
};

TEST_F(OwsimCliTest, ServesTheDevicesOfItsArgumentsAndTakesTemperaturesAsCommands)
{
    // Uses both ways of giving a temperature: as an argument of its own, and joined to the ROM
    // code with an equals sign.
    Owsim owsim({"--link", link_, "--conversion-ms", "0", "--ds18b20", display_form(SENSOR), "21.5", "--ds18s20",
                 sim_format_rom(SENSOR_S) + "=-7"});
    const std::string path = owsim.line();
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(link_target(), path);

    const std::string rom = sim_format_rom(SENSOR);
    // Replaces the 21.5 of the command line before the conversion: 25.5 * 16 = 408, or 0x0198, is
    // what the bus shows below.
    EXPECT_EQ(owsim.ask("temp " + rom + " 25.5"), "ok temp " + rom + " 25.5");

    SlavePort port(link_);
    ASSERT_TRUE(port.ok());
    ASSERT_EQ(port.reset(), std::vector<uint8_t>{0xE0});
    ASSERT_TRUE(port.write_bytes({0xCC, 0x44}));
    for (const auto &[sensor, raw] : {std::pair{SENSOR, std::vector<uint8_t>{0x98, 0x01}},
                                      std::pair{SENSOR_S, std::vector<uint8_t>{0xF2, 0xFF}}}) {
        ASSERT_EQ(port.reset(), std::vector<uint8_t>{0xE0});
        ASSERT_TRUE(port.write_bytes({0x55}));
        ASSERT_TRUE(port.write_bytes(std::vector<uint8_t>(sensor.begin(), sensor.end())));
        ASSERT_TRUE(port.write_bytes({0xBE}));
        const std::vector<uint8_t> pad = port.read_bytes(9);
        ASSERT_EQ(pad.size(), 9u);
        EXPECT_EQ(std::vector<uint8_t>(pad.begin(), pad.begin() + 2), raw);
    }

    const std::string counters = owsim.ask("counters");
    // One reset with Skip ROM for the conversion and two with Match ROM for the reads make three
    // of each total.
    EXPECT_NE(counters.find("ok resets=3 presence_pulses=3 rom_commands=3 skip_rom=1 match_rom=2"),
              std::string::npos)
        << counters;
    EXPECT_NE(counters.find("convert_t=1 read_scratchpad=2"), std::string::npos) << counters;

    // Takes the dashed form, but the answer names the device in the plain one.
    EXPECT_EQ(owsim.ask("unplug " + display_form(SENSOR)), "ok unplug " + rom);
    EXPECT_EQ(owsim.ask("unplug " + sim_format_rom(SENSOR_S)), "ok unplug " + sim_format_rom(SENSOR_S));
    EXPECT_EQ(port.reset(), std::vector<uint8_t>{0xF0});
    EXPECT_EQ(owsim.ask("quit"), "ok bye");
    EXPECT_EQ(owsim.wait_exit(), 0);
    EXPECT_FALSE(link_exists()) << "the link outlived the simulator";
}

TEST_F(OwsimCliTest, RejectsBadCommandsWithAnErrorLineAndKeepsRunning)
{
    Owsim owsim({"--ds18b20", sim_format_rom(SENSOR), "20"});
    ASSERT_EQ(owsim.line().rfind("/dev/pts/", 0), 0u);
    const std::string rom = sim_format_rom(SENSOR);
    // Unknown commands, missing or malformed values, negative counts and devices not on the bus
    // each have to give exactly one error line; a second one would be taken as the answer to the
    // next command.
    for (const std::string &command : std::vector<std::string>{"frobnicate", "temp " + rom + " warm", "temp 28FF", "unplug " + sim_format_rom(sim_rom(0x28, 1)),
          "crc " + rom + " -1", "late 10", "mute maybe", "raw " + rom + " 1FF 00", "add thermostat " + rom + " 1",
          "low " + rom + " -1", "low " + rom, "parasite " + rom + " maybe", "parasite " + sim_format_rom(sim_rom(0x28, 1)) + " on",
          "add clone E " + sim_format_rom(sim_rom(0x28, 2)) + " 20", "add clone B " + sim_format_rom(sim_rom(0x28, 2)),
          "add clone B 28FF 20", "short maybe", "noise -1", "noise"}) {
        const std::string answer = owsim.ask(command);
        EXPECT_EQ(answer.rfind("error ", 0), 0u) << command << " -> " << answer;
    }
    // The same process then accepts valid commands, and the mute and the short affect the bus but
    // not the answers on stdout.
    EXPECT_EQ(owsim.ask("crc " + rom + " 3"), "ok crc " + rom + " 3");
    EXPECT_EQ(owsim.ask("late 20 2"), "ok late 20 2");
    EXPECT_EQ(owsim.ask("mute on"), "ok mute on");
    EXPECT_EQ(owsim.ask("short on"), "ok short on");
    EXPECT_EQ(owsim.ask("noise 40"), "ok noise 40");
}

// The scratchpad of one sensor after a match ROM; empty when echoes are missing.
std::vector<uint8_t> read_scratchpad(SlavePort &port, const SimRom &rom)
{
    // The chain stops at the first step that fails, so no later command goes out on a bus in an
    // unknown state.
    if (port.reset() != std::vector<uint8_t>{0xE0} || !port.write_bytes({0x55}) ||
        !port.write_bytes(std::vector<uint8_t>(rom.begin(), rom.end())) || !port.write_bytes({0xBE}))
        return {};
    return port.read_bytes(9);
}

// The first read slot after Read Power Supply to one sensor.
int power_bit(SlavePort &port, const SimRom &rom)
{
    // Gives -1 when a step fails, which equals neither of the two power answers.
    if (port.reset() != std::vector<uint8_t>{0xE0} || !port.write_bytes({0x55}) ||
        !port.write_bytes(std::vector<uint8_t>(rom.begin(), rom.end())) || !port.write_bytes({0xB4}))
        return -1;
    return port.read_bit();
}

TEST_F(OwsimCliTest, ClonesParasitePowerAndAHeldLowLineFromArgumentsAndCommands)
{
    const SimRom clone_c = sim_rom(0x28, 0x5F3D0A640B12);
    const SimRom clone_d2 = sim_rom(0x28, 0x3A0191770C21);
    Owsim owsim({"--conversion-ms", "0", "--clone", "C", display_form(clone_c), "21.5", "--clone", "d1",
                 sim_format_rom(SENSOR) + "=30", "--parasite", sim_format_rom(SENSOR)});
    const std::string path = owsim.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    // A sensor added by command joins the two from the arguments, and the conversion below reaches
    // all three through Skip ROM.
    EXPECT_EQ(owsim.ask("add clone D2 " + sim_format_rom(clone_d2) + " 19"),
              "ok added " + sim_format_rom(clone_d2) + " D2");
    SlavePort port(path);
    ASSERT_TRUE(port.ok());

    // Power-up scratchpads: the C family's alarm bytes, D1's 25.0 and byte 7.
    EXPECT_EQ(read_scratchpad(port, clone_c), (std::vector<uint8_t>{0x50, 0x05, 0x55, 0x00, 0x7F, 0xFF, 0x0C, 0x10, 0x21}));
    std::vector<uint8_t> pad = read_scratchpad(port, SENSOR);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(std::vector<uint8_t>(pad.begin(), pad.begin() + 2), (std::vector<uint8_t>{0x90, 0x01}));
    EXPECT_EQ(pad[7], 0x66);

    ASSERT_EQ(port.reset(), std::vector<uint8_t>{0xE0});
    ASSERT_TRUE(port.write_bytes({0xCC, 0x44}));
    pad = read_scratchpad(port, clone_d2);
    ASSERT_EQ(pad.size(), 9u);
    // 19 degrees is 304 sixteenths, or 0x0130. Bytes 5 to 7 are those of the D2 model, so the
    // model name of the command took effect too.
    EXPECT_EQ(std::vector<uint8_t>(pad.begin(), pad.begin() + 2), (std::vector<uint8_t>{0x30, 0x01}));
    EXPECT_EQ(std::vector<uint8_t>(pad.begin() + 5, pad.begin() + 8), (std::vector<uint8_t>{0x7E, 0x81, 0x66}));

    EXPECT_EQ(power_bit(port, SENSOR), 0);
    EXPECT_EQ(power_bit(port, clone_c), 1);
    // Swapping the two sensors shows that the setting belongs to each device and can be changed in
    // both directions while the program runs.
    EXPECT_EQ(owsim.ask("parasite " + sim_format_rom(SENSOR) + " off"), "ok parasite " + sim_format_rom(SENSOR) + " off");
    EXPECT_EQ(owsim.ask("parasite " + display_form(clone_c) + " on"), "ok parasite " + sim_format_rom(clone_c) + " on");
    EXPECT_EQ(power_bit(port, SENSOR), 1);
    EXPECT_EQ(power_bit(port, clone_c), 0);

    EXPECT_EQ(owsim.ask("low " + sim_format_rom(clone_c) + " 1"), "ok low " + sim_format_rom(clone_c) + " 1");
    // The single held read gives zeros, CRC included; the next one shows the converted 21.5
    // degrees again, 344 sixteenths or 0x0158.
    EXPECT_EQ(read_scratchpad(port, clone_c), std::vector<uint8_t>(9, 0x00));
    pad = read_scratchpad(port, clone_c);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(std::vector<uint8_t>(pad.begin(), pad.begin() + 2), (std::vector<uint8_t>{0x58, 0x01}));

    const std::string counters = owsim.ask("counters");
    // One for each of the four calls of power_bit().
    EXPECT_NE(counters.find(" read_power_supply=4"), std::string::npos) << counters;
}

TEST_F(OwsimCliTest, RejectsBadArgumentsWithTheUsageAndExitStatus2)
{
    const std::string rom = sim_format_rom(SENSOR);
    // Unknown model, missing ROM code or temperature, a value that is no number, and --parasite
    // for a code that is absent, malformed or belongs to a plain device.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--clone", "E", rom, "20"},
             {"--clone", "B"},
             {"--clone", "B", rom},
             {"--clone", "B", rom + "=warm"},
             {"--parasite", rom},
             {"--device", rom, "--parasite", rom},
             {"--parasite", "28FF"}}) {
        Owsim owsim(args);
        // Stdout ends without a line, so a caller waiting for the path cannot mistake an error
        // text for it.
        EXPECT_EQ(owsim.line(1000), "(end of output)") << args[0] << " " << args.size();
        EXPECT_EQ(owsim.wait_exit(), 2) << args[0] << " " << args.size();
    }
}

TEST_F(OwsimCliTest, EndsAtTheEndOfStdinUnlessDaemonThenOnSigterm)
{
    {
        // The inner block ends this instance before the next one uses the same link name.
        Owsim owsim({"--link", link_});
        ASSERT_EQ(owsim.line().rfind("/dev/pts/", 0), 0u);
        owsim.close_stdin();
        EXPECT_EQ(owsim.wait_exit(), 0);
        EXPECT_FALSE(link_exists());
    }
    // Plants a link to nowhere, as a killed simulator would leave it. That it can be created also
    // shows the name is free again.
    ASSERT_EQ(symlink("/dev/pts/nonexistent", link_.c_str()), 0);
    Owsim owsim({"--daemon", "--link", link_});
    const std::string path = owsim.line();
    EXPECT_EQ(link_target(), path) << "the stale link was not replaced";
    owsim.close_stdin();
    // Here -1 is the wanted result: the process is still running 300 ms after its stdin was
    // closed.
    EXPECT_EQ(owsim.wait_exit(300), -1) << "a daemon ended at the end of stdin";
    kill(owsim.pid(), SIGTERM);
    // Status 0 and not 143 means that the program handled SIGTERM and ended by itself, which is
    // also how it gets to remove the link.
    EXPECT_EQ(owsim.wait_exit(), 0);
    EXPECT_FALSE(link_exists());
}

TEST_F(OwsimCliTest, VanishTakesThePortAway)
{
    Owsim owsim({"--ds18b20", sim_format_rom(SENSOR), "20"});
    const std::string path = owsim.line();
    SlavePort port(path);
    ASSERT_TRUE(port.ok());
    ASSERT_EQ(port.reset(), std::vector<uint8_t>{0xE0});
    // The answer still arrives after the port is gone, since commands use the pipes and not the
    // pty.
    EXPECT_EQ(owsim.ask("vanish"), "ok vanished");
    EXPECT_FALSE(port.send({0xFF}));
    EXPECT_LT(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
}

}  // namespace

// The port scan over a directory made by the test: which entries are
// offered, in which order, and what the probe does to a terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/sensor_table.h"
#include "app/window.h"
#include "onewire/serial_flags.h"
#include "tests/support/fake_sysfs.h"

namespace {

std::vector<std::string> offered;

int serial_flag_requests = 0;

// It reports success without touching the device, so a request would show only in the counter.
int count_serial_flag_request(int, unsigned long, struct serial_struct *)
{
    ++serial_flag_requests;
    return 0;
}

// A pseudo-terminal pair; the slave's path is what a serial device looks like.
struct Pty {
    // A value of -1 means not open. The constructor can return early and the destructor closes
    // only what was opened, so each test first asserts that the slave is valid.
    int master = -1;
    int slave = -1;
    std::string slave_path;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave side can be opened only after grantpt and unlockpt have succeeded on the
        // master.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave_path = ptsname(master);
        // O_NOCTTY keeps the test process from acquiring the pseudo-terminal as its controlling
        // terminal.
        slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Pty()
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
};

class PortScan : public testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        offered.clear();
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/port_scan_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string directory() const { return dir.string() + "/"; }
    void regular_file(const char *name) { std::ofstream(dir / name) << "x"; }
    void link(const std::string &target, const char *name) { std::filesystem::create_symlink(target, dir / name); }

    // Entry names in the order readdir gives them, without . and ..
    std::vector<std::string> readdir_order() const
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (const dirent *entry = readdir(d))
            names.emplace_back(entry->d_name);
        closedir(d);
        return names;
    }
};

}  // namespace

void port_selector_add(const char *text) { offered.emplace_back(text); }

// The entries fall into two groups: those up to the FIFO must be offered, and those after it must
// be left out because of their name or because they cannot be opened. The scan's output is then
// compared with readdir's own order.
TEST_F(PortScan, OffersTheTtyEntriesThatOpenInDirectoryOrder)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    link(pty.slave_path, "ttyUSB0");
    link("/dev/null", "ttyNULL");
    link("/dev/null", "tty");
    regular_file("ttyX");
    regular_file("TTYupper");
    // Nobody holds the other end of this FIFO, so a plain blocking open for reading or writing
    // alone would wait forever and hang the scan.
    ASSERT_EQ(mkfifo((dir / "ttyFIFO").c_str(), 0600), 0);

    // These four fail on the name: "tty" must stand at the very start, although "TTYupper" above
    // shows that its case does not matter.
    link("/dev/null", "serial0");
    link("/dev/null", "xtty1");
    link("/dev/null", "tt");
    regular_file(".ttyhidden");
    // From here on the names match but opening fails: a directory cannot be opened for writing, a
    // dangling link has no target, and a socket file cannot be opened at all.
    std::filesystem::create_directory(dir / "ttyDIR");
    std::filesystem::create_directory(dir / "ttyLINKTARGET");
    link((dir / "ttyLINKTARGET").string(), "ttyLINKDIR");
    link((dir / "missing").string(), "ttyGONE");

    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "ttySOCK").string();
    // The strict comparison leaves room for the terminating zero that strcpy adds.
    ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, sock_path.c_str());
    // Binding is what creates the socket's entry in the directory.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

    EXPECT_EQ(scan_serial_ports_in(directory().c_str()), 0);
    close(sock);

    const std::vector<std::string> openable = {"ttyUSB0", "ttyNULL", "tty", "ttyX", "TTYupper", "ttyFIFO"};
    std::vector<std::string> expected;
    // Directory order depends on the file system, so the expected order is read from the directory
    // itself and filtered down to the openable names.
    for (const std::string &name : readdir_order())
        if (std::find(openable.begin(), openable.end(), name) != openable.end())
            expected.push_back(name);
    EXPECT_EQ(offered, expected);
    // Without this count, an entry absent from both lists would go unnoticed.
    EXPECT_EQ(offered.size(), openable.size());
}

TEST_F(PortScan, TwoNamesForOneDeviceGiveTwoEntries)
{
    link("/dev/null", "ttyA");
    link("/dev/null", "ttyB");
    scan_serial_ports_in(directory().c_str());
    // Only the set of names matters here, and readdir promises no order, so a sorted copy is
    // compared.
    std::vector<std::string> sorted = offered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"ttyA", "ttyB"}));
}

TEST_F(PortScan, AnEmptyOrMissingDirectoryOffersNothing)
{
    EXPECT_EQ(scan_serial_ports_in(directory().c_str()), 0);
    EXPECT_TRUE(offered.empty());
    // A directory that cannot be opened gives the same result as an empty one: 0, with nothing
    // offered.
    EXPECT_EQ(scan_serial_ports_in((dir / "none/").c_str()), 0);
    EXPECT_TRUE(offered.empty());
}

TEST_F(PortScan, TheProbeLeavesATerminalRawAt9600WithItsInputDiscarded)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    // Raw mode matters for the setup as well: in canonical mode the pending count would stay 0,
    // because "stale" has no newline to complete a line.
    cfmakeraw(&before);
    cfsetspeed(&before, B115200);
    // Speed, flow control and parity all start out different from what is expected afterwards, so
    // a probe that left them alone would fail.
    before.c_cflag |= CRTSCTS | PARENB;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    int pending = 0;
    // Bytes written to the master may reach the slave a little later, so this polls for about 100
    // ms at the least before giving up.
    for (int i = 0; i < 100 && pending == 0; ++i) {
        ioctl(pty.slave, FIONREAD, &pending);
        usleep(1000);
    }
    ASSERT_EQ(pending, 5);
    link(pty.slave_path, "ttyS0");

    // The low-latency flag is the bus port's; a probe never asks for it,
    // not even on a USB serial adapter, which the pty stands for here.
    FakeSysfs sysfs;
    ASSERT_TRUE(sysfs.char_device(pty.slave, "usb-serial"));
    ow_pt_sysfs_root = sysfs.root();
    // The zero count below means something only if the pty really passes for a USB serial adapter.
    ASSERT_TRUE(ow_serial_is_usb_serial(pty.slave));
    serial_flag_requests = 0;
    ow_pt_serial_flags_fn = count_serial_flag_request;
    scan_serial_ports_in(directory().c_str());
    // Both hooks are global. They are put back before the checks below, so a failed assertion
    // there cannot leave them set for later tests.
    ow_pt_serial_flags_fn = ow_pt_serial_ioctl;
    ow_pt_sysfs_root = "/sys";
    EXPECT_EQ(serial_flag_requests, 0);

    ASSERT_EQ(offered, (std::vector<std::string>{"ttyS0"}));
    ioctl(pty.slave, FIONREAD, &pending);
    EXPECT_EQ(pending, 0);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(cfgetispeed(&after), B9600);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_iflag, tcflag_t(IGNPAR));
    EXPECT_EQ(after.c_oflag, tcflag_t(0));
    EXPECT_EQ(after.c_lflag, tcflag_t(0));
    // The mask picks out the bits under test. PARENB and CRTSCTS were set beforehand and must now
    // be clear, while the speed bits are checked separately.
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL), tcflag_t(CS8 | CREAD | CLOCAL));
    // With VMIN 1 and VTIME 0, a blocking read waits for at least one byte and has no timeout.
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    // Unlike the bus port's line, every other control character is 0.
    for (int i : {VEOF, VSTART, VSTOP, VINTR, VQUIT, VERASE, VKILL, VSUSP})
        EXPECT_EQ(after.c_cc[i], 0) << "c_cc[" << i << "]";
}

// Another master's bus: offered, as any port that opens, but neither
// flushed nor set to the probe's 9600 baud.
TEST_F(PortScan, APortThatAnotherMasterHoldsIsOfferedWithItsLineLeftAlone)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios bus{};
    ASSERT_EQ(tcgetattr(pty.slave, &bus), 0);
    cfmakeraw(&bus);
    cfsetspeed(&bus, B115200);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &bus), 0);
    // An flock belongs to the open file description, so a separate open of the same path conflicts
    // with it even within this one process.
    ASSERT_EQ(flock(pty.slave, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(write(pty.master, "echo", 4), 4);
    int pending = 0;
    for (int i = 0; i < 100 && pending == 0; ++i) {
        ioctl(pty.slave, FIONREAD, &pending);
        usleep(1000);
    }
    ASSERT_EQ(pending, 4);
    link(pty.slave_path, "ttyUSB0");

    scan_serial_ports_in(directory().c_str());

    EXPECT_EQ(offered, (std::vector<std::string>{"ttyUSB0"}));
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B115200);
    EXPECT_EQ(cfgetispeed(&after), B115200);
    ioctl(pty.slave, FIONREAD, &pending);
    EXPECT_EQ(pending, 4);
    // The lock is still the other master's.
    const int other = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    // A fresh open has its own description, so a failed lock attempt shows that the scan did not
    // release the first one.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST_F(PortScan, ProbingATerminalDoesNotMakeItTheControllingTerminal)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    close(pty.slave);
    // Resetting the descriptor keeps the destructor from closing it a second time. The master
    // stays open, so the slave path remains usable.
    pty.slave = -1;
    link(pty.slave_path, "ttyACM0");

    // The check needs a session without a terminal. A child can create one, as it is not a process
    // group leader, and the test runner's own session stays as it was.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session leader without a controlling terminal can acquire one by opening a terminal
        // without O_NOCTTY, which is the case the scan has to avoid.
        setsid();
        scan_serial_ports_in(directory().c_str());
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        // /dev/tty opens only for a process that has a controlling terminal, so failure is the
        // wanted result. The size check proves that the port was really probed, and _exit skips
        // the test runner's exit handlers in the child.
        _exit(offered.size() == 1 && tty < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

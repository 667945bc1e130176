// The port scan over a directory made by the test: which entries are
// offered, in which order, what the probe does to a terminal, and which
// terminals it leaves alone unopened.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/sensor_table.h"
#include "app/window.h"
#include "onewire/serial_flags.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/scratch.h"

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

// Whether a node has been opened since the watch began, by anyone.
struct OpenWatch {
    int fd = -1;
    explicit OpenWatch(const std::string &path)
    {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && inotify_add_watch(fd, path.c_str(), IN_OPEN) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~OpenWatch()
    {
        if (fd >= 0)
            close(fd);
    }
    bool opened() const
    {
        char events[4096];
        return read(fd, events, sizeof events) > 0 || errno != EAGAIN;
    }
};

// Bytes typed into the terminal that nobody has read yet.
int pending_input(const Pty &pty)
{
    int pending = 0;
    ioctl(pty.slave, FIONREAD, &pending);
    return pending;
}

bool type_ahead(const Pty &pty, const char *text)
{
    const int length = static_cast<int>(std::strlen(text));
    if (write(pty.master, text, length) != length)
        return false;
    for (int i = 0; i < 1000 && pending_input(pty) < length; ++i)
        usleep(1000);
    return pending_input(pty) == length;
}

// A terminal's settings as a shell leaves them: canonical, echo, signals,
// output processing, at 38400 baud.
termios shell_settings(int fd)
{
    termios settings{};
    tcgetattr(fd, &settings);
    settings.c_iflag = ICRNL | IXON | IUTF8;
    settings.c_oflag = OPOST | ONLCR;
    settings.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    settings.c_cflag = (settings.c_cflag & ~CSIZE) | CS8 | CREAD | HUPCL;
    cfsetspeed(&settings, B38400);
    return settings;
}

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetospeed(&a) == cfgetospeed(&b);
}

// A process in a session of its own whose controlling terminal is the
// pty, as a shell or a login is, until the object goes.
struct SessionOn {
    pid_t pid = -1;
    int hold = -1;  // closed to let the process end
    explicit SessionOn(const Pty &pty)
    {
        int ready[2], wait_for[2];
        if (pipe(ready) != 0 || pipe(wait_for) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(wait_for[1]);
            char byte = 0;
            if (setsid() < 0 || ioctl(pty.slave, TIOCSCTTY, 0) != 0)
                _exit(1);
            if (write(ready[1], "r", 1) != 1)
                _exit(1);
            while (read(wait_for[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(wait_for[0]);
        hold = wait_for[1];
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) {
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        close(ready[0]);
    }
    ~SessionOn()
    {
        if (hold >= 0)
            close(hold);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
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

TEST_F(PortScan, OffersTheTtyEntriesThatAreSerialPortsInDirectoryOrder)
{
    Pty first, second, third, unnamed;
    ASSERT_GE(first.slave, 0);
    ASSERT_GE(second.slave, 0);
    ASSERT_GE(third.slave, 0);
    ASSERT_GE(unnamed.slave, 0);
    link(first.slave_path, "ttyUSB0");
    link(second.slave_path, "TTYupper");
    link(third.slave_path, "ttyACM1");
    link(unnamed.slave_path, "serial0");
    link(unnamed.slave_path, "xtty1");

    // Entries that open but are no serial port: a character device of
    // another class, a regular file, a pipe, a socket.
    link("/dev/null", "ttyNULL");
    link("/dev/zero", "ttyZERO");
    regular_file("ttyX");
    ASSERT_EQ(mkfifo((dir / "ttyFIFO").c_str(), 0600), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = (dir / "ttySOCK").string();
    ASSERT_LT(sock_path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    regular_file(".ttyhidden");
    std::filesystem::create_directory(dir / "ttyDIR");
    std::filesystem::create_directory(dir / "ttyLINKTARGET");
    link((dir / "ttyLINKTARGET").string(), "ttyLINKDIR");
    link((dir / "missing").string(), "ttyGONE");
    OpenWatch file_opened((dir / "ttyX").string()), fifo_opened((dir / "ttyFIFO").string());
    ASSERT_GE(file_opened.fd, 0);
    ASSERT_GE(fifo_opened.fd, 0);

    EXPECT_EQ(scan_serial_ports_in(directory().c_str(), OW_SYSTEM_ROOTS), 0);
    close(sock);

    const std::vector<std::string> ports = {"ttyUSB0", "TTYupper", "ttyACM1"};
    std::vector<std::string> expected;
    for (const std::string &name : readdir_order())
        if (std::find(ports.begin(), ports.end(), name) != ports.end())
            expected.push_back(name);
    EXPECT_EQ(offered, expected);
    EXPECT_EQ(offered.size(), ports.size());
    // Told by their kind, not by trying them.
    EXPECT_FALSE(file_opened.opened());
    EXPECT_FALSE(fifo_opened.opened());
}

TEST_F(PortScan, TwoNamesForOneDeviceGiveTwoEntries)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    link(pty.slave_path, "ttyA");
    link(pty.slave_path, "ttyB");
    scan_serial_ports_in(directory().c_str(), OW_SYSTEM_ROOTS);
    std::vector<std::string> sorted = offered;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"ttyA", "ttyB"}));
}

// A shell's terminal, a login's port and the kernel's console: not
// offered, not opened, their settings and typed-ahead input as they were;
// a free pty beside them is offered.
TEST_F(PortScan, TerminalsInUseAndConsolesAreLeftUnopenedAndNotOffered)
{
    Pty shell, login, console, free_port;
    for (const Pty *pty : {&shell, &login, &console, &free_port})
        ASSERT_GE(pty->slave, 0);
    termios login_line{};
    ASSERT_EQ(tcgetattr(login.slave, &login_line), 0);
    cfmakeraw(&login_line);
    login_line.c_lflag |= ICANON | ECHO;
    cfsetspeed(&login_line, B115200);
    const std::vector<std::pair<const Pty *, termios>> in_use = {
        {&shell, shell_settings(shell.slave)}, {&login, login_line}, {&console, shell_settings(console.slave)}};
    for (const auto &[pty, settings] : in_use) {
        ASSERT_EQ(tcsetattr(pty->slave, TCSANOW, &settings), 0);
        ASSERT_TRUE(type_ahead(*pty, "ls\n"));
    }
    link(shell.slave_path, "ttyPTS");
    link(login.slave_path, "ttyS1");
    link(console.slave_path, "ttyAMA0");
    link(free_port.slave_path, "ttyUSB0");
    SessionOn shell_session(shell), login_session(login);
    ASSERT_GT(shell_session.pid, 0);
    ASSERT_GT(login_session.pid, 0);

    // The console as sysfs names it: through the alias tty0, as on a Pi
    // with console=serial0 on its command line.
    ScratchDirectory sys;
    struct stat node;
    ASSERT_EQ(stat(console.slave_path.c_str(), &node), 0);
    const std::filesystem::path tty_class = sys.path + "class/tty";
    std::filesystem::create_directories(tty_class / "console");
    std::filesystem::create_directories(tty_class / "tty0");
    std::filesystem::create_directories(tty_class / "ttyCON");
    std::ofstream(tty_class / "console/active") << "tty0\n";
    std::ofstream(tty_class / "tty0/active") << "ttyCON\n";
    std::ofstream(tty_class / "ttyCON/dev") << major(node.st_rdev) << ":" << minor(node.st_rdev) << "\n";
    const std::string sys_root = sys.path + ".";

    std::vector<std::unique_ptr<OpenWatch>> watches;
    for (const auto &[pty, settings] : in_use) {
        watches.push_back(std::make_unique<OpenWatch>(pty->slave_path));
        ASSERT_GE(watches.back()->fd, 0);
    }
    scan_serial_ports_in(directory().c_str(), OwPortRoots{sys_root.c_str(), "/proc"});

    EXPECT_EQ(offered, (std::vector<std::string>{"ttyUSB0"}));
    for (size_t i = 0; i < in_use.size(); ++i) {
        const auto &[pty, settings] = in_use[i];
        SCOPED_TRACE(pty->slave_path);
        EXPECT_FALSE(watches[i]->opened());
        termios after{};
        ASSERT_EQ(tcgetattr(pty->slave, &after), 0);
        EXPECT_TRUE(same_settings(after, settings));
        EXPECT_EQ(pending_input(*pty), 3);
    }
}

constexpr int EMULATED_STAT = 3;

// Field 7 of this process's own /proc/self/stat: its controlling terminal.
long own_stat_terminal()
{
    std::ifstream in("/proc/self/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long parent = 0, group = 0, session = 0, terminal = 0;
    fields >> state >> parent >> group >> session >> terminal;
    return terminal;
}

// Started from a terminal: neither /dev/tty nor the terminal under its
// own name is offered, and the terminal keeps its line and what was typed.
TEST_F(PortScan, TheTerminalTheWindowIsStartedFromKeepsItsSettings)
{
    Pty terminal;
    ASSERT_GE(terminal.slave, 0);
    const termios settings = shell_settings(terminal.slave);
    ASSERT_EQ(tcsetattr(terminal.slave, TCSANOW, &settings), 0);
    ASSERT_TRUE(type_ahead(terminal, "make\n"));
    link("/dev/tty", "tty");
    link(terminal.slave_path, "ttyTERM");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setsid() < 0 || ioctl(terminal.slave, TIOCSCTTY, 0) != 0)
            _exit(2);
        // qemu-user makes up the emulated process's own /proc/self/stat,
        // with no controlling terminal in it.
        if (own_stat_terminal() == 0)
            _exit(EMULATED_STAT);
        scan_serial_ports_in(directory().c_str(), OW_SYSTEM_ROOTS);
        _exit(offered.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == EMULATED_STAT)
        GTEST_SKIP() << "this process's own /proc/self/stat names no controlling terminal (qemu-user makes it up)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    termios after{};
    ASSERT_EQ(tcgetattr(terminal.slave, &after), 0);
    EXPECT_TRUE(same_settings(after, settings));
    EXPECT_EQ(pending_input(terminal), 5);
}

// A pty whose number some process has as its terminal is in use only when
// that process really has this pty: one that has ended since its stat was
// read, or whose descriptors show a terminal of another devpts instance
// with the same number (a package build's dpkg-deb), leaves it free.
TEST_F(PortScan, APtyNumberHeldInAnotherInstanceOrByAnEndedProcessIsOffered)
{
    Pty free_port;
    ASSERT_GE(free_port.slave, 0);
    link(free_port.slave_path, "ttyUSB0");
    struct stat node;
    ASSERT_EQ(stat(free_port.slave_path.c_str(), &node), 0);
    const unsigned long tty_nr = (major(node.st_rdev) << 8) | (minor(node.st_rdev) & 0xff) |
                                 ((minor(node.st_rdev) & ~0xffUL) << 12);
    struct Holder {
        const char *what;
        bool descriptors;  // an fd directory, whose only entry is /dev/null
        bool offered;
    };
    const Holder holders[] = {
        {"ended: no fd directory, no mountinfo", false, true},
        {"a zombie: its stat still names the terminal", false, true},
        {"descriptors on another terminal", true, true},
        // Its stat opens but reading fails, as for a process that ends
        // while it is read (ESRCH); a directory fails the read the same way.
        {"ended while its stat was read", false, true},
    };
    for (const Holder &holder : holders) {
        SCOPED_TRACE(holder.what);
        ScratchDirectory proc;
        const std::filesystem::path process = proc.path + "4242";
        std::filesystem::create_directories(process);
        const bool zombie = std::string(holder.what).rfind("a zombie", 0) == 0;
        if (std::string(holder.what).rfind("ended while", 0) == 0)
            std::filesystem::create_directories(process / "stat");
        else
            std::ofstream(process / "stat") << "4242 (dpkg-deb) " << (zombie ? "Z" : "S") << " 1 4242 4242 "
                                            << tty_nr << " 4242 0 0\n";
        // A zombie's descriptors cannot be read (as another user's cannot: an
        // fd that is no directory stands in), nor its mountinfo; this one
        // would even say its namespace reaches the pty's devpts instance.
        if (zombie) {
            std::ofstream(process / "fd") << "";
            std::ofstream(process / "mountinfo") << "31 28 " << major(node.st_dev) << ":" << minor(node.st_dev)
                                                 << " / /dev/pts rw - devpts devpts rw\n";
        }
        if (holder.descriptors) {
            std::filesystem::create_directories(process / "fd");
            std::filesystem::create_symlink("/dev/null", process / "fd/0");
        }
        offered.clear();
        scan_serial_ports_in(directory().c_str(), OwPortRoots{"/sys", proc.path.c_str()});
        EXPECT_EQ(offered, (std::vector<std::string>{"ttyUSB0"}));
    }
    // The same process with this very pty among its descriptors holds it.
    ScratchDirectory proc;
    const std::filesystem::path process = proc.path + "4242";
    std::filesystem::create_directories(process / "fd");
    std::ofstream(process / "stat") << "4242 (bash) S 1 4242 4242 " << tty_nr << " 4242 0 0\n";
    std::filesystem::create_symlink(free_port.slave_path, process / "fd/0");
    offered.clear();
    scan_serial_ports_in(directory().c_str(), OwPortRoots{"/sys", proc.path.c_str()});
    EXPECT_TRUE(offered.empty());
}

TEST_F(PortScan, AnEmptyOrMissingDirectoryOffersNothing)
{
    EXPECT_EQ(scan_serial_ports_in(directory().c_str(), OW_SYSTEM_ROOTS), 0);
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(scan_serial_ports_in((dir / "none/").c_str(), OW_SYSTEM_ROOTS), 0);
    EXPECT_TRUE(offered.empty());
}

TEST_F(PortScan, TheProbeLeavesATerminalRawAt9600WithItsInputDiscarded)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    cfmakeraw(&before);
    cfsetspeed(&before, B115200);
    before.c_cflag |= CRTSCTS | PARENB;
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    int pending = 0;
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
    ASSERT_TRUE(ow_serial_is_usb_serial(pty.slave));
    serial_flag_requests = 0;
    ow_pt_serial_flags_fn = count_serial_flag_request;
    scan_serial_ports_in(directory().c_str(), OW_SYSTEM_ROOTS);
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
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL), tcflag_t(CS8 | CREAD | CLOCAL));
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
    ASSERT_EQ(flock(pty.slave, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(write(pty.master, "echo", 4), 4);
    int pending = 0;
    for (int i = 0; i < 100 && pending == 0; ++i) {
        ioctl(pty.slave, FIONREAD, &pending);
        usleep(1000);
    }
    ASSERT_EQ(pending, 4);
    link(pty.slave_path, "ttyUSB0");

    scan_serial_ports_in(directory().c_str(), OW_SYSTEM_ROOTS);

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
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

TEST_F(PortScan, ProbingATerminalDoesNotMakeItTheControllingTerminal)
{
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    close(pty.slave);
    pty.slave = -1;
    link(pty.slave_path, "ttyACM0");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        scan_serial_ports_in(directory().c_str(), OW_SYSTEM_ROOTS);
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(offered.size() == 1 && tty < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Bus port and error state: ids, the default-port alias, line settings,
// modem lines, the low-latency serial flag, speed changes and the
// per-thread last error.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "onewire/onewire.h"
#include "onewire/port_table.h"
#include "onewire/serial_flags.h"
#include "tests/support/fake_sysfs.h"
#include "tests/onewire/echo_pty.h"
#include "tests/support/scratch.h"

namespace {

// Read before main: the slot must be empty by static initialisation alone.
const PortId slot_at_load = ow_default_port;

// One request to switch a modem line. Tests compare whole vectors of these, so the order of the
// calls is checked along with their values.
struct ModemCall {
    int fd;
    int line;
    bool on;
};

// Lets EXPECT_EQ compare vectors of calls element by element.
bool operator==(const ModemCall &a, const ModemCall &b)
{
    return a.fd == b.fd && a.line == b.line && a.on == b.on;
}

// GoogleTest finds this by argument lookup and uses it for failure messages; it has to stay in the
// namespace of ModemCall. A line other than DTR is printed as RTS.
void PrintTo(const ModemCall &c, std::ostream *os)
{
    *os << "{fd " << c.fd << (c.line == TIOCM_DTR ? " DTR " : " RTS ") << (c.on ? "on}" : "off}");
}

// DTR first, then RTS, both switched the same way on one descriptor.
std::vector<ModemCall> dtr_then_rts(int fd, bool on)
{
    return {ModemCall{fd, TIOCM_DTR, on}, ModemCall{fd, TIOCM_RTS, on}};
}

std::vector<ModemCall> first_two(const std::vector<ModemCall> &calls)
{
    // The count is cut to the size of the vector, so a short record gives a failed comparison
    // instead of a read past its end.
    return std::vector<ModemCall>(calls.begin(), calls.begin() + std::min<size_t>(2, calls.size()));
}

// A global, because the seam takes a plain function pointer that cannot carry a test object. SetUp
// empties it, and tests clear it again to leave out calls from an earlier open.
std::vector<ModemCall> modem_calls;

// Reports success without touching the descriptor, so the result does not depend on what a pty
// does with modem lines.
bool record_modem_line(int fd, int line, bool on)
{
    modem_calls.push_back(ModemCall{fd, line, on});
    return true;
}

// A serial driver behind the serial-flags seam: flags per descriptor, and
// every request written down as text ("get 7", "set 7 on"; "on" when the
// low-latency flag was asked for), with what the line looked like then.
std::map<int, int> serial_flags_of;
int serial_flags_at_first = 0;  // of a descriptor the driver has not seen yet
// A value other than 0 makes the matching fake request fail with that errno; the request is
// recorded all the same.
int serial_get_errno = 0;
int serial_set_errno = 0;
constexpr int DRIVER_BAUD_BASE = 24000000;  // a field the request must pass back as read
// Neither flag is the low-latency one, so they show whether a change keeps the bits it was not
// meant to touch.
const int OTHER_FLAGS = ASYNC_SKIP_TEST | ASYNC_SPD_HI;

// A snapshot taken at the moment of the request. Comparing its counts with 0 proves an order
// between the flag request, the modem lines and the first slot that the final state would not
// show.
struct SerialCall {
    std::string text;
    int flags;
    int baud_base;
    size_t modem_calls_before;
    size_t slots_on_line;
    speed_t speed;
};
std::vector<SerialCall> serial_calls;
// The adapter whose written bytes are counted into each record. It is null outside a fixture test,
// and the count is then 0.
const EchoPty *watched_line = nullptr;

bool fd_is_open(int fd);
speed_t line_speed(int fd);

int fake_serial_flags(int fd, unsigned long request, struct serial_struct *serial)
{
    // A descriptor takes its starting flags when first seen and keeps them in the map. Descriptor
    // numbers are reused, so tests clear the map before a new case, or an old port's flags would
    // pass to the new one.
    if (serial_flags_of.count(fd) == 0)
        serial_flags_of[fd] = serial_flags_at_first;
    // A request other than TIOCGSERIAL is treated as a change of the flags.
    const bool get = request == TIOCGSERIAL;
    std::string text = (get ? "get " : "set ") + std::to_string(fd);
    if (!get)
        text += (serial->flags & ASYNC_LOW_LATENCY) ? " on" : " off";
    // The suffix makes a request sent too late differ from the expected text, so putting the flag
    // back after close(2) fails the test.
    if (!fd_is_open(fd))
        text += " after its close";
    // Recorded before the failure is decided, so refused requests appear too. For a get, flags and
    // baud base are stored as 0, because the structure holds no input then.
    serial_calls.push_back(SerialCall{text, get ? 0 : serial->flags, get ? 0 : serial->baud_base,
                                      modem_calls.size(), watched_line ? watched_line->written().size() : 0,
                                      line_speed(fd)});
    const int fail = get ? serial_get_errno : serial_set_errno;
    if (fail != 0) {
        // Fails as ioctl does, with -1 and errno, and leaves both the structure and the stored
        // flags as they were.
        errno = fail;
        return -1;
    }
    if (get) {
        *serial = {};
        // The rest of the structure is zero. The baud base is returned so that a later set shows
        // whether the caller passed back what it read or built a new structure.
        serial->flags = serial_flags_of[fd];
        serial->baud_base = DRIVER_BAUD_BASE;
    } else {
        serial_flags_of[fd] = serial->flags;
    }
    return 0;
}

std::vector<std::string> serial_texts()
{
    // Keeps the order of the calls, since the tests expect a get before its set.
    std::vector<std::string> texts;
    for (const SerialCall &c : serial_calls)
        texts.push_back(c.text);
    return texts;
}

std::vector<std::string> serial_texts_of(int fd)
{
    // Matches by the start of the text, so a request with the late-close suffix is kept and shows
    // up in the comparison.
    std::vector<std::string> texts;
    for (const std::string &t : serial_texts())
        if (t.rfind("get " + std::to_string(fd), 0) == 0 || t.rfind("set " + std::to_string(fd) + " ", 0) == 0)
            texts.push_back(t);
    return texts;
}

// Builds the expected text in the form the fake driver records; the two have to be changed
// together.
std::string get(int fd)
{
    return "get " + std::to_string(fd);
}

std::string set(int fd, bool on)
{
    return "set " + std::to_string(fd) + (on ? " on" : " off");
}

// The adapter's answer to one byte: the same byte back at either speed, as on a bus where no
// device pulls the line low.
std::vector<uint8_t> echo_same(uint8_t value, speed_t)
{
    return {value};
}

// An adapter that takes bytes and returns nothing, so each exchange has to run into its timeout.
std::vector<uint8_t> echo_none(uint8_t, speed_t)
{
    return {};
}

int pending_on(int fd)
{
    // Stays -1 if the ioctl fails, which keeps an error apart from an empty input queue.
    int n = -1;
    ioctl(fd, FIONREAD, &n);
    return n;
}

bool fd_is_open(int fd)
{
    // F_GETFD fails on a closed descriptor. The number may be given out again, so the answer
    // concerns the old port only while nothing has been opened since.
    return fcntl(fd, F_GETFD) != -1;
}

speed_t line_speed(int fd)
{
    // Zeroed first, so a descriptor that tcgetattr refuses gives speed 0 instead of a stray value.
    struct termios tio {};
    tcgetattr(fd, &tio);
    return cfgetospeed(&tio);
}

// Runs the real port code against ptys, with the modem lines, the serial flags and the sysfs root
// replaced. These seams are globals, so SetUp installs them for each test and TearDown puts the
// real ones back.
class PortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Empties the default slot and clears the last error, so that no test starts with what
        // another one left.
        ow_init();
        modem_calls.clear();
        ow_pt_modem_line_fn = record_modem_line;
        serial_calls.clear();
        serial_flags_of.clear();
        serial_flags_at_first = 0;
        serial_get_errno = serial_set_errno = 0;
        watched_line = &adapter_;
        ow_pt_serial_flags_fn = fake_serial_flags;
        ASSERT_TRUE(adapter_.ok());
        adapter_.start(echo_same);
        // The ptys stand for USB serial adapters, the ports that are asked
        // for the flag.
        ASSERT_TRUE(on_bus(adapter_.path(), "usb-serial"));
        ow_pt_sysfs_root = sysfs_.root();
    }

    void TearDown() override
    {
        // Runs while the fakes are still in place: closing sends flag requests, and the fake reads
        // watched_line, which is cleared further down.
        ow_close_all_ports();
        ow_pt_modem_line_fn = ow_pt_tiocm_set_line;
        ow_pt_serial_flags_fn = ow_pt_serial_ioctl;
        ow_pt_sysfs_root = "/sys";
        watched_line = nullptr;
        // A test may have pointed the flag at a local variable and left early through a failed
        // assertion; the pointer must not outlast that variable.
        ow_set_stop_flag(nullptr);
        ow_init();
    }

    // Says in the test's sysfs tree which bus the device at path is on.
    bool on_bus(const std::string &path, const char *bus)
    {
        // O_NOCTTY keeps the pty from becoming the controlling terminal. The descriptor is needed
        // just to identify the device and is closed again, so the port code finds the device free.
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const bool made = fd >= 0 && sysfs_.char_device(fd, bus);
        if (fd >= 0)
            close(fd);
        return made;
    }

    // Opens a second adapter that stays valid for the test.
    EchoPty &another_adapter()
    {
        // Held by pointer, so a reference handed out earlier stays good when the vector grows.
        extra_.push_back(std::make_unique<EchoPty>());
        extra_.back()->start(echo_same);
        EXPECT_TRUE(on_bus(extra_.back()->path(), "usb-serial"));
        return *extra_.back();
    }

    FakeSysfs sysfs_;
    EchoPty adapter_;
    std::vector<std::unique_ptr<EchoPty>> extra_;
};

TEST(PortStartup, DefaultSlotIsEmptyBeforeAnyCall)
{
    // The value was copied during static initialisation, before main or a fixture could call
    // ow_init.
    EXPECT_EQ(slot_at_load, OW_NO_PORT);
}

TEST(PortStartup, InitEmptiesTheSlotAndClearsTheLastError)
{
    // Closing with no default port is the simplest way to leave an error behind; several tests use
    // it to see whether a later call clears or keeps the last error.
    ow_close_port(OW_DEFAULT_PORT);
    ASSERT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    // A made-up id: ow_init overwrites the slot whatever it holds and does not need it to name an
    // open port.
    ow_default_port = 77;
    ow_init();
    EXPECT_EQ(ow_default_port, OW_NO_PORT);
    EXPECT_EQ(ow_last_error(), OW_OK);
}

TEST(PortLastError, IsPerThreadAndZeroForANewThread)
{
    ow_close_port(OW_DEFAULT_PORT);
    ASSERT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    int seen_first = -1;
    int seen_after = -1;
    std::thread other([&] {
        seen_first = ow_last_error();
        const uint8_t byte = 0;
        // A length of 0 is an argument error even without an open port, so the second thread gets
        // an error different from the one the main thread holds.
        ow_write_block(&byte, 0, OW_DEFAULT_PORT);
        seen_after = ow_last_error();
    });
    other.join();
    EXPECT_EQ(seen_first, OW_OK);
    EXPECT_EQ(seen_after, OW_ERR_ARGUMENT);
    // The other thread's argument error has not replaced this thread's value.
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
}

TEST_F(PortTest, OpenSetsRawLineRaisesModemLinesAndSendsIdleSlots)
{
    const int handle = ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(ow_default_port, handle);
    // Under the default id the open returns a handle, not a descriptor, so the descriptor for the
    // termios and modem checks has to be asked for.
    const int fd = ow_port_handle(OW_DEFAULT_PORT);
    ASSERT_GT(fd, 0);

    struct termios tio {};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    // Compared for equality, not bit by bit: one more input flag, such as CR translation or
    // XON/XOFF, could change or swallow bytes that are bus slots.
    EXPECT_EQ(tio.c_iflag, tcflag_t(IGNPAR));
    EXPECT_EQ(tio.c_oflag, tcflag_t(0));
    EXPECT_EQ(tio.c_lflag, tcflag_t(0));
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(cfgetispeed(&tio), speed_t(B115200));
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B115200));
    // With VMIN 1 and VTIME 0 a read asks for at least one byte and the line sets no timer of its
    // own.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(tio.c_cc[VEOF], 4);
    EXPECT_EQ(tio.c_cc[VSTART], 21);
    EXPECT_EQ(tio.c_cc[VSTOP], 23);
    EXPECT_EQ(tio.c_cc[VINTR], 0);

    EXPECT_EQ(modem_calls, dtr_then_rts(fd, true));

    const std::vector<WrittenByte> sent = adapter_.written();
    // Eight bytes of 0xFF are eight idle slots, all sent at the slot rate.
    ASSERT_EQ(sent.size(), 8u);
    for (const WrittenByte &b : sent) {
        EXPECT_EQ(b.value, 0xFF);
        EXPECT_EQ(b.speed, speed_t(B115200));
    }
    // The open has consumed the echoes of its idle slots; left in the queue, they would be taken
    // for the answer to the first exchange.
    EXPECT_EQ(pending_on(fd), 0);
}

TEST_F(PortTest, OpenOfASilentAdapterStillSucceedsAfterOneSlotTimeout)
{
    adapter_.start(echo_none);
    const auto start = std::chrono::steady_clock::now();
    const int fd = ow_open_port(adapter_.path().c_str(), 7);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(fd, 0);
    EXPECT_EQ(ow_last_error(), OW_OK);
    // 20 ms settling, then the first idle slot waits out its 36 ms and ends the slots.
    EXPECT_GE(ms, 50);
    // Eight timeouts would take 20 + 8 * 36 = 308 ms, so staying below 250 shows that the slots
    // ended early. The lower bound of 50 leaves a little room below 20 + 36 = 56.
    EXPECT_LT(ms, 250);
    EXPECT_EQ(adapter_.written().size(), 1u);
}

TEST_F(PortTest, StaticIdReturnsDescriptorAndReopenClosesTheEarlierOne)
{
    // A static id returns the descriptor itself, where the default id returns a handle. Id 0 is a
    // valid id, while a returned 0 means failure.
    const int first = ow_open_port(adapter_.path().c_str(), 0);
    ASSERT_GT(first, 0);
    EXPECT_EQ(ow_port_handle(0), first);
    modem_calls.clear();

    EchoPty &other = another_adapter();
    const int second = ow_open_port(other.path().c_str(), 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(ow_port_handle(0), second);
    // The lines of the old descriptor go down before the new port is raised, so the first two
    // records belong to the port that was replaced.
    EXPECT_EQ(first_two(modem_calls), dtr_then_rts(first, false));
    EXPECT_EQ(ow_default_port, OW_NO_PORT);
    EXPECT_EQ(other.written().size(), 8u);
}

TEST_F(PortTest, AnyPortAllocatesDistinctHandlesAndClosesNothing)
{
    const int fixed = ow_open_port(another_adapter().path().c_str(), 0);
    ASSERT_GT(fixed, 0);
    const int a = ow_open_port(adapter_.path().c_str(), OW_ANY_PORT);
    const int b = ow_open_port(another_adapter().path().c_str(), OW_ANY_PORT);
    EXPECT_EQ(ow_port_handle(0), fixed);
    for (int h : {a, b}) {
        EXPECT_NE(h, 0);
        // A handle inside the static range, or equal to one of the special ids, would name a
        // different port when passed back.
        EXPECT_FALSE(h >= 0 && h < OW_STATIC_PORT_COUNT) << h;
        EXPECT_NE(h, OW_ANY_PORT);
        EXPECT_NE(h, OW_NO_PORT);
        EXPECT_NE(h, OW_DEFAULT_PORT);
        EXPECT_GT(ow_port_handle(h), 0);
    }
    EXPECT_NE(a, b);
    // Two handles must not lead to one descriptor, or closing one of them would close the other's
    // port.
    EXPECT_NE(ow_port_handle(a), ow_port_handle(b));
    EXPECT_EQ(ow_default_port, OW_NO_PORT);
}

TEST_F(PortTest, OpenRejectsIdsThatMayNotBeOpenedAndTouchesNothing)
{
    const int fixed = ow_open_port(adapter_.path().c_str(), 3);
    ASSERT_GT(fixed, 0);
    EchoPty &other = another_adapter();
    const int handle = ow_open_port(other.path().c_str(), OW_DEFAULT_PORT);
    ASSERT_NE(handle, 0);
    // Cleared after both opens, so a byte or modem call found below can only come from a rejected
    // open.
    adapter_.clear_written();
    other.clear_written();
    modem_calls.clear();

    // The list holds ids outside the static range, the extremes of int and a handle that is
    // already open: a handle serves for using a port, not for opening one.
    for (PortId bad : {1000, -5, OW_NO_PORT, -3, -11, INT_MIN, INT_MAX, handle}) {
        EXPECT_EQ(ow_open_port(adapter_.path().c_str(), bad), 0) << bad;
        EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT) << bad;
    }
    EXPECT_TRUE(modem_calls.empty());
    EXPECT_EQ(ow_port_handle(3), fixed);
    EXPECT_EQ(ow_default_port, handle);
    EXPECT_GT(ow_port_handle(OW_DEFAULT_PORT), 0);
    EXPECT_TRUE(adapter_.written().empty());
    EXPECT_TRUE(other.written().empty());
}

TEST_F(PortTest, OpenUnderDefaultClosesTheOldPortEvenWhenTheNewOneIsMissing)
{
    ASSERT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0);
    const int old_fd = ow_port_handle(OW_DEFAULT_PORT);
    ASSERT_GT(old_fd, 0);
    modem_calls.clear();

    EXPECT_EQ(ow_open_port("/dev/vorlix-no-such-tty", OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_default_port, OW_NO_PORT);
    // Nothing has been opened since, so the number cannot have been reused. The old port goes
    // before the new path is tried, and a failed open therefore leaves no default port.
    EXPECT_FALSE(fd_is_open(old_fd));
    EXPECT_EQ(modem_calls, dtr_then_rts(old_fd, false));
}

TEST_F(PortTest, OpenUnderDefaultReplacesTheOldPort)
{
    const int first = ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT);
    ASSERT_NE(first, 0);
    const int old_fd = ow_port_handle(OW_DEFAULT_PORT);
    modem_calls.clear();
    const int second = ow_open_port(another_adapter().path().c_str(), OW_DEFAULT_PORT);
    ASSERT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(ow_default_port, second);
    // The replaced handle must stop working; code that still holds it gets 0 and not the new
    // port's descriptor.
    EXPECT_EQ(ow_port_handle(first), 0);
    // Lowered on the old descriptor, then raised on the new one.
    std::vector<ModemCall> expected = dtr_then_rts(old_fd, false);
    for (const ModemCall &c : dtr_then_rts(ow_port_handle(OW_DEFAULT_PORT), true))
        expected.push_back(c);
    EXPECT_EQ(modem_calls, expected);
}

// One master per device: a program that holds its lock keeps the bus, and
// an open fails before it touches the line.
TEST_F(PortTest, ADeviceThatAnotherMasterHoldsIsNotOpenedNorTouched)
{
    struct Holder {
        const char *name;
        std::function<int(const std::string &)> take;  // the holding descriptor, or -1
        std::function<void(int)> give_back;
    };
    const Holder holders[] = {
        {"another program's lock",
         [](const std::string &path) {
             const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
             if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
                 close(fd);
                 return -1;
             }
             return fd;
         },
         [](int fd) { close(fd); }},
    };
    for (const Holder &holder : holders) {
        SCOPED_TRACE(holder.name);
        const int held = holder.take(adapter_.path());
        ASSERT_GE(held, 0);
        struct termios tio {};
        ASSERT_EQ(tcgetattr(held, &tio), 0);
        cfsetspeed(&tio, B4800);
        ASSERT_EQ(tcsetattr(held, TCSANOW, &tio), 0);
        const size_t sent_before = adapter_.written().size();
        modem_calls.clear();

        EXPECT_EQ(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0);
        EXPECT_EQ(ow_last_error(), OW_ERR_PORT_BUSY);
        EXPECT_EQ(ow_default_port, OW_NO_PORT);
        EXPECT_EQ(ow_open_port(adapter_.path().c_str(), 5), 0);
        EXPECT_EQ(ow_last_error(), OW_ERR_PORT_BUSY);
        EXPECT_EQ(ow_port_handle(5), 0);
        EXPECT_EQ(adapter_.written().size(), sent_before);
        EXPECT_TRUE(modem_calls.empty());
        EXPECT_EQ(line_speed(held), speed_t(B4800));

        // Let go, the device is free for the next master.
        holder.give_back(held);
        ASSERT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0);
        EXPECT_EQ(ow_last_error(), OW_OK);
        ASSERT_EQ(ow_close_port(OW_DEFAULT_PORT), 1);
    }
}

// Another program on the bus (tests/onewire/other_master.cpp): 0 when it
// opened the device, 100 + its last error when it did not.
int other_program_opens(const std::string &device)
{
    char program[] = VORLIX_OTHER_MASTER;
    char *argv[] = {program, const_cast<char *>(device.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The serial flags as a driver keeps them: one set per device, whichever
// descriptor asks.
std::map<dev_t, int> device_serial_flags;

int serial_flags_per_device(int fd, unsigned long request, struct serial_struct *serial)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return -1;
    if (request == TIOCGSERIAL) {
        *serial = {};
        serial->flags = device_serial_flags[st.st_rdev];
    } else {
        device_serial_flags[st.st_rdev] = serial->flags;
    }
    return 0;
}

// Every id this program opens on one device, whatever the name it takes
// (a link like /dev/serial0), gets a descriptor of its own and the bus; the
// ids share the device's lock, and another program gets it only once the
// last of them is closed, in whichever order they close. The modem lines
// and the low-latency flag stay as the open set them until then too.
TEST_F(PortTest, IdsOfThisProgramShareTheDevicesLockAndAnotherProgramWaitsForTheLast)
{
    ow_pt_serial_flags_fn = serial_flags_per_device;
    const ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string device = adapter_.path();
    const std::string link = scratch.path + "serial0";
    ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
    struct stat node {};
    ASSERT_EQ(stat(device.c_str(), &node), 0);

    std::map<std::string, PortId> open_ids;
    const auto open_as = [&](const std::string &name, const std::string &path, PortId id) {
        const int opened = ow_open_port(path.c_str(), id);
        EXPECT_NE(opened, 0) << name;
        EXPECT_EQ(ow_last_error(), OW_OK) << name;
        open_ids[name] = id == OW_ANY_PORT ? opened : id;
    };
    struct Step {
        const char *what;
        std::function<void()> act;
    };
    const std::vector<Step> opens = {
        {"the default port", [&] { open_as("default", device, OW_DEFAULT_PORT); }},
        {"OW_ANY_PORT beside it", [&] { open_as("any", device, OW_ANY_PORT); }},
        {"static id 0", [&] { open_as("0", device, 0); }},
        {"static id 5", [&] { open_as("5", device, 5); }},
        {"static id 999 through a link", [&] { open_as("999", link, 999); }},
        {"static id 5 again, in place of its earlier descriptor",
         [&] {
             const int before = open_descriptors();
             open_as("5", link, 5);
             EXPECT_EQ(open_descriptors(), before);
         }},
        {"a bad id, which closes nothing",
         [&] {
             const int before = open_descriptors();
             EXPECT_EQ(ow_open_port(device.c_str(), OW_STATIC_PORT_COUNT), 0);
             EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
             EXPECT_EQ(open_descriptors(), before);
         }},
    };
    const auto close_of = [&](const std::string &name) {
        return Step{"", [&open_ids, name] {
                        EXPECT_EQ(ow_close_port(open_ids.at(name)), 1) << name;
                        open_ids.erase(name);
                    }};
    };
    const struct Order {
        const char *what;
        std::vector<std::string> closes;
    } orders[] = {
        {"the id that took the lock first", {"default", "any", "0", "999", "5"}},
        {"the id that took the lock last", {"5", "999", "0", "any", "default"}},
    };

    // After every step: each open id reaches the device and exchanges on it,
    // the flag is on, and another program is refused without a byte sent.
    const auto check_after = [&](const std::string &step) {
        SCOPED_TRACE(step);
        std::set<int> descriptors;
        for (const auto &[name, id] : open_ids) {
            const int fd = ow_port_handle(id);
            struct stat st {};
            ASSERT_EQ(fstat(fd, &st), 0) << name;
            EXPECT_EQ(st.st_rdev, node.st_rdev) << name;
            descriptors.insert(fd);
            const uint8_t byte = 0xA5;
            EXPECT_EQ(ow_write_block(&byte, 1, id), 1) << name << ": its slots echoed";
        }
        EXPECT_EQ(descriptors.size(), open_ids.size()) << "a descriptor for each id";
        const size_t sent = adapter_.written().size();
        if (open_ids.empty()) {
            EXPECT_EQ(device_serial_flags[node.st_rdev] & ASYNC_LOW_LATENCY, 0) << "cleared with the last";
            EXPECT_EQ(other_program_opens(link), 0) << "the lock let go with the last id";
            return;
        }
        EXPECT_NE(device_serial_flags[node.st_rdev] & ASYNC_LOW_LATENCY, 0);
        EXPECT_EQ(other_program_opens(step.size() % 2 == 0 ? device : link), 100 + OW_ERR_PORT_BUSY);
        EXPECT_EQ(adapter_.written().size(), sent) << "the refused program sent nothing";
    };

    for (const Order &order : orders) {
        SCOPED_TRACE(std::string("closed first: ") + order.what);
        for (const Step &step : opens) {
            step.act();
            check_after(step.what);
        }
        ASSERT_EQ(open_ids.size(), 5u);
        for (size_t i = 0; i < order.closes.size(); ++i) {
            const std::string &name = order.closes[i];
            const int fd = ow_port_handle(open_ids.at(name));
            modem_calls.clear();
            close_of(name).act();
            EXPECT_FALSE(fd_is_open(fd)) << name;
            const bool last = i + 1 == order.closes.size();
            EXPECT_EQ(modem_calls, last ? dtr_then_rts(fd, false) : std::vector<ModemCall>{})
                << "closing " << name << ": the lines are lowered with the last id only";
            check_after("closed " + name);
        }
        EXPECT_EQ(ow_default_port, OW_NO_PORT);
    }
}

// What a signal handler of the setup check does: after it, no exchange
// sends a byte, and each one fails.
TEST_F(PortTest, OnceTheStopFlagIsSetNoExchangeSendsAByte)
{
    ASSERT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0);
    // The type that a signal handler may write. The port code keeps the pointer, so a change to
    // the variable takes effect without another call.
    volatile sig_atomic_t stop = 0;
    ow_set_stop_flag(&stop);
    // Before: the reset goes out after the open's eight idle slots.
    ow_reset(OW_DEFAULT_PORT);
    const size_t sent_before = adapter_.written().size();
    ASSERT_EQ(sent_before, 9u);
    stop = 1;
    const uint8_t data[2] = {0xCC, 0x44};
    uint8_t read[2];
    OwResetEcho echo;
    EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_EQ(ow_reset_echo(&echo, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_write_block(data, 2, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_EQ(ow_read_block(read, 2, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_read_bit(OW_DEFAULT_PORT, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    uint8_t rom[OW_ROM_SIZE];
    // Without this reset, a search already exhausted on this thread would also return 0, and the
    // stop flag would not be what was tested.
    ow_search_reset();
    EXPECT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(adapter_.written().size(), sent_before);
    // Taken back before stop goes out of scope, since TearDown runs after that.
    ow_set_stop_flag(nullptr);
}

TEST_F(PortTest, MissingDeviceUnderAStaticIdGivesNoPort)
{
    EXPECT_EQ(ow_open_port("/dev/vorlix-no-such-tty", 12), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_port_handle(12), 0);
    // A null path gives the same result as a device that does not exist.
    EXPECT_EQ(ow_open_port(nullptr, 12), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
}

TEST_F(PortTest, ResolveMapsTheAliasAndFlushesPendingInput)
{
    EXPECT_EQ(ow_resolve_port(OW_DEFAULT_PORT), OW_NO_PORT);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    // An unknown id comes back unchanged, so the return value does not tell that the port is
    // missing; the last error does.
    EXPECT_EQ(ow_resolve_port(999), 999);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);

    const int handle = ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT);
    ASSERT_NE(handle, 0);
    const int fd = ow_port_handle(OW_DEFAULT_PORT);
    adapter_.inject({1, 2, 3});
    // Gives the injected bytes time to reach the line. Without the wait, the check that they were
    // flushed could pass on a queue that had been empty all along.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(pending_on(fd), 3);
    // Leaves an error behind, so that OW_OK after the next call shows that a successful resolve
    // clears it.
    ow_resolve_port(998);
    ASSERT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_resolve_port(OW_DEFAULT_PORT), handle);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(pending_on(fd), 0);
}

TEST_F(PortTest, CloseOfTheDefaultPortWithoutOneFailsAndKeepsTheSlot)
{
    EXPECT_EQ(ow_close_port(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_default_port, OW_NO_PORT);

    ASSERT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0);
    const int fd = ow_port_handle(OW_DEFAULT_PORT);
    modem_calls.clear();
    EXPECT_EQ(ow_close_port(OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(ow_default_port, OW_NO_PORT);
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(modem_calls, dtr_then_rts(fd, false));

    // A second close has no port to act on and fails as the first call in this test did, leaving
    // the slot empty.
    EXPECT_EQ(ow_close_port(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_default_port, OW_NO_PORT);
}

TEST_F(PortTest, CloseAllClosesEveryDescriptorWithoutTouchingModemLines)
{
    const int fixed = ow_open_port(adapter_.path().c_str(), 4);
    ASSERT_NE(ow_open_port(another_adapter().path().c_str(), OW_DEFAULT_PORT), 0);
    const int def_fd = ow_port_handle(OW_DEFAULT_PORT);
    const int any = ow_open_port(another_adapter().path().c_str(), OW_ANY_PORT);
    const int any_fd = ow_port_handle(any);
    modem_calls.clear();
    ow_close_all_ports();
    // Closing one port lowers DTR and RTS first, but the shutdown close leaves them alone; code
    // that relies on lowered lines has to close the port by its id.
    EXPECT_TRUE(modem_calls.empty());
    for (int fd : {fixed, def_fd, any_fd})
        EXPECT_FALSE(fd_is_open(fd)) << fd;
    EXPECT_EQ(ow_port_handle(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_port_handle(any), 0);
    EXPECT_EQ(ow_port_handle(4), 0);
}

TEST_F(PortTest, SetSpeedAcceptsOnlyTheTwoBusRates)
{
    ASSERT_NE(ow_open_port(adapter_.path().c_str(), 9), 0);
    const int fd = ow_port_handle(9);
    // Leaves an error that a successful speed change is expected to keep, unlike resolve, which
    // clears it.
    ow_close_port(OW_DEFAULT_PORT);
    ASSERT_EQ(ow_last_error(), OW_ERR_NO_PORT);

    EXPECT_EQ(ow_set_speed(9, 9600), 1);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT) << "success leaves the last error";
    EXPECT_EQ(line_speed(fd), speed_t(B9600));

    // 19200 and 57600 are valid termios rates but not bus rates, and 115201 is one above a valid
    // one. A refusal leaves the line at the 9600 set before.
    for (int baud : {19200, 0, -9600, 115201, 57600}) {
        EXPECT_EQ(ow_set_speed(9, baud), 0) << baud;
        EXPECT_EQ(ow_last_error(), OW_ERR_SPEED);
        EXPECT_EQ(line_speed(fd), speed_t(B9600));
    }
    EXPECT_EQ(ow_set_speed(9, 115200), 1);
    EXPECT_EQ(line_speed(fd), speed_t(B115200));
}

TEST_F(PortTest, SetSpeedOnAPortThatIsNotOpenFails)
{
    EXPECT_EQ(ow_set_speed(9, 9600), 0);
    // A port that is not open is reported as a speed error, not as a missing port, so callers
    // cannot tell the two apart by this code.
    EXPECT_EQ(ow_last_error(), OW_ERR_SPEED);
    EXPECT_EQ(ow_set_speed(OW_NO_PORT, 115200), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_SPEED);
}

TEST_F(PortTest, PortHandleTellsWhetherTheDefaultPortIsOpen)
{
    EXPECT_EQ(ow_port_handle(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);

    ASSERT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0);
    const int fd = ow_port_handle(OW_DEFAULT_PORT);
    ASSERT_GT(fd, 0);
    adapter_.inject({9, 9, 9, 9});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(pending_on(fd), 4);
    EXPECT_EQ(ow_port_handle(OW_DEFAULT_PORT), fd);
    EXPECT_EQ(ow_last_error(), OW_OK);
    // Asking for the descriptor also drops pending input, so it must not be called between sending
    // and reading an echo.
    EXPECT_EQ(pending_on(fd), 0);
}

TEST_F(PortTest, FlushInputDropsPendingBytesAndKeepsTheLastError)
{
    ASSERT_NE(ow_open_port(adapter_.path().c_str(), 2), 0);
    const int fd = ow_port_handle(2);
    adapter_.inject({1, 2, 3, 4, 5});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(pending_on(fd), 5);
    ow_close_port(OW_DEFAULT_PORT);
    ASSERT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    // Flushing returns no result, and the error left above stays even though the port is open and
    // the flush works.
    ow_flush_input(2);
    EXPECT_EQ(pending_on(fd), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    // Without a default port, or with an id that is not open, the flush does nothing visible.
    ow_flush_input(OW_DEFAULT_PORT);
    ow_flush_input(555);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
}

TEST_F(PortTest, OpenSetsTheLowLatencyFlagWhereItIsClearBeforeTheFirstSlot)
{
    struct Case {
        const char *what;
        int flags;
        bool set;
    } cases[] = {
        {"no flags", 0, true},
        {"other flags", OTHER_FLAGS, true},
        {"already low latency", ASYNC_LOW_LATENCY, false},
        {"low latency among others", ASYNC_LOW_LATENCY | OTHER_FLAGS, false},
    };
    for (const Case &c : cases) {
        // The same path is opened in each case, so records, flags and written bytes are all
        // emptied first; a descriptor number used again would otherwise bring the previous case's
        // flags.
        serial_calls.clear();
        serial_flags_of.clear();
        serial_flags_at_first = c.flags;
        modem_calls.clear();
        adapter_.clear_written();
        ASSERT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0) << c.what;
        EXPECT_EQ(ow_last_error(), OW_OK) << c.what;
        const int fd = ow_port_handle(OW_DEFAULT_PORT);
        EXPECT_EQ(adapter_.written().size(), 8u) << c.what;
        EXPECT_EQ(modem_calls, dtr_then_rts(fd, true)) << c.what;
        if (c.set) {
            ASSERT_EQ(serial_texts(), (std::vector<std::string>{get(fd), set(fd, true)})) << c.what;
            const SerialCall &request = serial_calls[1];
            // The new bit is added to what was read. For the second case, that means the other two
            // flags are still in the request.
            EXPECT_EQ(request.flags, c.flags | ASYNC_LOW_LATENCY) << c.what;
            EXPECT_EQ(request.baud_base, DRIVER_BAUD_BASE) << c.what << ": the structure just read";
            EXPECT_EQ(request.speed, speed_t(B115200)) << c.what << ": after the line is set up";
            EXPECT_EQ(request.modem_calls_before, 0u) << c.what << ": before the modem lines";
            EXPECT_EQ(request.slots_on_line, 0u) << c.what << ": before the first slot";
            EXPECT_EQ(serial_flags_of[fd], c.flags | ASYNC_LOW_LATENCY) << c.what;
        } else {
            // The flag is already there, so reading it is enough and no set follows.
            EXPECT_EQ(serial_texts(), std::vector<std::string>{get(fd)}) << c.what;
        }

        serial_calls.clear();
        ASSERT_EQ(ow_close_port(OW_DEFAULT_PORT), 1) << c.what;
        if (c.set)
            EXPECT_EQ(serial_texts(), (std::vector<std::string>{get(fd), set(fd, false)})) << c.what;
        else
            EXPECT_TRUE(serial_calls.empty()) << c.what << ": a flag it did not set is left alone";
        // After the close the flags equal those the driver started with, whether the port changed
        // them or found the flag already set.
        EXPECT_EQ(serial_flags_of[fd], c.flags) << c.what;
    }
}

TEST_F(PortTest, OnlyAUsbSerialAdaptersPortIsAskedForTheFlag)
{
    struct Case {
        const char *what;
        const char *bus;  // nullptr: a device without a bus, as a pty is
        bool asked;
    } cases[] = {
        {"a USB serial adapter (ftdi_sio, ch341, cp210x, pl2303)", "usb-serial", true},
        {"the Pi's PL011 (ttyAMA0)", "amba", false},
        {"an 8250 UART or the Pi's mini UART (ttyS0)", "platform", false},
        {"a USB modem (cdc_acm, ttyACM0)", "usb", false},
        {"no device at all", nullptr, false},
    };
    for (const Case &c : cases) {
        // The same pty is placed on a different bus for each case, so the answer depends on the
        // sysfs entry alone and not on the device.
        ASSERT_TRUE(on_bus(adapter_.path(), c.bus)) << c.what;
        serial_calls.clear();
        ASSERT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0) << c.what;
        const int fd = ow_port_handle(OW_DEFAULT_PORT);
        EXPECT_EQ(ow_serial_is_usb_serial(fd), c.asked) << c.what;
        ASSERT_EQ(ow_close_port(OW_DEFAULT_PORT), 1) << c.what;
        // A port on another bus must not even be sent the get. For an adapter the four requests
        // are read and set on open, then read and clear on close.
        if (c.asked)
            EXPECT_EQ(serial_texts(), (std::vector<std::string>{get(fd), set(fd, true), get(fd), set(fd, false)}))
                << c.what;
        else
            EXPECT_EQ(serial_texts(), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(PortTest, EveryCloseOfTheTableClearsTheLowLatencyFlagItSet)
{
    // Each path opens, then closes one way; the flag of every descriptor it
    // closed must be clear again, put back before close(2).
    struct Case {
        const char *what;
        std::function<std::vector<int>()> open_and_close;  // the descriptors it closed
    };
    // Opens a port under the id, then opens the id again so that the first port is replaced. A
    // null path stands for a second working adapter. The second open may fail, since the test
    // checks just the descriptor it displaced.
    auto reopen = [this](PortId id, const char *path) {
        EXPECT_NE(ow_open_port(adapter_.path().c_str(), id), 0);
        const int old_fd = ow_port_handle(id);
        // Drops the requests of the first open, so the record starts with those of the close.
        serial_calls.clear();
        const std::string next = path ? path : another_adapter().path();
        ow_open_port(next.c_str(), id);
        return std::vector<int>{old_fd};
    };
    const Case cases[] = {
        {"ow_close_port of the default port",
         [this] {
             EXPECT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0);
             const int fd = ow_port_handle(OW_DEFAULT_PORT);
             serial_calls.clear();
             EXPECT_EQ(ow_close_port(OW_DEFAULT_PORT), 1);
             return std::vector<int>{fd};
         }},
        {"ow_close_port of a static id",
         [this] {
             const int fd = ow_open_port(adapter_.path().c_str(), 7);
             serial_calls.clear();
             EXPECT_EQ(ow_close_port(7), 1);
             return std::vector<int>{fd};
         }},
        {"the shutdown close",
         [this] {
             const int fixed = ow_open_port(adapter_.path().c_str(), 3);
             EXPECT_NE(ow_open_port(another_adapter().path().c_str(), OW_DEFAULT_PORT), 0);
             const int def_fd = ow_port_handle(OW_DEFAULT_PORT);
             const int any_fd = ow_port_handle(ow_open_port(another_adapter().path().c_str(), OW_ANY_PORT));
             serial_calls.clear();
             ow_close_all_ports();
             return std::vector<int>{fixed, def_fd, any_fd};
         }},
        {"an open that replaces a static id", [&] { return reopen(7, nullptr); }},
        {"an open that replaces the default port", [&] { return reopen(OW_DEFAULT_PORT, nullptr); }},
        {"an open of a missing device in place of the default port",
         [&] { return reopen(OW_DEFAULT_PORT, "/dev/vorlix-no-such-tty"); }},
    };
    for (const Case &c : cases) {
        serial_calls.clear();
        // Descriptor numbers come back from case to case, and flags left in the map would decide
        // what the next port reads.
        serial_flags_of.clear();
        const std::vector<int> closed = c.open_and_close();
        // A descriptor opened afterwards may get the same number: only the
        // calls up to the close count.
        for (int fd : closed) {
            std::vector<std::string> calls = serial_texts_of(fd);
            // Limited by the real count, because resize to a plain 2 would pad a short list with
            // empty strings.
            calls.resize(std::min<size_t>(calls.size(), 2));
            EXPECT_EQ(calls, (std::vector<std::string>{get(fd), set(fd, false)})) << c.what << ", fd " << fd;
        }
        // Closes the replacement ports, which frees the adapter for the next case to open.
        ow_close_all_ports();
    }
}

// The real requests, written down as the fake driver's are.
int recorded_serial_ioctl(int fd, unsigned long request, struct serial_struct *serial)
{
    // Unlike the fake driver it answers nothing itself: the text is recorded and the kernel's own
    // result is returned. The other fields stay 0, because its test reads just the texts.
    const bool get = request == TIOCGSERIAL;
    std::string text = (get ? "get " : "set ") + std::to_string(fd);
    if (!get)
        text += (serial->flags & ASYNC_LOW_LATENCY) ? " on" : " off";
    serial_calls.push_back(SerialCall{text, get ? 0 : serial->flags, 0, 0, 0, 0});
    return ow_pt_serial_ioctl(fd, request, serial);
}

TEST_F(PortTest, FailingSerialFlagRequestsLeaveTheOpenAsItWas)
{
    // Each case names the function behind the seam and the errno for get and set. The two values
    // have no effect on the real requests, which go to the kernel.
    struct Case {
        const char *what;
        OwSerialFlagsFn requests;
        int get_errno;
        int set_errno;
        bool set_tried;  // a change was asked for, and refused
    } cases[] = {
        {"a driver without serial flags", fake_serial_flags, ENOTTY, 0, false},
        {"a refused change", fake_serial_flags, 0, EPERM, true},
        {"the real requests on a pty", recorded_serial_ioctl, 0, 0, false},
    };
    {
        // The last case means something only if a pty refuses them.
        const int fd = open(adapter_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        struct serial_struct serial {};
        const int got = ioctl(fd, TIOCGSERIAL, &serial);
        close(fd);
        // If a pty accepted the request, the last case would not exercise a refusal at all.
        ASSERT_NE(got, 0);
    }
    for (const Case &c : cases) {
        ow_pt_serial_flags_fn = c.requests;
        serial_get_errno = c.get_errno;
        serial_set_errno = c.set_errno;
        serial_calls.clear();
        modem_calls.clear();
        adapter_.clear_written();
        ASSERT_NE(ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT), 0) << c.what;
        EXPECT_EQ(ow_last_error(), OW_OK) << c.what;
        const int fd = ow_port_handle(OW_DEFAULT_PORT);
        EXPECT_EQ(modem_calls, dtr_then_rts(fd, true)) << c.what;
        // A refused flag costs latency but not the open: the eight idle slots still go out and
        // their echoes are consumed.
        EXPECT_EQ(EchoPty::values(adapter_.written()), std::vector<uint8_t>(8, 0xFF)) << c.what;
        EXPECT_EQ(pending_on(fd), 0) << c.what;
        std::vector<std::string> asked = {get(fd)};
        if (c.set_tried)
            asked.push_back(set(fd, true));
        EXPECT_EQ(serial_texts(), asked) << c.what;
        EXPECT_EQ(ow_close_port(OW_DEFAULT_PORT), 1) << c.what;
        EXPECT_EQ(ow_last_error(), OW_OK) << c.what;
        // The record was not cleared before the close, so equal texts mean that the close sent no
        // request at all.
        EXPECT_EQ(serial_texts(), asked) << c.what << ": nothing was changed, nothing is put back";
    }
}

// A device path that a test can point at one adapter after another, as udev
// names an adapter that comes back.
class DeviceLink {
public:
    const char *path() const { return path_.c_str(); }
    void point_to(const std::string &device)
    {
        // symlink fails if the name exists, so the old link is removed first. On the first use
        // there is none, and that failure is ignored.
        unlink(path_.c_str());
        ASSERT_EQ(symlink(device.c_str(), path_.c_str()), 0);
    }
    void remove() { unlink(path_.c_str()); }

private:
    // Declared before path_, which is built from it: members are initialised in the order of their
    // declaration.
    ScratchDirectory dir_;
    std::string path_ = dir_.path + "ttyOW0";
};

// Descriptors of this process that name the device, open or hung up.
int descriptors_on(const std::string &device)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (struct dirent *entry = readdir(dir)) {
        // readlink writes no terminating zero, so the buffer is zeroed and one byte is held back
        // from the size.
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // The device itself, or the device that has gone: not another one
        // whose name begins with it (/dev/pts/12 for /dev/pts/1).
        const std::string named = readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
        if (named == device || named == device + " (deleted)")
            ++count;
    }
    closedir(dir);
    return count;
}

TEST_F(PortTest, AnAdapterThatHangsUpIsLetGoAndTakenUpAgainAtItsPathUnderTheSameId)
{
    DeviceLink link;
    link.point_to(adapter_.path());
    const PortId handle = ow_open_port(link.path(), OW_DEFAULT_PORT);
    ASSERT_NE(handle, 0);
    // Ours, the duplicate that holds the device's lock, and the adapter's own hold.
    ASSERT_EQ(descriptors_on(adapter_.path()), 3);

    adapter_.hang_up();
    EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_SPEED) << "the text a dead line has always shown";
    EXPECT_EQ(descriptors_on(adapter_.path()), 1) << "let go at once";
    EXPECT_EQ(ow_default_port, handle);
    EXPECT_EQ(ow_port_handle(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);

    // Away for a long while: each try fails and keeps nothing open.
    link.remove();
    const int descriptors = open_descriptors();
    for (int attempt = 0; attempt < 200; ++attempt) {
        EXPECT_EQ(ow_reopen_port(OW_DEFAULT_PORT), 0);
        EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_SPEED);

    EchoPty &back = another_adapter();
    link.point_to(back.path());
    modem_calls.clear();
    serial_calls.clear();
    EXPECT_EQ(ow_reopen_port(OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(ow_default_port, handle);
    const int fd = ow_port_handle(OW_DEFAULT_PORT);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(modem_calls, dtr_then_rts(fd, true));
    EXPECT_EQ(serial_texts(), (std::vector<std::string>{get(fd), set(fd, true)})) << "low latency as on open";
    struct termios tio {};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(tio.c_lflag, tcflag_t(0));
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL), tcflag_t(CS8 | CLOCAL));
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B115200));
    EXPECT_EQ(EchoPty::values(back.written()), std::vector<uint8_t>(8, 0xFF));
    EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PRESENCE) << "the reset's echo came back";

    // Back and open: nothing more to do.
    back.clear_written();
    modem_calls.clear();
    EXPECT_EQ(ow_reopen_port(OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_TRUE(back.written().empty());
    EXPECT_TRUE(modem_calls.empty());
}

TEST_F(PortTest, APortNeverOpenedOrClosedByItsUserIsNotOpenedAgain)
{
    EXPECT_EQ(ow_reopen_port(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_default_port, OW_NO_PORT);

    ASSERT_GT(ow_open_port(adapter_.path().c_str(), 3), 0);
    // A close by the user also ends the port's claim to its path, in contrast to a hang-up. The
    // adapter is still there, yet the reopen below must not take it.
    ASSERT_EQ(ow_close_port(3), 1);
    adapter_.clear_written();
    EXPECT_EQ(ow_reopen_port(3), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_port_handle(3), 0);

    // Away, then another port chosen: the one away is closed for good.
    DeviceLink link;
    EchoPty &first = another_adapter();
    link.point_to(first.path());
    ASSERT_NE(ow_open_port(link.path(), OW_DEFAULT_PORT), 0);
    first.hang_up();
    EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 0);
    ASSERT_EQ(ow_port_handle(OW_DEFAULT_PORT), 0);
    // Opening another device under the default id while the first is away replaces it, and the
    // path of the first is no longer waited for.
    const PortId chosen = ow_open_port(adapter_.path().c_str(), OW_DEFAULT_PORT);
    ASSERT_NE(chosen, 0);
    EchoPty &back = another_adapter();
    link.point_to(back.path());
    // Succeeds because the chosen port is open. The first path works again by now, but the device
    // behind it receives no byte and is not opened.
    EXPECT_EQ(ow_reopen_port(OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ow_default_port, chosen);
    EXPECT_TRUE(back.written().empty());
    EXPECT_EQ(descriptors_on(back.path()), 1) << "only the adapter's own hold";
}

}  // namespace

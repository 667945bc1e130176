// What decides the output path at start-up, without a display: the daemon
// probe against loopback listeners, the GPIO chip lookup over directories
// of the test's own, and the texts for a chip that cannot be used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/gpio.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/daemon_link.h"
#include "app/gpio_chip.h"
#include "app/output_path.h"
#include "app/sensor_table.h"
#include "tests/support/scratch.h"

namespace {

// A loopback TCP socket on a free port: listening with the given backlog,
// or only bound (backlog < 0), so that connections are refused.
struct Listener {
    explicit Listener(int backlog)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        if (backlog >= 0)
            listen(fd, backlog);
    }
    ~Listener()
    {
        close(fd);
        if (queued >= 0)
            close(queued);
    }
    // Fills a backlog of 0: the kernel then drops every further SYN, as a
    // remote host behind a filter does, and a connect waits for an answer.
    void fill_backlog()
    {
        queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    int fd = -1;
    int queued = -1;
    int port = 0;
};

// Why a name that should reach a listener may not: the resolver's own
// answer (a system without "localhost" in /etc/hosts has none).
std::string resolution_of(const char *host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int status = getaddrinfo(host, nullptr, &hints, &found);
    if (status != 0)
        return std::string(": \"") + host + "\" did not resolve (" + gai_strerror(status) +
               "); /etc/hosts needs a line for it";
    freeaddrinfo(found);
    return "";
}

void point_library_at(const char *host, const std::string &port)
{
    setenv("PIGPIO_ADDR", host, 1);
    setenv("PIGPIO_PORT", port.c_str(), 1);
}

TEST(DaemonProbe, TellsAListeningDaemonFromARefusingOrUnknownAddress)
{
    Listener listening(8);
    Listener refusing(-1);
    struct Case {
        const char *name;
        const char *host;
        std::string port;
        int accepted;
    } cases[] = {
        {"listening", "127.0.0.1", std::to_string(listening.port), 1},
        {"by name", "localhost", std::to_string(listening.port), 1},
        {"refused", "127.0.0.1", std::to_string(refusing.port), 0},
        {"port that is no number", "127.0.0.1", "no-such-service-vorlix", 0},
        {"host that does not resolve", "no-such-host.invalid", "8888", 0},
    };
    int descriptors = open_descriptors();
    for (const Case &c : cases) {
        point_library_at(c.host, c.port);
        EXPECT_EQ(daemon_link_probe(), c.accepted) << c.name << (c.accepted ? resolution_of(c.host) : "");
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(DaemonProbe, AnAddressThatNeverAnswersIsGivenUpAfterTheProbeTime)
{
    Listener silent(0);
    silent.fill_backlog();
    point_library_at("127.0.0.1", std::to_string(silent.port));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon_link_probe(), 0);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // It did wait (the address was silent, not refusing), and gave up long
    // before the kernel's own connect timeout of minutes.
    EXPECT_GE(waited.count(), DAEMON_PROBE_MS - 10);
    EXPECT_LT(waited.count(), 5 * DAEMON_PROBE_MS);
}

class ChipDirectory : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    ScratchDirectory scratch;
    const std::string &dir = scratch.path;
};

TEST_F(ChipDirectory, EntriesThatAreNoGpioChipsAreNotFoundAndLeaveNoDescriptor)
{
    // A regular file, a character device that is no GPIO chip (through a
    // link, as /dev/gpiochip4 is one on a Pi 5), a directory, a dangling
    // link, and names that are not gpiochip<number>.
    ASSERT_EQ(close(open((dir + "gpiochip0").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    ASSERT_EQ(symlink("/dev/null", (dir + "gpiochip1").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "gpiochip2").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "missing").c_str(), (dir + "gpiochip3").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (dir + "gpiochipX").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (dir + "gpiochip4a").c_str()), 0);
    int descriptors = open_descriptors();
    GpioChipStatus status;
    status.path = "stale";
    EXPECT_EQ(gpio_chip_find_in(dir.c_str(), &status), 0);
    EXPECT_EQ(status.error, ENOENT);
    EXPECT_EQ(status.path, "");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(ChipDirectory, AnEmptyOrMissingDirectoryHasNoChip)
{
    for (const std::string &where : {dir, dir + "absent/"}) {
        GpioChipStatus status;
        EXPECT_EQ(gpio_chip_find_in(where.c_str(), &status), 0) << where;
        EXPECT_EQ(status.error, ENOENT) << where;
    }
}

TEST(ChipRequest, ADeviceThatIsNoGpioChipHoldsNothingAndLeavesNoDescriptor)
{
    const unsigned offsets[] = {17, 27};
    // The kernel answers ENOTTY; qemu's user emulation, which does not
    // translate the GPIO requests, answers ENOSYS. Either way it is the
    // request's own reason that must come back.
    int expected = 0;
    {
        int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        gpio_v2_line_request request{};
        ASSERT_NE(ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &request), 0);
        expected = errno;
        close(fd);
    }
    int descriptors = open_descriptors();
    GpioChipStatus status;
    // The path as the lookup leaves it, in the status the request fills.
    status.path = "/dev/null";
    EXPECT_EQ(gpio_chip_open(status.path.c_str(), offsets, 2, &status), 0);
    EXPECT_TRUE(expected == ENOTTY || expected == ENOSYS) << expected;
    EXPECT_EQ(status.error, expected);
    EXPECT_EQ(status.path, "/dev/null");
    EXPECT_EQ(gpio_chip_is_open(), 0);
    EXPECT_EQ(gpio_chip_set(1), 0);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(ChipMessage, NamesTheChipTheLineTheReasonAndWhatToDo)
{
    // The texts list the output pins, which start-up fills in.
    const int pins[OUTPUT_COUNT] = {17, 27, 22, 10, 9, 11, 5, 6};
    std::memcpy(output_pins, pins, sizeof output_pins);
    struct Case {
        GpioChipStatus status;
        const char *text;
    } cases[] = {
        {{"/dev/gpiochip0", "", EACCES, -1, ""},
         "Нет доступа к /dev/gpiochip0: нет прав на чтение и запись, поэтому выводы GPIO 17, 27, 22, 10, 9, 11, 5, 6 "
         "не могут быть заняты.\nДобавьте пользователя в группу gpio (sudo usermod -aG gpio $USER), затем выйдите "
         "из системы и войдите снова."},
        {{"/dev/gpiochip4", "pinctrl-rp1", EBUSY, 22, "gpioset"},
         "Линия 22 микросхемы /dev/gpiochip4 (pinctrl-rp1) уже занята: её держит «gpioset».\nЗакройте эту программу "
         "или освободите линию и запустите Vorlix снова."},
        {{"/dev/gpiochip0", "pinctrl-bcm2711", EBUSY, 5, ""},
         "Линия 5 микросхемы /dev/gpiochip0 (pinctrl-bcm2711) уже занята другой программой.\nЗакройте программу, "
         "которая держит линию, и запустите Vorlix снова."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gpio_chip_message(c.status), c.text);
    GpioChipStatus other{"/dev/gpiochip0", "pinctrl-bcm2835", EIO, -1, ""};
    std::string text = gpio_chip_message(other);
    EXPECT_EQ(text.rfind("Не удалось занять выводы GPIO 17, 27, 22, 10, 9, 11, 5, 6 микросхемы /dev/gpiochip0 "
                         "(pinctrl-bcm2835): ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(std::strerror(EIO)), std::string::npos) << text;
}

}  // namespace

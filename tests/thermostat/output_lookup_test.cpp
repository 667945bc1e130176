// What decides the output path at start-up, without a display: the daemon
// probe against loopback listeners, the GPIO chip lookup over directories
// of the test's own, and the texts for a chip that cannot be used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/gpio.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/outputs/daemon_link.h"
#include "app/outputs/gpio_chip.h"
#include "app/outputs/output_path.h"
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

// A loopback service that answers every connection's first 16 bytes with
// the given bytes (none: it keeps silent; close: it then closes), late_ms
// after they came, as a daemon behind a tunnel or on a loaded Pi does.
class Answering {
public:
    Answering(std::string answer, bool close_after, int late_ms = 0)
        : listener(8), answer(std::move(answer)), close_after(close_after), late_ms(late_ms)
    {
        server = std::thread([this] { serve(); });
    }
    ~Answering()
    {
        shutdown(listener.fd, SHUT_RDWR);
        server.join();
        for (int fd : kept)
            close(fd);
    }
    Listener listener;

private:
    void serve()
    {
        while (true) {
            int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            char request[16];
            size_t got = 0;
            ssize_t n = 1;
            while (got < sizeof request && (n = recv(fd, request + got, sizeof request - got, 0)) > 0)
                got += static_cast<size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
            if (!answer.empty())
                send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (close_after)
                close(fd);
            else
                kept.push_back(fd);
        }
    }
    std::string answer;
    bool close_after;
    int late_ms;
    std::thread server;
    std::vector<int> kept;
};

std::string reply_of(uint32_t cmd, uint32_t p1, uint32_t p2, int32_t result)
{
    std::string bytes(16, '\0');
    std::memcpy(&bytes[0], &cmd, 4);
    std::memcpy(&bytes[4], &p1, 4);
    std::memcpy(&bytes[8], &p2, 4);
    std::memcpy(&bytes[12], &result, 4);
    return bytes;
}

void probe_every_kind_of_service();

TEST(DaemonProbe, OnlyAReplyToTheVersionRequestPassesForTheDaemon)
{
    // The services' own descriptors are gone again at the end.
    int descriptors = open_descriptors();
    probe_every_kind_of_service();
    EXPECT_EQ(open_descriptors(), descriptors);
}

void probe_every_kind_of_service()
{
    const std::string good = reply_of(DAEMON_CMD_PIGPV, 0, 0, 78);
    Answering daemon(good, false);
    Answering tunnelled(good, false, 250);
    Answering loaded(good, false, 600);
    Answering silent("", false);
    Answering closing("", true);
    Answering web("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", true);
    Answering short_reply(good.substr(0, 12), false);
    Answering other_command(reply_of(DAEMON_CMD_PIGPV + 1, 0, 0, 78), false);
    Answering refusal(reply_of(DAEMON_CMD_PIGPV, 0, 0, -88), false);
    // An echo service sends the version request back.
    Answering echo(reply_of(DAEMON_CMD_PIGPV, 0, 0, 0), false);
    Listener refusing(-1);
    struct Case {
        const char *name;
        const char *host;
        std::string port;
        int present;
    } cases[] = {
        {"daemon", "127.0.0.1", std::to_string(daemon.listener.port), 1},
        {"daemon by name", "localhost", std::to_string(daemon.listener.port), 1},
        {"daemon answering 250 ms late", "127.0.0.1", std::to_string(tunnelled.listener.port), 1},
        {"daemon answering 600 ms late", "127.0.0.1", std::to_string(loaded.listener.port), 1},
        {"accepts and never answers", "127.0.0.1", std::to_string(silent.listener.port), 0},
        {"accepts and closes", "127.0.0.1", std::to_string(closing.listener.port), 0},
        {"a web server", "127.0.0.1", std::to_string(web.listener.port), 0},
        {"a short reply", "127.0.0.1", std::to_string(short_reply.listener.port), 0},
        {"a reply to another command", "127.0.0.1", std::to_string(other_command.listener.port), 0},
        {"an error for a version", "127.0.0.1", std::to_string(refusal.listener.port), 0},
        {"an echo of the request", "127.0.0.1", std::to_string(echo.listener.port), 0},
        {"refused", "127.0.0.1", std::to_string(refusing.port), 0},
        {"port that is no number", "127.0.0.1", "no-such-service-vorlix", 0},
        {"host that does not resolve", "no-such-host.invalid", "8888", 0},
    };
    for (const Case &c : cases) {
        point_library_at(c.host, c.port);
        int version = -1;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(daemon_link_probe(&version), c.present) << c.name << (c.present ? resolution_of(c.host) : "");
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(version, c.present ? 78 : -1) << c.name;
        // Whatever answers, or does not, the probe is over within its time.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 5 * DAEMON_PROBE_MS)
            << c.name;
    }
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

// One line of the kernel's tables of TCP sockets, as /proc/net/tcp{,6} has them.
std::string tcp_line(const std::string &local, const std::string &state)
{
    return "   0: " + local + " " + std::string(local.size() - 4, '0') + ":0000 " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

std::string hex_port(int port)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", port);
    return text;
}

TEST(DaemonExposure, ADaemonListeningOnEveryInterfaceIsToldAndOneOnLoopbackIsNot)
{
    Answering daemon(reply_of(DAEMON_CMD_PIGPV, 0, 0, 78), false);
    point_library_at("127.0.0.1", std::to_string(daemon.listener.port));
    ASSERT_EQ(daemon_link_probe(), 1);
    const std::string port = hex_port(daemon.listener.port);
    const std::string other = hex_port(daemon.listener.port ^ 1);
    const std::string any4 = "00000000:", loop4 = "0100007F:";
    const std::string any6(32, '0'), loop6 = "00000000000000000000000001000000";
    const std::string listen = "0A", established = "01";
    struct Case {
        const char *name;
        std::string tcp, tcp6;
        const char *told;  // the wildcard told, or null
    } cases[] = {
        {"IPv4, every interface", tcp_line(any4 + port, listen), "", "0.0.0.0"},
        {"IPv6, every interface (the daemon's default)", "", tcp_line(any6 + ":" + port, listen), "[::]"},
        {"IPv4 loopback (-l)", tcp_line(loop4 + port, listen), "", nullptr},
        {"IPv6 loopback (-l)", "", tcp_line(loop6 + ":" + port, listen), nullptr},
        {"every interface, another port", tcp_line(any4 + other, listen), tcp_line(any6 + ":" + other, listen),
         nullptr},
        {"a connection, not a listener", tcp_line(any4 + port, established), "", nullptr},
    };
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string tcp = scratch.path + "tcp", tcp6 = scratch.path + "tcp6";
    const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
    for (const Case &c : cases) {
        for (const auto &[path, body] : {std::pair{tcp, c.tcp}, std::pair{tcp6, c.tcp6}}) {
            FILE *file = std::fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fputs((heading + body).c_str(), file);
            std::fclose(file);
        }
        std::string wildcard;
        EXPECT_EQ(daemon_link_exposed(&wildcard, tcp.c_str(), tcp6.c_str()), c.told ? 1 : 0) << c.name;
        EXPECT_EQ(wildcard, c.told ? std::string(c.told) + ":" + std::to_string(daemon.listener.port) : "") << c.name;
    }
    // Tables that cannot be read tell nothing.
    std::string wildcard;
    EXPECT_EQ(daemon_link_exposed(&wildcard, "/nonexistent/tcp", "/nonexistent/tcp6"), 0);
}

TEST(DaemonExposure, ARealListenerOnEveryInterfaceIsToldFromTheKernelsTables)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        close(fd);
        GTEST_SKIP() << "no listener on 0.0.0.0 here: " << std::strerror(errno);
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    int port = ntohs(address.sin_port);
    // The daemon's answer, through the listener on every interface.
    std::thread answering([fd] {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        char request[16];
        size_t got = 0;
        ssize_t n = 1;
        while (client >= 0 && got < sizeof request && (n = recv(client, request + got, sizeof request - got, 0)) > 0)
            got += static_cast<size_t>(n);
        std::string reply = reply_of(DAEMON_CMD_PIGPV, 0, 0, 78);
        if (client >= 0) {
            send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(client);
        }
    });
    point_library_at("127.0.0.1", std::to_string(port));
    EXPECT_EQ(daemon_link_probe(), 1);
    answering.join();
    std::string wildcard;
    EXPECT_EQ(daemon_link_exposed(&wildcard), 1);
    EXPECT_EQ(wildcard, "0.0.0.0:" + std::to_string(port));
    close(fd);
}

TEST(DaemonProbe, ASettingTheClientLibraryCannotUseIsNamed)
{
    struct Case {
        const char *host;
        const char *port;
        const char *bad;  // the variable named, or null
        const char *value;
    } cases[] = {
        {"127.0.0.1", "8888", nullptr, ""},
        {"localhost", "", nullptr, ""},
        {"", "8888", nullptr, ""},
        {"192.168.1.20", "8888", nullptr, ""},
        {"no-such-host.invalid", "8888", "PIGPIO_ADDR", "no-such-host.invalid"},
        {"127.0.0.1", "no-such-service-vorlix", "PIGPIO_PORT", "no-such-service-vorlix"},
        {"127.0.0.1", "88 88", "PIGPIO_PORT", "88 88"},
        // The port is looked at first: the library fails on it whatever the host.
        {"no-such-host.invalid", "pigpio-port", "PIGPIO_PORT", "pigpio-port"},
    };
    for (const Case &c : cases) {
        point_library_at(c.host, c.port);
        std::string value;
        const char *bad = daemon_link_bad_setting(&value);
        EXPECT_STREQ(bad, c.bad) << c.host << " " << c.port;
        EXPECT_EQ(value, c.value) << c.host << " " << c.port;
    }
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

// A sysfs tree of the test's own, seen by the lookup in place of /sys:
// /dev/null's device number (1:3) stands for a GPIO chip's.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(root.empty());
        saved = gpio_chip_sysfs_root;
        gpio_chip_sysfs_root = root + "sys";
        make_dirs("sys/dev/char");
        make_dirs("sys/devices/platform/soc/gpio/gpiochip0");
    }
    void TearDown() override { gpio_chip_sysfs_root = saved; }

    void make_dirs(const std::string &relative)
    {
        ASSERT_EQ(std::system(("mkdir -p '" + root + relative + "'").c_str()), 0);
    }
    void write(const std::string &relative, const std::string &text)
    {
        size_t slash = relative.rfind('/');
        if (slash != std::string::npos)
            make_dirs(relative.substr(0, slash));
        int fd = open((root + relative).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // The chip's own directory, as /sys/dev/char/1:3 leads to it.
    void chip_at(const std::string &relative)
    {
        make_dirs(relative);
        unlink((root + "sys/dev/char/1:3").c_str());
        ASSERT_EQ(symlink(("../../" + relative.substr(4)).c_str(), (root + "sys/dev/char/1:3").c_str()), 0);
    }

    ScratchDirectory scratch;
    const std::string &root = scratch.path;
    std::string saved;
};

TEST_F(SysfsTree, AChipsLabelIsReadFromItsLegacyDirectoryAndOnlyWhenItIsTheOnlyOneThere)
{
    const std::string parent = "sys/devices/platform/soc/fe200000.gpio/";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> labels;  // legacy directory, label
        const char *chip;  // where the chip's own directory is
        const char *label;
    } cases[] = {
        {"beside the chip", {{"gpio/gpiochip512", "pinctrl-bcm2711\n"}}, "gpiochip0", "pinctrl-bcm2711"},
        {"under a chip without a parent", {{"gpiochip0/gpio/gpiochip512", "pinctrl-rp1\n"}}, "gpiochip0",
         "pinctrl-rp1"},
        {"two chips that agree", {{"gpio/gpiochip512", "pinctrl-rp1\n"}, {"gpio/gpiochip566", "pinctrl-rp1\n"}},
         "gpiochip0", "pinctrl-rp1"},
        {"two chips that differ", {{"gpio/gpiochip512", "pinctrl-rp1\n"}, {"gpio/gpiochip566", "gpio-brcmstb\n"}},
         "gpiochip0", ""},
        {"no legacy directory (no CONFIG_GPIO_SYSFS)", {}, "gpiochip0", ""},
        {"an empty label", {{"gpio/gpiochip512", "\n"}}, "gpiochip0", ""},
    };
    for (const Case &c : cases) {
        std::string where = parent + std::to_string(&c - cases) + "/";
        chip_at(where + c.chip);
        for (const auto &[directory, label] : c.labels)
            write(where + directory + "/label", label);
        EXPECT_EQ(gpio_chip_sysfs_label("/dev/null"), c.label) << c.name;
    }
    // Something that is no character device has no chip's label.
    write("gpiochip0", "");
    EXPECT_EQ(gpio_chip_sysfs_label((root + "gpiochip0").c_str()), "");
}

TEST_F(SysfsTree, TheDeviceTreesModelTellsAPiFromOtherMachines)
{
    struct Case {
        const char *model;  // nullptr: no device tree
        int pi;
    } cases[] = {
        {"Raspberry Pi 5 Model B Rev 1.0", 1},
        {"Raspberry Pi 4 Model B Rev 1.4", 1},
        {"Raspberry Pi Compute Module 4 Rev 1.0", 1},
        {"Pine64 RockPro64 v2.1", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases) {
        unlink((root + "sys/firmware/devicetree/base/model").c_str());
        // The file holds the string with its terminating NUL.
        if (c.model)
            write("sys/firmware/devicetree/base/model", std::string(c.model) + '\0');
        EXPECT_EQ(gpio_chip_machine_is_pi(), c.pi) << (c.model ? c.model : "none");
    }
}

// A chip that refuses the user: a device node only root may open, looked up
// by a process that is not root. Which ones get the no-access message.
TEST_F(SysfsTree, OnlyTheHeadersChipIsReportedForWantOfAccess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a root-only device node and leaving root needs root";
    std::string chips = root + "dev/";
    make_dirs("dev");
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(mknod((chips + "gpiochip0").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    chip_at("sys/devices/platform/soc/chip/gpiochip0");
    struct Case {
        const char *name;
        const char *label;  // nullptr: none in sysfs
        const char *model;  // nullptr: no device tree
        int error;
        std::string path;
        const char *found_label;
    } cases[] = {
        {"the header's chip by its label", "pinctrl-rp1\n", nullptr, EACCES, chips + "gpiochip0", "pinctrl-rp1"},
        {"another chip on a Pi", "gpio-brcmstb@107d508500\n", "Raspberry Pi 5 Model B Rev 1.0", ENOENT, "", ""},
        {"no label on a Pi", nullptr, "Raspberry Pi 4 Model B Rev 1.4", EACCES, "", ""},
        {"no label on a PC", nullptr, nullptr, ENOENT, "", ""},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(root + "sys/devices/platform/soc/chip/gpio");
        std::filesystem::remove_all(root + "sys/firmware");
        if (c.label)
            write("sys/devices/platform/soc/chip/gpio/gpiochip512/label", c.label);
        if (c.model)
            write("sys/firmware/devicetree/base/model", std::string(c.model) + '\0');
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setresuid(65534, 65534, 65534) != 0)
                _exit(100);
            GpioChipStatus status;
            int found = gpio_chip_find_in(chips.c_str(), &status);
            bool as_expected = found == 0 && status.error == c.error && status.path == c.path &&
                               status.label == c.found_label;
            if (!as_expected)
                std::fprintf(stderr, "%s: found %d error %d path '%s' label '%s'\n", c.name, found, status.error,
                             status.path.c_str(), status.label.c_str());
            _exit(as_expected ? 0 : 1);
        }
        int wait_status = 0;
        ASSERT_EQ(waitpid(child, &wait_status, 0), child);
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << c.name;
    }
}

TEST(ChipMessage, AChipThatCannotBeNamedIsNotNamed)
{
    const int pins[OUTPUT_COUNT] = {17, 27, 22, 10, 9, 11, 5, 6};
    std::memcpy(output_pins, pins, sizeof output_pins);
    EXPECT_EQ(gpio_chip_message({"", "", EACCES, -1, ""}),
              "Нет доступа к микросхемам GPIO (/dev/gpiochip*): нет прав на чтение и запись, поэтому выводы GPIO 17, "
              "27, 22, 10, 9, 11, 5, 6 не могут быть заняты.\nДобавьте пользователя в группу gpio (sudo usermod -aG "
              "gpio $USER), затем выйдите из системы и войдите снова.");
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

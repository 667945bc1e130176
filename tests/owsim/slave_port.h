// The slave side of the simulator's pty opened raw, as a bus master would,
// with just enough to send bytes at a speed and collect their echoes.
#ifndef VORLIX_TESTS_SLAVE_PORT_H
#define VORLIX_TESTS_SLAVE_PORT_H

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

inline double monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

class SlavePort {
public:
    explicit SlavePort(const std::string &path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0)
            set_speed(B115200);
    }
    ~SlavePort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SlavePort(const SlavePort &) = delete;
    SlavePort &operator=(const SlavePort &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool set_speed(speed_t speed)
    {
        struct termios tio {};
        if (tcgetattr(fd_, &tio) != 0)
            return false;
        cfmakeraw(&tio);
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
        return tcsetattr(fd_, TCSANOW, &tio) == 0;
    }

    int pending() const
    {
        int count = 0;
        ioctl(fd_, FIONREAD, &count);
        return count;
    }

    bool send(const std::vector<uint8_t> &bytes)
    {
        return write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }

    // Collects echo bytes until count have come or timeout_ms has passed.
    std::vector<uint8_t> receive(size_t count, double timeout_ms)
    {
        std::vector<uint8_t> got;
        const double give_up = monotonic_ms() + timeout_ms;
        while (got.size() < count) {
            const double left = give_up - monotonic_ms();
            if (left <= 0)
                break;
            struct pollfd p {fd_, POLLIN, 0};
            if (poll(&p, 1, int(left) + 1) <= 0)
                continue;
            uint8_t buffer[512];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // One exchange: the bytes out, as many echoes back.
    std::vector<uint8_t> exchange(const std::vector<uint8_t> &bytes, double timeout_ms = 200)
    {
        if (!send(bytes))
            return {};
        return receive(bytes.size(), timeout_ms);
    }

    // A reset pulse at 9600 baud; the line is back at 115200 afterwards.
    std::vector<uint8_t> reset()
    {
        set_speed(B9600);
        std::vector<uint8_t> echo = exchange({0xF0});
        set_speed(B115200);
        return echo;
    }

    // Data bytes as slots, least significant bit first: 0xFF a 1, 0x00 a 0.
    static std::vector<uint8_t> slots(const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> out;
        for (uint8_t byte : data) {
            for (int bit = 0; bit < 8; ++bit)
                out.push_back(((byte >> bit) & 1) ? 0xFF : 0x00);
        }
        return out;
    }

    bool write_bytes(const std::vector<uint8_t> &data)
    {
        const std::vector<uint8_t> out = slots(data);
        return exchange(out).size() == out.size();
    }

    // count data bytes from read slots; empty when echoes are missing.
    std::vector<uint8_t> read_bytes(size_t count)
    {
        const std::vector<uint8_t> echo = exchange(std::vector<uint8_t>(count * 8, 0xFF));
        if (echo.size() != count * 8)
            return {};
        std::vector<uint8_t> data(count, 0);
        for (size_t i = 0; i < echo.size(); ++i) {
            if (echo[i] == 0xFF)
                data[i / 8] = uint8_t(data[i / 8] | (1 << (i % 8)));
        }
        return data;
    }

    // One read slot: 1, 0, or -1 without an echo.
    int read_bit()
    {
        const std::vector<uint8_t> echo = exchange({0xFF});
        if (echo.size() != 1)
            return -1;
        return echo[0] == 0xFF ? 1 : 0;
    }

private:
    int fd_ = -1;
};

#endif

// A bare pseudo-terminal whose master side answers every byte the bus master
// writes through a callback, and records what was written at which speed.
// For the checks that need the exact bytes on the line, and for the fuzz
// target; the bus itself is modelled by BusSim.
#ifndef VORLIX_TESTS_ECHO_PTY_H
#define VORLIX_TESTS_ECHO_PTY_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct WrittenByte {
    uint8_t value;
    speed_t speed;
};

class EchoPty {
public:
    // What to send back for one byte written at the given line speed.
    using Responder = std::function<std::vector<uint8_t>(uint8_t value, speed_t speed)>;

    EchoPty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        const char *name = ptsname(master_);
        if (name != nullptr)
            path_ = name;
        // Keeps the slave side alive between the bus master's close and open.
        hold_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (hold_ >= 0) {
            struct termios tio {};
            tcgetattr(hold_, &tio);
            cfmakeraw(&tio);
            tcsetattr(hold_, TCSANOW, &tio);
        }
    }

    ~EchoPty()
    {
        stop();
        if (hold_ >= 0)
            close(hold_);
        if (master_ >= 0)
            close(master_);
    }

    EchoPty(const EchoPty &) = delete;
    EchoPty &operator=(const EchoPty &) = delete;

    bool ok() const { return master_ >= 0 && hold_ >= 0 && !path_.empty(); }
    const std::string &path() const { return path_; }

    void start(Responder responder)
    {
        stop();
        responder_ = std::move(responder);
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }

    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }

    std::vector<WrittenByte> written() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }

    void clear_written()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.clear();
    }

    // Bytes for the bus master to find pending, outside any exchange.
    void inject(const std::vector<uint8_t> &bytes) { put(bytes); }

    // The adapter goes away: the master side closes, the bus master's
    // descriptor is hung up. Not from inside a responder.
    void hang_up()
    {
        stop();
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

    static std::vector<uint8_t> values(const std::vector<WrittenByte> &bytes)
    {
        std::vector<uint8_t> out;
        for (const WrittenByte &b : bytes)
            out.push_back(b.value);
        return out;
    }

private:
    void put(const std::vector<uint8_t> &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            struct pollfd p {master_, POLLOUT, 0};
            poll(&p, 1, 5);
        }
    }

    void run()
    {
        uint8_t buffer[4096];
        while (running_) {
            struct pollfd p {master_, POLLIN, 0};
            if (poll(&p, 1, 5) <= 0)
                continue;
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            struct termios tio {};
            tcgetattr(master_, &tio);
            const speed_t speed = cfgetospeed(&tio);
            for (ssize_t i = 0; i < n; ++i) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    written_.push_back(WrittenByte{buffer[i], speed});
                }
                put(responder_(buffer[i], speed));
            }
        }
    }

    int master_ = -1;
    int hold_ = -1;
    std::string path_;
    Responder responder_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<WrittenByte> written_;
};

#endif

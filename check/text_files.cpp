// Small texts of sysfs, proc and the device tree, read whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "check/check.h"

// With read(2), not a stream: a /proc file of a process that ends while it
// is read fails with ESRCH, which libstdc++'s stream buffer throws out of an
// istreambuf_iterator, and nothing here catches it.
std::string read_text(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
            if (got > 0)
                text.append(buffer, static_cast<size_t>(got));
            else if (errno != EINTR)
                break;
        }
        close(fd);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

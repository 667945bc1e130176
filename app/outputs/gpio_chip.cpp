// The GPIO character device: chip lookup, the one line request, levels.
#include "app/outputs/gpio_chip.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr char CHIP_PREFIX[] = "gpiochip";

// The anonymous descriptor of the line request; the chip's own descriptor
// is closed once the request holds the lines.
int line_fd = -1;
unsigned line_mask = 0;

// Entries named gpiochip followed by a number, by that number.
std::vector<std::string> chip_entries(const char *directory)
{
    std::vector<std::pair<unsigned long, std::string>> numbered;
    DIR *dir = opendir(directory);
    if (!dir)
        return {};
    const size_t prefix = sizeof CHIP_PREFIX - 1;
    while (const dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strncmp(name, CHIP_PREFIX, prefix) != 0 || name[prefix] < '0' || name[prefix] > '9')
            continue;
        char *end = nullptr;
        unsigned long number = std::strtoul(name + prefix, &end, 10);
        if (*end == '\0')
            numbered.emplace_back(number, name);
    }
    closedir(dir);
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> names;
    for (auto &[number, name] : numbered)
        names.push_back(std::move(name));
    return names;
}

// The chip's label, or "" when it is not a GPIO chip.
std::string chip_label(int fd)
{
    gpiochip_info info{};
    if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) != 0)
        return {};
    return std::string(info.label, strnlen(info.label, sizeof info.label));
}

bool is_pi_header_label(const std::string &label)
{
    for (const char *known : GPIO_CHIP_PI_LABELS)
        if (label == known)
            return true;
    return false;
}

// On EBUSY: the first of the offsets that something else holds.
void find_holder(int chip_fd, const unsigned *offsets, int count, GpioChipStatus *status)
{
    for (int i = 0; i < count; ++i) {
        gpio_v2_line_info info{};
        info.offset = offsets[i];
        if (ioctl(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0)
            continue;
        if (info.flags & GPIO_V2_LINE_FLAG_USED) {
            status->line = static_cast<int>(offsets[i]);
            status->holder.assign(info.consumer, strnlen(info.consumer, sizeof info.consumer));
            return;
        }
    }
}

std::string read_line_of(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[256];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return {};
    std::string line(text, static_cast<size_t>(n));
    line = line.substr(0, line.find_first_of(std::string("\n\0", 2)));
    return line;
}

// Labels of the legacy chip directories in directory (gpiochip<base>).
std::vector<std::string> legacy_labels(const std::string &directory)
{
    std::vector<std::string> labels;
    for (const std::string &name : chip_entries(directory.c_str()))
        labels.push_back(read_line_of(directory + name + "/label"));
    return labels;
}

}  // namespace

std::string gpio_chip_sysfs_root = "/sys";

std::string gpio_chip_sysfs_label(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return {};
    // The chip's own directory; its legacy one hangs off the chip's parent
    // device, or off the chip itself when it has no parent.
    std::string chip = gpio_chip_sysfs_root + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev));
    std::vector<std::string> labels = legacy_labels(chip + "/../gpio/");
    if (labels.empty())
        labels = legacy_labels(chip + "/gpio/");
    if (labels.empty() || labels[0].empty())
        return {};
    for (const std::string &label : labels)
        if (label != labels[0])
            return {};
    return labels[0];
}

int gpio_chip_machine_is_pi()
{
    return read_line_of(gpio_chip_sysfs_root + "/firmware/devicetree/base/model").rfind("Raspberry Pi", 0) == 0;
}

int gpio_chip_find_in(const char *directory, GpioChipStatus *status)
{
    *status = GpioChipStatus{};
    GpioChipStatus denied;
    bool unknown_denied = false;
    std::vector<dev_t> seen;
    for (const std::string &name : chip_entries(directory)) {
        std::string path = std::string(directory) + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            continue;
        // /dev/gpiochip4 is a link to gpiochip0 on newer Pi 5 kernels.
        if (std::find(seen.begin(), seen.end(), st.st_rdev) != seen.end())
            continue;
        seen.push_back(st.st_rdev);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno != EACCES || !denied.path.empty())
                continue;
            // Only a chip known to be the header's is worth a word about
            // access: on a PC, or on a Pi 5 whose gpiochip0 is another chip,
            // the others are root's and nothing of this program's.
            std::string label = gpio_chip_sysfs_label(path.c_str());
            if (label.empty())
                unknown_denied = true;
            else if (is_pi_header_label(label))
                denied = {path, label, EACCES, -1, ""};
            continue;
        }
        std::string label = chip_label(fd);
        close(fd);
        if (is_pi_header_label(label)) {
            status->path = path;
            status->label = label;
            return 1;
        }
    }
    if (!denied.path.empty()) {
        *status = denied;
    } else {
        // No label to go by: the header's chip is surely among them on a Pi.
        status->error = unknown_denied && gpio_chip_machine_is_pi() ? EACCES : ENOENT;
    }
    return 0;
}

int gpio_chip_open(const char *path, const unsigned *offsets, int count, GpioChipStatus *status)
{
    gpio_chip_close();
    // path may be the status's own, as the lookup left it: copied first.
    GpioChipStatus fresh;
    fresh.path = path;
    *status = std::move(fresh);
    if (count < 1 || count > GPIO_CHIP_LINES_MAX) {
        status->error = EINVAL;
        return 0;
    }
    int chip_fd = open(status->path.c_str(), O_RDWR | O_CLOEXEC);
    if (chip_fd < 0) {
        status->error = errno;
        return 0;
    }
    status->label = chip_label(chip_fd);

    gpio_v2_line_request request{};
    std::copy(offsets, offsets + count, request.offsets);
    std::strncpy(request.consumer, GPIO_CHIP_CONSUMER, sizeof request.consumer - 1);
    // No output-values attribute: every line starts low. The pull-down keeps
    // a line low should the chip's driver turn it back into an input once
    // it is released; gpiolib ignores a bias that a chip cannot set.
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
    request.num_lines = static_cast<__u32>(count);
    if (ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
        status->error = errno;
        if (status->error == EBUSY)
            find_holder(chip_fd, offsets, count, status);
        close(chip_fd);
        return 0;
    }
    close(chip_fd);
    line_fd = request.fd;
    line_mask = count == GPIO_CHIP_LINES_MAX ? ~0u : (1u << count) - 1;
    return 1;
}

int gpio_chip_set(unsigned mask)
{
    if (line_fd < 0) {
        errno = EBADF;
        return 0;
    }
    gpio_v2_line_values values{};
    values.bits = mask & line_mask;
    values.mask = line_mask;
    return ioctl(line_fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0;
}

void gpio_chip_close()
{
    if (line_fd >= 0)
        close(line_fd);
    line_fd = -1;
    line_mask = 0;
}

int gpio_chip_is_open()
{
    return line_fd >= 0;
}

int gpio_chip_lines_free(const char *path, const unsigned *offsets, int count, GpioChipStatus *status)
{
    *status = GpioChipStatus{};
    status->path = path;
    int chip_fd = open(status->path.c_str(), O_RDWR | O_CLOEXEC);
    if (chip_fd < 0) {
        status->error = errno;
        return 0;
    }
    status->label = chip_label(chip_fd);
    find_holder(chip_fd, offsets, count, status);
    close(chip_fd);
    if (status->line >= 0) {
        status->error = EBUSY;
        return 0;
    }
    return 1;
}

std::string gpio_chip_name(const GpioChipStatus &status)
{
    return status.label.empty() ? status.path : status.path + " (" + status.label + ")";
}

// The kernel's GPIO character device (/dev/gpiochipN) through its v2 line
// interface of <linux/gpio.h>: the Pi's header chip found by its label, a
// set of its lines held as outputs in one request, their levels set in one
// call. The only place that holds a chip's descriptors.
//
//   gpio_chip_find_in  the Pi's header chip among a directory's gpiochip* entries: 1, or 0
//   gpio_chip_sysfs_label  a chip's label read from sysfs, without opening the chip: "" when unknown
//   gpio_chip_machine_is_pi  1 when the device tree says the machine is a Raspberry Pi
//   gpio_chip_open     hold lines as outputs, low, pulled down, consumer "vorlix": 1, or 0
//   gpio_chip_set      set the held lines from a bit mask (bit i: line i of the request): 1, or 0
//   gpio_chip_close    release the lines; nothing when none are held
//   gpio_chip_is_open  1 while lines are held
//   gpio_chip_lines_free  whether lines are free to request, asking only, holding nothing: 1, or 0
//   gpio_chip_name     a chip as the texts name it: its path, with its label in brackets when known
#ifndef VORLIX_GPIO_CHIP_H
#define VORLIX_GPIO_CHIP_H

#include <string>

// Labels of the chips that carry the Pi's 40-pin header, where the line
// offset is the BCM GPIO number: Pi 5, Pi 4 / 400 / CM4, Pi 1 to 3 / Zero.
constexpr const char *GPIO_CHIP_PI_LABELS[] = {"pinctrl-rp1", "pinctrl-bcm2711", "pinctrl-bcm2835"};
constexpr const char GPIO_CHIP_CONSUMER[] = "vorlix";
constexpr int GPIO_CHIP_LINES_MAX = 32;

// What was found or what failed. error is the errno of the failing step
// (0 when none); line is the line offset it concerns, -1 for the whole
// chip; holder is the consumer name of the program or driver that holds
// that line ("" when it gave none).
struct GpioChipStatus {
    std::string path;
    std::string label;
    int error = 0;
    int line = -1;
    std::string holder;
};

// directory ends with a slash ("/dev/"). Entries named gpiochip* are taken
// in the order of their numbers, links resolved, each chip once. Found: 1,
// with path (directory + entry name) and label. Not found: 0; error is
// EACCES when the Pi's header chip is there but would not open for lack of
// permission: with its path and label when sysfs names it, or with an
// empty path when no chip's label can be read on a machine that is a Pi;
// else ENOENT with an empty path. A chip that would not open and is not
// known to be the header's is passed over.
int gpio_chip_find_in(const char *directory, GpioChipStatus *status);

// Where sysfs is mounted: "/sys", or a tree of a test's own.
extern std::string gpio_chip_sysfs_root;

// The label of the chip whose character device is path, from the
// world-readable label file of its legacy sysfs directory
// (gpio/gpiochip<base>, beside the chip under its parent device; there
// only with CONFIG_GPIO_SYSFS). "" when there is none, or when the
// parent's chips disagree and this one cannot be told from the others.
std::string gpio_chip_sysfs_label(const char *path);

int gpio_chip_machine_is_pi();

// Requests count lines (offsets[i] becomes bit i) as outputs, initially
// low, with a pull-down bias (kept by a chip that has none to give). Any
// lines held before are released first. On failure nothing is held and
// status tells why: EACCES (the chip would not open), EBUSY with the held
// line and its holder, or another errno.
int gpio_chip_open(const char *path, const unsigned *offsets, int count, GpioChipStatus *status);

// errno is left as the kernel gave it on failure (ENODEV: the chip has gone).
int gpio_chip_set(unsigned mask);
void gpio_chip_close();
int gpio_chip_is_open();

// Opens the chip as gpio_chip_open does and only asks about each line.
// Free: 1, with the label. Else 0: EACCES (the chip would not open), EBUSY
// with the first held line and its holder, or another errno.
int gpio_chip_lines_free(const char *path, const unsigned *offsets, int count, GpioChipStatus *status);
std::string gpio_chip_name(const GpioChipStatus &status);

#endif

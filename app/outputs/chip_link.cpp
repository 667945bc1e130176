// The GPIO chip's side of the outputs: which chip and lines, and their link
// kept up while the program runs.
#include "app/outputs/chip_link.h"

#include <string>

#include "app/outputs/output_pins.h"

namespace {

constexpr unsigned ALL_OUTPUTS = (1u << OUTPUT_COUNT) - 1;

std::string chip_directory;
unsigned chip_offsets[OUTPUT_COUNT];

int open_chip(GpioChipStatus *status)
{
    return gpio_chip_find_in(chip_directory.c_str(), status) &&
           gpio_chip_open(status->path.c_str(), chip_offsets, OUTPUT_COUNT, status);
}

// The chip is looked up again: one that comes back may have a new number.
int reconnect()
{
    gpio_chip_close();
    GpioChipStatus status;
    return open_chip(&status);
}

// One call sets all eight. Whatever made it fail, a new request puts the
// lines into a known state again.
unsigned write_lines(unsigned mask, bool *lost)
{
    if (gpio_chip_set(mask))
        return ALL_OUTPUTS;
    *lost = true;
    return 0;
}

}  // namespace

int chip_link_start(const char *directory, GpioChipStatus *status)
{
    chip_directory = directory;
    for (int i = 0; i < OUTPUT_COUNT; ++i)
        chip_offsets[i] = static_cast<unsigned>(OUTPUT_PIN_TABLE[i]);
    return open_chip(status);
}

const OutputPath CHIP_OUTPUT_PATH = {reconnect, write_lines, gpio_chip_close, nullptr};

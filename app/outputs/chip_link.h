// The outputs through the kernel's GPIO character device: the Pi's header
// chip looked up and its eight output lines held (gpio_chip.cpp does the
// requests).
//
//   chip_link_start   find the header chip in a directory and hold the output pins: 1, or 0
//   CHIP_OUTPUT_PATH  the outputs through the chip; a lost chip is looked up and requested again
#ifndef VORLIX_CHIP_LINK_H
#define VORLIX_CHIP_LINK_H

#include "app/outputs/gpio_chip.h"
#include "app/outputs/output_adapter.h"

int chip_link_start(const char *directory, GpioChipStatus *status);

extern const OutputPath CHIP_OUTPUT_PATH;

#endif

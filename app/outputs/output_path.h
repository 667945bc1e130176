// What drives the eight outputs: the pigpio daemon or the kernel's GPIO
// character device, chosen once at start-up. The thermostat writes its
// levels through drive_outputs and does not know which path carries them.
//
//   output_path_start choose the path, pins as outputs, the worker started: "", or why not
//   close_gpio        shutdown of the output path: the daemon connection, or the lines released;
//                     0 when a write would not end and the process must end without its
//                     static destructors (_exit), 1 otherwise
//   drive_outputs     write bit i of mask to output i; a lost link is re-established at most
//                     once per call: the set of outputs written (on the output worker's thread
//                     once the program runs; output_worker.h)
//   gpio_chip_message the operator text of a chip that was found but cannot be used
#ifndef VORLIX_OUTPUT_PATH_H
#define VORLIX_OUTPUT_PATH_H

#include <string>

#include "app/outputs/gpio_chip.h"

std::string output_path_start(const char *directory, void (*answered)());
int close_gpio();
unsigned drive_outputs(unsigned mask);
std::string gpio_chip_message(const GpioChipStatus &status);

#endif

// The eight outputs: which GPIO drives the output of each sensor row.
//
//   output_pin_list  the GPIO numbers of the outputs as the texts name them: "17, 27, ..."
#ifndef VORLIX_OUTPUT_PINS_H
#define VORLIX_OUTPUT_PINS_H

#include <string>

constexpr int OUTPUT_COUNT = 8;
// GPIO numbers (Broadcom) of the outputs; entry i is the output of sensor row i.
constexpr int OUTPUT_PIN_TABLE[OUTPUT_COUNT] = {17, 27, 22, 10, 9, 11, 5, 6};

// Filled from the table when the output path is chosen.
extern int output_pins[OUTPUT_COUNT];
// The daemon's handle of the command connection, -1 while there is none
// (daemon_link.cpp).
extern int pi_handle;

std::string output_pin_list();

#endif

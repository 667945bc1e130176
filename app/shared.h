// What the window shows and tries that the setup check shows and tries
// alike: the texts of ROM codes, numbers and bus errors, the scratchpads
// that hold no measurement, the names the port scan tries. No GTK.
//
//   serial_port_names_in  the names of a directory that the scan tries, in directory order
//   format_rom_id         FF-SSSSSSSSSSSS-CC text of a ROM code (18 characters)
//   format_one_decimal    one decimal, always a full stop; +Infinity, -Infinity, NaN
//   error_text            operator text of an OwError code, "" for any other value
//   is_power_on_scratchpad  a DS18x20's power-up value: 85.0 with bytes 6 and 7 as at power-up
//   is_all_zero_scratchpad  nine zero bytes, as a line held low reads
#ifndef VORLIX_SHARED_H
#define VORLIX_SHARED_H

#include <cstdint>
#include <string>
#include <vector>

#include "onewire/onewire.h"

// Every entry that is not a directory, whose name begins with "tty" in any
// case and that ow_port_node takes for a serial port, without the directory.
std::vector<std::string> serial_port_names_in(const char *directory, const OwPortRoots &roots);

std::string format_rom_id(const uint8_t *rom);
std::string format_one_decimal(float value);
const char *error_text(int code);
bool is_power_on_scratchpad(uint8_t family, const uint8_t *scratchpad);
bool is_all_zero_scratchpad(const uint8_t *scratchpad);

#endif

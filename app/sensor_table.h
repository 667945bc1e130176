// Operator interface: the sensors found on the bus, their table, the
// measurement cycle, thresholds and GPIO outputs.
//
//   scan_serial_ports     offer every /dev/tty* that opens in the port selector: 0
//   serial_port_names_in  the names of a directory that the scan tries, in directory order
//   search_sensors        rebuild sensor_list and the table from the ROM search
//   format_rom_id         FF-SSSSSSSSSSSS-CC text of a ROM code (18 characters)
//   format_one_decimal    one decimal, always a full stop; +Infinity, -Infinity, NaN
//   output_pin_list       the GPIO numbers of the outputs as the texts name them: "17, 27, ..."
//   show_message          modal message dialog with one OK button
//   poll_sensors          one measurement cycle: read, update outputs, start conversion
//   error_text            operator text of an OwError code, "" for any other value
//   is_power_on_scratchpad  a DS18x20's power-up value: 85.0 with bytes 6 and 7 as at power-up
//   is_all_zero_scratchpad  nine zero bytes, as a line held low reads
//   init_gpio             choose the output path (pigpio daemon, else the GPIO chip), pins as
//                         outputs; exits on failure
//   init_gpio_in          the same, with the GPIO chips looked up in another directory
//   close_gpio            shutdown of the output path: the daemon connection, or the lines released;
//                         0 when a write would not end and the process must end without its
//                         static destructors (_exit), 1 otherwise
//   update_outputs        compare with thresholds, hand the eight levels to the output worker
//   show_output_states    the state column from the worker's answer: what each pin was given
//   edit_threshold        ask for a new threshold of the selected row
//   ask_text              input dialog: the text confirmed, "" when closed
//   parse_decimal         a typed number, full stop or the locale's separator
//   parse_decimal_number  the same: 1 and the value, or 0 (value 0.0) when no number was read
#ifndef VORLIX_SENSOR_TABLE_H
#define VORLIX_SENSOR_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "onewire/onewire.h"

constexpr int COLUMN_ID = 0;
constexpr int COLUMN_TEMPERATURE = 1;
constexpr int COLUMN_THRESHOLD = 2;
constexpr int COLUMN_PIN = 3;
constexpr int COLUMN_STATE = 4;

constexpr float DEFAULT_THRESHOLD = 90.0f;
constexpr uint8_t SENSOR_STATUS_PENDING = 255;
constexpr int OUTPUT_COUNT = 8;
// GPIO numbers (Broadcom) of the outputs; entry i is the output of sensor row i.
constexpr int OUTPUT_PIN_TABLE[OUTPUT_COUNT] = {17, 27, 22, 10, 9, 11, 5, 6};

struct SensorRecord {
    uint8_t rom[OW_ROM_SIZE];
    float temperature;
    uint8_t status;
    float threshold;
};

extern std::vector<SensorRecord> sensor_list;
extern int output_pins[OUTPUT_COUNT];
extern int pi_handle;

int scan_serial_ports();
// The scan over another directory (with its trailing slash), for tests.
int scan_serial_ports_in(const char *directory);
// Every entry that is not a directory and whose name begins with "tty" in
// any case, without the directory.
std::vector<std::string> serial_port_names_in(const char *directory);

void search_sensors();
std::string format_rom_id(const uint8_t *rom);
std::string format_one_decimal(float value);
std::string output_pin_list();
void show_message(const char *title, const char *text);

void poll_sensors();
const char *error_text(int code);
bool is_power_on_scratchpad(uint8_t family, const uint8_t *scratchpad);
bool is_all_zero_scratchpad(const uint8_t *scratchpad);

void init_gpio();
// The GPIO chips under another directory (with its trailing slash), for tests.
void init_gpio_in(const char *directory);
int close_gpio();
void update_outputs();
void show_output_states();
void edit_threshold();
std::string ask_text(const char *title, const char *message, const char *initial);
float parse_decimal(const char *text);
int parse_decimal_number(const char *text, float *value);

#endif

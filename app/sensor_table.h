// Operator interface: the sensors found on the bus, their table, the
// measurement cycle, thresholds and GPIO outputs. What of it needs no GTK
// is declared in app/shared.h; the outputs themselves in
// app/outputs/gpio_outputs.h.
//
//   scan_serial_ports     offer every /dev/tty* that is a free serial port and opens in the port selector: 0
//   search_sensors        rebuild sensor_list and the table from the ROM search
//   show_message          modal message dialog with one OK button
//   poll_sensors          one measurement cycle: read, update outputs, start conversion
//   init_gpio             start the outputs (output_path_start); on failure shows why and exits
//   init_gpio_in          the same, with the GPIO chips looked up in another directory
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

#include "app/outputs/gpio_outputs.h"
#include "app/shared.h"
#include "onewire/onewire.h"

constexpr int COLUMN_ID = 0;
constexpr int COLUMN_TEMPERATURE = 1;
constexpr int COLUMN_THRESHOLD = 2;
constexpr int COLUMN_PIN = 3;
constexpr int COLUMN_STATE = 4;

constexpr float DEFAULT_THRESHOLD = 90.0f;
constexpr uint8_t SENSOR_STATUS_PENDING = 255;

struct SensorRecord {
    uint8_t rom[OW_ROM_SIZE];
    float temperature;
    uint8_t status;
    float threshold;
};

extern std::vector<SensorRecord> sensor_list;

int scan_serial_ports();
// The scan over another directory (with its trailing slash) and other
// sysfs and proc trees, for tests.
int scan_serial_ports_in(const char *directory, const OwPortRoots &roots);

void search_sensors();
void show_message(const char *title, const char *text);

void poll_sensors();

void init_gpio();
// The GPIO chips under another directory (with its trailing slash), for tests.
void init_gpio_in(const char *directory);
void update_outputs();
void show_output_states();
void edit_threshold();
std::string ask_text(const char *title, const char *message, const char *initial);
float parse_decimal(const char *text);
int parse_decimal_number(const char *text, float *value);

#endif

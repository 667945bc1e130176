// The output pin table, filled when the output path is chosen.
#include "app/sensor_table.h"

int output_pins[OUTPUT_COUNT];

#include "app/sensor_table.h"
// placeholder until the outputs land
int output_pins[OUTPUT_COUNT];
int pi_handle;
void init_gpio() {}
void update_outputs() {}
void edit_threshold() {}
float parse_decimal(const char *) { return 0.0f; }

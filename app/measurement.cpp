#include "app/sensor_table.h"
// placeholder until the measurement cycle lands
void poll_sensors() {}
const char *error_text(int) { return ""; }

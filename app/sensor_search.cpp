#include "app/sensor_table.h"
// placeholder until the sensor search lands
std::vector<SensorRecord> sensor_list;
void search_sensors() {}
std::string format_rom_id(const uint8_t *) { return {}; }
std::string format_one_decimal(float) { return {}; }

// The texts of a ROM code and of a number as the window shows them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/sensor_table.h"

std::string format_rom_id(const uint8_t *rom)
{
    char text[19];
    std::snprintf(text, sizeof text, "%02X-%02X%02X%02X%02X%02X%02X-%02X", rom[0], rom[6], rom[5],
                  rom[4], rom[3], rom[2], rom[1], rom[7]);
    return text;
}

std::string format_one_decimal(float value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Infinity" : "-Infinity";
    if (value == 0.0f)
        return "0.0";
    // "%.1f" rounds the exact binary value, ties to even; the locale may
    // give a comma, the table always shows a full stop.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
    if (char *comma = std::strchr(text, ','))
        *comma = '.';
    return text;
}

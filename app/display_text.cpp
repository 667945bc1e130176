// The texts of a ROM code, of a number and of a bus error as the window
// shows them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/shared.h"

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

const char *error_text(int code)
{
    switch (code) {
    case OW_OK:
        return "Нет ошибок";
    case OW_ERR_NO_PORT:
        return "Нет открытого COM порта";
    case OW_ERR_NO_PRESENCE:
        return "Нет ответа от '1-Wire' устройств";
    case OW_ERR_IO:
        return "Ошибка обмена данными";
    case OW_ERR_SPEED:
        return "Ошибка изменения скорости порта";
    case OW_ERR_SEARCH:
        return "Ошибка при поиске '1-Wire' устройств";
    case OW_ERR_ARGUMENT:
        return "Ошибка в аргументе функции";
    case OW_ERR_NO_DATA:
        return "Нет данных";
    case OW_ERR_CRC:
        return "Ошибка CRC";
    case OW_ERR_PORT_BUSY:
        return "Порт занят другой программой";
    default:
        return "";
    }
}

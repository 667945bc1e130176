// The once-a-second measurement cycle: read the conversion the previous
// cycle started, switch the outputs, start the next conversion.
#include "app/sensor_table.h"
#include "app/window.h"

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
    default:
        return "";
    }
}

// The scratchpad a DS18x20 holds from power-up until its first conversion:
// 85.0 degC with 0x0C in byte 6 and 0x10 in byte 7. A sensor that lost its
// power after the conversion start shows it in place of the conversion.
// A genuine DS18B20 that measures 85.0 leaves 0x10 in byte 6, never 0x0C;
// clones that keep byte 6 at 0x0C, and a DS18S20 at 85.0, cannot be told.
// The D-family clones power up at 25.0 with nothing to tell it by.
constexpr uint8_t DS18B20_POWER_ON_LSB = 0x50;
constexpr uint8_t DS18B20_POWER_ON_MSB = 0x05;
constexpr uint8_t DS18S20_POWER_ON_LSB = 0xAA;
constexpr uint8_t DS18S20_POWER_ON_MSB = 0x00;
constexpr uint8_t POWER_ON_BYTE_6 = 0x0C;
constexpr uint8_t COUNT_PER_C = 0x10;

static bool is_power_on_scratchpad(uint8_t family, const uint8_t *scratchpad)
{
    uint8_t lsb;
    uint8_t msb;
    if (family == DS18B20_FAMILY) {
        lsb = DS18B20_POWER_ON_LSB;
        msb = DS18B20_POWER_ON_MSB;
    } else if (family == DS18S20_FAMILY) {
        lsb = DS18S20_POWER_ON_LSB;
        msb = DS18S20_POWER_ON_MSB;
    } else {
        return false;
    }
    return scratchpad[0] == lsb && scratchpad[1] == msb && scratchpad[6] == POWER_ON_BYTE_6 &&
           scratchpad[7] == COUNT_PER_C;
}

// A data line held low reads as nine zero bytes, whose CRC-8 checks out;
// no DS18x20 sends that (byte 7 is never 0).
static bool is_all_zero(const uint8_t *scratchpad)
{
    for (int i = 0; i < DS18_SCRATCHPAD_SIZE; ++i) {
        if (scratchpad[i] != 0)
            return false;
    }
    return true;
}

static void read_sensor(SensorRecord &record)
{
    uint8_t scratchpad[DS18_SCRATCHPAD_SIZE];
    if (!ow_match_rom(record.rom, OW_DEFAULT_PORT)) {
        record.status = static_cast<uint8_t>(ow_last_error());
        return;
    }
    if (!ds18_read_scratchpad(scratchpad, OW_DEFAULT_PORT)) {
        record.status = static_cast<uint8_t>(ow_last_error());
        return;
    }
    float temperature = 0.0f;
    int status = ds18_decode_temperature(record.rom[0], scratchpad, &temperature);
    if (status == OW_OK && is_all_zero(scratchpad))
        status = OW_ERR_CRC;
    else if (status == OW_OK && is_power_on_scratchpad(record.rom[0], scratchpad))
        status = OW_ERR_NO_DATA;
    if (status == OW_OK)
        record.temperature = temperature;
    record.status = static_cast<uint8_t>(status);
}

void poll_sensors()
{
    // An adapter that hung up is looked for once a cycle; until it is back,
    // the rows show how its exchanges fail.
    ow_reopen_port(OW_DEFAULT_PORT);
    int row = 0;
    for (SensorRecord &record : sensor_list) {
        if (record.status == 0)
            read_sensor(record);
        if (record.status == 0)
            sensor_table_set_cell(row, COLUMN_TEMPERATURE, format_one_decimal(record.temperature).c_str());
        else
            sensor_table_set_cell(row, COLUMN_TEMPERATURE, error_text(record.status));
        ++row;
    }

    update_outputs();

    int code = 0;
    if (!ow_skip_rom(OW_DEFAULT_PORT) || !ds18_convert(0, OW_DEFAULT_PORT))
        code = ow_last_error();
    for (SensorRecord &record : sensor_list)
        record.status = static_cast<uint8_t>(code);
}

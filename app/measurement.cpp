// The once-a-second measurement cycle: read the conversion the previous
// cycle started, switch the outputs, start the next conversion.
#include "app/sensor_table.h"
#include "app/window.h"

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
    if (status == OW_OK && is_all_zero_scratchpad(scratchpad))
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

// The sensor list, its mirror in the sensor table, and the bus search that
// rebuilds both.
#include <cstring>
#include <string>

#include "app/sensor_table.h"
#include "app/window.h"

std::vector<SensorRecord> sensor_list;

static std::string sensor_row_text(const SensorRecord &record, size_t row)
{
    std::string text = format_rom_id(record.rom);
    text += "\n\n";
    text += format_one_decimal(record.threshold);
    text += '\n';
    if (row < static_cast<size_t>(OUTPUT_COUNT))
        text += std::to_string(output_pins[row]);
    text += "\nВыкл";
    return text;
}

void search_sensors()
{
    // Every single slot of the search may wait out an adapter's latency.
    busy_cursor_on();
    if (ow_port_handle(OW_DEFAULT_PORT) == 0) {
        busy_cursor_off();
        show_message("", "Нет открытого COM порта");
        return;
    }
    sensor_list.clear();
    sensor_table_clear();
    ow_search_reset();
    uint8_t rom[OW_ROM_SIZE];
    while (ow_search_next(rom, OW_DEFAULT_PORT) == 1) {
        if (rom[0] != DS18B20_FAMILY && rom[0] != DS18S20_FAMILY)
            continue;
        // A code disturbed on the line names no device: its row would read
        // nothing for ever and move every later sensor onto the next output.
        if (!ow_rom_crc_ok(rom))
            continue;
        SensorRecord record{};
        std::memcpy(record.rom, rom, sizeof rom);
        record.status = SENSOR_STATUS_PENDING;
        record.threshold = DEFAULT_THRESHOLD;
        sensor_list.push_back(record);
        size_t row = sensor_list.size() - 1;
        sensor_table_add_row(static_cast<int>(row), sensor_row_text(record, row).c_str());
    }
    busy_cursor_off();
}

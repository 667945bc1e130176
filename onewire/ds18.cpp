// DS18B20 / DS18S20 function commands and the scratchpad decoding.
#include "onewire/onewire.h"

#include <cstdint>

#include "onewire/clock.h"
#include "onewire/thread_state.h"

namespace {

constexpr int SCRATCHPAD_CRC_INDEX = 8;
constexpr float DS18B20_UNITS_PER_DEGREE = 16.0f;
constexpr float DS18S20_UNITS_PER_DEGREE = 2.0f;

int send_command(uint8_t command, PortId port)
{
    return ow_write_block(&command, 1, port);
}

}  // namespace

int ds18_convert(int wait_ms, PortId port)
{
    // A port that cannot be resolved shows in the last error, so that is tested before anything is
    // sent.
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    if (!send_command(DS18_CMD_CONVERT_T, port))
        return 0;
    // Success means the command was sent and echoed; without a wait the caller must allow for the
    // conversion time.
    if (wait_ms > 0)
        ow_sleep_ms(wait_ms);
    return 1;
}

// The buffer must hold DS18_SCRATCHPAD_SIZE bytes and is filled only after the whole block has
// arrived. The CRC is left to ds18_decode_temperature().
int ds18_read_scratchpad(uint8_t *scratchpad, PortId port)
{
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    if (!send_command(DS18_CMD_READ_SCRATCHPAD, port))
        return 0;
    return ow_read_block(scratchpad, DS18_SCRATCHPAD_SIZE, port);
}

int ds18_read_power_supply(int *parasite, PortId port)
{
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    if (!send_command(DS18_CMD_READ_POWER_SUPPLY, port))
        return 0;
    if (parasite == nullptr) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    // A failed read also returns 0, which would pass for parasite power, so the last error is
    // checked before the bit is used.
    const int bit = ow_read_bit(port, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT);
    if (ow_last_error() != OW_OK)
        return 0;
    *parasite = bit == 0 ? 1 : 0;
    return 1;
}

int ds18_decode_temperature(int family, const uint8_t *scratchpad, float *temperature)
{
    // A missing buffer cannot hold a reading; it must not be dereferenced.
    if (scratchpad == nullptr || temperature == nullptr)
        return OW_ERR_ARGUMENT;
    const int crc = ow_crc8(scratchpad, SCRATCHPAD_CRC_INDEX);
    if (static_cast<uint8_t>(crc) != scratchpad[SCRATCHPAD_CRC_INDEX])
        return OW_ERR_CRC;
    // Low byte first, signed: 0x5E, 0xFF is -162, or -10.125 degrees at 16 units per degree.
    const int16_t raw = static_cast<int16_t>(static_cast<uint16_t>(scratchpad[0] | (scratchpad[1] << 8)));
    // Any family but DS18B20 gets 2 units per degree: raw 50 is 25.0.
    const float units = static_cast<uint8_t>(family) == DS18B20_FAMILY ? DS18B20_UNITS_PER_DEGREE
                                                                       : DS18S20_UNITS_PER_DEGREE;
    *temperature = static_cast<float>(raw) / units;
    return OW_OK;
}

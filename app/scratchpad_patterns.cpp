// Scratchpads that pass their CRC-8 check and still hold no measurement.
#include "app/shared.h"

namespace {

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

}  // namespace

bool is_power_on_scratchpad(uint8_t family, const uint8_t *scratchpad)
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
bool is_all_zero_scratchpad(const uint8_t *scratchpad)
{
    for (int i = 0; i < DS18_SCRATCHPAD_SIZE; ++i) {
        if (scratchpad[i] != 0)
            return false;
    }
    return true;
}

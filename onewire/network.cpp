// Network layer: CRC-8, the ROM commands and the ROM search.
#include "onewire/onewire.h"

#include <cstring>

#include "onewire/thread_state.h"

namespace {

// The polynomial x^8 + x^5 + x^4 + 1 with its bits reversed, as ow_crc8 shifts right and takes the
// low bit first.
constexpr uint8_t CRC8_POLY_REFLECTED = 0x8C;
constexpr int SEARCH_READ_SLOT = OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT;
constexpr int SEARCH_WRITE_SLOT = OW_SLOT_WAIT | OW_SLOT_DROP_ECHO;

int send_command(uint8_t command, PortId port)
{
    return ow_write_block(&command, 1, port);
}

uint8_t crc8_of(const uint8_t *data, int length)
{
    uint8_t crc = 0;
    for (int i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int b = 0; b < 8; ++b) {
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc = static_cast<uint8_t>(crc >> 1);
            if (mix)
                crc ^= CRC8_POLY_REFLECTED;
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return crc;
}

}  // namespace

int ow_crc8(const uint8_t *data, int length)
{
    if (data == nullptr || length <= 0) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    ow_set_last_error(OW_OK);
    return crc8_of(data, length);
}

bool ow_rom_crc_ok(const uint8_t *rom)
{
    return rom != nullptr && crc8_of(rom, OW_ROM_SIZE - 1) == rom[OW_ROM_SIZE - 1];
}

int ow_skip_rom(PortId port)
{
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    if (!ow_reset(port))
        return 0;
    return send_command(OW_CMD_SKIP_ROM, port);
}

int ow_match_rom(const uint8_t *rom, PortId port)
{
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    if (!ow_reset(port))
        return 0;
    if (!send_command(OW_CMD_MATCH_ROM, port))
        return 0;
    // Success means the bytes went out; the presence pulse may have come from another device than
    // the addressed one.
    return ow_write_block(rom, OW_ROM_SIZE, port);
}

int ow_search_reset()
{
    // With last_discrepancy 0 no position matches, so the next pass takes the 0 branch at every
    // conflict.
    std::memset(&ow_thread_record().search, 0, sizeof(SearchState));
    return 1;
}

int ow_search_next(uint8_t *rom_out, PortId port)
{
    if (rom_out == nullptr) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    // The state belongs to the thread, not to the port: an enumeration on another port needs
    // ow_search_reset first.
    return ow_search_step(rom_out, &ow_thread_record().search, port, OW_CMD_SEARCH_ROM);
}

int ow_search_step(uint8_t *rom_out, SearchState *state, PortId port, int command)
{
    if (rom_out == nullptr || state == nullptr) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    if (state->last_device_flag != 0) {
        ow_set_last_error(OW_ERR_NO_DATA);
        return 0;
    }
    ow_flush_input(port);
    if (!ow_reset(port))
        return 0;
    send_command(static_cast<uint8_t>(command), port);
    if (ow_last_error() != OW_OK)
        return 0;

    // Positions run from 1 to 64, which leaves 0 to mean that no conflict took the 0 branch.
    int position = 1;
    int last_zero = 0;
    for (int n = 0; n < OW_ROM_SIZE; ++n) {
        for (uint8_t m = 1; m != 0; m = static_cast<uint8_t>(m << 1), ++position) {
            const int bit = ow_read_bit(port, SEARCH_READ_SLOT);
            if (ow_last_error() != OW_OK)
                return 0;
            const int complement = ow_read_bit(port, SEARCH_READ_SLOT);
            if (ow_last_error() != OW_OK)
                return 0;
            int direction;
            // Two ones mean that no device answered; two zeros mean that devices with both values
            // are still selected. If two codes first differ at position 9, the first pass takes 0
            // there and stores 9; the second takes 1, finds no other conflict and sets
            // last_device_flag.
            if (bit == 1 && complement == 1) {
                ow_set_last_error(OW_ERR_SEARCH);
                return 0;
            } else if (bit != complement) {
                direction = bit;
            } else if (state->last_discrepancy > position) {
                // Before the last conflict the pass repeats the previous ROM's path, to arrive at
                // the same branch point.
                direction = (state->rom[n] & m) != 0 ? 1 : 0;
            } else {
                direction = state->last_discrepancy == position ? 1 : 0;
            }
            // Only a conflict left by its 0 branch still has a branch to visit; the highest such
            // position is kept.
            if (bit == 0 && complement == 0 && direction == 0)
                last_zero = position;
            if (direction == 1)
                state->rom[n] = static_cast<uint8_t>(state->rom[n] | m);
            else
                state->rom[n] = static_cast<uint8_t>(state->rom[n] & ~m);
            // Devices whose bit differs from direction drop out until the next reset, so this must
            // follow both reads.
            ow_write_bit(direction, port, SEARCH_WRITE_SLOT);
        }
    }

    // Stored only after all 64 bits: a pass that fails midway keeps the old branch point.
    state->last_discrepancy = last_zero;
    if (last_zero == 0)
        state->last_device_flag = 1;
    std::memcpy(rom_out, state->rom, OW_ROM_SIZE);
    return 1;
}

SearchState *ow_search_state()
{
    return &ow_thread_record().search;
}

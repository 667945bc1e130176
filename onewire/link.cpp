// UART link primitives: a reset is one byte 0xF0 at 9600 baud, a time slot
// one byte at 115200 baud, and the bus is read from the echoes.
#include "onewire/onewire.h"

#include <cstring>
#include <memory>
#include <new>

#include "onewire/clock.h"
#include "onewire/link_waits.h"
#include "onewire/port_table.h"
#include "onewire/thread_state.h"

namespace {

constexpr uint8_t RESET_BYTE = 0xF0;
constexpr uint8_t SLOT_ONE = 0xFF;
constexpr uint8_t SLOT_ZERO = 0x00;

bool block_arguments_valid(const void *data, int count)
{
    return data != nullptr && count >= 1 && count <= OW_BLOCK_MAX;
}

std::unique_ptr<uint8_t[]> allocate_slots(int count)
{
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(count) * OW_SLOTS_PER_BYTE]);
}

// Reads exactly the 8 x count echoes of a block into slots; anything else
// is an exchange error and leaves no input pending.
bool take_block_echoes(PortId port, uint8_t *slots, int count)
{
    const int wanted = count * OW_SLOTS_PER_BYTE;
    if (ow_pt_pending(port) != wanted) {
        ow_flush_input(port);
        ow_set_last_error(OW_ERR_IO);
        return false;
    }
    if (ow_pt_read(port, slots, wanted) != wanted) {
        ow_set_last_error(OW_ERR_IO);
        return false;
    }
    return true;
}

// One reset pulse on a resolved, open port. The echo bytes pending when the
// reset wait ends are counted and the first of them read; anything but one
// byte is no clean echo, and the rest is dropped. The line
// goes back to 115200 baud in every outcome after the switch to 9600.
// Returns 1 for exactly one echo byte read; else 0 with the last error set.
int reset_pulse(PortId port, OwResetEcho *echo)
{
    *echo = OwResetEcho{0, 0};
    if (!ow_set_speed(port, 9600))
        return 0;
    ow_flush_input(port);

    int result = 0;
    const uint8_t pulse = RESET_BYTE;
    if (ow_pt_write(port, &pulse, 1) != 1) {
        ow_set_last_error(OW_ERR_IO);
    } else {
        ow_wait_reset_echo(port);
        const int pending = ow_pt_pending(port);
        uint8_t first = 0;
        const int got = pending > 0 ? ow_pt_read(port, &first, 1) : 0;
        echo->count = pending;
        echo->first = got == 1 ? first : 0;
        if (pending == 1 && got == 1) {
            result = 1;
        } else {
            ow_set_last_error(OW_ERR_IO);
            ow_flush_input(port);
        }
    }
    ow_set_speed(port, 115200);
    return result;
}

}  // namespace

int ow_reset(PortId port)
{
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    OwResetEcho echo;
    if (!reset_pulse(port, &echo))
        return 0;
    if (echo.first != RESET_BYTE)
        return 1;
    // After a failed switch back the error says so, and stays.
    if (ow_last_error() == OW_OK)
        ow_set_last_error(OW_ERR_NO_PRESENCE);
    return 0;
}

int ow_reset_echo(OwResetEcho *echo, PortId port)
{
    if (echo == nullptr) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    *echo = OwResetEcho{0, 0};
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    return reset_pulse(port, echo);
}

void ow_write_bit(int bit, PortId port, int options)
{
    const uint8_t slot = (bit & 1) ? SLOT_ONE : SLOT_ZERO;
    ow_pt_write(port, &slot, 1);
    if ((options & OW_SLOT_WAIT) == 0)
        return;
    ow_wait_slot_echo(port);
    if ((options & OW_SLOT_DROP_ECHO) != 0 && ow_pt_pending(port) > 0) {
        uint8_t echo = 0;
        ow_pt_read(port, &echo, 1);
    }
}

int ow_read_bit(PortId port, int options)
{
    ow_set_last_error(OW_OK);
    if ((options & OW_SLOT_FLUSH) != 0)
        ow_flush_input(port);
    if ((options & OW_SLOT_SEND) != 0) {
        const uint8_t slot = SLOT_ONE;
        if (ow_pt_write(port, &slot, 1) != 1) {
            ow_set_last_error(OW_ERR_IO);
            return 0;
        }
    }
    if ((options & OW_SLOT_WAIT) != 0)
        ow_wait_slot_echo(port);
    uint8_t echo = 0;
    if (ow_pt_pending(port) == 1 && ow_pt_read(port, &echo, 1) == 1)
        return echo == SLOT_ONE ? 1 : 0;
    ow_set_last_error(OW_ERR_IO);
    return 0;
}

void ow_touch_byte(int value, PortId port)
{
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return;
    for (int i = 0; i < 8; ++i) {
        ow_write_bit((value >> i) & 1, port, OW_SLOT_WAIT);
        ow_read_bit(port, 0);
        if (ow_last_error() != OW_OK)
            return;
    }
}

int ow_write_block(const uint8_t *data, int count, PortId port)
{
    if (!block_arguments_valid(data, count)) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    std::unique_ptr<uint8_t[]> slots = allocate_slots(count);
    if (!slots) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    for (int i = 0; i < count; ++i)
        for (int b = 0; b < OW_SLOTS_PER_BYTE; ++b)
            slots[i * OW_SLOTS_PER_BYTE + b] = ((data[i] >> b) & 1) ? SLOT_ONE : SLOT_ZERO;

    const int total = count * OW_SLOTS_PER_BYTE;
    if (ow_pt_write(port, slots.get(), total) != total) {
        ow_set_last_error(OW_ERR_IO);
        return 0;
    }
    ow_wait_block_echo(port, count, ow_clock_ms());
    return take_block_echoes(port, slots.get(), count) ? 1 : 0;
}

int ow_read_block(uint8_t *buffer, int count, PortId port)
{
    if (!block_arguments_valid(buffer, count)) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    port = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    const int64_t start = ow_clock_ms();
    std::unique_ptr<uint8_t[]> slots = allocate_slots(count);
    if (!slots) {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }
    const int total = count * OW_SLOTS_PER_BYTE;
    std::memset(slots.get(), SLOT_ONE, static_cast<size_t>(total));
    if (ow_pt_write(port, slots.get(), total) != total) {
        ow_set_last_error(OW_ERR_IO);
        return 0;
    }
    ow_wait_block_echo(port, count, start);
    if (!take_block_echoes(port, slots.get(), count))
        return 0;
    for (int i = 0; i < count; ++i) {
        uint8_t value = 0;
        for (int b = 0; b < OW_SLOTS_PER_BYTE; ++b)
            if (slots[i * OW_SLOTS_PER_BYTE + b] == SLOT_ONE)
                value = static_cast<uint8_t>(value | (1u << b));
        buffer[i] = value;
    }
    return 1;
}

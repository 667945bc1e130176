/*
 * Simulates 1-Wire temperature sensors one reset pulse or time slot at a time. A reset puts each
 * plugged device into the ROM command step. Every slot then runs in two passes: devices first say
 * whether they pull the line low, then all take in the resulting level and advance their own
 * state. Completed commands start conversions or load the bytes to send. Time comes only from the
 * caller's now_ns, and finished conversions are noticed when a device is next touched. A separate
 * observer decodes the master's bits for the counters.
 */
#include "tools/owsim/bus_model.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint8_t PRESENCE_MASK = 0xE0;  // the presence pulse overlaps the high data bits
constexpr uint8_t READ_ZERO_MASK = 0xFE;  // a device holding the line low past the start bit
constexpr uint8_t CONFIG_12_BIT = 0x7F;
constexpr uint8_t RESERVED = 0xFF;
constexpr uint8_t COUNT_PER_C = 0x10;
constexpr uint8_t POWER_ON_COUNT_REMAIN = 0x0C;
constexpr int16_t DS18B20_POWER_ON_RAW = 0x0550;  // 85.0 degC
// This part counts in half degrees, so 0x00AA is 170, or 85.0 degC.
constexpr int16_t DS18S20_POWER_ON_RAW = 0x00AA;
constexpr int16_t D_FAMILY_POWER_ON_RAW = 0x0190;  // 25.0 degC

// What a part leaves in bytes 2..7 besides the temperature, and how long
// its 12-bit conversion takes.
struct PartBytes {
    uint8_t alarm_high;
    uint8_t alarm_low;
    uint8_t config;
    uint8_t reserved_5;
    uint8_t reserved_6;  // after a conversion; the genuine part computes it
    uint8_t reserved_7;
    int16_t power_on_raw;
    uint8_t power_on_6;
    int conversion_ms;
};

PartBytes part_bytes(SimKind kind, SimModel model)
{
    // The model is ignored for a DS18S20. Its byte 6 is always supplied by the caller, so the 0
    // here is never sent.
    if (kind == SimKind::DS18S20)
        return {0x4B, 0x46, RESERVED, RESERVED, 0, COUNT_PER_C, DS18S20_POWER_ON_RAW, POWER_ON_COUNT_REMAIN,
                SIM_DS18S20_CONVERSION_MS};
    switch (model) {
    case SimModel::B:
        return {0x4B, 0x46, CONFIG_12_BIT, RESERVED, 0x0C, 0x10, DS18B20_POWER_ON_RAW, 0x0C, 675};
    case SimModel::C:
        return {0x55, 0x00, CONFIG_12_BIT, RESERVED, 0x0C, 0x10, DS18B20_POWER_ON_RAW, 0x0C, 30};
    case SimModel::D1:
        return {0x55, 0x05, CONFIG_12_BIT, 0x00, 0x0C, 0x66, D_FAMILY_POWER_ON_RAW, 0x0C, 525};
    case SimModel::D2:
        return {0x55, 0x05, CONFIG_12_BIT, 0x7E, 0x81, 0x66, D_FAMILY_POWER_ON_RAW, 0x81, 11};
    case SimModel::GENUINE:
        break;
    }
    return {0x4B, 0x46, CONFIG_12_BIT, RESERVED, 0, 0x10, DS18B20_POWER_ON_RAW, 0x0C, 600};
}

// Bits go out lowest first within each byte: position 12 is bit 4 of byte 1.
int rom_bit(const SimRom &rom, int position)
{
    return (rom[position / 8] >> (position % 8)) & 1;
}

int16_t clamp_raw(double units)
{
    const double rounded = std::nearbyint(units);
    return static_cast<int16_t>(std::clamp(rounded, -32768.0, 32767.0));
}

// The temperature is stored low byte first: 25.0625 degC is 401, or 0x0191, and becomes 0x91,
// 0x01. Byte 8 stays 0 here because the CRC is computed only when the scratchpad is read.
std::array<uint8_t, SIM_SCRATCHPAD_SIZE> scratchpad_for_raw(const PartBytes &part, uint16_t raw, uint8_t byte_6)
{
    return {static_cast<uint8_t>(raw & 0xFF), static_cast<uint8_t>(raw >> 8), part.alarm_high, part.alarm_low,
            part.config, part.reserved_5, byte_6, part.reserved_7, 0};
}

// A genuine DS18B20 leaves COUNT_PER_C minus the fraction bits in byte 6;
// the clones leave their fixed value.
uint8_t ds18b20_byte_6(const SimDevice &device, const PartBytes &part, uint16_t raw)
{
    // For raw 0x0191 the fraction is 1, giving 0x0F; a whole degree gives 0x10.
    if (device.model == SimModel::GENUINE)
        return static_cast<uint8_t>(COUNT_PER_C - (raw & 0x0F));
    return part.reserved_6;
}

// The scratchpad a conversion at this moment leaves behind.
std::array<uint8_t, SIM_SCRATCHPAD_SIZE> convert(const SimDevice &device, int64_t now_ns)
{
    const PartBytes part = part_bytes(device.kind, device.model);
    // Fixed bytes bypass the temperature model, so drift and base have no effect on them.
    if (device.raw_fixed) {
        const uint16_t raw = static_cast<uint16_t>(device.raw_low | (device.raw_high << 8));
        const uint8_t byte_6 =
            device.kind == SimKind::DS18B20 ? ds18b20_byte_6(device, part, raw) : POWER_ON_COUNT_REMAIN;
        return scratchpad_for_raw(part, raw, byte_6);
    }
    const double celsius = sim_device_celsius(device, now_ns);
    if (device.kind == SimKind::DS18B20) {
        const uint16_t raw = static_cast<uint16_t>(clamp_raw(celsius * 16.0));
        return scratchpad_for_raw(part, raw, ds18b20_byte_6(device, part, raw));
    }
    // The DS18S20 reports half degrees; COUNT_REMAIN carries the finer part
    // as TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C.
    const int16_t raw = clamp_raw(celsius * 2.0);
    const double truncated = std::floor(celsius * 2.0) / 2.0;
    const double remain = COUNT_PER_C - std::nearbyint((celsius - truncated + 0.25) * COUNT_PER_C);
    const uint8_t count_remain = static_cast<uint8_t>(std::clamp(remain, 0.0, double(COUNT_PER_C)));
    return scratchpad_for_raw(part, static_cast<uint16_t>(raw), count_remain);
}

std::array<uint8_t, SIM_SCRATCHPAD_SIZE> power_on_scratchpad(const SimDevice &device)
{
    const PartBytes part = part_bytes(device.kind, device.model);
    return scratchpad_for_raw(part, static_cast<uint16_t>(part.power_on_raw), part.power_on_6);
}

// An override of 0 counts as set and makes conversions finish at once; only a negative value falls
// back to the model's own time.
int conversion_ms(const BusModel &bus, const SimDevice &device)
{
    return bus.conversion_ms >= 0 ? bus.conversion_ms : part_bytes(device.kind, device.model).conversion_ms;
}

// No timer runs. This is called wherever a finished conversion could become visible, and until
// then the scratchpad keeps the previous result.
void finish_conversion(SimDevice &device, int64_t now_ns)
{
    if (device.conversion_pending && now_ns >= device.conversion_done_ns) {
        device.scratchpad = device.converted;
        device.conversion_pending = false;
    }
}

// Where a device goes once its ROM command has addressed it.
DeviceStep selected_step(const SimDevice &device)
{
    // An OTHER device takes part in presence and search but goes deaf once addressed, so
    // start_function and convert only ever see the two sensor kinds.
    return device.kind != SimKind::OTHER ? DeviceStep::FUNCTION : DeviceStep::IDLE;
}

// Whether the device holds the line low in a read slot now.
bool drives_zero(SimDevice &device, int64_t now_ns)
{
    switch (device.step) {
    case DeviceStep::SEARCH_ROM:
        // Each device pulls low for a 0 bit first and for its complement next. Two devices that
        // differ at a position therefore make the master read 0 twice, and in the third slot only
        // the master drives.
        if (device.search_phase == 0)
            return rom_bit(device.rom, device.bit_count) == 0;
        if (device.search_phase == 1)
            return rom_bit(device.rom, device.bit_count) == 1;
        return false;
    case DeviceStep::READ_SCRATCHPAD:
        return ((device.sending[device.bit_count / 8] >> (device.bit_count % 8)) & 1) == 0;
    case DeviceStep::CONVERTING:
        finish_conversion(device, now_ns);
        return device.conversion_pending;
    case DeviceStep::POWER_SUPPLY:
        return device.parasite;
    default:
        return false;
    }
}

void start_function(BusModel &bus, SimDevice &device, int64_t now_ns)
{
    switch (device.command) {
    case SIM_CMD_CONVERT_T:
        // The temperature is sampled when the conversion starts but held apart in converted, so a
        // read before the end still returns the old value.
        device.converted = convert(device, now_ns);
        device.conversion_pending = true;
        // The product is 64-bit because an override of 3000 ms is already 3,000,000,000 ns, beyond
        // 32-bit int.
        device.conversion_done_ns = now_ns + int64_t(conversion_ms(bus, device)) * 1000000;
        // This completes a conversion of 0 ms at once, so it has to follow the lines that set the
        // pending flag and the deadline.
        finish_conversion(device, now_ns);
        device.step = DeviceStep::CONVERTING;
        break;
    case SIM_CMD_READ_SCRATCHPAD:
        finish_conversion(device, now_ns);
        // Sending works on a copy, so the injected faults below spoil this read only and the
        // stored scratchpad stays intact.
        device.sending = device.scratchpad;
        device.sending[8] = sim_crc8(device.sending.data(), 8);
        if (device.corrupt_reads > 0) {
            // One flipped bit makes the CRC disagree with the data, and each read uses up one
            // count.
            device.sending[8] ^= 0x01;
            --device.corrupt_reads;
        }
        if (device.held_low_reads > 0) {
            // This comes last and overwrites everything. If both faults are set, the read is all
            // zeros and both counts go down.
            device.sending.fill(0);
            --device.held_low_reads;
        }
        device.step = DeviceStep::READ_SCRATCHPAD;
        device.bit_count = 0;
        break;
    case SIM_CMD_READ_POWER_SUPPLY:
        device.step = DeviceStep::POWER_SUPPLY;
        break;
    default:
        device.step = DeviceStep::IDLE;
        break;
    }
}

// The device takes in what the slot left on the bus.
void take_slot(BusModel &bus, SimDevice &device, int bus_bit, int64_t now_ns)
{
    switch (device.step) {
    case DeviceStep::ROM_COMMAND:
    case DeviceStep::FUNCTION:
        // Commands arrive lowest bit first, so SKIP ROM, 0xCC, comes as 0, 0, 1, 1, 0, 0, 1, 1.
        device.command = static_cast<uint8_t>(device.command | (bus_bit << device.bit_count));
        if (++device.bit_count < 8)
            return;
        // The next step reuses bit_count as its position, so it must be 0 before that step begins.
        device.bit_count = 0;
        if (device.step == DeviceStep::FUNCTION) {
            start_function(bus, device, now_ns);
        } else if (device.command == SIM_CMD_SKIP_ROM) {
            device.step = selected_step(device);
        } else if (device.command == SIM_CMD_MATCH_ROM) {
            device.step = DeviceStep::MATCH_ROM;
            device.matching = true;
        } else if (device.command == SIM_CMD_SEARCH_ROM) {
            device.step = DeviceStep::SEARCH_ROM;
            device.search_phase = 0;
        } else {
            device.step = DeviceStep::IDLE;
        }
        // Cleared only now because start_function still reads it. Later bits are ORed in, so
        // leftovers would corrupt the next command.
        device.command = 0;
        return;
    case DeviceStep::MATCH_ROM:
        // A mismatch is only noted. The device counts on through all 64 bits, so it cannot take
        // the rest of the address for a command.
        if (bus_bit != rom_bit(device.rom, device.bit_count))
            device.matching = false;
        if (++device.bit_count < 64)
            return;
        device.bit_count = 0;
        device.step = device.matching ? selected_step(device) : DeviceStep::IDLE;
        return;
    case DeviceStep::SEARCH_ROM:
        // The first two slots of each position are the device's own answers; only the third
        // carries the direction the master chose.
        if (device.search_phase < 2) {
            ++device.search_phase;
            return;
        }
        device.search_phase = 0;
        // A device whose bit differs from the chosen direction stays out until the next reset,
        // which narrows the search to one ROM.
        if (bus_bit != rom_bit(device.rom, device.bit_count)) {
            device.step = DeviceStep::IDLE;
            return;
        }
        if (++device.bit_count < 64)
            return;
        device.bit_count = 0;
        device.step = selected_step(device);
        return;
    case DeviceStep::READ_SCRATCHPAD:
        // After 9 * 8 = 72 bits the device goes silent, and further read slots give 1.
        if (++device.bit_count >= SIM_SCRATCHPAD_SIZE * 8)
            device.step = DeviceStep::IDLE;
        return;
    // The last two of these steps take in nothing and do not end by themselves, so a master may
    // poll for as long as it likes until the next reset.
    case DeviceStep::IDLE:
    case DeviceStep::CONVERTING:
    case DeviceStep::POWER_SUPPLY:
        return;
    }
}

void observe_slot(BusModel &bus, int written_bit)
{
    BusObserver &seen = bus.observer;
    SimCounters &count = bus.counters;
    // Address and search slots are not commands, so they are passed over: 64 after MATCH ROM, 192
    // after SEARCH ROM. Without this their bits would be counted as function commands.
    if (seen.slots_to_skip > 0) {
        if (--seen.slots_to_skip == 0)
            seen.step = DeviceStep::FUNCTION;
        return;
    }
    if (seen.step != DeviceStep::ROM_COMMAND && seen.step != DeviceStep::FUNCTION)
        return;
    seen.command = static_cast<uint8_t>(seen.command | (written_bit << seen.bit_count));
    if (++seen.bit_count < 8)
        return;
    const uint8_t command = seen.command;
    seen.command = 0;
    seen.bit_count = 0;
    if (seen.step == DeviceStep::FUNCTION) {
        // An unknown function command still counts here, whereas an unknown ROM command leaves
        // below without being counted.
        ++count.function_commands;
        if (command == SIM_CMD_CONVERT_T)
            ++count.convert_t;
        else if (command == SIM_CMD_READ_SCRATCHPAD)
            ++count.read_scratchpad;
        else if (command == SIM_CMD_READ_POWER_SUPPLY)
            ++count.read_power_supply;
        seen.step = DeviceStep::IDLE;
        return;
    }
    seen.step = DeviceStep::IDLE;
    if (command == SIM_CMD_SKIP_ROM) {
        ++count.skip_rom;
        seen.step = DeviceStep::FUNCTION;
    } else if (command == SIM_CMD_MATCH_ROM) {
        ++count.match_rom;
        seen.slots_to_skip = 64;
    } else if (command == SIM_CMD_SEARCH_ROM) {
        ++count.search_rom;
        seen.slots_to_skip = 64 * 3;
    } else {
        return;
    }
    ++count.rom_commands;
}

}  // namespace

SimDevice sim_make_device(const SimRom &rom, SimKind kind, SimModel model, double celsius, int64_t now_ns)
{
    SimDevice device;
    device.rom = rom;
    device.kind = kind;
    device.model = kind == SimKind::DS18B20 ? model : SimModel::GENUINE;
    device.base_celsius = celsius;
    device.base_ns = now_ns;
    // This goes last because the power-up bytes depend on the kind and model set above.
    device.scratchpad = power_on_scratchpad(device);
    return device;
}

double sim_device_celsius(const SimDevice &device, int64_t now_ns)
{
    // With a base of 20.0 and a drift of 0.5 per second, 4 s after base_ns gives 22.0; a time
    // before base_ns extrapolates backwards.
    return device.base_celsius + device.drift_per_second * double(now_ns - device.base_ns) / 1e9;
}

void bus_set_plugged(SimDevice &device, bool plugged, int64_t now_ns)
{
    // A repeated unplug must not move unplugged_ns, or the time without power would come out too
    // short.
    if (device.plugged == plugged)
        return;
    device.plugged = plugged;
    // Plugged back, a sensor powers up again: its scratchpad holds the
    // power-up value until its next conversion, and one that was running is
    // lost. A D2 part's supercap bridges a short loss.
    if (plugged) {
        // A gap of exactly 1000 ms is still bridged. Even then a running conversion is dropped;
        // only the scratchpad survives.
        const bool bridged = device.model == SimModel::D2 &&
                             now_ns - device.unplugged_ns <= int64_t(SIM_SUPERCAP_HOLD_MS) * 1000000;
        if (!bridged)
            device.scratchpad = power_on_scratchpad(device);
        device.conversion_pending = false;
    } else {
        device.unplugged_ns = now_ns;
    }
    device.step = DeviceStep::IDLE;
    device.bit_count = 0;
    device.command = 0;
}

uint8_t bus_reset_pulse(BusModel &bus, uint8_t value, int64_t now_ns)
{
    ++bus.counters.resets;
    // The observer starts afresh even on a bus without devices, so the counters still follow what
    // the master sends.
    bus.observer = BusObserver{};
    bus.observer.step = DeviceStep::ROM_COMMAND;
    bool presence = false;
    for (SimDevice &device : bus.devices) {
        if (!device.plugged)
            continue;
        // A reset does not cancel a conversion: one that is due is stored, and one still running
        // stays pending.
        finish_conversion(device, now_ns);
        device.step = DeviceStep::ROM_COMMAND;
        device.bit_count = 0;
        device.command = 0;
        presence = true;
    }
    if (!presence)
        return value;
    ++bus.counters.presence_pulses;
    // With presence, an echo of 0xF0 becomes 0xE0.
    return static_cast<uint8_t>(value & PRESENCE_MASK);
}

uint8_t bus_time_slot(BusModel &bus, uint8_t value, int64_t now_ns)
{
    ++bus.counters.slots;
    const int written_bit = value & 1;
    bool zero = false;
    // In a write-0 slot the master already holds the line low, so no device needs to be asked.
    if (written_bit) {
        for (SimDevice &device : bus.devices) {
            if (device.plugged && drives_zero(device, now_ns))
                zero = true;
        }
    }
    // The line is high only if nobody pulls it low. All devices must have been asked before any
    // takes the slot in, because take_slot moves them on to their next bit.
    const int bus_bit = written_bit && !zero;
    for (SimDevice &device : bus.devices) {
        if (device.plugged)
            take_slot(bus, device, bus_bit, now_ns);
    }
    // The observer gets the master's own bit and not the bus level, so a device's answer cannot
    // alter the decoded command.
    observe_slot(bus, written_bit);
    // A read slot sent as 0xFF comes back as 0xFE when a device answers 0.
    return zero ? static_cast<uint8_t>(value & READ_ZERO_MASK) : value;
}

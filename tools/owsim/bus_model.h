// The devices on the simulated bus and what they do in each reset pulse and
// time slot, wired-AND. No I/O and no locking here: the bus thread of
// BusSim owns a BusModel under its lock and feeds it one byte at a time.
#ifndef VORLIX_OWSIM_BUS_MODEL_H
#define VORLIX_OWSIM_BUS_MODEL_H

#include <array>
#include <cstdint>
#include <vector>

#include "tools/owsim/bus_sim.h"

constexpr uint8_t SIM_CMD_SKIP_ROM = 0xCC;
constexpr uint8_t SIM_CMD_MATCH_ROM = 0x55;
constexpr uint8_t SIM_CMD_SEARCH_ROM = 0xF0;
constexpr uint8_t SIM_CMD_CONVERT_T = 0x44;
constexpr uint8_t SIM_CMD_READ_SCRATCHPAD = 0xBE;
constexpr uint8_t SIM_CMD_READ_POWER_SUPPLY = 0xB4;
constexpr int SIM_SCRATCHPAD_SIZE = 9;
constexpr int SIM_DS18S20_CONVERSION_MS = 750;
// How long a D2 part's supercap keeps its scratchpad without power.
constexpr int SIM_SUPERCAP_HOLD_MS = 1000;

enum class SimKind { DS18B20, DS18S20, OTHER };

// Where a device is within the current transaction.
enum class DeviceStep {
    IDLE,             // deaf until the next reset
    ROM_COMMAND,      // collecting the 8 bits of the ROM command
    MATCH_ROM,        // comparing the 64 bits the master sends
    SEARCH_ROM,       // bit, complement, direction for each of 64 positions
    FUNCTION,         // selected, collecting the 8 bits of a function command
    READ_SCRATCHPAD,  // sending the 72 scratchpad bits
    CONVERTING,       // read slots give 0 while the conversion runs, then 1
    POWER_SUPPLY,     // read slots give 0 on parasite power, 1 on an external supply
};

struct SimDevice {
    SimRom rom{};
    SimKind kind = SimKind::OTHER;
    SimModel model = SimModel::GENUINE;  // DS18B20 only
    bool plugged = true;
    int64_t unplugged_ns = 0;
    bool parasite = false;  // powered from the data line

    // Temperature model: base_celsius at base_ns, moving by drift_per_second.
    double base_celsius = 0.0;
    int64_t base_ns = 0;
    double drift_per_second = 0.0;
    bool raw_fixed = false;  // conversions store raw_low/raw_high as given
    uint8_t raw_low = 0;
    uint8_t raw_high = 0;

    std::array<uint8_t, SIM_SCRATCHPAD_SIZE> scratchpad{};  // bytes 0..7 kept, 8 computed on read
    bool conversion_pending = false;
    int64_t conversion_done_ns = 0;
    std::array<uint8_t, SIM_SCRATCHPAD_SIZE> converted{};  // becomes the scratchpad when done
    int corrupt_reads = 0;
    int held_low_reads = 0;  // next reads with the data line held low throughout

    DeviceStep step = DeviceStep::IDLE;
    int bit_count = 0;
    uint8_t command = 0;
    bool matching = false;
    int search_phase = 0;  // 0 bit, 1 complement, 2 direction
    std::array<uint8_t, SIM_SCRATCHPAD_SIZE> sending{};
};

// What the master sent, independent of which devices listened: feeds the counters.
struct BusObserver {
    DeviceStep step = DeviceStep::IDLE;
    int bit_count = 0;
    int slots_to_skip = 0;
    uint8_t command = 0;
};

struct BusModel {
    std::vector<SimDevice> devices;
    int conversion_ms = -1;  // for every sensor; below 0 each model's own
    BusObserver observer;
    SimCounters counters{};
};

SimDevice sim_make_device(const SimRom &rom, SimKind kind, SimModel model, double celsius, int64_t now_ns);
double sim_device_celsius(const SimDevice &device, int64_t now_ns);

// One byte at reset speed: its echo (the byte itself without presence,
// its high bits pulled low with presence).
uint8_t bus_reset_pulse(BusModel &bus, uint8_t value, int64_t now_ns);
// One byte at slot speed: bit 0 set is a write-1/read slot, bit 0 clear a
// write-0 slot. The echo is the byte, with bit 0 pulled low when a device
// drives a 0 in a read slot.
uint8_t bus_time_slot(BusModel &bus, uint8_t value, int64_t now_ns);

// A device that is unplugged or plugged again waits for the next reset;
// a sensor plugged again reports its power-up scratchpad until its next
// conversion (a D2 part unplugged for at most SIM_SUPERCAP_HOLD_MS keeps
// its last one); plugging a plugged device changes nothing.
void bus_set_plugged(SimDevice &device, bool plugged, int64_t now_ns);

#endif

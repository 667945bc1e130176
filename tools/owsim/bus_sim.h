// A simulated 1-Wire bus behind a pseudo-terminal, for tests, the benchmark
// and the demo.
//
// The bus master opens path() like any serial adapter. The simulator reads
// every byte the master writes from the pty master side, tells a reset
// (9600 baud) from a time slot (115200 baud) by the line speed that the
// slave side set (tcgetattr on the master side reports it), runs the devices
// wired-AND on the bus and writes back the echo.
//
//   BusSim sim;
//   sim.add_ds18b20(sim_rom(0x28, 0x0316006A4CFF), 21.5);
//   sim.start();
//   ow_open_port(sim.path().c_str(), OW_DEFAULT_PORT);
//
// What the adapter answers:
//   - a byte at less than 57600 baud is a reset pulse: echoed unchanged
//     without presence, ANDed with 0xE0 when a plugged device answers;
//   - any other byte is a time slot: bit 0 set is a write-1/read slot, bit 0
//     clear a write-0 slot; the echo is the byte itself, with bit 0 pulled
//     low (0xFF becomes 0xFE) when an addressed device sends a 0.
// Devices follow each transaction: ROM command after a reset (search 0xF0,
// match 0x55, skip 0xCC; others make them deaf until the next reset), then
// for sensors a function command (Convert T 0x44, Read Scratchpad 0xBE,
// Read Power Supply 0xB4; others are ignored). Read slots with nothing to
// send read 1; during a conversion they read 0; after Read Power Supply a
// sensor on parasite power reads 0 until the next reset. Devices of other
// kinds answer ROM commands only.
//
// Every method may be called from any thread while the simulator runs.
#ifndef VORLIX_BUS_SIM_H
#define VORLIX_BUS_SIM_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using SimRom = std::array<uint8_t, 8>;

// A ROM code in bus order with a valid CRC byte: family, the 48-bit serial
// (least significant byte first), CRC-8 of the seven bytes.
SimRom sim_rom(uint8_t family, uint64_t serial);
// The CRC-8 of 1-Wire (polynomial 0x8C reflected), independent of the master.
uint8_t sim_crc8(const uint8_t *data, size_t length);
// Text forms of a ROM code: the display form FF-SSSSSSSSSSSS-CC (family,
// serial most significant first, CRC) or 16 hex digits in bus order.
// The CRC byte is taken as given, so codes with a wrong CRC can be written.
bool sim_parse_rom(const std::string &text, SimRom *rom);
std::string sim_format_rom(const SimRom &rom);  // 16 hex digits, bus order

// The DS18B20 parts on the market, sorted by what a bus master meets.
// Power-up scratchpad, then bytes 5..7 after a conversion, conversion time:
//   GENUINE (family A)  50 05 4B 46 7F FF 0C 10; FF, 0x10 - (byte 0 & 0x0F), 10; 600 ms
//   B                   50 05 4B 46 7F FF 0C 10; FF 0C 10; 675 ms
//   C                   50 05 55 00 7F FF 0C 10; FF 0C 10; 30 ms
//   D1                  90 01 55 05 7F 00 0C 66 (25.0 degC); 00 0C 66; 525 ms
//   D2                  90 01 55 05 7F 7E 81 66 (25.0 degC); 7E 81 66; 11 ms;
//                       a supercap keeps the last scratchpad across a power
//                       loss of up to one second
enum class SimModel { GENUINE, B, C, D1, D2 };

// "A" (or "genuine"), "B", "C", "D1", "D2", in any case.
bool sim_parse_model(const std::string &text, SimModel *model);
const char *sim_model_name(SimModel model);  // "A", "B", "C", "D1", "D2"

enum class SimTiming {
    INSTANT,  // each echo as soon as its byte is read
    WIRE,     // each echo after its 10 bit times at the current speed, a block
              // over its whole duration, plus the adapter latency once per exchange
};

struct SimCounters {
    int resets;             // reset pulses seen (bytes at 9600 baud)
    int presence_pulses;    // resets answered by at least one device
    int rom_commands;       // skip, match and search ROM commands
    int skip_rom;
    int match_rom;
    int search_rom;
    int function_commands;  // the command byte after a ROM command, addressed or not
    int convert_t;
    int read_scratchpad;
    long slots;             // time slot bytes seen at 115200 baud
    int read_power_supply;
};

class BusSim {
public:
    explicit BusSim(SimTiming timing = SimTiming::INSTANT, int adapter_latency_us = 0);
    ~BusSim();
    BusSim(const BusSim &) = delete;
    BusSim &operator=(const BusSim &) = delete;

    // Opens the pty and starts the bus thread: true on success.
    bool start();
    // Stops the thread and closes the pty master.
    void stop();
    // The slave device, for example /dev/pts/7.
    const std::string &path() const;
    // In WIRE timing: the pty's own delay for one byte there and back, the
    // median of a few round trips at start(), at most a quarter of a
    // 115200 baud frame (21.7 us); taken off each exchange so that echoes
    // come after their time on the wire and not that much later.
    double pty_round_trip_us() const;

    // Devices. Temperatures are rounded to the sensor's resolution
    // (1/16 degC for a DS18B20, 1/2 degC for a DS18S20). Before its first
    // Convert T a sensor reports its power-up scratchpad: 85.0 degC, or
    // 25.0 degC for the D families.
    BusSim &add_ds18b20(const SimRom &rom, double celsius, SimModel model = SimModel::GENUINE);
    BusSim &add_ds18s20(const SimRom &rom, double celsius);
    BusSim &add_device(const SimRom &rom);  // another kind of device: ROM commands only
    // A sensor whose next conversions store exactly these two raw bytes,
    // until set_temperature().
    void set_raw_temperature(const SimRom &rom, uint8_t low, uint8_t high);
    void set_temperature(const SimRom &rom, double celsius);
    // The conversion time of every sensor, in place of each model's own
    // (750 ms for a DS18S20, the table above for a DS18B20); below 0, each
    // model's own again.
    void set_conversion_ms(int ms);
    // A sensor on parasite power: it pulls the read slots after Read Power
    // Supply low. Sensors have an external supply unless told.
    void set_parasite(const SimRom &rom, bool parasite);
    // The sensor's temperature moves by this much per second from now on.
    void set_drift(const SimRom &rom, double celsius_per_second);
    bool has_device(const SimRom &rom) const;

    // Faults on demand. Echo faults count echo bytes from the next byte the
    // master writes; the devices see every byte all the same. A sensor
    // plugged back powers up again: its scratchpad holds its power-up value
    // until its next conversion, as a real DS18x20's does.
    void unplug(const SimRom &rom);
    void plug(const SimRom &rom);
    void corrupt_crc(const SimRom &rom, int reads);  // next reads get a wrong CRC byte
    // The data line held low through all 72 read slots of the sensor's next
    // scratchpad reads: each reads as nine zero bytes.
    void hold_line_low(const SimRom &rom, int reads);
    void drop_echoes(int count);                     // the next count echo bytes never come
    void extra_echoes(int count);                    // count surplus bytes 0xFF after the next echo
    void delay_echoes(int ms, int count);            // the next count echoes come ms late, later ones queue behind
    void set_mute(bool mute);                        // the adapter answers nothing, the bus sees nothing
    // The data line shorted to ground: every byte, reset or slot, comes back
    // as 0x00 (the receiver sees a low line through the whole frame, a
    // break) and no device sees anything.
    void set_short(bool shorted);
    // Noise: from now on the echo of every period-th time slot never comes
    // (0: none); resets are spared.
    void drop_every(int period);
    void vanish();                                   // the pty master is closed: the port is gone
    bool vanished() const;

    // Raw echo script: while not empty, every byte read is answered with the
    // next chunk of the script instead of the bus model (a chunk may be
    // empty or hold several bytes); the echo faults do not apply to it and
    // only the reset and slot counters count. For the fuzz target.
    void script_echoes(const std::vector<std::vector<uint8_t>> &chunks);

    SimCounters counters() const;
    void reset_counters();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

#endif

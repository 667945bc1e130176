// The simulator seen from the slave side of its pty, byte by byte, the way
// a bus master sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "tests/owsim/slave_port.h"
#include "tools/owsim/bus_sim.h"

namespace {

// Drives a BusSim through the slave end of its pty and checks the echoes, scratchpads, counters
// and wire timing that come back. Tests add devices and set faults directly on the simulator,
// while open_port() starts it and connects a SlavePort; a transaction then runs as reset, ROM
// command, function command and read slots. One bus bit travels as one serial byte, so a command
// byte costs eight slots. Plugged devices, conversion results and pending faults live in the
// simulator and carry over from one transaction to the next, and each test gets a new fixture. The
// parameterised suites repeat the same steps for several sensor models.
const SimRom SENSOR_A = sim_rom(0x28, 0x0316006A4CFF);
const SimRom SENSOR_B = sim_rom(0x28, 0x0316006A4CFE);  // differs from A at position 9
const SimRom SENSOR_S = sim_rom(0x10, 0x0008025B1E44);
const SimRom OTHER = sim_rom(0x01, 0x000012345678);

constexpr uint8_t SKIP_ROM = 0xCC;
constexpr uint8_t MATCH_ROM = 0x55;
constexpr uint8_t SEARCH_ROM = 0xF0;
constexpr uint8_t CONVERT_T = 0x44;
constexpr uint8_t READ_SCRATCHPAD = 0xBE;

// Bits count from 0 in bus order, the least significant bit of byte 0 first. Position 8 is
// therefore bit 0 of byte 1, where SENSOR_A has 0xFF and SENSOR_B 0xFE, so the two first differ
// there: position 9 when counted from 1.
int rom_bit(const SimRom &rom, int position)
{
    return (rom[position / 8] >> (position % 8)) & 1;
}

TEST(SimRomTest, CodesCarryTheirCrcAndBothTextFormsNameTheSameBusOrderBytes)
{
    // The digits 1 to 9 are the customary check input for a CRC, and 0xA1 is the published result
    // for the Dallas/Maxim CRC-8. This ties sim_crc8 to the real algorithm before other tests rely
    // on it.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(sim_crc8(digits, sizeof digits), 0xA1);
    const SimRom rom = sim_rom(0x28, 0x0316006A4CFF);
    // The serial number is given high byte first but stored low byte first: 0x0316006A4CFF becomes
    // FF 4C 6A 00 16 03 between the family byte and the CRC.
    EXPECT_EQ(rom, (SimRom{0x28, 0xFF, 0x4C, 0x6A, 0x00, 0x16, 0x03, 0xAF}));
    // Running the CRC over the data and its own CRC byte leaves 0, which is how a master can check
    // a code in one pass.
    EXPECT_EQ(sim_crc8(rom.data(), 8), 0);
    EXPECT_EQ(sim_format_rom(rom), "28FF4C6A001603AF");

    for (const char *text : {"28-0316006A4CFF-AF", "28FF4C6A001603AF", "28ff4c6a001603af"}) {
        SimRom parsed{};
        EXPECT_TRUE(sim_parse_rom(text, &parsed)) << text;
        EXPECT_EQ(parsed, rom) << text;
    }
    // Too short, a non-hex digit, wrong separators and too long must all be refused. The output
    // starts as a valid code to show that a failed parse leaves it untouched.
    for (const char *text : {"", "28-0316006A4CFF-A", "28FF4C6A001603AG", "28_0316006A4CFF_AF", "28FF4C6A001603AF00"}) {
        SimRom parsed = rom;
        EXPECT_FALSE(sim_parse_rom(text, &parsed)) << text;
        EXPECT_EQ(parsed, rom) << text;
    }
}

class BusSimTest : public ::testing::Test {
protected:
    // Starts the simulator first because its path is what SlavePort opens. Devices may be added
    // before or after this call, since the simulator takes them while running.
    void open_port()
    {
        ASSERT_TRUE(sim.start());
        port = std::make_unique<SlavePort>(sim.path());
        ASSERT_TRUE(port->ok());
    }

    // Resets and addresses one device with Match ROM, leaving the bus ready for a function
    // command. The reset must show a presence pulse, so at least one device has to be plugged in,
    // though not necessarily the one named. The ASSERT macros need a void function, and a failure
    // returns from this helper only, not from the calling test.
    void select(const SimRom &rom)
    {
        ASSERT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
        ASSERT_TRUE(port->write_bytes({MATCH_ROM}));
        ASSERT_TRUE(port->write_bytes(std::vector<uint8_t>(rom.begin(), rom.end())));
    }

    // Returns a vector, so it cannot use ASSERT itself; a failed write gives an empty result
    // instead. Callers therefore check for nine bytes before they index the pad.
    std::vector<uint8_t> read_scratchpad(const SimRom &rom)
    {
        select(rom);
        if (!port->write_bytes({READ_SCRATCHPAD}))
            return {};
        return port->read_bytes(9);
    }

    // Skip ROM addresses every device at once, so one command starts the conversion on all
    // sensors. It returns without waiting for the conversion to end.
    void convert_all()
    {
        ASSERT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
        ASSERT_TRUE(port->write_bytes({SKIP_ROM, CONVERT_T}));
    }

    BusSim sim;
    // Declared after sim and so destroyed before it: the slave side closes while the simulator
    // still exists.
    std::unique_ptr<SlavePort> port;
};

TEST_F(BusSimTest, ResetAtLowSpeedAnswersPresenceOnlyWithAPluggedDevice)
{
    open_port();
    // The master sends 0xF0 and reads it back unchanged on an empty bus. A device that answers
    // pulls one more bit low, which turns the echo into 0xE0.
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xF0});
    sim.add_device(OTHER);
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
    sim.unplug(OTHER);
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xF0});
    sim.plug(OTHER);
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xE0});

    // The same byte at slot speed is a write-1 slot, not a reset.
    EXPECT_EQ(port->exchange({0xF0}), std::vector<uint8_t>{0xF0});
    // Four resets were sent, two of them with a device plugged in. The last 0xF0 went out at slot
    // speed and so counts as the single slot.
    const SimCounters c = sim.counters();
    EXPECT_EQ(c.resets, 4);
    EXPECT_EQ(c.presence_pulses, 2);
    EXPECT_EQ(c.slots, 1);
}

TEST_F(BusSimTest, SearchAnswersWiredAndAndDropsDevicesThatLoseADiscrepancy)
{
    sim.add_ds18b20(SENSOR_A, 20.0).add_ds18b20(SENSOR_B, 21.0).add_device(OTHER);
    open_port();
    ASSERT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
    ASSERT_TRUE(port->write_bytes({SEARCH_ROM}));

    // Take the 0 branch at every discrepancy: position 1 puts OTHER out,
    // position 9 SENSOR_A.
    std::set<const SimRom *> taking_part = {&SENSOR_A, &SENSOR_B, &OTHER};
    for (int position = 0; position < 64; ++position) {
        // The line is a wired AND: the first read slot gives 0 if a remaining device has a 0 here,
        // and the second, the complement, gives 0 if one has a 1. Both read 0 at a discrepancy; 0
        // then 1 means that all have a 0, and 1 then 0 that all have a 1.
        bool any_zero = false;
        bool any_one = false;
        for (const SimRom *rom : taking_part)
            (rom_bit(*rom, position) ? any_one : any_zero) = true;
        ASSERT_EQ(port->read_bit(), any_zero ? 0 : 1) << "bit at position " << position + 1;
        ASSERT_EQ(port->read_bit(), any_one ? 0 : 1) << "complement at position " << position + 1;
        // Takes 1 only where no remaining device has a 0; choosing 0 there would put every device
        // out of the search.
        const int direction = any_zero ? 0 : 1;
        // A write slot is 0xFF for a 1 and 0x00 for a 0. Only the arrival of its echo matters
        // here, so just the size is checked.
        ASSERT_EQ(port->exchange({direction ? uint8_t(0xFF) : uint8_t(0x00)}).size(), 1u);
        // Devices whose bit differs from the chosen direction stay silent from here on. erase()
        // returns the next iterator, so the loop must not advance again after it.
        for (auto it = taking_part.begin(); it != taking_part.end();)
            it = rom_bit(**it, position) != direction ? taking_part.erase(it) : std::next(it);
    }
    ASSERT_EQ(taking_part, std::set<const SimRom *>{&SENSOR_B});

    // The search left exactly SENSOR_B addressed.
    ASSERT_TRUE(port->write_bytes({READ_SCRATCHPAD}));
    // No Match ROM comes in between: a pad with a good CRC shows that the search itself left a
    // sensor listening for a function command.
    const std::vector<uint8_t> pad = port->read_bytes(9);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(sim_crc8(pad.data(), 8), pad[8]);
    EXPECT_EQ(sim.counters().search_rom, 1);
}

TEST_F(BusSimTest, MatchRomAddressesOnlyTheNamedDevice)
{
    sim.add_ds18b20(SENSOR_A, 20.0).add_ds18b20(SENSOR_B, 21.0);
    open_port();
    // With two sensors on the bus, the ROM code sent after the command decides which one drives
    // the read slots.
    const std::vector<uint8_t> pad = read_scratchpad(SENSOR_B);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(sim_crc8(pad.data(), 8), pad[8]);

    // An absent code leaves the bus silent: every read slot reads 1.
    EXPECT_EQ(read_scratchpad(sim_rom(0x28, 0x42)), std::vector<uint8_t>(9, 0xFF));
    // So does a function command the sensor does not know.
    select(SENSOR_A);
    ASSERT_TRUE(port->write_bytes({0x4E}));
    EXPECT_EQ(port->read_bytes(2), std::vector<uint8_t>(2, 0xFF));
}

// One sensor and the scratchpads it should show. Bytes 0 and 1 are the temperature, low byte
// first, in two's complement: sixteenths of a degree for the DS18B20 cases, so 25.0625 is 401 or
// 0x0191, and half degrees for the DS18S20 ones, so -7.0 is -14 or 0xFFF2.
struct ScratchpadCase {
    const char *name;
    bool ds18s20;
    SimModel model;
    double celsius;
    // Eight bytes without the CRC. The temperature in them is 85 degrees (0x0550, or 0x00AA in
    // half degrees), except for the D1 and D2 models, which start at 25 (0x0190).
    std::vector<uint8_t> first_bytes;  // power-up, then after the conversion
    int first_crc;                     // the power-up CRC byte as the parts send it, -1 unknown
    // The same eight bytes once a conversion of celsius has finished. Besides the temperature,
    // only byte 6 changes, and only for the genuine DS18B20.
    std::vector<uint8_t> converted;
    bool supercap;  // keeps its scratchpad across a short power loss
};

// BusSimTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ScratchpadTest : public BusSimTest, public ::testing::WithParamInterface<ScratchpadCase> {
protected:
    // The case's sensor, on the bus: its ROM code.
    SimRom add_sensor()
    {
        const ScratchpadCase &c = GetParam();
        // The DS18S20 has no model variants here, so the model field of such a case goes unused.
        if (c.ds18s20)
            sim.add_ds18s20(SENSOR_S, c.celsius);
        else
            sim.add_ds18b20(SENSOR_A, c.celsius, c.model);
        return c.ds18s20 ? SENSOR_S : SENSOR_A;
    }
};

// Drops the CRC byte for comparison with a case. The bound on the size makes a short or empty pad
// give a short vector, which fails the comparison instead of reading past the end.
std::vector<uint8_t> first_eight(const std::vector<uint8_t> &pad)
{
    return std::vector<uint8_t>(pad.begin(), pad.begin() + std::min<size_t>(8, pad.size()));
}

TEST_P(ScratchpadTest, ConversionReplacesThePowerUpValueOnlyAfterTheConversionTime)
{
    const ScratchpadCase &c = GetParam();
    const SimRom rom = add_sensor();
    // Long enough for the read right after Convert T to fall within the conversion, and 50 ms
    // shorter than the sleep that follows it.
    sim.set_conversion_ms(150);
    open_port();

    std::vector<uint8_t> pad = read_scratchpad(rom);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(first_eight(pad), c.first_bytes);
    EXPECT_EQ(pad[8], sim_crc8(pad.data(), 8));
    // The line above compares the byte with sim_crc8 alone; a constant from the case checks it
    // independently of that function.
    if (c.first_crc >= 0) {
        EXPECT_EQ(pad[8], c.first_crc);
    }

    // The read that follows must reach the sensor within the 150 ms, or it would rightly find the
    // new value.
    convert_all();
    pad = read_scratchpad(rom);
    EXPECT_EQ(std::vector<uint8_t>(pad.begin(), pad.begin() + 2),
              std::vector<uint8_t>(c.first_bytes.begin(), c.first_bytes.begin() + 2))
        << "the result showed before the conversion time";
    usleep(200000);
    pad = read_scratchpad(rom);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(first_eight(pad), c.converted);
    EXPECT_EQ(pad[8], sim_crc8(pad.data(), 8));
}

TEST_P(ScratchpadTest, APluggedBackSensorHoldsItsPowerUpValueUntilItsNextConversion)
{
    const ScratchpadCase &c = GetParam();
    const SimRom rom = add_sensor();
    // With no conversion time the result is there for the very next read, so no sleeps are needed
    // until the time is set again below.
    sim.set_conversion_ms(0);
    open_port();
    convert_all();
    ASSERT_EQ(first_eight(read_scratchpad(rom)), c.converted);

    // A short loss of power: only a supercap bridges it.
    sim.unplug(rom);
    sim.plug(rom);
    std::vector<uint8_t> pad = read_scratchpad(rom);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(first_eight(pad), c.supercap ? c.converted : c.first_bytes);
    EXPECT_EQ(pad[8], sim_crc8(pad.data(), 8));
    // The simulated temperature belongs to the device and survives the unplugging; only the
    // scratchpad went back, so a new conversion gives the earlier result again.
    convert_all();
    EXPECT_EQ(first_eight(read_scratchpad(rom)), c.converted);

    // A conversion running when it is pulled is lost.
    sim.set_conversion_ms(150);
    // One degree more makes a finished conversion visible: 25.0625 would become 26.0625, or 0x01A1
    // instead of 0x0191. Neither expected pad contains it.
    sim.set_temperature(rom, c.celsius + 1.0);
    convert_all();
    sim.unplug(rom);
    sim.plug(rom);
    // Waits past the 150 ms, so a conversion that had survived the unplugging would have delivered
    // its result by now.
    usleep(200000);
    EXPECT_EQ(first_eight(read_scratchpad(rom)), c.supercap ? c.converted : c.first_bytes);

    if (c.supercap) {
        sim.unplug(rom);
        // 1.1 seconds without power is more than the supercap bridges, so even this model falls
        // back to its power-up value.
        usleep(1100000);
        sim.plug(rom);
        EXPECT_EQ(first_eight(read_scratchpad(rom)), c.first_bytes) << "the supercap outlasted a long loss";
    }
}

// For genuine parts, byte 6 follows the low four bits of the reading: 0x0191 gives 0x10 - 1 =
// 0x0F, 0xFF5E gives 0x10 - 14 = 0x02, and 85.0 gives 0x10. That last case differs from the
// power-up pad in byte 6 alone, since both hold 0x0550. Clone B keeps 0x0C, so its measured 85
// degrees equals its power-up pad in all eight bytes. The lambda names each test after its case,
// so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sensors, ScratchpadTest,
    ::testing::Values(
        // A genuine DS18B20 leaves 0x10 minus the fraction bits in byte 6.
        ScratchpadCase{"genuine_warm", false, SimModel::GENUINE, 25.0625,
                       {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 0x1C,
                       {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0x10}, false},
        ScratchpadCase{"genuine_below_zero", false, SimModel::GENUINE, -10.125,
                       {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 0x1C,
                       {0x5E, 0xFF, 0x4B, 0x46, 0x7F, 0xFF, 0x02, 0x10}, false},
        ScratchpadCase{"genuine_at_85", false, SimModel::GENUINE, 85.0,
                       {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 0x1C,
                       {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x10, 0x10}, false},
        ScratchpadCase{"clone_b_warm", false, SimModel::B, 25.0625,
                       {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 0x1C,
                       {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, false},
        ScratchpadCase{"clone_b_at_85", false, SimModel::B, 85.0,
                       {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 0x1C,
                       {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, false},
        ScratchpadCase{"clone_c_below_zero", false, SimModel::C, -10.125,
                       {0x50, 0x05, 0x55, 0x00, 0x7F, 0xFF, 0x0C, 0x10}, 0x21,
                       {0x5E, 0xFF, 0x55, 0x00, 0x7F, 0xFF, 0x0C, 0x10}, false},
        ScratchpadCase{"clone_d1_warm", false, SimModel::D1, 30.5,
                       {0x90, 0x01, 0x55, 0x05, 0x7F, 0x00, 0x0C, 0x66}, -1,
                       {0xE8, 0x01, 0x55, 0x05, 0x7F, 0x00, 0x0C, 0x66}, false},
        ScratchpadCase{"clone_d2_warm", false, SimModel::D2, 30.5,
                       {0x90, 0x01, 0x55, 0x05, 0x7F, 0x7E, 0x81, 0x66}, -1,
                       {0xE8, 0x01, 0x55, 0x05, 0x7F, 0x7E, 0x81, 0x66}, true},
        ScratchpadCase{"ds18s20_warm", true, SimModel::GENUINE, 25.0,
                       {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, -1,
                       {0x32, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, false},
        ScratchpadCase{"ds18s20_below_zero", true, SimModel::GENUINE, -7.0,
                       {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, -1,
                       {0xF2, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, false}),
    [](const ::testing::TestParamInfo<ScratchpadCase> &info) { return std::string(info.param.name); });

struct ConversionTimeCase {
    const char *name;
    bool ds18s20;
    SimModel model;
    int ms;
};

class ConversionTimeTest : public BusSimTest, public ::testing::WithParamInterface<ConversionTimeCase> {};

// The read slots after Convert T read 0 for the part's own conversion time,
// neither shorter nor longer. The conversion starts when the simulator takes
// the command's last slot: after the stamp before the command was sent, and
// before the stamp after its echo came. A slot sent later than that second
// stamp plus the conversion time reads 1, and a 1 is never received before
// the first stamp plus the conversion time, however late either stamp is.
TEST_P(ConversionTimeTest, ReadSlotsAfterConvertReadZeroForThePartsOwnTime)
{
    const ConversionTimeCase &c = GetParam();
    if (c.ds18s20)
        sim.add_ds18s20(SENSOR_S, 20.0);
    else
        sim.add_ds18b20(SENSOR_A, 20.0, c.model);
    // A fixed time is set first so that the next call has something to undo; without it, -1 would
    // be tried only on a simulator already at its defaults.
    sim.set_conversion_ms(5);
    sim.set_conversion_ms(-1);  // each model's own time again
    open_port();
    const double before_command = monotonic_ms();
    convert_all();
    const double after_command = monotonic_ms();
    // Stays negative if the very first slot reads 1, as can happen with an 11 ms conversion on a
    // slow machine. The upper bound is then skipped, for no slot is known to have fallen within
    // the conversion.
    double last_zero_sent = -1.0;
    for (;;) {
        const double sent = monotonic_ms();
        const int bit = port->read_bit();
        // -1 means that no echo came. Without this check it would be taken for a 0 and prolong the
        // measured conversion.
        ASSERT_NE(bit, -1) << "a read slot without echo";
        if (bit == 1)
            break;
        last_zero_sent = sent;
        // Keeps the loop finite. The longest time in the table is 750 ms, so 5 seconds is reached
        // only if the slots never turn to 1.
        ASSERT_LT(sent - before_command, 5000.0) << "the conversion never ended";
    }
    const double one_received = monotonic_ms();
    EXPECT_GE(one_received - before_command, c.ms) << "ended early";
    if (last_zero_sent >= 0) {
        EXPECT_LT(last_zero_sent - after_command, c.ms) << "still busy after its conversion time";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ConversionTimeTest,
                         ::testing::Values(ConversionTimeCase{"genuine", false, SimModel::GENUINE, 600},
                                           ConversionTimeCase{"clone_b", false, SimModel::B, 675},
                                           ConversionTimeCase{"clone_c", false, SimModel::C, 30},
                                           ConversionTimeCase{"clone_d1", false, SimModel::D1, 525},
                                           ConversionTimeCase{"clone_d2", false, SimModel::D2, 11},
                                           ConversionTimeCase{"ds18s20", true, SimModel::GENUINE, 750}),
                         [](const ::testing::TestParamInfo<ConversionTimeCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(SimModelTest, NamesReadBackInAnyCase)
{
    for (SimModel model : {SimModel::GENUINE, SimModel::B, SimModel::C, SimModel::D1, SimModel::D2}) {
        // Starts from a model other than the expected one, so a parse that reports success without
        // writing its result is caught.
        SimModel parsed = model == SimModel::B ? SimModel::C : SimModel::B;
        EXPECT_TRUE(sim_parse_model(sim_model_name(model), &parsed)) << sim_model_name(model);
        EXPECT_EQ(parsed, model);
    }
    SimModel parsed = SimModel::B;
    EXPECT_TRUE(sim_parse_model("d1", &parsed));
    EXPECT_EQ(parsed, SimModel::D1);
    EXPECT_TRUE(sim_parse_model("genuine", &parsed));
    EXPECT_EQ(parsed, SimModel::GENUINE);
    for (const char *text : {"", "D", "D3", "E", "AB"}) {
        // Set before each bad name, none of which means C, to show that a refused name leaves the
        // output alone.
        parsed = SimModel::C;
        EXPECT_FALSE(sim_parse_model(text, &parsed)) << text;
        EXPECT_EQ(parsed, SimModel::C) << text;
    }
}

TEST_F(BusSimTest, AHeldLowLineReadsNineZeroBytesForTheGivenReadsOnly)
{
    sim.add_ds18b20(SENSOR_A, 20.0).add_ds18b20(SENSOR_B, 21.0);
    sim.set_conversion_ms(0);
    open_port();
    convert_all();
    // Counts reads of this one sensor. Reset and Match ROM still work while it is pending, since
    // select() passes in each round, so only the nine read bytes come out as zeros. Their CRC is 0
    // as well and would pass a CRC check.
    sim.hold_line_low(SENSOR_A, 2);
    for (int read = 0; read < 2; ++read)
        EXPECT_EQ(read_scratchpad(SENSOR_A), std::vector<uint8_t>(9, 0x00)) << "read " << read;
    // The other sensor is untouched, and the line comes free after the two.
    std::vector<uint8_t> pad = read_scratchpad(SENSOR_B);
    ASSERT_EQ(pad.size(), 9u);
    // 21.0 degrees is 336 sixteenths, or 0x0150; the 20.0 of SENSOR_A below is 320, or 0x0140. The
    // values prove which sensor answered and that the conversion outlived the held line.
    EXPECT_EQ(pad[0], 0x50);
    EXPECT_EQ(pad[1], 0x01);
    pad = read_scratchpad(SENSOR_A);
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(pad[0], 0x40);
    EXPECT_EQ(pad[1], 0x01);
    EXPECT_EQ(pad[8], sim_crc8(pad.data(), 8));
}

// Read Power Supply: the read slots after it read 0 when an addressed sensor
// is on parasite power, 1 when every addressed one has its own supply.
TEST_F(BusSimTest, ReadPowerSupplyReadsZeroOnlyWhenAnAddressedSensorIsOnParasitePower)
{
    sim.add_ds18b20(SENSOR_A, 20.0).add_ds18b20(SENSOR_B, 21.0).add_ds18s20(SENSOR_S, 22.0);
    sim.set_parasite(SENSOR_S, true);
    open_port();
    // Addresses one sensor, or all of them with Skip ROM when rom is null, and returns three read
    // slots to show that the answer holds beyond the first.
    const auto power_bits = [this](const SimRom *rom) {
        if (rom != nullptr) {
            select(*rom);
        } else {
            EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
            EXPECT_TRUE(port->write_bytes({SKIP_ROM}));
        }
        EXPECT_TRUE(port->write_bytes({0xB4}));
        // Braces evaluate their elements from left to right, so the three slots are returned in
        // the order they were read.
        return std::vector<int>{port->read_bit(), port->read_bit(), port->read_bit()};
    };
    const std::vector<int> ones{1, 1, 1};
    const std::vector<int> zeros{0, 0, 0};
    EXPECT_EQ(power_bits(&SENSOR_A), ones);
    EXPECT_EQ(power_bits(&SENSOR_S), zeros);
    // With all sensors addressed, the single one on parasite power pulls the line low for
    // everybody.
    EXPECT_EQ(power_bits(nullptr), zeros);
    sim.set_parasite(SENSOR_S, false);
    sim.set_parasite(SENSOR_B, true);
    EXPECT_EQ(power_bits(&SENSOR_S), ones);
    EXPECT_EQ(power_bits(&SENSOR_B), zeros);
    sim.set_parasite(SENSOR_B, false);
    EXPECT_EQ(power_bits(nullptr), ones);
    EXPECT_EQ(sim.counters().read_power_supply, 6);
}

TEST_F(BusSimTest, ReadSlotsDuringAConversionReadZeroUntilItIsDone)
{
    sim.add_ds18b20(SENSOR_A, 20.0);
    sim.set_conversion_ms(100);
    open_port();
    convert_all();
    // This slot must go out within the 100 ms of the conversion; the sleep then passes its end
    // with 50 ms to spare.
    EXPECT_EQ(port->read_bit(), 0);
    usleep(150000);
    EXPECT_EQ(port->read_bit(), 1);
}

TEST_F(BusSimTest, RawTemperatureAndCorruptCrcShapeTheNextReads)
{
    sim.add_ds18b20(SENSOR_A, 20.0);
    sim.set_conversion_ms(0);
    open_port();
    // Set ahead of the conversion, which then delivers these two bytes in place of the 20.0
    // degrees.
    sim.set_raw_temperature(SENSOR_A, 0xFF, 0xFF);
    sim.corrupt_crc(SENSOR_A, 2);
    convert_all();
    for (int read = 0; read < 3; ++read) {
        const std::vector<uint8_t> pad = read_scratchpad(SENSOR_A);
        ASSERT_EQ(pad.size(), 9u);
        EXPECT_EQ(pad[0], 0xFF);
        EXPECT_EQ(pad[1], 0xFF);
        // The first two reads must have a wrong CRC and the third a right one. The conversion in
        // between used up none of the two, and the temperature bytes stay as set.
        EXPECT_EQ(sim_crc8(pad.data(), 8) == pad[8], read == 2) << "read " << read;
    }
}

TEST_F(BusSimTest, CountersFollowTheCommandsTheMasterSent)
{
    sim.add_ds18b20(SENSOR_A, 20.0);
    open_port();
    convert_all();
    read_scratchpad(SENSOR_A);
    ASSERT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
    ASSERT_TRUE(port->write_bytes({0x33}));  // read ROM: not among the simulated commands
    const SimCounters c = sim.counters();
    EXPECT_EQ(c.resets, 3);
    EXPECT_EQ(c.presence_pulses, 3);
    EXPECT_EQ(c.rom_commands, 2);
    EXPECT_EQ(c.skip_rom, 1);
    EXPECT_EQ(c.match_rom, 1);
    EXPECT_EQ(c.search_rom, 0);
    EXPECT_EQ(c.function_commands, 2);
    EXPECT_EQ(c.convert_t, 1);
    EXPECT_EQ(c.read_scratchpad, 1);
    // One slot per bit: Skip ROM and Convert T, Match ROM, the 64-bit code, Read Scratchpad, nine
    // bytes read, and the unknown command, 176 in all. That last command costs slots but raises no
    // command counter.
    EXPECT_EQ(c.slots, 16 + 8 + 64 + 8 + 72 + 8);
    sim.reset_counters();
    EXPECT_EQ(sim.counters().slots, 0);
}

TEST_F(BusSimTest, EchoFaultsAffectExactlyTheNextEchoes)
{
    sim.add_ds18b20(SENSOR_A, 20.0);
    open_port();

    sim.drop_echoes(2);
    // Three slots are sent and two echoes lost, so one byte is left. The empty receive after it
    // shows that the others were dropped and not just late.
    EXPECT_EQ(port->exchange({0xFF, 0xFF, 0xFF}, 50), std::vector<uint8_t>{0xFF});
    EXPECT_EQ(port->receive(1, 30).size(), 0u);

    sim.extra_echoes(2);
    ASSERT_TRUE(port->send({0x00}));
    // The true echo comes first, followed by two surplus 0xFF bytes. The exchange after it gets a
    // single byte again, so the surplus belongs to one echo only.
    EXPECT_EQ(port->receive(3, 100), (std::vector<uint8_t>{0x00, 0xFF, 0xFF}));
    EXPECT_EQ(port->exchange({0x00}), std::vector<uint8_t>{0x00});
    EXPECT_EQ(port->receive(1, 30).size(), 0u);

    // Held back far longer than a prompt echo can take on a busy machine.
    sim.delay_echoes(300, 1);
    const double sent = monotonic_ms();
    EXPECT_EQ(port->exchange({0xFF}, 1000), std::vector<uint8_t>{0xFF});
    EXPECT_GE(monotonic_ms() - sent, 300.0);
    const double again = monotonic_ms();
    EXPECT_EQ(port->exchange({0xFF}, 1000), std::vector<uint8_t>{0xFF});
    EXPECT_LT(monotonic_ms() - again, 150.0) << "the delay held back the next echo too";

    sim.set_mute(true);
    // Mute swallows even the answer to a reset, which separates a silent adapter from an empty
    // bus, where 0xF0 comes back.
    EXPECT_EQ(port->reset().size(), 0u);
    sim.set_mute(false);
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
}

TEST_F(BusSimTest, AShortedLineEchoesZerosAndHidesTheDevicesUntilItIsLifted)
{
    sim.add_ds18b20(SENSOR_A, 20.0);
    open_port();
    sim.set_short(true);
    // With the line held at 0 each sent byte reads back as 0x00, so a reset gives neither 0xF0 nor
    // 0xE0, and no presence pulse is counted.
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0x00});
    EXPECT_EQ(port->exchange({0xFF, 0x00, 0xFF}), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
    EXPECT_EQ(sim.counters().presence_pulses, 0);
    sim.set_short(false);
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
    EXPECT_EQ(sim.counters().presence_pulses, 1);
}

TEST_F(BusSimTest, NoiseDropsTheEchoOfEveryNthSlotAndSparesResets)
{
    sim.add_ds18b20(SENSOR_A, 20.0);
    open_port();
    sim.drop_every(3);
    // Of seven slots the third and the sixth lose their echo, which leaves five.
    EXPECT_EQ(port->exchange({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 50),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(port->receive(1, 30).size(), 0u);
    // Four resets are more than the period of three, so if resets were counted as slots, one of
    // them would lose its echo.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
    sim.drop_every(0);
    EXPECT_EQ(port->exchange({0xFF, 0xFF, 0xFF, 0xFF}), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(BusSimTest, ScriptedEchoesAreReplayedChunkByChunkThenTheBusAnswersAgain)
{
    open_port();
    // Each exchange uses up one chunk, whatever was sent: first silence, then two bytes for one,
    // then a presence answer although no device exists.
    sim.script_echoes({{}, {0x12, 0x34}, {0xE0}});
    EXPECT_EQ(port->exchange({0xFF}, 30).size(), 0u);
    EXPECT_EQ(port->receive(2, 100).size(), 0u);
    EXPECT_EQ(port->exchange({0xFF}), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
    // Script used up, and no device on the bus.
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xF0});
}

TEST_F(BusSimTest, PortSurvivesTheMasterClosingAndReopeningIt)
{
    sim.add_device(OTHER);
    open_port();
    ASSERT_TRUE(port->send({0xFF, 0xFF, 0xFF}));
    // Closes the port with three echoes possibly still unread. This is reset() of the unique_ptr,
    // not the bus reset of SlavePort.
    port.reset();
    usleep(20000);
    port = std::make_unique<SlavePort>(sim.path());
    ASSERT_TRUE(port->ok());
    // Drops echoes left over from the first opening, so that the reset reads only its own answer.
    tcflush(port->fd(), TCIFLUSH);
    EXPECT_EQ(port->reset(), std::vector<uint8_t>{0xE0});
}

TEST_F(BusSimTest, VanishMakesTheSlaveSideFailAndThePathDisappear)
{
    sim.add_device(OTHER);
    open_port();
    sim.vanish();
    EXPECT_TRUE(sim.vanished());
    const uint8_t byte = 0xF0;
    // The file descriptor is still open, but its terminal has hung up: writes fail with EIO, poll
    // reports POLLHUP, and the path can no longer be opened.
    EXPECT_EQ(write(port->fd(), &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
    struct pollfd p {port->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 100), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    EXPECT_LT(open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), 0);
}

// Wire timing: the lower bounds tell wire timing from instant echoes; the
// upper ones, with room for a busy machine or an emulated processor, an
// echo timed at the slot speed from one timed at the reset speed (a block
// of 72 there takes 75 ms) and a latency that comes once per exchange from
// one that comes once per byte.
class WireTimingTest : public ::testing::Test {
protected:
    BusSim sim{SimTiming::WIRE};
};

TEST_F(WireTimingTest, ABlockComesBackOverItsWholeDurationOnTheWire)
{
    sim.add_ds18b20(SENSOR_A, 20.0);
    ASSERT_TRUE(sim.start());
    SlavePort port(sim.path());
    ASSERT_TRUE(port.ok());
    // Ten bit times per byte, with start and stop bit, at 115.2 bits per millisecond.
    const double block_ms = 72 * 10 / 115.2;  // 6.25 ms
    // The spread of the echoes over time can be spoiled by a stall of the
    // machine, so the best of a few tries counts; coming early never may.
    double widest_spread = 0.0;
    // Stops at the first try whose echoes were spread over at least half the block, 3.125 ms. The
    // limits on the total time are checked in every try.
    for (int attempt = 0; attempt < 5 && widest_spread < block_ms / 2; ++attempt) {
        const double sent = monotonic_ms();
        ASSERT_TRUE(port.send(std::vector<uint8_t>(72, 0xFF)));
        double first = -1.0;
        int pending = 0;
        while (pending < 72 && monotonic_ms() - sent < 200) {
            // Looks at the number of waiting bytes without taking them, so the arrival of the
            // first and of the last can be timed apart.
            pending = port.pending();
            if (pending > 0 && first < 0)
                first = monotonic_ms() - sent;
        }
        const double took = monotonic_ms() - sent;
        ASSERT_EQ(port.receive(72, 10).size(), 72u);
        EXPECT_GE(took, block_ms * 0.95);
        EXPECT_LT(took, block_ms + 50.0);
        widest_spread = std::max(widest_spread, took - first);
    }
    EXPECT_GE(widest_spread, block_ms / 2) << "the block came back at once";
}

TEST_F(WireTimingTest, AResetTakesItsTimeAtTheLowSpeedAndTheLatencyComesOncePerExchange)
{
    // The latency is a constructor argument, 5000 microseconds here, so this test starts its own
    // simulator and leaves the one of the fixture unused.
    BusSim slow(SimTiming::WIRE, 5000);
    slow.add_device(OTHER);
    ASSERT_TRUE(slow.start());
    SlavePort port(slow.path());
    ASSERT_TRUE(port.ok());

    ASSERT_TRUE(port.set_speed(B9600));
    double sent = monotonic_ms();
    EXPECT_EQ(port.exchange({0xF0}), std::vector<uint8_t>{0xE0});
    double took = monotonic_ms() - sent;
    // One byte at 9600 baud takes 10 / 9.6 = 1.04 ms on top of the 5 ms latency. At slot speed it
    // would take under 0.1 ms and miss the lower bound.
    EXPECT_GE(took, 5.0 + 0.9);
    EXPECT_LT(took, 5.0 + 1.0 + 50.0);

    ASSERT_TRUE(port.set_speed(B115200));
    sent = monotonic_ms();
    EXPECT_EQ(port.exchange(std::vector<uint8_t>(64, 0x00)).size(), 64u);
    took = monotonic_ms() - sent;
    EXPECT_GE(took, 5.0 + 64 * 10 / 115.2 * 0.95);
    // The block needs 5.56 ms plus one latency, about 10.6 ms. A latency per byte would add up to
    // 320 ms, and 64 bytes at the reset speed take 67 ms, both beyond this limit.
    EXPECT_LT(took, 5.0 + 64 * 10 / 115.2 + 50.0);
}

TEST_F(WireTimingTest, AHeldBackEchoDoesNotHoldUpVanish)
{
    sim.add_device(OTHER);
    ASSERT_TRUE(sim.start());
    SlavePort port(sim.path());
    ASSERT_TRUE(port.ok());
    sim.delay_echoes(2000, 1);
    ASSERT_TRUE(port.send({0xFF}));
    // Gives the simulator time to take the byte and start holding its echo back, so that vanish()
    // meets a delay already running.
    usleep(20000);
    const double asked = monotonic_ms();
    sim.vanish();
    EXPECT_LT(monotonic_ms() - asked, 500.0);
    EXPECT_EQ(port.pending(), 0);
}

}  // namespace

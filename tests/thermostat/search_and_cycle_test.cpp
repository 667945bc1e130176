// The sensor search, the measurement cycle and the outputs, on the real
// window with a simulated bus and the fake pigpio daemon.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/window.h"
#include "onewire/onewire.h"
#include "tests/support/gui_probe.h"
#include "tests/thermostat/thermostat_test_support.h"

namespace {

// Levels are compared by output index, which is the row index of the sensor. Tests copy this
// vector and set a 1 at each row they expect on.
const std::vector<int> ALL_LOW(OUTPUT_COUNT, 0);

// The order of the ROM search: codes compared bit by bit from bit 0 of
// byte 0; at the first difference the 0 comes first.
bool before_in_search(const SimRom &a, const SimRom &b)
{
    // Bits go from the lowest of each byte up, so this is not the order of the numbers. Family
    // 0x10 and family 0x28 agree in bits 0 to 2, and at bit 3 the first has 0 and the second 1, so
    // a DS18S20 comes before every DS18B20.
    for (int bit = 0; bit < 64; ++bit) {
        int x = (a[bit / 8] >> (bit % 8)) & 1;
        int y = (b[bit / 8] >> (bit % 8)) & 1;
        if (x != y)
            return x < y;
    }
    // Equal codes must give false in both directions, because std::sort needs a strict ordering.
    return false;
}

// Gives the codes the text form of the ID column, so that a whole column can be compared in one
// step and a mismatch prints readable codes.
std::vector<std::string> rom_texts(const std::vector<SimRom> &roms)
{
    std::vector<std::string> texts;
    for (const SimRom &rom : roms)
        texts.push_back(format_rom_id(rom.data()));
    return texts;
}

using SearchTest = ThermostatTest;

TEST_F(SearchTest, KeepsOnlyTemperatureSensorsWithTheFirstPinAndStateOff)
{
    SimRom sensor = sim_rom(0x28, 0x0316006A4CFF);
    sim.add_ds18b20(sensor, 21.5);
    // This device has another family code than the two sensor families, 0x28 and 0x10. It answers
    // the search too, so the single row expected below shows that the family is filtered.
    sim.add_device(sim_rom(0x01, 0x000012345678));
    press_search();

    ASSERT_EQ(probe_row_count(), 1);
    EXPECT_EQ(probe_cell(0, COLUMN_ID), format_rom_id(sensor.data()));
    // No cycle has run yet. The record holds 0.0 with the pending status while the cell is empty,
    // so that zero must not be shown as a reading.
    EXPECT_EQ(probe_cell(0, COLUMN_TEMPERATURE), "");
    EXPECT_EQ(probe_cell(0, COLUMN_THRESHOLD), "90.0");
    EXPECT_EQ(probe_cell(0, COLUMN_PIN), "17");
    EXPECT_EQ(probe_cell(0, COLUMN_STATE), "Выкл");
    ASSERT_EQ(sensor_list.size(), 1u);
    EXPECT_TRUE(std::equal(sensor.begin(), sensor.end(), sensor_list[0].rom));
    EXPECT_EQ(sensor_list[0].status, SENSOR_STATUS_PENDING);
    EXPECT_EQ(sensor_list[0].threshold, DEFAULT_THRESHOLD);
    EXPECT_EQ(sensor_list[0].temperature, 0.0f);
}

TEST_F(SearchTest, NineSensorsGiveNineRowsInSearchOrderTheNinthWithoutOutput)
{
    // Serials chosen so that connection order and search order differ.
    std::vector<SimRom> roms;
    for (uint64_t serial : {0x9A1ull, 0x1B2ull, 0x5C3ull, 0x2D4ull, 0xFE5ull, 0x306ull, 0x7A7ull, 0x4B8ull})
        roms.push_back(sim_rom(0x28, serial));
    roms.push_back(sim_rom(0x10, 0x0C9));
    // The loop stops one short of the end: the last code is the DS18S20, which the simulation adds
    // by another call.
    for (size_t i = 0; i + 1 < roms.size(); ++i)
        sim.add_ds18b20(roms[i], 95.0);
    sim.add_ds18s20(roms.back(), 95.0);
    const std::vector<SimRom> &sensors = roms;
    press_search();

    std::vector<SimRom> expected = sensors;
    std::sort(expected.begin(), expected.end(), before_in_search);
    // If both orders were the same, the ID check below would pass without any ordering. Here the
    // DS18S20 is connected last but belongs in the first row.
    ASSERT_NE(rom_texts(expected), rom_texts(sensors)) << "the case does not tell the orders apart";
    EXPECT_EQ(column(COLUMN_ID), rom_texts(expected));
    EXPECT_EQ(column(COLUMN_PIN),
              (std::vector<std::string>{"17", "27", "22", "10", "9", "11", "5", "6", ""}));

    // A cycle reads what the cycle before has converted and starts the next conversion at its end.
    // The first one after a search therefore has no readings and writes all low, and the second
    // has them.
    EXPECT_EQ(cycle(), ALL_LOW);
    std::vector<int> levels = cycle();
    EXPECT_EQ(levels, std::vector<int>(OUTPUT_COUNT, 1));
    // All nine sensors measure 95.0, above the default threshold of 90.0. The ninth row has no
    // pin, so its state stays off although its temperature is shown.
    std::vector<std::string> states(8, "Вкл");
    states.push_back("Выкл");
    EXPECT_EQ(column(COLUMN_STATE), states);
    EXPECT_EQ(probe_cell(8, COLUMN_TEMPERATURE), "95.0");
}

// A code that noise on the line made up: its CRC byte does not match. It
// gets no row, so every real sensor keeps the output of its place.
TEST_F(SearchTest, ACodeWhoseCrcFailsGetsNoRowAndTheSensorsKeepTheirOutputsInOrder)
{
    const std::vector<SimRom> sensors = {sim_rom(0x28, 0x301), sim_rom(0x10, 0x102), sim_rom(0x28, 0x203)};
    const double celsius[] = {95.0, 20.0, 95.0};
    SimRom ghost = sim_rom(0x28, 0x100);
    ghost[7] ^= 0x5A;
    sim.add_ds18b20(sensors[0], celsius[0]).add_ds18s20(sensors[1], celsius[1]).add_ds18b20(sensors[2], celsius[2]);
    sim.add_device(ghost);

    std::vector<SimRom> in_order = sensors;
    std::sort(in_order.begin(), in_order.end(), before_in_search);
    std::vector<SimRom> with_ghost = in_order;
    with_ghost.push_back(ghost);
    std::sort(with_ghost.begin(), with_ghost.end(), before_in_search);
    ASSERT_NE(with_ghost.front(), ghost) << "the ghost must come before a real sensor";
    ASSERT_NE(with_ghost.back(), ghost) << "the ghost must come after a real sensor";

    press_search();
    EXPECT_EQ(column(COLUMN_ID), rom_texts(in_order));
    EXPECT_EQ(column(COLUMN_PIN), (std::vector<std::string>{"17", "27", "22"}));
    ASSERT_EQ(sensor_list.size(), 3u);

    EXPECT_EQ(cycle(), ALL_LOW);
    std::vector<int> expected = ALL_LOW;
    std::vector<std::string> temperatures;
    for (size_t row = 0; row < in_order.size(); ++row) {
        const size_t i = static_cast<size_t>(std::find(sensors.begin(), sensors.end(), in_order[row]) - sensors.begin());
        expected[row] = celsius[i] >= DEFAULT_THRESHOLD ? 1 : 0;
        temperatures.push_back(format_one_decimal(static_cast<float>(celsius[i])));
    }
    EXPECT_EQ(cycle(), expected);
    EXPECT_EQ(column(COLUMN_TEMPERATURE), temperatures);
}

TEST_F(SearchTest, ASecondSearchStartsAgainFromTheDefaultThreshold)
{
    SimRom sensor = sim_rom(0x28, 0xABCDEF);
    sim.add_ds18b20(sensor, 20.0);
    press_search();
    ASSERT_EQ(sensor_list.size(), 1u);
    // 20.0 is below the default of 90.0 but above 10.0, so the row switches on and the second
    // search has a threshold, a state and a temperature to reset.
    sensor_list[0].threshold = 10.0f;
    cycle();
    cycle();
    ASSERT_EQ(probe_cell(0, COLUMN_STATE), "Вкл");

    press_search();
    ASSERT_EQ(probe_row_count(), 1);
    EXPECT_EQ(sensor_list[0].threshold, DEFAULT_THRESHOLD);
    EXPECT_EQ(probe_cell(0, COLUMN_THRESHOLD), "90.0");
    EXPECT_EQ(probe_cell(0, COLUMN_STATE), "Выкл");
    EXPECT_EQ(probe_cell(0, COLUMN_TEMPERATURE), "");
}

TEST_F(SearchTest, WithoutAnOpenPortShowsTheMessageAndLeavesTheTable)
{
    sim.add_ds18b20(sim_rom(0x28, 0x1111), 22.0);
    sim.add_ds18b20(sim_rom(0x28, 0x2222), 23.0);
    press_search();
    cycle();
    cycle();
    std::vector<std::string> ids = column(COLUMN_ID);
    std::vector<std::string> temperatures = column(COLUMN_TEMPERATURE);
    ASSERT_EQ(ids.size(), 2u);

    choose_missing_port();
    DialogAnswerer answerer({press_return});
    press_search();

    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].title, "");
    EXPECT_EQ(answerer.seen()[0].message, "Нет открытого COM порта");
    EXPECT_TRUE(answerer.seen()[0].modal);
    EXPECT_EQ(answerer.seen()[0].parent, MAIN_WINDOW_TITLE);
    EXPECT_EQ(probe_other_window(), nullptr);
    EXPECT_EQ(column(COLUMN_ID), ids);
    EXPECT_EQ(column(COLUMN_TEMPERATURE), temperatures);
    EXPECT_EQ(sensor_list.size(), 2u);
}

TEST_F(SearchTest, AnEmptyBusLeavesListAndTableEmptyWithoutMessage)
{
    sim.add_ds18b20(sim_rom(0x28, 0x1111), 22.0);
    press_search();
    ASSERT_EQ(probe_row_count(), 1);
    // The first search left one row. Without it, an empty table at the end would not show that the
    // second search removes old rows.
    sim.unplug(sim_rom(0x28, 0x1111));
    DialogAnswerer answerer({press_return});
    press_search();
    // A message that appears late gets the chance to come before the check that there was none.
    probe_pump(100);
    EXPECT_TRUE(answerer.seen().empty());
    EXPECT_EQ(probe_row_count(), 0);
    EXPECT_TRUE(sensor_list.empty());
}

using CycleTest = ThermostatTest;

TEST_F(CycleTest, FirstCycleAfterSearchWritesAllLowAndTheSecondShowsTemperatures)
{
    SimRom b20 = sim_rom(0x28, 0x000000A1B2C3);
    SimRom s20 = sim_rom(0x10, 0x000000D4E5F6);
    sim.add_ds18b20(b20, 20.0);
    sim.add_ds18s20(s20, 20.0);
    // The raw value comes low byte first. For the DS18B20, 0x0191 is 401 sixteenths, 25.0625,
    // shown as 25.1. For the DS18S20, 0xFFCE is -50 halves, -25.0.
    sim.set_raw_temperature(b20, 0x91, 0x01);
    sim.set_raw_temperature(s20, 0xCE, 0xFF);
    press_search();
    ASSERT_EQ(probe_row_count(), 2);
    int rb = row_of(b20);
    int rs = row_of(s20);
    // -25.0 reaches -30.0, while the other row stays below its default of 90.0. Exactly one output
    // is then on, which also ties the level to the right row.
    sensor_list[static_cast<size_t>(rs)].threshold = -30.0f;

    EXPECT_EQ(cycle(), ALL_LOW);
    EXPECT_EQ(column(COLUMN_TEMPERATURE), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(column(COLUMN_STATE), (std::vector<std::string>{"Выкл", "Выкл"}));
    // One conversion command serves both sensors; a command for each would count 2.
    EXPECT_EQ(sim.counters().convert_t, 1);

    std::vector<int> levels = cycle();
    EXPECT_EQ(probe_cell(rb, COLUMN_TEMPERATURE), "25.1");
    EXPECT_EQ(probe_cell(rs, COLUMN_TEMPERATURE), "-25.0");
    std::vector<int> expected = ALL_LOW;
    expected[static_cast<size_t>(rs)] = 1;
    EXPECT_EQ(levels, expected);
    EXPECT_EQ(probe_cell(rs, COLUMN_STATE), "Вкл");
    EXPECT_EQ(probe_cell(rb, COLUMN_STATE), "Выкл");
}

TEST_F(CycleTest, WithoutSensorsStillWritesAllLowAndStartsAConversion)
{
    sim.add_device(sim_rom(0x01, 0x42));
    press_search();
    ASSERT_EQ(probe_row_count(), 0);
    // Drops what the search itself sent, so that the counts below belong to the one cycle.
    sim.reset_counters();
    EXPECT_EQ(cycle(), ALL_LOW);
    EXPECT_EQ(sim.counters().skip_rom, 1);
    EXPECT_EQ(sim.counters().convert_t, 1);
}

// One fault on the bus. The test calls inject between two cycles, when a conversion is already
// started, and repair after the cycle that showed the fault. Faults that last for one read have an
// empty repair. The texts are indexed in the order the sensors were added, not by row, and need
// one entry for each of the sensors.
struct Failure {
    const char *name;
    std::function<void(BusSim &, const std::vector<SimRom> &)> inject;
    std::function<void(BusSim &, const std::vector<SimRom> &)> repair;
    int sensors;
    // Texts of the rows in the cycle of the failure, by sensor ("" = its temperature).
    std::vector<std::string> texts;
    // Cycles after the repair until every row shows its temperature again.
    int cycles_to_clear;
};

// GoogleTest finds this overload through the namespace of the type and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const Failure &failure, std::ostream *os)
{
    *os << failure.name;
}

class CycleFailureTest : public ThermostatTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(CycleFailureTest, ShowsItsTextSwitchesTheRowOffAndClearsInTheFirstGoodCycle)
{
    const Failure &failure = GetParam();
    std::vector<SimRom> roms;
    for (int i = 0; i < failure.sensors; ++i) {
        roms.push_back(sim_rom(0x28, 0x100 + static_cast<uint64_t>(i)));
        // Each sensor gets its own temperature, 30.0, 31.0 and so on, so a reading that lands in
        // the wrong row is noticed.
        sim.add_ds18b20(roms.back(), 30.0 + i);
    }
    press_search();
    for (SensorRecord &record : sensor_list)
        record.threshold = 25.0f;
    cycle();
    std::vector<int> levels = cycle();
    std::vector<int> all_on = ALL_LOW;
    for (int i = 0; i < failure.sensors; ++i)
        all_on[static_cast<size_t>(i)] = 1;
    // Every sensor's output must be on before the fault, otherwise a 0 after it would prove
    // nothing.
    ASSERT_EQ(levels, all_on);

    failure.inject(sim, roms);
    levels = cycle();
    for (size_t i = 0; i < roms.size(); ++i) {
        // Rows stand in search order, so the sensor's row has to be looked up before its cells and
        // level are checked.
        int row = row_of(roms[i]);
        SCOPED_TRACE(row);
        bool failed = !failure.texts[i].empty();
        std::string want = failed ? failure.texts[i] : format_one_decimal(30.0f + static_cast<float>(i));
        EXPECT_EQ(probe_cell(row, COLUMN_TEMPERATURE), want);
        EXPECT_EQ(levels[static_cast<size_t>(row)], failed ? 0 : 1);
        EXPECT_EQ(probe_cell(row, COLUMN_STATE), failed ? "Выкл" : "Вкл");
    }

    // The good readings arranged by row, for comparing the whole column after the repair.
    std::vector<std::string> temperatures(roms.size());
    for (size_t i = 0; i < roms.size(); ++i)
        temperatures[static_cast<size_t>(row_of(roms[i]))] = format_one_decimal(30.0f + static_cast<float>(i));
    failure.repair(sim, roms);
    // With cycles_to_clear at 2 this runs one cycle that must still differ from the good column,
    // and the cycle after the loop must match it. With 1 the loop is skipped and the first cycle
    // has to be good.
    for (int n = 1; n < failure.cycles_to_clear; ++n) {
        cycle();
        EXPECT_NE(column(COLUMN_TEMPERATURE), temperatures) << "cleared after " << n << " cycles";
    }
    levels = cycle();
    EXPECT_EQ(levels, all_on);
    EXPECT_EQ(column(COLUMN_TEMPERATURE), temperatures);
    EXPECT_EQ(column(COLUMN_STATE), std::vector<std::string>(roms.size(), "Вкл"));
}

const std::string NO_PRESENCE = "Нет ответа от '1-Wire' устройств";
const std::string CRC = "Ошибка CRC";

// With the only sensor unplugged nobody answers the bus reset, hence the missing presence. With
// one of three unplugged the other two still answer it, so the loss shows only in the bytes read,
// as a CRC error in that row alone.
INSTANTIATE_TEST_SUITE_P(
    Failures, CycleFailureTest,
    ::testing::Values(
        // The conversion start fails too, so the first cycle after the
        // repair still shows the failure and the second reads again.
        Failure{"OnlySensorUnplugged", [](BusSim &s, auto &r) { s.unplug(r[0]); },
                [](BusSim &s, auto &r) { s.plug(r[0]); }, 1, {NO_PRESENCE}, 2},
        // Plugged back after the cycle's conversion start, the sensor
        // holds its power-up scratchpad: "Нет данных" once.
        Failure{"OneOfSeveralUnplugged", [](BusSim &s, auto &r) { s.unplug(r[1]); },
                [](BusSim &s, auto &r) { s.plug(r[1]); }, 3, {"", CRC, ""}, 2},
        Failure{"CorruptedCrcForOneRead", [](BusSim &s, auto &r) { s.corrupt_crc(r[2], 1); },
                [](BusSim &, auto &) {}, 3, {"", "", CRC}, 1},
        // Nine zero bytes pass the CRC-8 but are no scratchpad.
        Failure{"LineHeldLowThroughOneRead", [](BusSim &s, auto &r) { s.hold_line_low(r[0], 1); },
                [](BusSim &, auto &) {}, 3, {CRC, "", ""}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CycleTest, APortThatIsGoneShowsInEveryRowAndSwitchesEverythingOff)
{
    std::vector<SimRom> roms = {sim_rom(0x28, 0xA), sim_rom(0x28, 0xB), sim_rom(0x10, 0xC)};
    sim.add_ds18b20(roms[0], 40.0).add_ds18b20(roms[1], 41.0).add_ds18s20(roms[2], 42.0);
    press_search();
    for (SensorRecord &record : sensor_list)
        record.threshold = 30.0f;
    cycle();
    std::vector<int> on = {1, 1, 1, 0, 0, 0, 0, 0};
    ASSERT_EQ(cycle(), on);

    choose_missing_port();
    const std::vector<std::string> no_port(3, "Нет открытого COM порта");
    const std::vector<std::string> off(3, "Выкл");
    // The second round shows that the rows keep the message and the outputs stay low for as long
    // as the port is gone.
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(cycle(), ALL_LOW);
        EXPECT_EQ(column(COLUMN_TEMPERATURE), no_port);
        EXPECT_EQ(column(COLUMN_STATE), off);
    }

    choose_bus_port();
    EXPECT_EQ(cycle(), ALL_LOW);  // the statuses still hold the failed start
    EXPECT_EQ(column(COLUMN_TEMPERATURE), no_port);
    // The cycle before found the port open again and started a conversion, so this one has
    // readings for all three rows.
    EXPECT_EQ(cycle(), on);
    EXPECT_EQ(probe_cell(row_of(roms[0]), COLUMN_TEMPERATURE), "40.0");
    EXPECT_EQ(probe_cell(row_of(roms[1]), COLUMN_TEMPERATURE), "41.0");
    EXPECT_EQ(probe_cell(row_of(roms[2]), COLUMN_TEMPERATURE), "42.0");
}

using OutputTest = ThermostatTest;

TEST_F(OutputTest, OnFromTheThresholdUpOffBelowAndForANanThreshold)
{
    constexpr float INF = std::numeric_limits<float>::infinity();
    // The temperatures are all multiples of 0.0625, the step of a DS18B20, so each is measured
    // exactly and the comparison with the threshold is not blurred by rounding. All cases share
    // one bus and one output each, so there may be no more of them than OUTPUT_COUNT, or the index
    // into the expected levels runs past its end.
    struct Case {
        double celsius;
        float threshold;
        int level;
    } cases[] = {
        {21.5, 21.5f, 1},       // equal is on
        {21.4375, 21.5f, 0},    // 0.0625 below is off
        {30.0, NAN, 0},         // no threshold is ever reached
        {-10.0, -INF, 1},       // minus infinity is always reached
        {95.0, DEFAULT_THRESHOLD, 1},
        {25.5, 25.55f, 0},      // 25.55 is stored just below 25.55 ...
        {25.5625, 25.55f, 1},   // ... but above 25.5
    };
    std::vector<SimRom> roms;
    for (size_t i = 0; i < std::size(cases); ++i) {
        roms.push_back(sim_rom(0x28, 0x5000 + i));
        sim.add_ds18b20(roms.back(), cases[i].celsius);
    }
    press_search();
    std::vector<int> expected = ALL_LOW;
    for (size_t i = 0; i < std::size(cases); ++i) {
        int row = row_of(roms[i]);
        // A negative row would turn into a huge index in the casts below, so the test stops here.
        ASSERT_GE(row, 0);
        sensor_list[static_cast<size_t>(row)].threshold = cases[i].threshold;
        expected[static_cast<size_t>(row)] = cases[i].level;
    }
    EXPECT_EQ(cycle(), ALL_LOW);
    for (int n = 0; n < 3; ++n) {
        // Unchanged temperatures must give the same levels in each cycle. The label adds 2 because
        // n starts at 0 and one cycle has already run.
        EXPECT_EQ(cycle(), expected) << "cycle " << n + 2;
        for (size_t i = 0; i < std::size(cases); ++i) {
            int row = row_of(roms[i]);
            EXPECT_EQ(probe_cell(row, COLUMN_STATE), cases[i].level ? "Вкл" : "Выкл") << cases[i].celsius;
        }
    }
    // Mode 1 is output in pigpio.
    for (int pin : EXPECTED_PINS)
        EXPECT_EQ(daemon.mode(pin), 1) << pin;
}

TEST_F(OutputTest, StartUpMakesTheEightPinsOutputsWithoutWritingThem)
{
    // The fixture ran init_gpio against a fresh daemon.
    std::vector<FakeCall> calls = daemon.log();
    // A level written at start-up would be one more entry in the log, so the exact count shows
    // that there was none.
    ASSERT_EQ(calls.size(), static_cast<size_t>(OUTPUT_COUNT));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].op, "MODES");
        EXPECT_EQ(calls[i].gpio, EXPECTED_PINS[i]);
        EXPECT_EQ(calls[i].value, 1);
    }
    EXPECT_TRUE(std::equal(std::begin(EXPECTED_PINS), std::end(EXPECTED_PINS), output_pins));
}

TEST_F(OutputTest, AFailedReadSwitchesTheOutputAndItsStateCellOff)
{
    std::vector<SimRom> roms;
    for (uint64_t serial = 1; serial <= 3; ++serial) {
        roms.push_back(sim_rom(0x28, serial << 8));
        sim.add_ds18b20(roms.back(), 50.0);
    }
    press_search();
    for (SensorRecord &record : sensor_list)
        record.threshold = 40.0f;
    // Looks for the sensor that landed in row 2, since the order of adding does not tell. The
    // first code is only a starting value. Row 2 drives the third pin, GPIO 22, whose level is
    // checked below.
    SimRom third = roms[0];
    for (const SimRom &rom : roms)
        if (row_of(rom) == 2)
            third = rom;
    cycle();
    ASSERT_EQ(cycle(), (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0}));
    ASSERT_EQ(probe_cell(2, COLUMN_STATE), "Вкл");

    // The fault covers a single read. The failing cycle still starts a conversion, so the next one
    // switches the output on again.
    sim.corrupt_crc(third, 1);
    std::vector<int> levels = cycle();
    EXPECT_EQ(levels, (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(daemon.level(22), 0);
    EXPECT_EQ(probe_cell(2, COLUMN_TEMPERATURE), "Ошибка CRC");
    EXPECT_EQ(probe_cell(2, COLUMN_STATE), "Выкл");  // the cell shows what the pin got

    EXPECT_EQ(cycle(), (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(probe_cell(2, COLUMN_STATE), "Вкл");
}

TEST_F(OutputTest, TheDaemonGoingAwayLeavesTheProgramRunningAndTheTableUpdating)
{
    SimRom sensor = sim_rom(0x28, 0xC0FFEE);
    sim.add_ds18b20(sensor, 20.0);
    press_search();
    cycle();
    cycle();
    ASSERT_EQ(probe_cell(0, COLUMN_TEMPERATURE), "20.0");

    daemon.vanish();
    // The first call after that fails on its read, the second one would
    // write into the reset connection.
    for (int n = 0; n < 5; ++n) {
        // A new value in each round, 21.0 up to 25.0, so a cell that stopped updating cannot pass.
        double celsius = 21.0 + n;
        sim.set_temperature(sensor, celsius);
        // The first cycle starts a conversion at the new temperature and the second one reads and
        // shows it.
        full_cycle();
        full_cycle();
        EXPECT_EQ(probe_cell(0, COLUMN_TEMPERATURE), format_one_decimal(static_cast<float>(celsius)));
    }
}

}  // namespace

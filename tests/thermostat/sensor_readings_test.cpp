// What the cycle makes of the DS18B20 parts on the market and of scratchpads
// that pass the CRC check but hold no measurement: a sensor's power-up value
// and the nine zero bytes of a data line held low.
#include <unistd.h>

#include "app/window.h"
#include "onewire/onewire.h"
#include "tests/support/gui_probe.h"
#include "tests/thermostat/thermostat_test_support.h"

namespace {

const std::string NO_DATA = "Нет данных";
const std::string CRC = "Ошибка CRC";

// ROM codes that follow each part's pattern: the genuine one ends its
// serial with 00 00, B starts it with FF, C has 64 in its second byte, D2
// 77 91 in its third and fourth.
const SimRom ROM_GENUINE = sim_rom(0x28, 0x00000B7A1C4F);
const SimRom ROM_B = sim_rom(0x28, 0x0316006A4CFF);
const SimRom ROM_C = sim_rom(0x28, 0x1E9A0B1F64A3);
const SimRom ROM_D1 = sim_rom(0x28, 0x5C3B17E20D49);
const SimRom ROM_D2 = sim_rom(0x28, 0x12A4917704C6);
const SimRom ROM_S20 = sim_rom(0x10, 0x0008025B1E44);

struct Part {
    const char *name;
    bool ds18s20;
    SimModel model;
    const SimRom *rom;
};

const Part GENUINE{"genuine", false, SimModel::GENUINE, &ROM_GENUINE};
const Part CLONE_B{"clone_b", false, SimModel::B, &ROM_B};
const Part CLONE_C{"clone_c", false, SimModel::C, &ROM_C};
const Part CLONE_D1{"clone_d1", false, SimModel::D1, &ROM_D1};
const Part CLONE_D2{"clone_d2", false, SimModel::D2, &ROM_D2};
const Part DS18S20{"ds18s20", true, SimModel::GENUINE, &ROM_S20};

class ReadingsTest : public ThermostatTest {
protected:
    // The part alone on the bus, found by the search, with this threshold.
    void find(const Part &part, double celsius, float threshold)
    {
        if (part.ds18s20)
            sim.add_ds18s20(*part.rom, celsius);
        else
            sim.add_ds18b20(*part.rom, celsius, part.model);
        press_search();
        ASSERT_EQ(column(COLUMN_ID), std::vector<std::string>{format_rom_id(part.rom->data())});
        sensor_list[0].threshold = threshold;
    }

    std::string shown() { return column(COLUMN_TEMPERATURE).at(0); }
    std::string state() { return column(COLUMN_STATE).at(0); }
};

struct FamilyCase {
    Part part;
    double first;
    double second;
};

void PrintTo(const FamilyCase &c, std::ostream *os)
{
    *os << c.part.name;
}

class FamilyTest : public ReadingsTest, public ::testing::WithParamInterface<FamilyCase> {};

// At the real poll period and each part's own conversion time, the reading
// of every cycle is the conversion the cycle before started, with no error.
TEST_P(FamilyTest, IsFoundAndReadRightInEveryCycleAtThePollPeriod)
{
    const FamilyCase &c = GetParam();
    sim.set_conversion_ms(-1);
    find(c.part, c.first, 22.0f);
    const std::vector<int> off(OUTPUT_COUNT, 0);
    std::vector<int> on = off;
    on[0] = 1;

    EXPECT_EQ(cycle(), off);
    EXPECT_EQ(shown(), "");
    usleep(POLL_PERIOD_MS * 1000);
    EXPECT_EQ(cycle(), off);
    EXPECT_EQ(shown(), format_one_decimal(float(c.first)));
    EXPECT_EQ(state(), "Выкл");

    // The conversion that this cycle's end starts sees the new value.
    sim.set_temperature(*c.part.rom, c.second);
    usleep(POLL_PERIOD_MS * 1000);
    EXPECT_EQ(cycle(), off);
    EXPECT_EQ(shown(), format_one_decimal(float(c.first)));
    usleep(POLL_PERIOD_MS * 1000);
    EXPECT_EQ(cycle(), on);
    EXPECT_EQ(shown(), format_one_decimal(float(c.second)));
    EXPECT_EQ(state(), "Вкл");
}

INSTANTIATE_TEST_SUITE_P(Parts, FamilyTest,
                         ::testing::Values(FamilyCase{GENUINE, 21.4375, 22.0625}, FamilyCase{CLONE_B, 20.5, 22.0},
                                           FamilyCase{CLONE_C, -3.25, 23.75}, FamilyCase{CLONE_D1, 21.0, 25.5},
                                           FamilyCase{CLONE_D2, 19.9375, 22.5}, FamilyCase{DS18S20, 21.5, 22.5}),
                         [](const auto &info) { return std::string(info.param.part.name); });

struct PowerCycleCase {
    Part part;
    // The row in the cycle after a power cycle between the conversion start
    // and the read, and its output with the threshold at 24.0.
    std::string shown;
    int level;
};

void PrintTo(const PowerCycleCase &c, std::ostream *os)
{
    *os << c.part.name;
}

class PowerCycleTest : public ReadingsTest, public ::testing::WithParamInterface<PowerCycleCase> {};

TEST_P(PowerCycleTest, APowerUpScratchpadIsNoReadingWhereItsPatternShowsAndNineZerosFailTheCrc)
{
    const PowerCycleCase &c = GetParam();
    find(c.part, 30.0, 24.0f);
    std::vector<int> on(OUTPUT_COUNT, 0);
    on[0] = 1;
    cycle();
    ASSERT_EQ(cycle(), on);
    ASSERT_EQ(shown(), "30.0");

    // The supply lost for a moment after the conversion start: the part
    // powers up again and the conversion is lost.
    sim.set_temperature(*c.part.rom, 31.0);
    sim.unplug(*c.part.rom);
    sim.plug(*c.part.rom);
    std::vector<int> levels = cycle();
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(levels[0], c.level);
    EXPECT_EQ(state(), c.level ? "Вкл" : "Выкл");
    if (c.shown == NO_DATA) {
        EXPECT_EQ(sensor_list[0].temperature, 30.0f) << "the power-up value replaced the temperature";
    }
    EXPECT_EQ(cycle(), on);
    EXPECT_EQ(shown(), "31.0");

    // The data line held low through the read: nine zero bytes.
    sim.hold_line_low(*c.part.rom, 1);
    levels = cycle();
    EXPECT_EQ(shown(), CRC);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(state(), "Выкл");
    EXPECT_EQ(sensor_list[0].temperature, 31.0f) << "the zeros replaced the temperature";
    EXPECT_EQ(cycle(), on);
    EXPECT_EQ(shown(), "31.0");
}

INSTANTIATE_TEST_SUITE_P(
    Parts, PowerCycleTest,
    ::testing::Values(PowerCycleCase{GENUINE, NO_DATA, 0}, PowerCycleCase{CLONE_B, NO_DATA, 0},
                      PowerCycleCase{CLONE_C, NO_DATA, 0}, PowerCycleCase{DS18S20, NO_DATA, 0},
                      // The D parts power up at 25.0 with nothing to tell it from a reading.
                      PowerCycleCase{CLONE_D1, "25.0", 1},
                      // D2's supercap keeps the reading of the conversion before.
                      PowerCycleCase{CLONE_D2, "30.0", 1}),
    [](const auto &info) { return std::string(info.param.part.name); });

struct Real85Case {
    const char *name;
    Part part;
    double celsius;
    std::string shown;
};

void PrintTo(const Real85Case &c, std::ostream *os)
{
    *os << c.name;
}

class Real85Test : public ReadingsTest, public ::testing::WithParamInterface<Real85Case> {};

// A measured 85.0 leaves the power-up pattern on the parts that keep byte 6
// fixed at 0x0C, and on a DS18S20 whose COUNT_REMAIN is 0x0C then: those
// cannot be told from a power-up and show no reading while it lasts.
TEST_P(Real85Test, AMeasured85IsShownWhereThePartTellsItFromItsPowerUpValue)
{
    const Real85Case &c = GetParam();
    find(c.part, 70.0, 80.0f);
    cycle();
    ASSERT_EQ(shown(), "");
    sim.set_temperature(*c.part.rom, c.celsius);
    cycle();
    ASSERT_EQ(shown(), "70.0");
    for (int n = 0; n < 2; ++n) {
        const std::vector<int> levels = cycle();
        EXPECT_EQ(shown(), c.shown);
        EXPECT_EQ(levels[0], c.shown == NO_DATA ? 0 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, Real85Test,
                         ::testing::Values(Real85Case{"genuine", GENUINE, 85.0, "85.0"},
                                           Real85Case{"clone_b", CLONE_B, 85.0, NO_DATA},
                                           Real85Case{"clone_c", CLONE_C, 85.0, NO_DATA},
                                           Real85Case{"clone_d1", CLONE_D1, 85.0, "85.0"},
                                           Real85Case{"clone_d2", CLONE_D2, 85.0, "85.0"},
                                           Real85Case{"ds18s20_at_85", DS18S20, 85.0, NO_DATA},
                                           Real85Case{"ds18s20_near_85", DS18S20, 84.8, "85.0"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

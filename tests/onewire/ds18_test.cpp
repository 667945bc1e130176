// DS18x20 function commands on the simulated bus: conversion, scratchpad
// reads and their decoding, and the failures a reading can meet.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "onewire/onewire.h"
#include "tests/onewire/bus_fixture.h"
#include "tools/owsim/bus_sim.h"

namespace {

// Runs the DS18x20 commands through the bus master against simulated sensors and checks results,
// errors and bus traffic. A test adds its sensors to the simulator before open_bus starts it, and
// each command that is to reach a sensor follows a Match ROM for one sensor or a Skip ROM for all.
// A reading then passes from the scratchpad bytes to the decoder, which alone writes the
// temperature. Opening the bus clears the simulator's counters, and tests clear them again after
// addressing to count a single command's slots.
class Ds18Test : public BusTest {
protected:
    // Match ROM, read the scratchpad and decode it: the decode code, or -1
    // with the last error when a bus step failed.
    int read_temperature(const SimRom &rom, float *t)
    {
        if (ow_match_rom(rom.data(), OW_DEFAULT_PORT) != 1)
            return -1;
        uint8_t pad[DS18_SCRATCHPAD_SIZE];
        if (ds18_read_scratchpad(pad, OW_DEFAULT_PORT) != 1)
            return -1;
        // The family code, the first ROM byte, selects the scale. Until this call the caller's
        // temperature is untouched, so an earlier reading survives a failed bus step.
        return ds18_decode_temperature(rom[0], pad, t);
    }

    // One Skip ROM lets every sensor convert at the same time. The wait is 0, so callers set the
    // simulated conversion time to 0 first. A failed ASSERT here leaves only this helper, not the
    // test that called it.
    void convert_all()
    {
        ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
        ASSERT_EQ(ds18_convert(0, OW_DEFAULT_PORT), 1);
        ASSERT_EQ(ow_last_error(), OW_OK);
    }
};

TEST_F(Ds18Test, SensorsOfBothFamiliesReadBackTheirTemperatures)
{
    struct Case {
        SimRom rom;
        double set;
        float expected;
    } cases[] = {
        {sim_rom(0x28, 0x0316006A4CFF), 25.0625, 25.0625f}, {sim_rom(0x28, 0x0316006A4CF0), -10.125, -10.125f},
        {sim_rom(0x28, 0x0316006A4CF1), -0.0625, -0.0625f}, {sim_rom(0x28, 0x0316006A4CF2), 125.0, 125.0f},
        {sim_rom(0x10, 0x0008012C1B8A), 25.0, 25.0f},       {sim_rom(0x10, 0x0008012C1B8B), -7.0, -7.0f},
        {sim_rom(0x10, 0x0008012C1B8C), -55.0, -55.0f},
    };
    for (const Case &c : cases) {
        if (c.rom[0] == DS18B20_FAMILY)
            sim_.add_ds18b20(c.rom, c.set);
        else
            sim_.add_ds18s20(c.rom, c.set);
    }
    sim_.set_conversion_ms(0);
    open_bus();
    convert_all();
    for (const Case &c : cases) {
        float t = 999.0f;
        EXPECT_EQ(read_temperature(c.rom, &t), OW_OK) << c.set;
        EXPECT_EQ(t, c.expected);
        EXPECT_EQ(ow_last_error(), OW_OK);
    }
    const SimCounters n = sim_.counters();
    // One broadcast conversion served all seven sensors, and each was then read once.
    EXPECT_EQ(n.convert_t, 1);
    EXPECT_EQ(n.read_scratchpad, 7);
}

TEST_F(Ds18Test, RawReadingsDecodeExactly)
{
    // Both sensors have the same serial number, so only the family code tells them apart on the
    // bus.
    const SimRom b20 = sim_rom(0x28, 0xABCDEF);
    const SimRom s20 = sim_rom(0x10, 0xABCDEF);
    sim_.add_ds18b20(b20, 20.0).add_ds18s20(s20, 20.0);
    sim_.set_conversion_ms(0);
    // The raw bytes must outlast the conversion below and replace the 20 degrees: 0xFF5E is -162
    // sixteenths, or -10.125, and 0xFFF2 is -14 halves, or -7.
    sim_.set_raw_temperature(b20, 0x5E, 0xFF);
    sim_.set_raw_temperature(s20, 0xF2, 0xFF);
    open_bus();
    convert_all();
    float t = 0.0f;
    EXPECT_EQ(read_temperature(b20, &t), OW_OK);
    EXPECT_EQ(t, -10.125f);
    EXPECT_EQ(read_temperature(s20, &t), OW_OK);
    EXPECT_EQ(t, -7.0f);
}

TEST_F(Ds18Test, BeforeTheFirstConversionASensorReportsItsPowerOnValue)
{
    const SimRom rom = sim_rom(0x28, 0x77);
    sim_.add_ds18b20(rom, 20.0);
    open_bus();
    float t = 0.0f;
    EXPECT_EQ(read_temperature(rom, &t), OW_OK);
    // This value comes with a good CRC, so the return code cannot tell it from a measured 85
    // degrees.
    EXPECT_EQ(t, 85.0f);
}

TEST_F(Ds18Test, ConvertSleepsOnlyForAPositiveWait)
{
    sim_.add_ds18b20(sim_rom(0x28, 0x77), 20.0);
    open_bus();
    for (int wait : {0, -5}) {
        ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
        int result = -1;
        const long ms = elapsed_ms([&] { result = ds18_convert(wait, OW_DEFAULT_PORT); });
        EXPECT_EQ(result, 1);
        // The command still has to send its byte and collect the echoes, so the limit leaves time
        // for that.
        EXPECT_LT(ms, 150) << wait;
    }
    ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
    int result = -1;
    const long ms = elapsed_ms([&] { result = ds18_convert(200, OW_DEFAULT_PORT); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 450);
    // Two conversions from the loop and this one: a wait of zero or less skips the sleep, not the
    // command.
    EXPECT_EQ(sim_.counters().convert_t, 3);
}

TEST_F(Ds18Test, CorruptedScratchpadFailsItsCrcAndKeepsTheEarlierReading)
{
    const SimRom rom = sim_rom(0x28, 0x99);
    sim_.add_ds18b20(rom, 21.5);
    sim_.set_conversion_ms(0);
    open_bus();
    convert_all();
    float t = 0.0f;
    ASSERT_EQ(read_temperature(rom, &t), OW_OK);
    ASSERT_EQ(t, 21.5f);
    sim_.set_temperature(rom, 30.0);
    convert_all();
    // Spoils one read only, so the next read of the same conversion succeeds and gives 30.
    sim_.corrupt_crc(rom, 1);
    EXPECT_EQ(read_temperature(rom, &t), OW_ERR_CRC);
    EXPECT_EQ(t, 21.5f);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(read_temperature(rom, &t), OW_OK);
    EXPECT_EQ(t, 30.0f);
}

TEST_F(Ds18Test, AnAbsentSensorReadsAsAllOnesAndFailsItsCrc)
{
    const SimRom present = sim_rom(0x28, 0x01);
    const SimRom absent = sim_rom(0x28, 0x02);
    sim_.add_ds18b20(present, 20.0).add_ds18b20(absent, 20.0);
    open_bus();
    sim_.unplug(absent);
    // This succeeds although the addressed sensor is gone, because presence comes from any sensor
    // on the line, and the other one is still there.
    ASSERT_EQ(ow_match_rom(absent.data(), OW_DEFAULT_PORT), 1);
    uint8_t pad[DS18_SCRATCHPAD_SIZE];
    ASSERT_EQ(ds18_read_scratchpad(pad, OW_DEFAULT_PORT), 1);
    // With no sensor pulling the line low, every read slot gives a 1. The CRC of eight 0xFF bytes
    // is 0xC9, not 0xFF, so the decoder rejects the pad.
    for (uint8_t b : pad)
        EXPECT_EQ(b, 0xFF);
    float t = 7.0f;
    EXPECT_EQ(ds18_decode_temperature(absent[0], pad, &t), OW_ERR_CRC);
    EXPECT_EQ(t, 7.0f);

    sim_.unplug(present);
    // Now nothing answers the reset, so the failure already shows at the addressing step.
    EXPECT_EQ(read_temperature(present, &t), -1);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PRESENCE);
}

TEST_F(Ds18Test, LostEchoesDuringAReadLeaveTheBufferAlone)
{
    const SimRom rom = sim_rom(0x28, 0x05);
    sim_.add_ds18b20(rom, 20.0);
    open_bus();
    ASSERT_EQ(ow_match_rom(rom.data(), OW_DEFAULT_PORT), 1);
    // The command byte's 8 echoes arrive, then 3 of the 72 read echoes never come.
    uint8_t pad[DS18_SCRATCHPAD_SIZE];
    // A fill pattern that the echoes could not produce, so even a partly stored result would show.
    std::memset(pad, 0x5A, sizeof pad);
    // One entry for each slot, 8 for the command and 9 bytes of 8 bits for the read. An empty
    // entry is an echo that never comes, and the last of them is the final bit.
    std::vector<std::vector<uint8_t>> chunks(8 + 72, std::vector<uint8_t>{0xFF});
    chunks[8 + 10] = {};
    chunks[8 + 20] = {};
    chunks[8 + 71] = {};
    sim_.script_echoes(chunks);
    int result = -1;
    const long ms = elapsed_ms([&] { result = ds18_read_scratchpad(pad, OW_DEFAULT_PORT); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    // The read has to wait for the missing echoes before it fails, but within a limit.
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 300);
    for (uint8_t b : pad)
        EXPECT_EQ(b, 0x5A);
}

TEST_F(Ds18Test, ALostCommandEchoFailsBeforeAnyRead)
{
    sim_.add_ds18b20(sim_rom(0x28, 0x05), 20.0);
    open_bus();
    ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
    // Set after the Skip ROM, so that the lost echo belongs to the command byte and not to the
    // addressing.
    sim_.drop_echoes(1);
    sim_.reset_counters();
    EXPECT_EQ(ds18_convert(0, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);

    ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
    sim_.drop_echoes(1);
    sim_.reset_counters();
    uint8_t pad[DS18_SCRATCHPAD_SIZE];
    std::memset(pad, 0x5A, sizeof pad);
    EXPECT_EQ(ds18_read_scratchpad(pad, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    // Only the command byte went out; none of the 72 read slots followed.
    EXPECT_EQ(sim_.counters().slots, 8);
    EXPECT_EQ(pad[0], 0x5A);
}

TEST_F(Ds18Test, AMissingScratchpadBufferFailsAfterTheCommandByte)
{
    sim_.add_ds18b20(sim_rom(0x28, 0x05), 20.0);
    open_bus();
    ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
    sim_.reset_counters();
    EXPECT_EQ(ds18_read_scratchpad(nullptr, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    // The buffer is checked only after the command has gone out, so a null buffer still costs 8
    // slots and the sensor has already taken the command.
    EXPECT_EQ(sim_.counters().read_scratchpad, 1);
    EXPECT_EQ(sim_.counters().slots, 8);
}

TEST_F(Ds18Test, ReadPowerSupplyTellsEachSensorsSupplyFromItsReadSlot)
{
    const SimRom on_vdd = sim_rom(0x28, 0x06);
    const SimRom on_line = sim_rom(0x10, 0x07);
    sim_.add_ds18b20(on_vdd, 20.0).add_ds18s20(on_line, 20.0);
    sim_.set_parasite(on_line, true);
    open_bus();
    // The result is the inverse of the bit read: a sensor powered from the line holds the slot
    // low, which gives 1, and one on its own supply leaves it high, which gives 0.
    for (const auto &[rom, expected] : {std::pair{on_vdd, 0}, std::pair{on_line, 1}}) {
        int parasite = -1;
        ASSERT_EQ(ow_match_rom(rom.data(), OW_DEFAULT_PORT), 1);
        sim_.reset_counters();
        EXPECT_EQ(ds18_read_power_supply(&parasite, OW_DEFAULT_PORT), 1);
        EXPECT_EQ(ow_last_error(), OW_OK);
        EXPECT_EQ(parasite, expected);
        // The command byte and one read slot.
        EXPECT_EQ(sim_.counters().function_commands, 1);
        EXPECT_EQ(sim_.counters().slots, 9);
    }
    // Addressed together, one sensor on the line is enough to hold the slot low.
    int parasite = -1;
    ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ds18_read_power_supply(&parasite, OW_DEFAULT_PORT), 1);
    EXPECT_EQ(parasite, 1);

    ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ds18_read_power_supply(nullptr, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    sim_.set_mute(true);
    parasite = -1;
    EXPECT_EQ(ds18_read_power_supply(&parasite, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    // A failed command leaves the output as it was.
    EXPECT_EQ(parasite, -1);
}

TEST_F(Ds18Test, CommandsWithoutAPortFail)
{
    uint8_t pad[DS18_SCRATCHPAD_SIZE];
    EXPECT_EQ(ds18_convert(0, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ds18_read_scratchpad(pad, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    // Another id that was never opened fails in the same way as the default port.
    EXPECT_EQ(ds18_read_scratchpad(pad, 17), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
}

TEST_F(Ds18Test, AVanishedAdapterFailsEveryStepWithoutHanging)
{
    const SimRom rom = sim_rom(0x28, 0x05);
    sim_.add_ds18b20(rom, 20.0);
    open_bus();
    sim_.vanish();
    float t = 1.0f;
    const long ms = elapsed_ms([&] {
        EXPECT_EQ(read_temperature(rom, &t), -1);
        // Which error is reported is left open; it must only not be OK.
        EXPECT_NE(ow_last_error(), OW_OK);
        EXPECT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 0);
        EXPECT_NE(ow_last_error(), OW_OK);
    });
    // The limit covers both failing steps together, so neither may wait long for echoes that
    // cannot come.
    EXPECT_LT(ms, 500);
    EXPECT_EQ(t, 1.0f);
}

}  // namespace

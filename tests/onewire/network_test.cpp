// Network layer on the simulated bus: ROM commands and the ROM search with
// its discrepancy bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "onewire/onewire.h"
#include "tests/onewire/bus_fixture.h"
#include "tools/owsim/bus_sim.h"

namespace {

using Rom = SimRom;

// The search order: codes compared as bit strings from position 1 (bit 0
// of byte 0) on.
uint64_t search_key(const Rom &rom)
{
    // The bit at position 1 is shifted in first and ends in bit 63, so comparing two keys as
    // integers compares the codes in search order. Family byte 0x10 gives a top byte of 0x08, 0x28
    // gives 0x14 and 0x01 gives 0x80, so 0x01 sorts last although it is the smallest byte.
    uint64_t key = 0;
    for (int p = 0; p < 64; ++p)
        key = (key << 1) | ((rom[p / 8] >> (p % 8)) & 1);
    return key;
}

// Positions count from 1, as in last_discrepancy: position 9 is byte 1, bit 0. The code is taken
// by value, so the caller's copy keeps its bit.
Rom flip_position(Rom rom, int position)
{
    rom[(position - 1) / 8] ^= static_cast<uint8_t>(1u << ((position - 1) % 8));
    return rom;
}

// Uses the same numbering from 1 as flip_position; a position of 0 would index outside the code.
bool bit_at(const Rom &rom, int position)
{
    return (rom[(position - 1) / 8] >> ((position - 1) % 8)) & 1;
}

// The pointer must have 8 readable bytes behind it. The copy lets a raw output buffer be compared
// with == and kept after the buffer is reused.
Rom to_rom(const uint8_t *bytes)
{
    Rom rom;
    std::memcpy(rom.data(), bytes, 8);
    return rom;
}

// Slot echoes of one byte sent as a block, for scripted exchanges.
std::vector<std::vector<uint8_t>> block_echo(uint8_t byte)
{
    // Bits go out lowest first, one chunk per slot: 0xCC becomes 00 00 FF FF 00 00 FF FF. The
    // result covers the byte's slots alone, so a script has to put the reset's echo in front.
    std::vector<std::vector<uint8_t>> chunks;
    for (int b = 0; b < 8; ++b)
        chunks.push_back({static_cast<uint8_t>((byte >> b) & 1 ? 0xFF : 0x00)});
    return chunks;
}

// Adds a full enumeration to the bus fixture. Tests put devices on sim_ first and then call
// open_bus; the search state they check belongs to the calling thread, not to the fixture.
class NetworkTest : public BusTest {
protected:
    // Runs the whole enumeration: the codes found and the final error.
    std::vector<Rom> enumerate(int *final_error)
    {
        std::vector<Rom> found;
        // The state outlives a closed port, so without this reset an exhausted search left by
        // earlier code on this thread would end the loop at once.
        ow_search_reset();
        uint8_t rom[8];
        // The limit of 100 ends a search that never reports exhaustion. The error is read right
        // after the loop, before another call can replace it, so it belongs to the call that
        // stopped the search.
        for (int i = 0; i < 100 && ow_search_next(rom, OW_DEFAULT_PORT) == 1; ++i)
            found.push_back(to_rom(rom));
        *final_error = ow_last_error();
        return found;
    }
};

TEST_F(NetworkTest, OneDeviceIsFoundOnceThenTheSearchIsExhaustedWithoutTraffic)
{
    const Rom sensor = sim_rom(0x28, 0x0316006A4CFF);
    sim_.add_ds18b20(sensor, 21.5);
    open_bus();

    uint8_t rom[8] = {};
    EXPECT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(to_rom(rom), sensor);
    // With a single device no position has both branches, so nothing is left to return to and the
    // first pass already marks the last device.
    EXPECT_EQ(ow_search_state()->last_discrepancy, 0);
    EXPECT_EQ(ow_search_state()->last_device_flag, 1);
    const SimCounters pass = sim_.counters();
    EXPECT_EQ(pass.resets, 1);
    EXPECT_EQ(pass.search_rom, 1);
    // The command byte, then two read slots and one write slot per position.
    EXPECT_EQ(pass.slots, 8 + 3 * 64);

    sim_.reset_counters();
    uint8_t again[8];
    // The filler byte shows whether a failing call wrote to the caller's buffer; the other failure
    // tests use the same trick.
    std::memset(again, 0xEE, 8);
    EXPECT_EQ(ow_search_next(again, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_DATA);
    EXPECT_EQ(again[0], 0xEE);
    EXPECT_EQ(sim_.counters().resets, 0);
    EXPECT_EQ(sim_.counters().slots, 0);
}

TEST_F(NetworkTest, TwoCodesDifferingFirstAtAPositionComeZeroBranchFirst)
{
    // Hand-made codes: the search does not look at the CRC byte.
    const Rom base = {0x28, 0x5A, 0x11, 0x00, 0x7E, 0x00, 0x00, 0x40};
    // The positions cover both ends of the code and the byte borders 8/9 and 56/57, where an index
    // that is off by one would pick the wrong byte.
    for (int position : {1, 2, 8, 9, 33, 56, 57, 63, 64}) {
        SCOPED_TRACE(position);
        const Rom other = flip_position(base, position);
        // The code with a 0 at the position must come first. At position 63 the base has a 1
        // (0x40, bit 6), so the flipped copy leads; at the other positions listed the base has a 0
        // and leads itself.
        const Rom zero_first = bit_at(base, position) ? other : base;
        const Rom one_second = bit_at(base, position) ? base : other;

        BusSim sim;
        // The code expected second is added first, so the order in which devices were added cannot
        // produce the expected result by chance.
        sim.add_device(one_second);
        sim.add_device(zero_first);
        ASSERT_TRUE(sim.start());
        ASSERT_NE(ow_open_port(sim.path().c_str(), OW_DEFAULT_PORT), 0);

        ow_search_reset();
        uint8_t rom[8];
        ASSERT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 1);
        EXPECT_EQ(to_rom(rom), zero_first);
        // The pass took the 0 branch here and remembers the position, so that the next pass can
        // take the 1 branch at the same place.
        EXPECT_EQ(ow_search_state()->last_discrepancy, position);
        EXPECT_EQ(ow_search_state()->last_device_flag, 0);

        ASSERT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 1);
        EXPECT_EQ(to_rom(rom), one_second);
        EXPECT_EQ(ow_search_state()->last_discrepancy, 0);
        EXPECT_EQ(ow_search_state()->last_device_flag, 1);

        EXPECT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 0);
        EXPECT_EQ(ow_last_error(), OW_ERR_NO_DATA);
        // The simulator is local to this round of the loop, so the port is closed before its other
        // end goes away.
        ow_close_port(OW_DEFAULT_PORT);
    }
}

TEST_F(NetworkTest, NineSensorsAndAnotherDeviceComeInAscendingRomOrder)
{
    // Three families are mixed, with serials at both extremes and one pair, ending in CFF and CFE,
    // that differs in a single bit.
    std::vector<Rom> roms = {
        sim_rom(0x28, 0x0316006A4CFF), sim_rom(0x10, 0x0008012C1B8A), sim_rom(0x28, 0x000000000001),
        sim_rom(0x28, 0x800000000000), sim_rom(0x10, 0x0000000000FF), sim_rom(0x28, 0x0316006A4CFE),
        sim_rom(0x28, 0x123456789ABC), sim_rom(0x10, 0x0102030405),   sim_rom(0x28, 0xFFFFFFFFFFFF),
        sim_rom(0x01, 0x00000ABCDEF0),
    };
    for (size_t i = 0; i < roms.size(); ++i) {
        if (roms[i][0] == 0x28)
            sim_.add_ds18b20(roms[i], 20.0 + static_cast<double>(i));
        else if (roms[i][0] == 0x10)
            sim_.add_ds18s20(roms[i], 20.0);
        else
            sim_.add_device(roms[i]);
    }
    open_bus();

    int final_error = -1;
    const std::vector<Rom> found = enumerate(&final_error);
    EXPECT_EQ(final_error, OW_ERR_NO_DATA);
    std::vector<Rom> expected = roms;
    // Sorting by search_key puts family 0x10 first, then 0x28, then 0x01. A plain comparison of
    // the byte arrays would put 0x01 in front.
    std::sort(expected.begin(), expected.end(),
              [](const Rom &a, const Rom &b) { return search_key(a) < search_key(b); });
    EXPECT_EQ(found, expected);
    // Ten devices take ten passes. The eleventh call, which ends the loop, finds the search
    // exhausted and sends no command.
    EXPECT_EQ(sim_.counters().search_rom, 10);
}

TEST_F(NetworkTest, ExhaustedSearchStaysExhaustedAcrossReopeningUntilReset)
{
    const Rom a = sim_rom(0x28, 0x42);
    const Rom b = sim_rom(0x10, 0x43);
    sim_.add_ds18b20(a, 20.0).add_ds18s20(b, 30.0);
    open_bus();
    int final_error = -1;
    ASSERT_EQ(enumerate(&final_error).size(), 2u);
    ASSERT_EQ(final_error, OW_ERR_NO_DATA);

    // Exhaustion is kept in the thread's search state, so closing and opening the port must not
    // start the enumeration again.
    ASSERT_EQ(ow_close_port(OW_DEFAULT_PORT), 1);
    ASSERT_NE(ow_open_port(sim_.path().c_str(), OW_DEFAULT_PORT), 0);
    sim_.reset_counters();
    uint8_t rom[8];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 0);
        EXPECT_EQ(ow_last_error(), OW_ERR_NO_DATA);
    }
    EXPECT_EQ(sim_.counters().resets, 0);

    ow_close_port(OW_DEFAULT_PORT);
    // Called while the port is closed: the reset changes the bookkeeping alone and needs no bus.
    EXPECT_EQ(ow_search_reset(), 1);
    EXPECT_EQ(ow_search_state()->last_device_flag, 0);
    EXPECT_EQ(ow_search_state()->last_discrepancy, 0);
    ASSERT_NE(ow_open_port(sim_.path().c_str(), OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 1);
}

TEST_F(NetworkTest, SearchStateIsPerThread)
{
    sim_.add_ds18b20(sim_rom(0x28, 1), 20.0);
    open_bus();
    uint8_t rom[8];
    ASSERT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 1);
    ASSERT_EQ(ow_search_state()->last_device_flag, 1);
    int other_flag = -1;
    // The join comes before other_flag is read, so the two threads never access it at the same
    // time.
    std::thread other([&] { other_flag = ow_search_state()->last_device_flag; });
    other.join();
    EXPECT_EQ(other_flag, 0);
}

TEST_F(NetworkTest, NoPresenceFailsThePassAndKeepsTheBookkeeping)
{
    const Rom a = sim_rom(0x28, 0x10);
    const Rom b = sim_rom(0x28, 0x11);
    sim_.add_ds18b20(a, 20.0).add_ds18b20(b, 20.0);
    open_bus();
    uint8_t rom[8];
    ASSERT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 1);
    // A copy, because the pointer leads to the live state, which later calls may change. With two
    // devices the first pass leaves a discrepancy above 0.
    const SearchState before = *ow_search_state();
    ASSERT_GT(before.last_discrepancy, 0);

    sim_.unplug(a);
    sim_.unplug(b);
    sim_.reset_counters();
    uint8_t out[8];
    std::memset(out, 0xEE, 8);
    EXPECT_EQ(ow_search_next(out, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PRESENCE);
    EXPECT_EQ(ow_search_state()->last_discrepancy, before.last_discrepancy);
    EXPECT_EQ(ow_search_state()->last_device_flag, 0);
    EXPECT_EQ(out[0], 0xEE);
    // The pass stops after its reset: with no presence pulse neither the command byte nor a slot
    // goes out.
    EXPECT_EQ(sim_.counters().resets, 1);
    EXPECT_EQ(sim_.counters().search_rom, 0);
    EXPECT_EQ(sim_.counters().slots, 0);

    sim_.plug(a);
    sim_.plug(b);
    EXPECT_EQ(ow_search_next(out, OW_DEFAULT_PORT), 1);
    // The retry carries on where the failed pass would have, so it returns the code with the
    // larger key, not the first one again.
    EXPECT_EQ(to_rom(out), search_key(a) < search_key(b) ? b : a);
}

TEST_F(NetworkTest, NoDeviceAnsweringAtAPositionIsASearchError)
{
    open_bus();
    auto chunks = block_echo(OW_CMD_SEARCH_ROM);
    // The reset comes before the command byte, so its echo, one that reports presence, has to lead
    // the script.
    chunks.insert(chunks.begin(), std::vector<uint8_t>{0xE0});
    chunks.push_back({0xFE});  // position 1: bit 0 ...
    chunks.push_back({0xFF});  // ... complement 1
    chunks.push_back({0x00});  // write slot 0
    chunks.push_back({0xFF});  // position 2: bit 1 ...
    chunks.push_back({0xFF});  // ... complement 1: nobody left
    sim_.script_echoes(chunks);

    uint8_t out[8];
    std::memset(out, 0xEE, 8);
    EXPECT_EQ(ow_search_next(out, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_SEARCH);
    EXPECT_EQ(out[0], 0xEE);
    // The failed pass must not store a discrepancy or the last-device mark, or the next call would
    // continue from a path that was never completed.
    EXPECT_EQ(ow_search_state()->last_discrepancy, 0);
    EXPECT_EQ(ow_search_state()->last_device_flag, 0);
    // The bits chosen before the break stay in the path.
    EXPECT_EQ(ow_search_state()->rom[0] & 1, 0);
}

TEST_F(NetworkTest, AMissingReadSlotEchoBreaksThePassWithAnIoError)
{
    sim_.add_ds18b20(sim_rom(0x28, 7), 20.0);
    open_bus();
    auto chunks = block_echo(OW_CMD_SEARCH_ROM);
    chunks.insert(chunks.begin(), std::vector<uint8_t>{0xE0});
    chunks.push_back({0xFF});
    chunks.push_back({});  // the complement's echo never comes
    sim_.script_echoes(chunks);

    uint8_t out[8];
    std::memset(out, 0xEE, 8);
    long ms = elapsed_ms([&] { EXPECT_EQ(ow_search_next(out, OW_DEFAULT_PORT), 0); });
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    // The lower bound shows that the call waited for the missing echo; the upper one shows that
    // the pass ended there instead of waiting again in the slots that were left.
    EXPECT_GE(ms, 34);
    EXPECT_LT(ms, 300);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(ow_search_state()->last_device_flag, 0);
}

TEST_F(NetworkTest, SearchNextRejectsAMissingBufferAndAMissingPort)
{
    sim_.add_ds18b20(sim_rom(0x28, 7), 20.0);
    open_bus();
    EXPECT_EQ(ow_search_next(nullptr, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    // The step function gets the handle in ow_default_port, not the alias. Both of its pointers
    // are checked before the bus is used, hence no resets or slots below.
    EXPECT_EQ(ow_search_step(nullptr, ow_search_state(), ow_default_port, OW_CMD_SEARCH_ROM), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    uint8_t rom[8];
    EXPECT_EQ(ow_search_step(rom, nullptr, ow_default_port, OW_CMD_SEARCH_ROM), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    EXPECT_EQ(sim_.counters().resets, 0);
    EXPECT_EQ(sim_.counters().slots, 0);

    ow_close_port(OW_DEFAULT_PORT);
    EXPECT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_search_state()->last_device_flag, 0);
}

TEST_F(NetworkTest, SearchStepServesAnyStateAndCommand)
{
    const Rom a = sim_rom(0x28, 0x20);
    const Rom b = sim_rom(0x28, 0x21);
    sim_.add_ds18b20(a, 20.0).add_ds18b20(b, 20.0);
    open_bus();
    // Zeroed, the state starts a fresh enumeration; the first step leaves a branch open and the
    // second one completes it.
    SearchState own{};
    uint8_t rom[8];
    ASSERT_EQ(ow_search_step(rom, &own, ow_default_port, OW_CMD_SEARCH_ROM), 1);
    ASSERT_EQ(ow_search_step(rom, &own, ow_default_port, OW_CMD_SEARCH_ROM), 1);
    EXPECT_EQ(own.last_device_flag, 1);
    // The thread's own enumeration is untouched.
    EXPECT_EQ(ow_search_state()->last_device_flag, 0);
    EXPECT_EQ(ow_search_state()->last_discrepancy, 0);
}

TEST_F(NetworkTest, SkipRomResetsThenSendsCc)
{
    sim_.add_ds18b20(sim_rom(0x28, 3), 20.0);
    open_bus();
    EXPECT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    SimCounters c = sim_.counters();
    EXPECT_EQ(c.resets, 1);
    EXPECT_EQ(c.presence_pulses, 1);
    EXPECT_EQ(c.skip_rom, 1);
    EXPECT_EQ(c.slots, 8);
}

TEST_F(NetworkTest, RomCommandsWithoutPresenceSendNoCommand)
{
    open_bus();
    const Rom rom = sim_rom(0x28, 3);
    EXPECT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PRESENCE);
    EXPECT_EQ(ow_match_rom(rom.data(), OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PRESENCE);
    // Each of the two commands tries its own reset and gives up when nothing answers.
    EXPECT_EQ(sim_.counters().resets, 2);
    EXPECT_EQ(sim_.counters().slots, 0);

    ow_close_port(OW_DEFAULT_PORT);
    EXPECT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_match_rom(rom.data(), OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
}

TEST_F(NetworkTest, MatchRomSendsTheCodeUnchangedEvenWithAWrongCrc)
{
    Rom odd = sim_rom(0x28, 0x0316006A4CFF);
    // Changes the CRC byte alone, so the code no longer matches its checksum while the simulated
    // sensor still answers to it.
    odd[7] ^= 0x5A;
    const Rom other = sim_rom(0x28, 0x0316006A4CFE);
    sim_.add_ds18b20(odd, 33.0).add_ds18b20(other, 44.0);
    sim_.set_conversion_ms(0);
    open_bus();
    // Skip ROM addresses both sensors at once, so one convert command serves them both. With a
    // conversion time of 0 the scratchpads can be read without waiting.
    ASSERT_EQ(ow_skip_rom(OW_DEFAULT_PORT), 1);
    ASSERT_EQ(ds18_convert(0, OW_DEFAULT_PORT), 1);

    // The temperatures differ, so the value read back tells which sensor answered. Both are whole
    // degrees and exact as floats, which allows the comparison by equality.
    for (const auto &[rom, celsius] : {std::pair{odd, 33.0f}, std::pair{other, 44.0f}}) {
        EXPECT_EQ(ow_match_rom(rom.data(), OW_DEFAULT_PORT), 1);
        EXPECT_EQ(ow_last_error(), OW_OK);
        uint8_t pad[9];
        ASSERT_EQ(ds18_read_scratchpad(pad, OW_DEFAULT_PORT), 1);
        float t = 0.0f;
        EXPECT_EQ(ds18_decode_temperature(rom[0], pad, &t), OW_OK);
        EXPECT_EQ(t, celsius);
    }
    EXPECT_EQ(sim_.counters().match_rom, 2);
}

TEST_F(NetworkTest, MatchRomWithoutACodeFailsAfterTheCommandByte)
{
    sim_.add_ds18b20(sim_rom(0x28, 3), 20.0);
    open_bus();
    EXPECT_EQ(ow_match_rom(nullptr, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    EXPECT_EQ(sim_.counters().resets, 1);
    EXPECT_EQ(sim_.counters().match_rom, 1);
    // Eight slots are the command byte. The missing code is noticed after it, before the first of
    // the 64 code bits.
    EXPECT_EQ(sim_.counters().slots, 8);
}

TEST_F(NetworkTest, ResetOnTheSimulatedBus)
{
    open_bus();
    EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PRESENCE);

    const Rom rom = sim_rom(0x28, 5);
    sim_.add_ds18b20(rom, 20.0);
    EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);

    // One byte more than the reset sent makes the exchange fail as an I/O error although a device
    // is present.
    sim_.extra_echoes(1);
    EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);

    sim_.set_mute(true);
    long ms = elapsed_ms([] { EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 0); });
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    // A silent line is told from an empty bus by the wait: the reset has to run into its timeout
    // before it reports the I/O error.
    EXPECT_GE(ms, 30);
    EXPECT_LT(ms, 200);
    sim_.set_mute(false);
    EXPECT_EQ(ow_reset(OW_DEFAULT_PORT), 1);
    // Answered: the plain reset, the one with the surplus echo, the last one.
    EXPECT_EQ(sim_.counters().presence_pulses, 3);
}

}  // namespace

// CRC-8 and scratchpad decoding: pure functions, no bus.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "onewire/onewire.h"

namespace {

using Bytes9 = std::array<uint8_t, 9>;

// Checks the CRC-8 and the scratchpad decoding against fixed byte patterns, with no port open. The
// CRC cases come first because the decoding relies on that sum: a scratchpad is nine bytes, the
// last being the CRC of the first eight, and a reading is converted only when they agree. Results
// come back by return value, while the thread's last error is shared by the calls, so a test that
// checks it after ow_crc8 first puts it into the opposite state.
TEST(Crc8, MatchesTheDallasMaximVectors)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint8_t zeros[8] = {};
    uint8_t ones[8];
    std::memset(ones, 0xFF, sizeof ones);
    const uint8_t rom_app_note[7] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
    const uint8_t rom_ds18b20[7] = {0x28, 0xFF, 0x4C, 0x6A, 0x00, 0x16, 0x03};

    struct Case {
        const uint8_t *data;
        int length;
        int crc;
    } cases[] = {
        {digits, 9, 0xA1}, {zeros, 8, 0x00},        {ones, 8, 0xC9},
        {rom_app_note, 7, 0xA2}, {rom_ds18b20, 7, 0xAF}, {ones, 1, 0x35},
    };
    for (const Case &c : cases) {
        // Leaves an argument error behind, so that the OK below shows that a good call clears it.
        ow_crc8(nullptr, 1);
        ASSERT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
        EXPECT_EQ(ow_crc8(c.data, c.length), c.crc) << "length " << c.length;
        EXPECT_EQ(ow_last_error(), OW_OK);
    }
}

TEST(Crc8, OverDataFollowedByItsCrcIsZero)
{
    // The eighth byte is the CRC of the seven before it, which brings the running sum back to
    // zero. One flipped bit must break that.
    const uint8_t rom[8] = {0x10, 0x8A, 0x1B, 0x2C, 0x01, 0x08, 0x00, 0x6D};
    EXPECT_EQ(ow_crc8(rom, 8), 0);
    EXPECT_EQ(ow_last_error(), OW_OK);
    uint8_t flipped[8];
    std::memcpy(flipped, rom, 8);
    flipped[3] ^= 0x10;
    EXPECT_NE(ow_crc8(flipped, 8), 0);
}

TEST(Crc8, BadArgumentsGiveZeroAndArgumentError)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    struct Case {
        const uint8_t *data;
        // The last length is the smallest int, written as a subtraction because 2147483648 does
        // not fit an int before its sign is applied.
        int length;
    } cases[] = {{nullptr, 4}, {data, 0}, {data, -1}, {data, -2147483647 - 1}};
    for (const Case &c : cases) {
        ow_crc8(data, 4);
        ASSERT_EQ(ow_last_error(), OW_OK);
        EXPECT_EQ(ow_crc8(c.data, c.length), 0);
        EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT) << "length " << c.length;
    }
}

Bytes9 scratchpad(uint8_t low, uint8_t high, uint8_t crc)
{
    // Only the two temperature bytes vary, low byte first, so each pair has one matching CRC
    // whatever the family.
    return Bytes9{low, high, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, crc};
}

TEST(Ds18Decode, ConvertsRawReadingsPerFamily)
{
    // CRC bytes computed independently of the master.
    struct Case {
        int family;
        uint8_t low, high, crc;
        // The raw value is a signed 16-bit number, in sixteenths for the DS18B20 and halves
        // otherwise: 0x0191 is 401, so 25.0625 or 200.5.
        float celsius;
    } cases[] = {
        {DS18B20_FAMILY, 0x50, 0x05, 0x1C, 85.0f},   {DS18B20_FAMILY, 0x91, 0x01, 0x70, 25.0625f},
        {DS18B20_FAMILY, 0x5E, 0xFF, 0x6A, -10.125f}, {DS18B20_FAMILY, 0xFF, 0xFF, 0x13, -0.0625f},
        {DS18S20_FAMILY, 0xAA, 0x00, 0x5E, 85.0f},   {DS18S20_FAMILY, 0x32, 0x00, 0xB2, 25.0f},
        {DS18S20_FAMILY, 0xF2, 0xFF, 0x6F, -7.0f},
        // Every other family counts half degrees.
        {0x01, 0x32, 0x00, 0xB2, 25.0f},            {0x22, 0x91, 0x01, 0x70, 200.5f},
        {0x3B, 0x5E, 0xFF, 0x6A, -81.0f},
    };
    for (const Case &c : cases) {
        const Bytes9 pad = scratchpad(c.low, c.high, c.crc);
        float t = 1234.0f;
        EXPECT_EQ(ds18_decode_temperature(c.family, pad.data(), &t), OW_OK)
            << std::hex << c.family << " " << int(c.low) << " " << int(c.high);
        // Exact comparison works because halves and sixteenths have exact binary forms.
        EXPECT_EQ(t, c.celsius) << std::hex << c.family << " " << int(c.low) << " " << int(c.high);
    }
}

TEST(Ds18Decode, ExtremeRawValuesAreExact)
{
    const Bytes9 most_negative = [] {
        // 0x8000 is -32768, the lowest raw value: -2048 in sixteenths, -16384 in halves.
        Bytes9 p{0x00, 0x80, 0, 0, 0, 0, 0, 0, 0};
        p[8] = static_cast<uint8_t>(ow_crc8(p.data(), 8));
        return p;
    }();
    float t = 0.0f;
    ASSERT_EQ(ds18_decode_temperature(DS18B20_FAMILY, most_negative.data(), &t), OW_OK);
    EXPECT_EQ(t, -2048.0f);
    ASSERT_EQ(ds18_decode_temperature(DS18S20_FAMILY, most_negative.data(), &t), OW_OK);
    EXPECT_EQ(t, -16384.0f);
}

TEST(Ds18Decode, NineZeroBytesPassAndReadZero)
{
    const Bytes9 pad{};
    float t = 5.0f;
    EXPECT_EQ(ds18_decode_temperature(DS18B20_FAMILY, pad.data(), &t), OW_OK);
    EXPECT_EQ(t, 0.0f);
    // Negative zero compares equal to zero, so the sign needs its own check.
    EXPECT_FALSE(std::signbit(t));
}

TEST(Ds18Decode, CrcMismatchLeavesTemperatureAndLastErrorOk)
{
    Bytes9 all_ones;
    all_ones.fill(0xFF);
    // One pad has a wrong CRC byte over good data, the next a good CRC over changed data.
    Bytes9 one_bit_off = scratchpad(0x91, 0x01, 0x70 ^ 0x01);
    Bytes9 data_flipped = scratchpad(0x91, 0x01, 0x70);
    data_flipped[5] ^= 0x80;
    for (const Bytes9 &pad : {all_ones, one_bit_off, data_flipped}) {
        float t = 21.5f;
        EXPECT_EQ(ds18_decode_temperature(DS18B20_FAMILY, pad.data(), &t), OW_ERR_CRC);
        EXPECT_EQ(t, 21.5f);
        EXPECT_EQ(ow_last_error(), OW_OK);
    }
}

TEST(Ds18Decode, MissingBuffersAreRejectedWithoutTouchingMemory)
{
    const Bytes9 pad = scratchpad(0x91, 0x01, 0x70);
    float t = 3.0f;
    EXPECT_EQ(ds18_decode_temperature(DS18B20_FAMILY, nullptr, &t), OW_ERR_ARGUMENT);
    EXPECT_EQ(t, 3.0f);
    EXPECT_EQ(ds18_decode_temperature(DS18B20_FAMILY, pad.data(), nullptr), OW_ERR_ARGUMENT);
}

}  // namespace

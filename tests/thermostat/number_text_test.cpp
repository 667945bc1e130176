// Texts of the sensor table and the reading of a typed threshold, under a
// locale with a decimal point and under one with a decimal comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "app/sensor_table.h"

namespace {

// Checks number formatting, number parsing, ROM ids and error texts against tables of expected
// results. The number tests run once per entry of LOCALES: SetUp switches the locale of the whole
// process, notes whether it uses a decimal comma, and TearDown puts "C" back. Formatting must give
// the same text under both locales, while parsing has one expected column for each. The ROM and
// error texts run without the fixture.
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float QNAN = std::numeric_limits<float>::quiet_NaN();

const char *const LOCALES[] = {"C", "ru_RU.UTF-8"};

class InLocale : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        ASSERT_NE(setlocale(LC_ALL, GetParam()), nullptr)
            << GetParam() << " is missing (ctest makes it, test locale_ru_RU, and sets LOCPATH)";
        comma = std::strcmp(localeconv()->decimal_point, ",") == 0;
    }
    void TearDown() override { setlocale(LC_ALL, "C"); }

    bool comma = false;
};

// gtest allows only letters, digits and underscores in these names, so "ru_RU.UTF-8" cannot be
// used as it is. A further locale needs a name of its own here, as duplicates are rejected.
INSTANTIATE_TEST_SUITE_P(Locales, InLocale, ::testing::ValuesIn(LOCALES),
                         [](const auto &info) { return std::string(info.param[0] == 'C' ? "C" : "ru_RU"); });

TEST_P(InLocale, OneDecimalRoundsTheExactFloatTiesToEvenWithAFullStop)
{
    // Without a comma in force the second run would merely repeat the first.
    if (std::string(GetParam()) != "C") {
        EXPECT_TRUE(comma) << "the locale under test has no decimal comma";
    }
    // Rounding works on the stored float: 21.25 is an exact tie and goes to the even 21.2, 21.75
    // goes to 21.8, but 25.55f is stored slightly below 25.55 and gives 25.5. A negative value
    // that rounds to zero keeps its sign (-0.03125 gives "-0.0"), while negative zero itself gives
    // "0.0".
    struct Case {
        float value;
        const char *text;
    } cases[] = {
        {90.0f, "90.0"},     {21.4375f, "21.4"}, {21.25f, "21.2"},   {21.75f, "21.8"},
        {0.0625f, "0.1"},    {-10.0625f, "-10.1"}, {125.0f, "125.0"}, {-55.0f, "-55.0"},
        {25.0625f, "25.1"},  {-25.0f, "-25.0"},  {0.05f, "0.1"},     {-0.03125f, "-0.0"},
        {25.55f, "25.5"},    {21.45f, "21.5"},   {1e10f, "10000000000.0"},
        {0.0f, "0.0"},       {-0.0f, "0.0"},     {INF, "+Infinity"}, {-INF, "-Infinity"},
        {QNAN, "NaN"},       {-QNAN, "NaN"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format_one_decimal(c.value), c.text) << "value " << c.value;
}

// Plain == would reject NaN against NaN and accept -0 for 0, so both are handled apart.
bool same_float(float a, float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

TEST_P(InLocale, TypedNumbersAcceptTheFullStopAndTheLocalesSeparator)
{
    // Reading stops at the first character that does not fit, and what came before counts. "1,5.5"
    // is 1 under C, where the comma ends it, and 1.5 under ru_RU, where the second separator does.
    // Overflow such as 1e300 still counts as a number and gives infinity.
    struct Case {
        const char *text;
        float point_locale;  // what C reads
        float comma_locale;  // what ru_RU reads
    } cases[] = {
        {"21.5", 21.5f, 21.5f},
        {"21,5", 21.0f, 21.5f},
        {"30", 30.0f, 30.0f},
        {"  -7.25", -7.25f, -7.25f},
        {"25.55", 25.55f, 25.55f},
        {"1e2", 100.0f, 100.0f},
        {"1.5e1", 15.0f, 15.0f},
        {"0x1.8p1", 3.0f, 3.0f},
        {"21abc", 21.0f, 21.0f},
        {"1.5.5", 1.5f, 1.5f},
        {"1,5.5", 1.0f, 1.5f},
        {"nan", QNAN, QNAN},
        {"NaN", QNAN, QNAN},
        {"nAn", QNAN, QNAN},
        {"-infinity", -INF, -INF},
        {"-Infinity", -INF, -INF},
        {"+INFINITY", INF, INF},
        {"inf", INF, INF},
        {"1e300", INF, INF},
        {"2\u20ac5", 25.0f, 25.0f},      // characters beyond Latin-1 are dropped
        {"\u22125", 5.0f, 5.0f},         // so is a typographic minus
        {"-0", -0.0f, -0.0f},
    };
    for (const Case &c : cases) {
        // No case expects 123, so an output left unwritten shows up.
        float value = 123.0f;
        EXPECT_EQ(parse_decimal_number(c.text, &value), 1) << c.text;
        float expected = comma ? c.comma_locale : c.point_locale;
        EXPECT_TRUE(same_float(value, expected)) << c.text << " gave " << value << ", expected " << expected;
        EXPECT_TRUE(same_float(parse_decimal(c.text), expected)) << c.text;
    }
}

TEST_P(InLocale, TextWithoutANumberIsToldApartFromZero)
{
    const char *texts[] = {"", "abc", "-", ".", "+", ",", "   ", "e5", "\u20ac"};
    for (const char *text : texts) {
        float value = 123.0f;
        EXPECT_EQ(parse_decimal_number(text, &value), 0) << '"' << text << '"';
        // The output is set to zero on failure too, so only the return value tells "abc" from "0";
        // parse_decimal gives 0 for both.
        EXPECT_EQ(value, 0.0f) << text;
        EXPECT_EQ(parse_decimal(text), 0.0f) << text;
    }
    float value;
    EXPECT_EQ(parse_decimal_number("0", &value), 1);
    EXPECT_EQ(value, 0.0f);
}

TEST_P(InLocale, OnlyTheFirst1023BytesAreRead)
{
    float value;
    // The digit is byte 1023, the last one read; one more space in front pushes it out and leaves
    // only blanks.
    std::string inside = std::string(1022, ' ') + "5";
    EXPECT_EQ(parse_decimal_number(inside.c_str(), &value), 1);
    EXPECT_EQ(value, 5.0f);
    std::string beyond = std::string(1023, ' ') + "5";
    EXPECT_EQ(parse_decimal_number(beyond.c_str(), &value), 0);
    // Two-byte characters count as one byte each after narrowing.
    std::string latin1 = "";
    // 1022 characters of two bytes make 2044 bytes of UTF-8, which narrow to 1022.
    for (int i = 0; i < 1022; ++i)
        latin1 += "\u00e9";
    EXPECT_EQ(parse_decimal_number((latin1 + "5").c_str(), &value), 0);  // é is no number
}

TEST(RomText, FamilySerialMostSignificantFirstAndCrcInUpperCaseHex)
{
    // Byte 0 is the family, bytes 6 down to 1 the serial and byte 7 the CRC: 28 FF 4C 6A 00 16 03
    // AF becomes 28-0316006A4CFF-AF. Leading zeros stay, so the length is fixed at 2 + 1 + 12 + 1
    // + 2 = 18.
    struct Case {
        uint8_t rom[OW_ROM_SIZE];
        const char *text;
    } cases[] = {
        {{0x28, 0xFF, 0x4C, 0x6A, 0x00, 0x16, 0x03, 0xAF}, "28-0316006A4CFF-AF"},
        {{0x10, 0x8A, 0x1B, 0x2C, 0x01, 0x08, 0x00, 0x6D}, "10-0008012C1B8A-6D"},
        {{0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x0C}, "0A-0B000000000A-0C"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "00-000000000000-00"},
    };
    for (const Case &c : cases) {
        std::string text = format_rom_id(c.rom);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(text.size(), 18u);
    }
}

TEST(ErrorText, EveryBusErrorHasItsTextAndAnythingElseIsEmpty)
{
    // Indexed by error code, so the order must follow the codes. A new code that moves
    // OW_ERR_PORT_BUSY needs a text here, or the loop reads past the end.
    const char *texts[] = {
        "Нет ошибок",
        "Нет открытого COM порта",
        "Нет ответа от '1-Wire' устройств",
        "Ошибка обмена данными",
        "Ошибка изменения скорости порта",
        "Ошибка при поиске '1-Wire' устройств",
        "Ошибка в аргументе функции",
        "Нет данных",
        "Ошибка CRC",
        "Порт занят другой программой",
    };
    for (int code = 0; code <= OW_ERR_PORT_BUSY; ++code)
        EXPECT_STREQ(error_text(code), texts[code]) << code;
    // Unknown codes give an empty string, not null. 256 would pass for code 0 if the argument were
    // cut to one byte.
    for (int code : {10, 100, int{SENSOR_STATUS_PENDING}, 256, -1})
        EXPECT_STREQ(error_text(code), "") << code;
}

}  // namespace

/*
 * Builds, parses and prints 8-byte ROM codes laid out as family, six serial bytes with the lowest
 * first, then a CRC-8 of the first seven. Parsing takes the CRC byte as given; only sim_rom
 * computes it. Formatted output parses back through the 16-digit form.
 */
#include <cctype>
#include <cstdio>

#include "tools/owsim/bus_sim.h"

namespace {

bool parse_hex_bytes(const std::string &digits, uint8_t *out, size_t count)
{
    if (digits.size() != count * 2)
        return false;
    // Checked up front because stoul would accept a sign or leading space, and throws when it
    // finds no digits.
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(std::stoul(digits.substr(i * 2, 2), nullptr, 16));
    return true;
}

}  // namespace

uint8_t sim_crc8(const uint8_t *data, size_t length)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Bits enter lowest first, so the register shifts right and 0x8C is the bit-reversed
            // polynomial 0x31.
            const bool mix = ((crc ^ byte) & 1) != 0;
            crc = static_cast<uint8_t>(crc >> 1);
            if (mix)
                crc ^= 0x8C;
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return crc;
}

SimRom sim_rom(uint8_t family, uint64_t serial)
{
    SimRom rom{};
    rom[0] = family;
    // Only the low 48 bits of serial are kept.
    for (int i = 0; i < 6; ++i)
        rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
    rom[7] = sim_crc8(rom.data(), 7);
    return rom;
}

bool sim_parse_rom(const std::string &text, SimRom *rom)
{
    // Filled locally so *rom stays untouched on failure.
    SimRom parsed{};
    if (text.size() == 16) {
        if (!parse_hex_bytes(text, parsed.data(), 8))
            return false;
    } else if (text.size() == 18 && text[2] == '-' && text[15] == '-') {
        uint8_t serial[6];
        if (!parse_hex_bytes(text.substr(0, 2), &parsed[0], 1) || !parse_hex_bytes(text.substr(3, 12), serial, 6) ||
            !parse_hex_bytes(text.substr(16, 2), &parsed[7], 1))
            return false;
        // The dashed form writes the serial highest byte first: 000000000001 puts 01 in parsed[1].
        for (int i = 0; i < 6; ++i)
            parsed[1 + i] = serial[5 - i];
    } else {
        return false;
    }
    *rom = parsed;
    return true;
}

std::string sim_format_rom(const SimRom &rom)
{
    // Sixteen digits plus the terminator; each pass overwrites the previous one's terminator.
    char text[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", rom[i]);
    return text;
}

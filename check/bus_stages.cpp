// Stages 2 and 3: the line, seen in the raw echoes of a few resets, and the
// ROM search, run three times over.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/outputs/gpio_outputs.h"
#include "app/shared.h"
#include "check/check.h"

namespace {

constexpr int RESETS = 3;
constexpr int SEARCHES = 3;
// More devices than a bus of this kind holds: a search that goes on longer
// is following noise.
constexpr int SEARCH_DEVICES_MAX = 64;
// How long a reset's echo that did not come in time is still waited for:
// one that comes then is late, not missing.
constexpr int LATE_ECHO_WAIT_MS = 300;

enum class Echo { PRESENCE, NO_PRESENCE, HELD_LOW, NONE, GARBLED };

std::string hex_byte(uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The reset's first five bit times are the master's own low: an echo with
// one of its low four bits set is no reset seen at 9600 baud.
Echo classify(const OwResetEcho &echo)
{
    if (echo.count == 0)
        return Echo::NONE;
    if (echo.count > 1 || (echo.first & 0x0F) != 0)
        return Echo::GARBLED;
    if (echo.first == 0x00)
        return Echo::HELD_LOW;
    if (echo.first == 0xF0)
        return Echo::NO_PRESENCE;
    return Echo::PRESENCE;
}

std::string echo_text(const OwResetEcho &echo)
{
    if (echo.count == 0)
        return "нет";
    if (echo.count > 1)
        return std::to_string(echo.count) + " байта, первый " + hex_byte(echo.first);
    return hex_byte(echo.first);
}

std::string of_resets(int count)
{
    return std::to_string(count) + " из " + std::to_string(RESETS) + " сбросов";
}

struct Pass {
    std::vector<std::vector<uint8_t>> roms;
    int error;  // OW_ERR_NO_DATA: the enumeration ended at its last device
};

int elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// After a reset whose echo did not come in time: the time from the reset's
// start to an echo that comes later after all, -1 when none comes.
int late_echo_ms(std::chrono::steady_clock::time_point reset_start)
{
    const int fd = ow_port_handle(OW_DEFAULT_PORT);
    if (fd <= 0)
        return -1;
    struct pollfd p {fd, POLLIN, 0};
    for (;;) {
        const int left = LATE_ECHO_WAIT_MS - elapsed_ms(reset_start);
        if (left <= 0 || check_interrupted)
            return -1;
        const int ready = poll(&p, 1, left);
        if (ready > 0)
            return (p.revents & POLLIN) != 0 ? elapsed_ms(reset_start) : -1;
        if (ready == 0)
            return -1;
    }
}

Pass enumerate()
{
    Pass pass{{}, OW_OK};
    ow_search_reset();
    uint8_t rom[OW_ROM_SIZE];
    while (static_cast<int>(pass.roms.size()) < SEARCH_DEVICES_MAX && !check_interrupted) {
        if (ow_search_next(rom, OW_DEFAULT_PORT) != 1) {
            pass.error = ow_last_error();
            return pass;
        }
        pass.roms.emplace_back(rom, rom + OW_ROM_SIZE);
    }
    pass.error = OW_ERR_SEARCH;
    return pass;
}

const char *device_name(uint8_t family)
{
    switch (family) {
    case 0x01: return "DS2401/DS1990A, серийный номер";
    case 0x05: return "DS2405, ключ";
    case 0x10: return "DS18S20";
    case 0x12: return "DS2406, ключ";
    case 0x1D: return "DS2423, счётчик";
    case 0x1F: return "DS2409, разветвитель";
    case 0x20: return "DS2450, АЦП";
    case 0x22: return "DS1822, термометр";
    case 0x23: return "DS2433, EEPROM";
    case 0x26: return "DS2438, монитор батареи";
    case 0x28: return "DS18B20";
    case 0x29: return "DS2408, восемь ключей";
    case 0x2D: return "DS2431, EEPROM";
    case 0x3A: return "DS2413, два ключа";
    case 0x3B: return "DS1825/MAX31850, термометр";
    case 0x42: return "DS28EA00, термометр";
    default: return nullptr;
    }
}

std::string family_text(uint8_t family)
{
    const char *name = device_name(family);
    return name ? name : "неизвестное семейство " + hex_byte(family);
}

}  // namespace

bool say_if_unplugged(const PortFacts &port)
{
    if (ow_port_handle(OW_DEFAULT_PORT) != 0)
        return false;
    say(V_PORT_UNPLUGGED, {port.path});
    return true;
}

bool check_line(const PortFacts &port)
{
    if (!ow_open_port(port.resolved.c_str(), OW_DEFAULT_PORT)) {
        say(V_PORT_BUS_OPEN_FAILED, {port.path, error_text(ow_last_error())});
        return false;
    }
    if (check_interrupted)
        return false;
    if (!port.latency_file.empty()) {
        const std::string value = ow_read_text(port.latency_file);
        say(value == "1" ? V_LINE_FTDI_FAST : V_LINE_FTDI_SLOW, {value});
    }

    OwResetEcho echoes[RESETS];
    int counts[5] = {};
    std::string seen;
    int late = 0;
    int latest_ms = 0;
    for (OwResetEcho &echo : echoes) {
        if (check_interrupted)
            return false;
        const auto start = std::chrono::steady_clock::now();
        ow_reset_echo(&echo, OW_DEFAULT_PORT);
        if (echo.count == 0) {
            const int ms = late_echo_ms(start);
            if (ms >= 0) {
                ++late;
                latest_ms = std::max(latest_ms, ms);
            }
        }
        ++counts[static_cast<int>(classify(echo))];
        seen += (seen.empty() ? "" : ", ") + echo_text(echo);
    }
    if (check_interrupted || say_if_unplugged(port))
        return false;
    // An adapter that holds every echo back past the master's wait looks
    // like a line with no echo, but it is the adapter.
    if (late > 0) {
        say(V_LINE_LATE_ECHO, {std::to_string(latest_ms), of_resets(late)});
        return false;
    }
    auto count = [&](Echo kind) { return counts[static_cast<int>(kind)]; };
    const bool steady = count(classify(echoes[0])) == RESETS;
    if (!steady)
        say(V_LINE_UNSTEADY, {seen});

    // A line held low gives one break and then nothing on many UARTs: one
    // 0x00 among missing echoes is a short all the same.
    if (count(Echo::HELD_LOW) > 0) {
        say(V_LINE_HELD_LOW, {of_resets(count(Echo::HELD_LOW))});
        return false;
    }
    if (count(Echo::PRESENCE) > 0) {
        for (const OwResetEcho &echo : echoes)
            if (classify(echo) == Echo::PRESENCE) {
                say(V_LINE_PRESENCE, {hex_byte(echo.first), of_resets(count(Echo::PRESENCE))});
                break;
            }
        return true;
    }
    if (count(Echo::GARBLED) > 0)
        say(V_LINE_GARBLED, {seen});
    else if (count(Echo::NO_PRESENCE) > 0)
        say(V_LINE_NO_PRESENCE, {of_resets(count(Echo::NO_PRESENCE))});
    else
        say(V_LINE_NO_ECHO, {of_resets(count(Echo::NONE))});
    return false;
}

bool check_search(const PortFacts &port, std::vector<FoundSensor> *sensors)
{
    Pass passes[SEARCHES];
    for (Pass &pass : passes)
        if (!check_interrupted)
            pass = enumerate();
    if (check_interrupted)
        return false;
    for (const Pass &pass : passes)
        if (pass.error != OW_ERR_NO_DATA && say_if_unplugged(port))
            return false;

    // Every device that any pass returned, in the order first seen.
    std::vector<std::vector<uint8_t>> devices;
    for (const Pass &pass : passes)
        for (const std::vector<uint8_t> &rom : pass.roms)
            if (std::find(devices.begin(), devices.end(), rom) == devices.end())
                devices.push_back(rom);

    bool ok = true;
    for (const std::vector<uint8_t> &rom : devices) {
        const std::string id = format_rom_id(rom.data());
        if (rom[0] == 0x00) {
            say(V_SEARCH_GHOST, {id, "семейство 00: все биты прочитаны как 0"});
            ok = false;
        } else if (!ow_rom_crc_ok(rom.data())) {
            say(V_SEARCH_GHOST, {id, "CRC в ROM не сходится"});
            ok = false;
        } else if (rom[0] == DS18B20_FAMILY || rom[0] == DS18S20_FAMILY) {
            say(V_SEARCH_SENSOR, {id, family_text(rom[0])});
            FoundSensor sensor;
            std::copy(rom.begin(), rom.end(), sensor.rom);
            sensors->push_back(sensor);
        } else {
            say(V_SEARCH_OTHER_DEVICE, {id, family_text(rom[0])});
        }
    }

    int broken = 0;
    int first_error = OW_OK;
    for (const Pass &pass : passes)
        if (pass.error != OW_ERR_NO_DATA) {
            if (broken++ == 0)
                first_error = pass.error;
        }
    bool agree = true;
    std::string found;
    for (int i = 0; i < SEARCHES; ++i) {
        agree = agree && passes[i].roms == passes[0].roms;
        found += (i == 0 ? "" : i + 1 == SEARCHES ? " и " : ", ") + std::to_string(passes[i].roms.size());
    }

    if (devices.empty() && broken == SEARCHES) {
        say(V_SEARCH_NOTHING, {error_text(first_error)});
        return false;
    }
    if (broken > 0) {
        say(V_SEARCH_BROKE_OFF, {std::to_string(broken), error_text(first_error)});
        ok = false;
    } else if (!agree) {
        say(V_SEARCH_DISAGREE, {found + " устройств"});
        ok = false;
    } else if (ok) {
        say(V_SEARCH_AGREE, {std::to_string(devices.size())});
    }
    if (ok && sensors->empty()) {
        say(V_SEARCH_NO_SENSORS);
        ok = false;
    }
    if (static_cast<int>(sensors->size()) > OUTPUT_COUNT) {
        std::string without;
        for (size_t row = OUTPUT_COUNT; row < sensors->size(); ++row)
            without += (without.empty() ? "" : ", ") + format_rom_id((*sensors)[row].rom);
        say(V_SEARCH_NO_OUTPUT, {std::to_string(sensors->size()), without});
    }
    return ok;
}

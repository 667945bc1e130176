// Stage 4, the sensors, with datasheet commands only: Read Power Supply,
// Convert T and Read Scratchpad. Nothing is ever written to a sensor: a
// Write or Copy Scratchpad wears out a clone's EEPROM, and undocumented
// codes can ruin one.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/shared.h"
#include "check/check.h"

namespace {

// Asks each sensor on the list how it is powered, times one conversion for those on VDD, then runs
// up to ten rounds in which all sensors convert together and are read one by one. Results gather
// in one Readings per sensor, at the same index as the sensor itself, and are judged only after
// the last round. Nothing here opens the port, so the bus must already be open on OW_DEFAULT_PORT.
// After a failed exchange, a signal and an unplugged adapter are ruled out before a sensor is
// blamed. clone_family touches no bus: it weighs only the bytes and the time it is given.
constexpr int ROUNDS = 10;
// A 12-bit conversion's longest time, waited out when a sensor draws its
// power from the line and so cannot be asked whether it is done.
constexpr int CONVERSION_MAX_MS = 750;
// Read slots during a conversion read 0 until the last sensor is done.
constexpr int CONVERSION_GIVE_UP_MS = 1500;
// No sensor in air or water moves this far between two reads a second apart.
constexpr float JUMP_CELSIUS = 5.0f;

// Each read raises exactly one of failed, crc, zeros, power_on and good, so together they add up
// to the rounds read. low, high and last mean nothing while good is 0, nor does pad until has_pad
// is set.
struct Readings {
    int power = -1;  // 1 parasite, 0 VDD, -1 unknown
    int conversion_ms = -1;
    int failed = 0;
    int first_error = OW_OK;
    int crc = 0;
    int zeros = 0;
    int power_on = 0;
    int good = 0;
    float low = 0, high = 0, last = 0;
    bool jumped = false;
    float jump_from = 0, jump_to = 0;
    bool has_pad = false;
    uint8_t pad[DS18_SCRATCHPAD_SIZE];
};

// The steady clock keeps a change of the system time out of the measurement. Fractions are cut
// off: 1.9 ms counts as 1.
int elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Read slots until they read 1: the time the conversion took, -1 when it
// did not end in time or a slot failed.
int wait_conversion()
{
    const auto start = std::chrono::steady_clock::now();
    const PortId port = ow_resolve_port(OW_DEFAULT_PORT);
    while (elapsed_ms(start) < CONVERSION_GIVE_UP_MS && !check_interrupted) {
        const int bit = ow_read_bit(port, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT);
        // The error is tested before the bit, because a slot that failed has no bit worth judging.
        if (ow_last_error() != OW_OK)
            return -1;
        if (bit == 1)
            return elapsed_ms(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A signal ends up here too, so -1 means "no time known" and not necessarily a slow sensor.
    return -1;
}

void read_one(const FoundSensor &sensor, Readings *r)
{
    uint8_t pad[DS18_SCRATCHPAD_SIZE];
    if (!ow_match_rom(sensor.rom, OW_DEFAULT_PORT) || !ds18_read_scratchpad(pad, OW_DEFAULT_PORT)) {
        // Only the first failure's error is kept; later ones just raise the count.
        if (r->failed++ == 0)
            r->first_error = ow_last_error();
        return;
    }
    float celsius = 0;
    // This test must come before the decode: the Dallas CRC of zeros is itself 0, so nine zero
    // bytes would pass the CRC as a valid 0 °C.
    if (is_all_zero_scratchpad(pad)) {
        ++r->zeros;
    } else if (ds18_decode_temperature(sensor.rom[0], pad, &celsius) != OW_OK) {
        ++r->crc;
    } else if (is_power_on_scratchpad(sensor.rom[0], pad)) {
        ++r->power_on;
    } else {
        // The comparison is with the last good reading, which may be several rounds old if reads
        // between failed. From 21.0, a reading of 26.5 is a jump and 26.0 is not, and only the
        // first jump is kept.
        if (r->good > 0 && !r->jumped && std::fabs(celsius - r->last) > JUMP_CELSIUS) {
            r->jumped = true;
            r->jump_from = r->last;
            r->jump_to = celsius;
        }
        r->low = r->good == 0 ? celsius : std::fmin(r->low, celsius);
        r->high = r->good == 0 ? celsius : std::fmax(r->high, celsius);
        r->last = celsius;
        ++r->good;
        std::memcpy(r->pad, pad, sizeof pad);
        r->has_pad = true;
    }
}

std::string range_text(const Readings &r)
{
    // Needs at least one good reading; say_readings calls it only when every round gave one.
    if (r.low == r.high)
        return format_one_decimal(r.low) + " °C";
    return "от " + format_one_decimal(r.low) + " до " + format_one_decimal(r.high) + " °C";
}

// One line per finding; false when any of them is a failure.
bool say_readings(const FoundSensor &sensor, const Readings &r, int rounds)
{
    const std::string id = format_rom_id(sensor.rom);
    const std::string of = std::to_string(rounds);
    // One sensor can get several lines: with 1 failed read, 2 CRC errors and 7 good reads, two
    // failures are printed and no line of readings.
    bool ok = true;
    if (r.failed > 0) {
        say(V_SENSOR_READ_FAILED, {id, std::to_string(r.failed), of, error_text(r.first_error)});
        ok = false;
    }
    if (r.crc > 0) {
        say(V_SENSOR_CRC, {id, std::to_string(r.crc), of});
        ok = false;
    }
    if (r.zeros > 0) {
        say(V_SENSOR_ZEROS, {id, std::to_string(r.zeros), of});
        ok = false;
    }
    if (r.power_on > 0) {
        say(V_SENSOR_POWER_ON_VALUE, {id, "85.0", std::to_string(r.power_on), of});
        ok = false;
    }
    if (r.jumped) {
        say(V_SENSOR_JUMP, {id, format_one_decimal(r.jump_from), format_one_decimal(r.jump_to)});
        ok = false;
    }
    // A sensor on parasite power has its failure said already: reads that
    // went well do not make it faultless.
    if (ok && r.good == rounds)
        say(r.power == 1 ? V_SENSOR_READINGS_PARASITE : V_SENSOR_READINGS, {id, of, range_text(r)});
    return ok;
}

void say_family(const FoundSensor &sensor, const Readings &r)
{
    // The clues apply to the DS18B20 family code only, and the scratchpad has to come from a good
    // reading.
    if (sensor.rom[0] != DS18B20_FAMILY || !r.has_pad)
        return;
    const std::string id = format_rom_id(sensor.rom);
    const FamilyGuess guess = clone_family(sensor.rom, r.pad, r.conversion_ms);
    if (guess.family == CloneFamily::UNKNOWN)
        say(V_SENSOR_FAMILY_UNKNOWN, {id});
    else
        say(guess.agreeing >= 2 && !guess.tied ? V_SENSOR_FAMILY_LIKELY : V_SENSOR_FAMILY_POSSIBLE,
            {id, clone_family_text(guess.family), guess.evidence});
}

}  // namespace

bool check_sensors(const PortFacts &port, const std::vector<FoundSensor> &sensors)
{
    std::vector<Readings> readings(sensors.size());
    bool ok = true;
    bool parasite = false;
    for (size_t i = 0; i < sensors.size(); ++i) {
        const std::string id = format_rom_id(sensors[i].rom);
        int on_line = 0;
        if (!ow_match_rom(sensors[i].rom, OW_DEFAULT_PORT) || !ds18_read_power_supply(&on_line, OW_DEFAULT_PORT)) {
            if (check_interrupted || say_if_unplugged(port))
                return false;
            say(V_SENSOR_POWER_UNANSWERED, {id, error_text(ow_last_error())});
            ok = false;
            continue;
        }
        // A sensor that did not answer keeps -1 and is therefore left out of the timing below, but
        // still takes part in the rounds.
        readings[i].power = on_line;
        say(on_line ? V_SENSOR_POWER_PARASITE : V_SENSOR_POWER_VDD, {id});
        if (on_line) {
            // One such sensor is enough to make every round wait the full time, since all convert
            // together.
            parasite = true;
            ok = false;
        }
    }
    // Each sensor's own conversion time, where it can tell when it is done.
    for (size_t i = 0; i < sensors.size() && !check_interrupted; ++i) {
        if (readings[i].power != 0)
            continue;
        // A conversion that fails here is no verdict: the time stays -1 and clone_family does
        // without that clue.
        if (ow_match_rom(sensors[i].rom, OW_DEFAULT_PORT) && ds18_convert(0, OW_DEFAULT_PORT))
            readings[i].conversion_ms = wait_conversion();
        if (readings[i].conversion_ms >= 0)
            say(V_SENSOR_CONVERSION_TIME, {format_rom_id(sensors[i].rom), std::to_string(readings[i].conversion_ms)});
    }

    int rounds = 0;
    for (; rounds < ROUNDS && !check_interrupted; ++rounds) {
        // Skip ROM addresses all sensors at once, so a round costs one conversion however many
        // there are.
        if (!ow_skip_rom(OW_DEFAULT_PORT) || !ds18_convert(0, OW_DEFAULT_PORT)) {
            if (check_interrupted || say_if_unplugged(port))
                return false;
            say(V_SENSOR_CONVERT_FAILED, {error_text(ow_last_error())});
            return false;
        }
        // With parasite power the line is not polled at all. Otherwise a poll without an answer is
        // followed by the longest conversion time before reading.
        if (parasite || wait_conversion() < 0)
            pause_ms(CONVERSION_MAX_MS);
        for (size_t i = 0; i < sensors.size() && !check_interrupted; ++i)
            read_one(sensors[i], &readings[i]);
    }
    // Checked before any judgement, or reads lost with the adapter would be reported as faults of
    // the sensors.
    if (check_interrupted || say_if_unplugged(port))
        return false;
    for (size_t i = 0; i < sensors.size(); ++i) {
        if (!say_readings(sensors[i], readings[i], rounds))
            ok = false;
        say_family(sensors[i], readings[i]);
    }
    return ok;
}

FamilyGuess clone_family(const uint8_t *rom, const uint8_t *pad, int conversion_ms)
{
    constexpr CloneFamily FAMILIES[] = {CloneFamily::A, CloneFamily::B, CloneFamily::C, CloneFamily::D1,
                                        CloneFamily::D2};
    constexpr int FAMILY_COUNT = 5;
    // The three arrays follow the order of FAMILIES. The fourth row is what A, C and D2 leave
    // over, yet it can hold together with B's.
    bool rom_fits[FAMILY_COUNT] = {
        rom[5] == 0x00 && rom[6] == 0x00,
        rom[1] == 0xAA || rom[1] == 0xFF,
        rom[2] == 0x64,
        !(rom[5] == 0x00 && rom[6] == 0x00) && rom[2] != 0x64 && !(rom[3] == 0x77 && rom[4] == 0x91),
        rom[3] == 0x77 && rom[4] == 0x91,
    };
    // Bytes 5 to 7 after a conversion.
    const bool reserved_genuine = pad[5] == 0xFF && pad[7] == 0x10;
    const bool d_marker = pad[7] == 0x66;
    // The first row ties byte 6 to the low four bits of byte 0: 0x91 there asks for 0x0F. B and C
    // share one pattern, so only the ROM or the time separates them.
    bool pad_fits[FAMILY_COUNT] = {
        reserved_genuine && pad[6] == static_cast<uint8_t>(0x10 - (pad[0] & 0x0F)),
        reserved_genuine && pad[6] == 0x0C,
        reserved_genuine && pad[6] == 0x0C,
        d_marker && pad[5] != 0xFF && pad[6] != 0x81,
        d_marker && pad[5] == 0x7E && pad[6] == 0x81,
    };
    const int ms = conversion_ms;
    // The ranges overlap on purpose of no single answer: 640 ms fits both A and B, 20 ms both C
    // and D2.
    bool time_fits[FAMILY_COUNT] = {
        ms >= 560 && ms <= 650, ms >= 630 && ms <= 750, ms >= 15 && ms <= 80, ms >= 470 && ms <= 570,
        ms >= 0 && ms <= 25,
    };
    const int clues = conversion_ms >= 0 ? 3 : 2;

    FamilyGuess best{CloneFamily::UNKNOWN, 0, clues, false, ""};
    for (int f = 0; f < FAMILY_COUNT; ++f) {
        int agreeing = (rom_fits[f] ? 1 : 0) + (pad_fits[f] ? 1 : 0) + (conversion_ms >= 0 && time_fits[f] ? 1 : 0);
        // A tie lasts only until a higher score replaces best: scores 1, 1, 2 end with the third
        // family, untied. On a tie that stays, the earlier family is named.
        if (agreeing == best.agreeing && agreeing > 0)
            best.tied = true;
        if (agreeing <= best.agreeing)
            continue;
        std::string evidence;
        auto add = [&](bool fits, const char *what) {
            if (fits)
                evidence += (evidence.empty() ? "" : ", ") + std::string(what);
        };
        add(rom_fits[f], "ROM");
        add(pad_fits[f], "байты 5–7 блокнота");
        add(conversion_ms >= 0 && time_fits[f], "время преобразования");
        best = FamilyGuess{FAMILIES[f], agreeing, clues, false, evidence};
    }
    return best;
}

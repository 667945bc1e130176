// Feeds arbitrary echo streams to the bus master and drives every bus
// operation on them. Whatever comes back, each operation must end with its
// own failure code or success, within its timeout, and write no buffer it
// should not.
//
// Input: byte 0 selects the operations, byte 1 seeds the search state, the
// rest scripts the echoes. For each byte the master writes, one script byte c:
//   0x00..0x7F        the byte itself comes back (an idle bus)
//   0x80..0xF9, 0xFF  the byte AND c comes back (devices pulling the line low)
//   0xFA..0xFC        two to four copies of the byte
//   0xFD n b...       n garbage bytes taken from the script
//   0xFE              nothing comes back
// Once the script is used up every byte comes back unchanged, so no input
// can make the master wait more than a few timeouts. The files in seeds/
// script whole successful exchanges (a search pass, a scratchpad read), which
// random bytes would hardly ever hit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "onewire/onewire.h"
#include "tests/onewire/echo_pty.h"

namespace {

constexpr PortId FUZZ_PORT = 1;

struct Script {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    size_t next = 0;

    void load(const uint8_t *data, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.assign(data, data + size);
        next = 0;
    }

    std::vector<uint8_t> answer(uint8_t written)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (next >= bytes.size())
            return {written};
        const uint8_t c = bytes[next++];
        if (c < 0x80)
            return {written};
        if (c >= 0xFA && c <= 0xFC)
            return std::vector<uint8_t>(static_cast<size_t>(c - 0xF8), written);
        if (c == 0xFD) {
            const size_t n = next < bytes.size() ? bytes[next++] : 0;
            const size_t end = std::min(bytes.size(), next + n);
            std::vector<uint8_t> garbage(bytes.begin() + static_cast<long>(next),
                                         bytes.begin() + static_cast<long>(end));
            next = end;
            return garbage;
        }
        if (c == 0xFE)
            return {};
        return {static_cast<uint8_t>(written & c)};
    }
};

Script script;
EchoPty *adapter = nullptr;

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "bus master invariant broken: %s\n", what);
        std::abort();
    }
}

bool error_in(std::initializer_list<int> allowed)
{
    const int e = ow_last_error();
    for (int a : allowed)
        if (a == e)
            return true;
    return false;
}

void fuzz_link()
{
    const int presence = ow_reset(FUZZ_PORT);
    check(presence == 0 || presence == 1, "reset result");
    check(presence == 1 ? ow_last_error() == OW_OK
                        : error_in({OW_ERR_NO_PRESENCE, OW_ERR_IO, OW_ERR_SPEED}),
          "reset error");

    const int bit = ow_read_bit(FUZZ_PORT, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT);
    check(bit == 0 || bit == 1, "read bit result");
    check(error_in({OW_OK, OW_ERR_IO}), "read bit error");
    ow_write_bit(1, FUZZ_PORT, OW_SLOT_WAIT | OW_SLOT_DROP_ECHO);
    ow_touch_byte(0xA5, FUZZ_PORT);
    check(error_in({OW_OK, OW_ERR_IO}), "touch byte error");
}

void fuzz_blocks()
{
    const uint8_t out[3] = {0xCC, 0x55, 0x0F};
    const int wrote = ow_write_block(out, 3, FUZZ_PORT);
    check(wrote == 1 ? ow_last_error() == OW_OK : error_in({OW_ERR_IO}), "write block");

    uint8_t in[DS18_SCRATCHPAD_SIZE + 2];
    std::memset(in, 0x5A, sizeof in);
    const int read = ow_read_block(in, DS18_SCRATCHPAD_SIZE, FUZZ_PORT);
    check(read == 1 ? ow_last_error() == OW_OK : error_in({OW_ERR_IO}), "read block");
    check(in[DS18_SCRATCHPAD_SIZE] == 0x5A && in[DS18_SCRATCHPAD_SIZE + 1] == 0x5A, "read block overrun");
    if (read == 0)
        for (int i = 0; i < DS18_SCRATCHPAD_SIZE; ++i)
            check(in[i] == 0x5A, "read block wrote its buffer on failure");
}

void fuzz_search(uint8_t seed)
{
    SearchState *state = ow_search_state();
    ow_search_reset();
    state->last_discrepancy = seed % 65;
    for (int round = 0; round < 4; ++round) {
        const SearchState before = *state;
        uint8_t rom[OW_ROM_SIZE + 1];
        std::memset(rom, 0xA7, sizeof rom);
        const int found = ow_search_next(rom, FUZZ_PORT);
        check(rom[OW_ROM_SIZE] == 0xA7, "search overrun");
        if (found == 1) {
            check(ow_last_error() == OW_OK, "search success error");
            check(state->last_discrepancy >= 0 && state->last_discrepancy <= 64, "last discrepancy range");
            check(std::memcmp(rom, state->rom, OW_ROM_SIZE) == 0, "search result differs from state");
            continue;
        }
        check(found == 0, "search result");
        check(error_in({OW_ERR_NO_PRESENCE, OW_ERR_IO, OW_ERR_SPEED, OW_ERR_SEARCH, OW_ERR_NO_DATA}),
              "search error");
        check(state->last_discrepancy == before.last_discrepancy &&
                  state->last_device_flag == before.last_device_flag,
              "failed pass changed the bookkeeping");
        for (int i = 0; i < OW_ROM_SIZE; ++i)
            check(rom[i] == 0xA7, "failed search wrote its buffer");
        if (ow_last_error() == OW_ERR_NO_DATA)
            break;
    }
}

void fuzz_sensor()
{
    const uint8_t rom[OW_ROM_SIZE] = {0x28, 0xFF, 0x4C, 0x6A, 0x00, 0x16, 0x03, 0xAF};
    if (ow_match_rom(rom, FUZZ_PORT) == 1) {
        uint8_t pad[DS18_SCRATCHPAD_SIZE];
        if (ds18_read_scratchpad(pad, FUZZ_PORT) == 1) {
            float t = 0.0f;
            const int code = ds18_decode_temperature(pad[0] & 1 ? DS18S20_FAMILY : DS18B20_FAMILY, pad, &t);
            check(code == OW_OK || code == OW_ERR_CRC, "decode result");
            check(code != OW_OK || (t >= -16384.0f && t <= 16383.5f), "decoded range");
        } else {
            check(error_in({OW_ERR_IO}), "scratchpad error");
        }
    } else {
        check(error_in({OW_ERR_NO_PRESENCE, OW_ERR_IO, OW_ERR_SPEED}), "match rom error");
    }
    const int started = ow_skip_rom(FUZZ_PORT) == 1 && ds18_convert(0, FUZZ_PORT) == 1;
    check(started == 1 || error_in({OW_ERR_NO_PRESENCE, OW_ERR_IO, OW_ERR_SPEED}), "convert error");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    adapter = new EchoPty;
    if (!adapter->ok()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        std::abort();
    }
    adapter->start([](uint8_t value, speed_t) { return script.answer(value); });
    ow_init();
    if (ow_open_port(adapter->path().c_str(), FUZZ_PORT) == 0) {
        std::fprintf(stderr, "cannot open %s\n", adapter->path().c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t ops = data[0];
    script.load(data + 2, size - 2);
    if (ops & 1)
        fuzz_link();
    if (ops & 2)
        fuzz_blocks();
    if (ops & 4)
        fuzz_search(data[1]);
    if (ops & 8)
        fuzz_sensor();
    script.load(nullptr, 0);
    return 0;
}

// UART link primitives against a scripted adapter: the exact bytes and
// speeds on the line, echo interpretation, and the three echo timeouts.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "onewire/clock.h"
#include "onewire/onewire.h"
#include "tests/onewire/elapsed.h"
#include "tests/onewire/echo_pty.h"
#include "tests/onewire/slow_clock.h"
#include "tests/support/scratch.h"

namespace {

// PORT + 1 serves in this fixture as a port that is not open, so no LinkTest may open it. The last
// test in the file does open port 6, which is the same number, and closes it again at its end.
constexpr PortId PORT = 5;
using Bytes = std::vector<uint8_t>;

// Echoes what was sent, as a line does when no device pulls it low: a read slot of 0xFF comes back
// as 0xFF and reads as 1, and the reset pulse 0xF0 comes back as 0xF0, which means no presence.
Bytes echo_same(uint8_t value, speed_t)
{
    return {value};
}

// An empty answer puts nothing on the line, so a call that waits for an echo has to run into its
// timeout.
Bytes echo_none(uint8_t, speed_t)
{
    return {};
}

// Each test scripts the adapter's replies with answer(), makes one or more link calls, and then
// checks four things where they matter: the result, the last error, the bytes the adapter
// recorded, and what is left in the port's input queue. The adapter works alongside the test
// thread, which is why responders count in atomics and why helpers wait for bytes to arrive
// instead of expecting them at once.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ow_init();
        ASSERT_TRUE(adapter_.ok());
        adapter_.start(echo_same);
        ASSERT_GT(ow_open_port(adapter_.path().c_str(), PORT), 0);
        // The descriptor stays the library's: the fixture only looks at its queue and speed
        // through it, and ow_close_all_ports() in TearDown() ends its life. Once the library has
        // let a port go, as after a hang-up, pending() and speed() must not be used.
        fd_ = ow_port_handle(PORT);
        ASSERT_GT(fd_, 0);
    }

    void TearDown() override
    {
        ow_close_all_ports();
        ow_init();
    }

    // Clears the record after the new responder is in place, so written() then holds just the
    // bytes sent since this call. Tests that check exact bytes or counts rely on that, also when
    // they call it a second time halfway through.
    void answer(EchoPty::Responder responder)
    {
        adapter_.start(std::move(responder));
        adapter_.clear_written();
    }

    int pending() const
    {
        // Starting at -1 keeps a failed ioctl from looking like an empty queue: a comparison with
        // 0 then fails. The bytes are counted but not consumed.
        int n = -1;
        ioctl(fd_, FIONREAD, &n);
        return n;
    }

    // Stops the adapter between cases. Echoes it wrote just before may still
    // be on their way through the pty (later still on a loaded machine), so
    // the line must stay quiet for a while before the next case starts.
    void stop_adapter_and_drain()
    {
        adapter_.stop();
        // Four quiet polls of 5 ms must come in a row, about 20 ms in all. One late byte is
        // flushed and starts the count again from zero.
        for (int quiet_polls = 0; quiet_polls < 4;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (pending() > 0) {
                ow_flush_input(PORT);
                quiet_polls = 0;
            } else {
                ++quiet_polls;
            }
        }
    }

    speed_t speed() const
    {
        struct termios tio {};
        tcgetattr(fd_, &tio);
        return cfgetospeed(&tio);
    }

    // Waits up to about 100 ms for the bytes to cross the pty, so that a following call finds them
    // already queued. The final check is for the exact count, so it also fails if older input was
    // still pending.
    void inject_and_settle(const Bytes &bytes)
    {
        adapter_.inject(bytes);
        for (int i = 0; i < 100 && pending() < static_cast<int>(bytes.size()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(pending(), static_cast<int>(bytes.size()));
    }

    // The line saw one reset pulse (0xF0 at 9600 baud) and is back at
    // 115200 with nothing left to read.
    void expect_one_reset_pulse()
    {
        // The size check has to be fatal because the lines after it read sent[0].
        const std::vector<WrittenByte> sent = adapter_.written();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value, 0xF0);
        EXPECT_EQ(sent[0].speed, speed_t(B9600));
        EXPECT_EQ(speed(), speed_t(B115200));
        EXPECT_EQ(pending(), 0);
    }

    // Sets a last error that no link primitive would leave, to see who touches it.
    static void mark_last_error()
    {
        // The invalid port number makes the open fail with OW_ERR_ARGUMENT. A later OW_OK or other
        // code was then written by the call under test, and an unchanged value shows that the call
        // left the error alone.
        ow_open_port("x", -5);
        ASSERT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    }

    EchoPty adapter_;
    int fd_ = 0;
};

// Only an unchanged 0xF0 means that nobody answered. 0xF1 differs from it in a single bit and
// still counts as presence, and so does 0x00.
TEST_F(LinkTest, ResetIsF0At9600AndPresenceIsAnyOtherEcho)
{
    struct Case {
        uint8_t echo;
        int result;
        int error;
    } cases[] = {{0xE0, 1, OW_OK}, {0x00, 1, OW_OK}, {0xF1, 1, OW_OK}, {0xF0, 0, OW_ERR_NO_PRESENCE}};
    for (const Case &c : cases) {
        answer([&](uint8_t value, speed_t) { return value == 0xF0 ? Bytes{c.echo} : Bytes{value}; });
        EXPECT_EQ(ow_reset(PORT), c.result) << int(c.echo);
        EXPECT_EQ(ow_last_error(), c.error) << int(c.echo);
        // A fatal assertion inside the helper returns only from the helper. The wrapper is what
        // ends the test itself.
        ASSERT_NO_FATAL_FAILURE(expect_one_reset_pulse());
    }
}

TEST_F(LinkTest, ResetWithoutEchoGivesUpAfterAbout32Ms)
{
    answer(echo_none);
    int result = -1;
    const long ms = elapsed_ms([&] { result = ow_reset(PORT); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    // The bound sits 2 ms under the limit of 32 ms, which leaves room for rounding, since
    // elapsed_ms() cuts off fractions. The upper bound is wide so that a loaded machine does not
    // fail the test.
    EXPECT_GE(ms, 30);
    EXPECT_LT(ms, 200);
    EXPECT_EQ(speed(), speed_t(B115200));
}

// Either 0xE0 alone would count as presence, so it is the number of echoes that makes this reset
// fail. Both bytes must be gone afterwards, or the next exchange would count them as its own.
TEST_F(LinkTest, ResetWithTwoEchoBytesFailsAndLeavesNothingPending)
{
    answer([](uint8_t, speed_t) { return Bytes{0xE0, 0xE0}; });
    EXPECT_EQ(ow_reset(PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(speed(), speed_t(B115200));
}

// Unlike ow_reset(), this call reports an echo of 0xF0 as success with the raw byte and leaves its
// meaning to the caller. It fails when the count is not exactly one, but still fills in the count
// and the first byte: three echoes 00 F0 12 give count 3 and first 0x00.
TEST_F(LinkTest, ResetEchoGivesTheRawByteAndCountsWhatCameBack)
{
    struct Case {
        Bytes echo;
        int result;
        int error;
        int count;
        uint8_t first;
    } cases[] = {
        {{0xE0}, 1, OW_OK, 1, 0xE0},
        {{0xF0}, 1, OW_OK, 1, 0xF0},
        {{0x00}, 1, OW_OK, 1, 0x00},
        {{}, 0, OW_ERR_IO, 0, 0x00},
        {{0x00, 0xF0, 0x12}, 0, OW_ERR_IO, 3, 0x00},
    };
    for (const Case &c : cases) {
        answer([&](uint8_t value, speed_t) { return value == 0xF0 ? c.echo : Bytes{value}; });
        // Neither start value is an expected result. In the case without echo, the zeros in count
        // and first therefore prove that the call wrote both fields even though it failed.
        OwResetEcho echo{-1, 0x55};
        EXPECT_EQ(ow_reset_echo(&echo, PORT), c.result) << c.echo.size();
        EXPECT_EQ(ow_last_error(), c.error) << c.echo.size();
        EXPECT_EQ(echo.count, c.count);
        EXPECT_EQ(echo.first, c.first);
        ASSERT_NO_FATAL_FAILURE(expect_one_reset_pulse());
    }
    OwResetEcho echo{};
    EXPECT_EQ(ow_reset_echo(nullptr, PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    EXPECT_EQ(ow_reset_echo(&echo, 17), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
}

// Without the discard, the three stale bytes and the echo would make four, and a reset accepts
// exactly one. The first stale byte is not 0xF0 either, so the result alone would not tell; the
// last error does.
TEST_F(LinkTest, ResetDiscardsStaleInputBeforeItsPulse)
{
    inject_and_settle({0x11, 0x22, 0x33});
    answer([](uint8_t, speed_t) { return Bytes{0xC0}; });
    EXPECT_EQ(ow_reset(PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
}

TEST_F(LinkTest, OperationsOnAPortThatIsNotOpenSendNothing)
{
    answer(echo_same);
    uint8_t buffer[2] = {7, 7};
    EXPECT_EQ(ow_reset(PORT + 1), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_write_block(buffer, 2, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_read_block(buffer, 2, PORT + 1), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(buffer[0], 7);
    // ow_touch_byte() returns nothing, so the last error is its only report. The change from
    // OW_ERR_ARGUMENT to OW_ERR_NO_PORT shows that the call set it.
    mark_last_error();
    ow_touch_byte(0xFF, OW_DEFAULT_PORT);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_TRUE(adapter_.written().empty());
}

// A slot reads as 1 only for a single echo of 0xFF. One lost bit at either end (0xFE, 0x7F)
// already makes it 0. Two echoes of 0xFF give 0 as well, but with OW_ERR_IO, so a caller needs the
// last error to tell a real 0 from a failure.
TEST_F(LinkTest, ReadSlotEchoDecidesTheBit)
{
    struct Case {
        Bytes echo;
        int bit;
        int error;
    } cases[] = {{{0xFF}, 1, OW_OK}, {{0xFE}, 0, OW_OK}, {{0x00}, 0, OW_OK}, {{0x7F}, 0, OW_OK},
                 {{0xFF, 0xFF}, 0, OW_ERR_IO}};
    for (const Case &c : cases) {
        answer([&](uint8_t, speed_t) { return c.echo; });
        mark_last_error();
        EXPECT_EQ(ow_read_bit(PORT, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT), c.bit);
        EXPECT_EQ(ow_last_error(), c.error);
        const std::vector<WrittenByte> sent = adapter_.written();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].value, 0xFF);
        EXPECT_EQ(sent[0].speed, speed_t(B115200));
        ow_flush_input(PORT);
    }
}

TEST_F(LinkTest, ReadSlotWithoutEchoGivesUpAfterAbout36Ms)
{
    answer(echo_none);
    int bit = -1;
    const long ms = elapsed_ms([&] { bit = ow_read_bit(PORT, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT); });
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_GE(ms, 34);
    EXPECT_LT(ms, 200);
}

// With no options the call neither flushes, sends nor waits; it judges what is already queued. One
// byte is a valid slot, while two bytes and an empty queue are both errors.
TEST_F(LinkTest, ReadBitWithoutOptionsTakesExactlyOnePendingByte)
{
    answer(echo_same);
    inject_and_settle({0xFF});
    EXPECT_EQ(ow_read_bit(PORT, 0), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);

    inject_and_settle({0xFF, 0xFF});
    EXPECT_EQ(ow_read_bit(PORT, 0), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);

    // Makes the queue certainly empty, so that the next read tests the case with nothing pending.
    ow_flush_input(PORT);
    EXPECT_EQ(ow_read_bit(PORT, 0), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_TRUE(adapter_.written().empty());
}

// If the stale bytes stayed, the slot would see four bytes instead of one and fail. The result 1
// can only come from the fresh echo of 0xFF.
TEST_F(LinkTest, ReadBitFlushOptionDropsStaleInputFirst)
{
    answer(echo_same);
    inject_and_settle({0x00, 0x00, 0x00});
    EXPECT_EQ(ow_read_bit(PORT, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
}

// Without OW_SLOT_DROP_ECHO the echo stays queued, and a later ow_read_bit() without options
// collects it; with the option the queue is empty on return. A missing echo goes unreported here,
// so a caller who needs to know must read the echo itself.
TEST_F(LinkTest, WriteBitLeavesOrDropsItsEchoAndNeverTouchesTheLastError)
{
    answer(echo_same);
    mark_last_error();
    ow_write_bit(0, PORT, OW_SLOT_WAIT);
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(ow_read_bit(PORT, 0), 0);

    // The error has to be marked again because the ow_read_bit() just before it sets the last
    // error.
    mark_last_error();
    ow_write_bit(3, PORT, OW_SLOT_WAIT | OW_SLOT_DROP_ECHO);
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);

    answer(echo_none);
    ow_write_bit(1, PORT, OW_SLOT_WAIT | OW_SLOT_DROP_ECHO);
    EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);

    const std::vector<WrittenByte> sent = adapter_.written();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, 0xFF);
}

// The lowest bit of the value decides, not whether it is zero: 2 is sent as 0x00 and -1 as 0xFF.
TEST_F(LinkTest, WriteBitSlotBytes)
{
    answer(echo_same);
    ow_write_bit(0, PORT, OW_SLOT_WAIT | OW_SLOT_DROP_ECHO);
    ow_write_bit(1, PORT, OW_SLOT_WAIT | OW_SLOT_DROP_ECHO);
    ow_write_bit(2, PORT, OW_SLOT_WAIT | OW_SLOT_DROP_ECHO);
    ow_write_bit(-1, PORT, OW_SLOT_WAIT | OW_SLOT_DROP_ECHO);
    EXPECT_EQ(EchoPty::values(adapter_.written()), (Bytes{0x00, 0xFF, 0x00, 0xFF}));
}

// In contrast to ow_write_bit(), this call does set the last error and takes its echoes off the
// queue itself.
TEST_F(LinkTest, TouchByteSendsEightSlotsLeastSignificantBitFirst)
{
    answer(echo_same);
    mark_last_error();
    ow_touch_byte(0xA5, PORT);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(EchoPty::values(adapter_.written()), (Bytes{0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF}));
    EXPECT_EQ(pending(), 0);
}

// Giving up after the first silent slot costs one slot timeout instead of eight.
TEST_F(LinkTest, TouchByteStopsAtTheFirstSlotWithoutEcho)
{
    answer(echo_none);
    ow_touch_byte(0xFF, PORT);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_EQ(adapter_.written().size(), 1u);
}

// 0xCC is 11001100 in binary, so from the lowest bit up its slots are 0, 0, 1, 1, 0, 0, 1, 1, with
// 0xFF for a 1 and 0x00 for a 0.
TEST_F(LinkTest, WriteBlockExpandsBytesIntoSlotsInOneStream)
{
    answer(echo_same);
    const uint8_t cmd = 0xCC;
    EXPECT_EQ(ow_write_block(&cmd, 1, PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    const std::vector<WrittenByte> sent = adapter_.written();
    EXPECT_EQ(EchoPty::values(sent), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}));
    for (const WrittenByte &b : sent)
        EXPECT_EQ(b.speed, speed_t(B115200));

    adapter_.clear_written();
    // The ones are bit 0 of the first byte and bit 7 of the second, so they must land in the first
    // and the last of the 16 slots. Swapping the bytes or the bit order would move them to the
    // middle.
    const uint8_t two[2] = {0x01, 0x80};
    EXPECT_EQ(ow_write_block(two, 2, PORT), 1);
    EXPECT_EQ(EchoPty::values(adapter_.written()),
              (Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
}

// All 64 echoes come back inverted and the write still succeeds: it checks that the right number
// of echoes came, not what they say.
TEST_F(LinkTest, WriteBlockCountsEchoesWithoutLookingAtThem)
{
    answer([](uint8_t value, speed_t) { return Bytes{static_cast<uint8_t>(~value)}; });
    const uint8_t rom[8] = {0x28, 0xFF, 0x4C, 0x6A, 0x00, 0x16, 0x03, 0xAF};
    EXPECT_EQ(ow_write_block(rom, 8, PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(pending(), 0);
}

TEST_F(LinkTest, WriteBlockWithSevenEchoesFailsAfterItsTimeoutAndDiscardsThem)
{
    std::atomic<int> seen{0};
    // The counter is raised before the comparison, so slots one to seven are echoed and the eighth
    // stays silent.
    answer([&](uint8_t value, speed_t) { return ++seen <= 7 ? Bytes{value} : Bytes{}; });
    const uint8_t cmd = 0x44;
    int result = -1;
    const long ms = elapsed_ms([&] { result = ow_write_block(&cmd, 1, PORT); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_EQ(pending(), 0);
    // (1 + 18) x 2 ms
    EXPECT_GE(ms, 36);
    EXPECT_LT(ms, 200);
}

// The eighth slot is answered twice, which makes nine echoes for eight slots. One too many is an
// error just as one too few is, and the whole lot is dropped.
TEST_F(LinkTest, WriteBlockWithASurplusEchoFails)
{
    std::atomic<int> seen{0};
    answer([&](uint8_t value, speed_t) { return ++seen == 8 ? Bytes{value, value} : Bytes{value}; });
    const uint8_t cmd = 0xBE;
    EXPECT_EQ(ow_write_block(&cmd, 1, PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_EQ(pending(), 0);
}

// The first eight echoes carry the bits 1, 0, 1, 1, 0, 0, 0, 0 from the lowest up, which is 0x0D.
// The next eight alternate 0xFE and 0xFF, so bits 1, 3, 5 and 7 are set, which is 0xAA. The other
// seven bytes come from plain echoes of the read slots, and 9 x 8 gives the 72 slots.
TEST_F(LinkTest, ReadBlockSendsReadSlotsAndDecodesEchoesLeastSignificantBitFirst)
{
    const Bytes first = {0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    std::atomic<int> seen{0};
    answer([&](uint8_t value, speed_t) {
        const int i = seen++;
        if (i < 8)
            return Bytes{first[i]};
        if (i < 16)
            return Bytes{static_cast<uint8_t>(i % 2 ? 0xFF : 0xFE)};
        return Bytes{value};
    });
    uint8_t buffer[9] = {};
    EXPECT_EQ(ow_read_block(buffer, 9, PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(buffer[0], 0x0D);
    EXPECT_EQ(buffer[1], 0xAA);
    for (int i = 2; i < 9; ++i)
        EXPECT_EQ(buffer[i], 0xFF) << i;
    const std::vector<WrittenByte> sent = adapter_.written();
    ASSERT_EQ(sent.size(), 72u);
    for (const WrittenByte &b : sent) {
        EXPECT_EQ(b.value, 0xFF);
        EXPECT_EQ(b.speed, speed_t(B115200));
    }
}

// The limit grows with the block: (9 + 18) x 2 = 54 ms here, against 38 ms for a single byte. The
// fill value 0x5A shows that a failed read writes nothing to the buffer.
TEST_F(LinkTest, ReadBlockOfNineWithoutEchoGivesUpAfterAbout54Ms)
{
    answer(echo_none);
    uint8_t buffer[9];
    std::fill(buffer, buffer + 9, 0x5A);
    int result = -1;
    const long ms = elapsed_ms([&] { result = ow_read_block(buffer, 9, PORT); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_GE(ms, 52);
    EXPECT_LT(ms, 250);
    for (uint8_t b : buffer)
        EXPECT_EQ(b, 0x5A);
}

// Only slot 40, the last of the fifth byte, gets no echo. The echoes behind it close up, so
// nothing tells which one is missing; the read is refused as a whole, and even the four bytes
// before the gap are not handed over.
TEST_F(LinkTest, ReadBlockWithAShortEchoLeavesTheBufferAlone)
{
    std::atomic<int> seen{0};
    answer([&](uint8_t value, speed_t) { return ++seen == 40 ? Bytes{} : Bytes{value}; });
    uint8_t buffer[9];
    std::fill(buffer, buffer + 9, 0x5A);
    EXPECT_EQ(ow_read_block(buffer, 9, PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_EQ(pending(), 0);
    for (uint8_t b : buffer)
        EXPECT_EQ(b, 0x5A);
}

TEST_F(LinkTest, BlockArgumentsAreCheckedBeforeThePortIsTouched)
{
    answer(echo_same);
    // Resolving would discard this input; a rejected call must leave it.
    inject_and_settle({0x42});
    uint8_t buffer[4] = {1, 2, 3, 4};
    struct Case {
        uint8_t *data;
        // The count of 1000000 is far larger than the buffer behind it, so it must be refused
        // before the data is touched. The last value is the smallest int, written as a subtraction
        // because its positive counterpart does not fit an int.
        int count;
    } cases[] = {{nullptr, 1}, {buffer, 0}, {buffer, -1}, {buffer, 1000000}, {nullptr, 0}, {buffer, -2147483647 - 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(ow_write_block(c.data, c.count, PORT), 0) << c.count;
        EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
        EXPECT_EQ(ow_read_block(c.data, c.count, PORT), 0) << c.count;
        EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
        // With both the arguments and the port wrong, OW_ERR_ARGUMENT must win, which fixes the
        // order of the two checks.
        EXPECT_EQ(ow_write_block(c.data, c.count, PORT + 1), 0) << "unopened port, bad arguments";
        EXPECT_EQ(ow_last_error(), OW_ERR_ARGUMENT);
    }
    EXPECT_EQ(pending(), 1);
    EXPECT_TRUE(adapter_.written().empty());
    EXPECT_EQ(buffer[0], 1);
}

// 40 bytes take 40 x 8 = 320 slots.
TEST_F(LinkTest, ALongBlockTravelsAsOneExchange)
{
    answer(echo_same);
    uint8_t buffer[40];
    EXPECT_EQ(ow_read_block(buffer, 40, PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(adapter_.written().size(), 320u);
    for (uint8_t b : buffer)
        EXPECT_EQ(b, 0xFF);
}

// The echo waits sleep instead of polling; these pin down that they still
// take every echo that comes in time, however it comes, give up at their
// limits, and do not burn the processor while they wait. Where an echo
// comes a few milliseconds from a limit, the bus master's counter runs
// slowed down (tests/onewire/slow_clock.h) and the times below are in its
// milliseconds: the echoes come that many times later in real time.

double thread_cpu_ms()
{
    // This clock counts only the calling thread, so the work of the adapter and of helper threads
    // stays out. It has to be read on the thread that does the waiting.
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Timed {
    long wall_ms;
    double cpu_ms;
};

// The CPU readings enclose the wall measurement, so cpu_ms covers the whole call plus the small
// cost of measuring it.
template <typename F>
Timed timed(F &&f)
{
    const double cpu = thread_cpu_ms();
    const long wall = elapsed_ms(std::forward<F>(f));
    return Timed{wall, thread_cpu_ms() - cpu};
}

// A waiting thread that polled would use about its whole wait.
void expect_slept_through(const Timed &t)
{
    // Only meant for calls that really wait: with a wall time of 0 ms the comparison could not
    // hold.
    EXPECT_LT(t.cpu_ms, double(t.wall_ms) / 2) << "waited " << t.wall_ms << " ms";
}

// One call with the bus master's counter slowed down: its time on that
// counter (the real time divided by the factor), and its real wall and CPU
// time. The stamps are taken around the whole call, so a late stamp only
// makes bus_ms longer.
struct SlowTimed {
    double bus_ms;
    Timed real;
};

template <typename F>
SlowTimed timed_on_slow_clock(F &&f)
{
    // This object has to exist before the call starts and until it returns, so that the whole wait
    // runs on the slowed counter.
    const SlowBusClock slow;
    const Timed t = timed(std::forward<F>(f));
    return SlowTimed{double(t.wall_ms) / SLOW_CLOCK_FACTOR, t};
}

// Sleeps for ms of the slowed counter.
void sleep_slow_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms * SLOW_CLOCK_FACTOR));
}

// Echoes every byte with the value from echoes (the byte itself past its
// end), pausing before the bytes listed in pauses: {index, ms of the
// slowed counter}.
EchoPty::Responder paced(Bytes echoes, std::vector<std::pair<int, int>> pauses)
{
    // A std::function copies its callable, so the counter is shared between the copies; otherwise
    // each would start again at byte 0. Every call to paced() begins a new count.
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [=](uint8_t value, speed_t) {
        const int i = (*seen)++;
        // A pause holds back its byte and everything behind it, so pauses add up: {0, 20} and {71,
        // 15} bring the last of 72 echoes after 35 ms.
        for (const auto &[at, ms] : pauses)
            if (at == i)
                sleep_slow_ms(ms);
        return Bytes{i < int(echoes.size()) ? echoes[size_t(i)] : value};
    };
}

// Three times the echoes of FF 00 FF FF 00 00 00 00 (the byte 0x0D), then
// 0xAA, 0x55 and 0xF0 for nine bytes in all.
Bytes nine_byte_echoes()
{
    // Nine values of eight bits give the 72 echoes that a nine-byte read expects. A 0 bit is
    // echoed as 0xFE rather than 0x00, the closest an echo can be to a 1 while still reading as 0.
    const uint8_t values[9] = {0x0D, 0x0D, 0x0D, 0xAA, 0x55, 0xF0, 0x00, 0xFF, 0x81};
    Bytes echoes;
    for (uint8_t v : values)
        for (int b = 0; b < 8; ++b)
            echoes.push_back(((v >> b) & 1) ? 0xFF : 0xFE);
    return echoes;
}

TEST_F(LinkTest, ABlockEchoInChunksWithGapsIsTakenWholeWhenItsLastChunkComes)
{
    // The block of nine gives up at 54 ms; each last chunk comes well before.
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> pauses;
        // The sum of the pauses, which is the earliest moment the block can be complete. The
        // chunks of the first case break at echoes 18, 36 and 54, each in the middle of a byte.
        int last_ms;
    } cases[] = {
        {"four chunks 10 ms apart", {{18, 10}, {36, 10}, {54, 10}}, 30},
        {"a first echo, then the rest 20 ms later", {{1, 20}}, 20},
        {"the whole echo 20 ms late, then its last byte 15 ms later", {{0, 20}, {71, 15}}, 35},
    };
    const uint8_t expected[9] = {0x0D, 0x0D, 0x0D, 0xAA, 0x55, 0xF0, 0x00, 0xFF, 0x81};
    for (const Case &c : cases) {
        answer(paced(nine_byte_echoes(), c.pauses));
        uint8_t buffer[9] = {};
        int result = -1;
        const SlowTimed t = timed_on_slow_clock([&] { result = ow_read_block(buffer, 9, PORT); });
        EXPECT_EQ(result, 1) << c.what;
        EXPECT_EQ(ow_last_error(), OW_OK) << c.what;
        EXPECT_TRUE(std::equal(buffer, buffer + 9, expected)) << c.what;
        EXPECT_EQ(pending(), 0) << c.what;
        EXPECT_EQ(adapter_.written().size(), 72u) << c.what;
        EXPECT_GE(t.bus_ms, c.last_ms) << c.what;
        EXPECT_LT(t.bus_ms, 50) << c.what << ": taken when it came, not at the limit";
        expect_slept_through(t.real);
    }
}

TEST_F(LinkTest, ABlockEchoIsTakenUpToTheLimitAndNotAfterIt)
{
    // A one-byte block gives up at (1 + 18) x 2 = 38 ms.
    struct Case {
        const char *what;
        int late_from;  // echoes before this one come at once
        int late_ms;
        bool taken;
    } cases[] = {
        {"whole echo late", 0, 12, true},
        {"last echo late", 7, 12, true},
        {"whole echo just before the limit", 0, 30, true},
        {"last echo just before the limit", 7, 30, true},
        {"whole echo just after the limit", 0, 52, false},
        {"last echo just after the limit", 7, 52, false},
    };
    for (const Case &c : cases) {
        answer(paced({}, {{c.late_from, c.late_ms}}));
        const uint8_t cmd = 0x55;
        int result = -1;
        const SlowTimed t = timed_on_slow_clock([&] { result = ow_write_block(&cmd, 1, PORT); });
        if (c.taken) {
            EXPECT_EQ(result, 1) << c.what;
            EXPECT_EQ(ow_last_error(), OW_OK) << c.what;
            EXPECT_GE(t.bus_ms, c.late_ms) << c.what;
            // The upper bound is checked only where there is room for delays: 12 + 12 = 24 is
            // below 38, but 30 + 12 = 42 is not, because an echo due at 30 ms may arrive close to
            // the limit.
            if (c.late_ms + 12 < 38) {
                EXPECT_LT(t.bus_ms, 36) << c.what << ": taken when it came, not at the limit";
            }
        } else {
            EXPECT_EQ(result, 0) << c.what;
            EXPECT_EQ(ow_last_error(), OW_ERR_IO) << c.what;
            EXPECT_GE(t.bus_ms, 37) << c.what;
            // An echo due at 52 ms has not come by 48 ms, so a return before then was caused by
            // the limit.
            EXPECT_LT(t.bus_ms, c.late_ms - 4) << c.what << ": gave up at its limit, not when the echo came";
        }
        EXPECT_EQ(pending(), 0) << c.what;
        expect_slept_through(t.real);
        // In the cases that gave up, the late echo is still on its way. Left alone, it would be
        // counted in the next case.
        stop_adapter_and_drain();
    }
}

TEST_F(LinkTest, AResetEchoIsTakenUpToItsLimitAndNotAfterIt)
{
    // The reset gives up at 32 ms.
    struct Case {
        int late_ms;
        int result;
        int error;
    } cases[] = {{8, 1, OW_OK}, {24, 1, OW_OK}, {48, 0, OW_ERR_IO}};
    for (const Case &c : cases) {
        answer([&](uint8_t, speed_t) {
            sleep_slow_ms(c.late_ms);
            return Bytes{0xE0};
        });
        int result = -1;
        const SlowTimed t = timed_on_slow_clock([&] { result = ow_reset(PORT); });
        EXPECT_EQ(result, c.result) << c.late_ms;
        EXPECT_EQ(ow_last_error(), c.error) << c.late_ms;
        if (c.result == 1) {
            EXPECT_GE(t.bus_ms, c.late_ms) << c.late_ms;
            // For 8 ms the sum is 20 and the bound is checked; for 24 ms it is 36, past the limit
            // of 32, and the bound is left out.
            if (c.late_ms + 12 < 32) {
                EXPECT_LT(t.bus_ms, 30) << c.late_ms << ": taken when it came, not at the limit";
            }
        } else {
            EXPECT_GE(t.bus_ms, 31);
            EXPECT_LT(t.bus_ms, c.late_ms - 4) << "gave up at its limit, not when the echo came";
        }
        EXPECT_EQ(speed(), speed_t(B115200));
        expect_slept_through(t.real);
        stop_adapter_and_drain();
    }
}

TEST_F(LinkTest, ALateSlotEchoIsTakenAsleepUpToItsLimitAndNotAfterIt)
{
    // A slot gives up once more than 35 ms have passed, that is at 36 ms. An
    // adapter that holds its echoes back (a latency timer) is waited for in
    // poll, not by polling.
    struct Case {
        int late_ms;
        bool taken;
    } cases[] = {{3, true}, {8, true}, {25, true}, {50, false}};
    for (const Case &c : cases) {
        answer([&](uint8_t value, speed_t) {
            sleep_slow_ms(c.late_ms);
            return Bytes{value};
        });
        int bit = -1;
        const SlowTimed t =
            timed_on_slow_clock([&] { bit = ow_read_bit(PORT, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT); });
        if (c.taken) {
            EXPECT_EQ(ow_last_error(), OW_OK) << c.late_ms;
            EXPECT_EQ(bit, 1) << c.late_ms;
            EXPECT_GE(t.bus_ms, c.late_ms) << c.late_ms;
            // The margin is 10 ms here, so even the echo at 25 ms is checked: 25 + 10 = 35 is
            // still below 36.
            if (c.late_ms + 10 < 36) {
                EXPECT_LT(t.bus_ms, 34) << c.late_ms << ": taken when it came, not at the limit";
            }
        } else {
            EXPECT_EQ(ow_last_error(), OW_ERR_IO) << c.late_ms;
            EXPECT_GE(t.bus_ms, 35);
            EXPECT_LT(t.bus_ms, c.late_ms - 4) << "gave up at its limit, not when the echo came";
        }
        expect_slept_through(t.real);
        stop_adapter_and_drain();
    }
}

TEST_F(LinkTest, SurplusEchoesFailABlockOnlyWhileItIsStillOpen)
{
    const Bytes echoes = {0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};

    // Behind the last echo in the same burst: the count is wrong, all is dropped.
    std::atomic<int> seen{0};
    answer([&](uint8_t, speed_t) {
        const int i = seen++;
        // The last slot gets three echoes in one burst, which makes ten for a block of eight.
        return i == 7 ? Bytes{echoes[7], 0xFF, 0xFF} : Bytes{echoes[size_t(i)]};
    });
    uint8_t value = 0x5A;
    EXPECT_EQ(ow_read_block(&value, 1, PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(pending(), 0);

    // 10 ms after the block was complete: the block stands, and the next
    // exchange drops them before it starts.
    answer(paced(echoes, {}));
    std::thread late([&] {
        // Waits for the block's own eight slots. The answer() call before the thread starts has
        // cleared the record; the slots of the failed read would otherwise end this wait too
        // early.
        while (adapter_.written().size() < 8)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        adapter_.inject({0xFF, 0xFF, 0xFF});
    });
    EXPECT_EQ(ow_read_block(&value, 1, PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(value, 0x0D);
    late.join();
    for (int i = 0; i < 100 && pending() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pending(), 3);
    answer(echo_same);
    // The three bytes left over would make eleven echoes for eight slots. Success with 0xFF shows
    // that they were dropped before the first slot went out.
    EXPECT_EQ(ow_read_block(&value, 1, PORT), 1);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(value, 0xFF);
    EXPECT_EQ(pending(), 0);
}

// The clocks as the bus master's counter reads them: the real ones, except
// that the wall clock is off by wall_step_s from step_at_ns on (real
// monotonic time), until step_end_ns. Which clocks were asked for is
// counted, so that a counter that reads a clock around this seam shows.
std::atomic<int64_t> step_at_ns{0};
// While both ends are 0 the window is empty and no step applies. The values are atomic because the
// rescue thread reads the end of the window while the wait runs.
std::atomic<int64_t> step_end_ns{0};
std::atomic<int64_t> wall_step_s{0};
std::atomic<int> monotonic_reads{0};
std::atomic<int> other_reads{0};

// Reads the clock directly and not through ow_clock_read_fn, so these calls neither count as reads
// by the bus master nor see the step.
int64_t real_monotonic_ns()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Has the signature of clock_gettime so that it can stand in for it. Only CLOCK_REALTIME is
// shifted, while a read of any clock other than CLOCK_MONOTONIC is counted in other_reads.
int clocks_with_a_wall_step(clockid_t clock, struct timespec *now)
{
    ++(clock == CLOCK_MONOTONIC ? monotonic_reads : other_reads);
    const int result = clock_gettime(clock, now);
    const int64_t at = real_monotonic_ns();
    if (clock == CLOCK_REALTIME && at >= step_at_ns && at < step_end_ns)
        now->tv_sec += static_cast<time_t>(wall_step_s.load());
    return result;
}

TEST_F(LinkTest, AWallClockStepDuringAWaitWithoutEchoDoesNotMoveItsGiveUp)
{
    constexpr int64_t HOUR_S = 3600;
    struct Wait {
        const char *what;
        // The limit of each wait in real milliseconds, since the counter is not slowed here. The
        // two blocks follow from their lengths: (1 + 18) x 2 = 38 and (9 + 18) x 2 = 54.
        long give_up_ms;
        std::function<int()> run;
    } waits[] = {
        {"reset", 32, [] { return ow_reset(PORT); }},
        {"read slot", 36, [] { return ow_read_bit(PORT, OW_SLOT_FLUSH | OW_SLOT_SEND | OW_SLOT_WAIT); }},
        {"one-byte block", 38, [] { const uint8_t cmd = 0xCC; return ow_write_block(&cmd, 1, PORT); }},
        {"nine-byte read", 54, [] { uint8_t pad[9]; return ow_read_block(pad, 9, PORT); }},
    };
    // The hook is global and must be put back at the end of the test. The loop uses only EXPECT
    // checks, so a failure inside it does not skip that; a fatal assertion here would leave the
    // hook set for later tests.
    ow_clock_read_fn = clocks_with_a_wall_step;
    for (const Wait &w : waits) {
        // Within the first sleep of a wait, or while it polls or blocks later.
        for (const auto &[step, at_us] : {std::pair{-HOUR_S, 500}, {HOUR_S, 500}, {-HOUR_S, 10000}, {HOUR_S, 10000}}) {
            answer(echo_none);
            const std::string what = std::string(w.what) + (step < 0 ? ", stepped back" : ", stepped forward") +
                                     " at " + std::to_string(at_us) + " us";
            // Undone a second later, with an echo then, so that a wait on
            // the wall clock fails here instead of hanging for the hour.
            const int64_t start = real_monotonic_ns();
            wall_step_s = step;
            // Both step times, 0.5 ms and 10 ms, lie before the shortest limit of 32 ms, so each
            // step falls within the wait.
            step_at_ns = start + int64_t(at_us) * 1000;
            step_end_ns = start + 1000000000;
            std::atomic<bool> done{false};
            // Injects 72 bytes because that is the most any of the four waits needs. A wait freed
            // this way lasts about a second and so fails the bound of 500 ms.
            std::thread rescue([&] {
                while (!done && real_monotonic_ns() < step_end_ns)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!done)
                    adapter_.inject(Bytes(72, 0xFF));
            });
            int result = -1;
            // Set to zero right before the call, so that reads from earlier rounds are not
            // counted.
            monotonic_reads = other_reads = 0;
            const long ms = elapsed_ms([&] { result = w.run(); });
            // Must come before the join, or the rescue thread would stay for the rest of its
            // second and then inject echoes.
            done = true;
            rescue.join();
            // The wait went by the monotonic clock, and read it here.
            EXPECT_GT(monotonic_reads.load(), 0) << what;
            EXPECT_EQ(other_reads.load(), 0) << what;
            EXPECT_EQ(result, 0) << what;
            EXPECT_EQ(ow_last_error(), OW_ERR_IO) << what;
            EXPECT_GE(ms, w.give_up_ms - 2) << what;
            EXPECT_LT(ms, 500) << what;
            stop_adapter_and_drain();
        }
    }
    ow_clock_read_fn = clock_gettime;
}

// Once the other end of a pty has hung up, poll() returns at once instead of blocking. A wait that
// simply polled again would spin until its limit, which the CPU check catches.
TEST_F(LinkTest, APortThatHangsUpDuringABlockGivesUpAtTheLimitWithoutSpinning)
{
    answer(echo_none);
    std::thread hang([&] {
        // Hangs up only after all 72 slots are out, so the hang-up hits the wait for the echo and
        // not the writing.
        while (adapter_.written().size() < 72)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        adapter_.hang_up();
    });
    uint8_t buffer[9] = {};
    int result = -1;
    const Timed t = timed([&] { result = ow_read_block(buffer, 9, PORT); });
    hang.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_IO);
    EXPECT_GE(t.wall_ms, 52);
    EXPECT_LT(t.wall_ms, 250);
    expect_slept_through(t);
    EXPECT_EQ(ow_port_handle(PORT), 0) << "the hung-up descriptor is let go";
}

}  // namespace

namespace {

TEST(LinkOnANonTerminal, EveryResetFailsWithASpeedError)
{
    // A file opens like a serial device but refuses every terminal call. One
    // of the test's own: /dev/null would be refused whenever another
    // program held its lock.
    ow_init();
    const ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string file = scratch.path + "not-a-terminal";
    ASSERT_EQ(close(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)), 0);
    ASSERT_GT(ow_open_port(file.c_str(), 6), 0);
    EXPECT_EQ(ow_last_error(), OW_OK);
    EXPECT_EQ(ow_reset(6), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_SPEED);
    OwResetEcho echo{-1, 0x55};
    EXPECT_EQ(ow_reset_echo(&echo, 6), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_SPEED);
    EXPECT_EQ(echo.count, 0);
    EXPECT_EQ(ow_skip_rom(6), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_SPEED);
    uint8_t rom[8];
    EXPECT_EQ(ow_search_next(rom, OW_DEFAULT_PORT), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_NO_PORT);
    EXPECT_EQ(ow_search_step(rom, ow_search_state(), 6, OW_CMD_SEARCH_ROM), 0);
    EXPECT_EQ(ow_last_error(), OW_ERR_SPEED);
    EXPECT_EQ(ow_search_state()->last_device_flag, 0);
    ow_close_all_ports();
}

}  // namespace

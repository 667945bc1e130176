// The slot echo wait. The ROM search waits for 192 single-slot echoes per
// pass, one after the other, so each must be taken as soon as it comes,
// yet an echo comes only some time after its write: one frame and the
// kernel's way on a pseudo-terminal or a fast UART, a whole receive timeout
// on the Pi's PL011 (a lone byte is handed over only after 32 bit times),
// the latency timer on a USB adapter. A wakeup from poll costs tens of
// microseconds beyond the echo, polling costs the processor the whole time.
//
// So the wait learns each port's echo delay and its spread, and how late a
// timed sleep of the calling thread wakes: it sleeps in poll, on the port and on a
// timer that carries no timer slack, until just before the echo is due,
// polls (yielding) through a short window around it, and past the window
// blocks until the echo or its give-up time. A delay too long for the
// window to matter (an adapter's latency timer) is blocked for at once.
// Until a few delays are known it polls briefly and then blocks; the idle
// slots of the open supply the first delays.
#include <algorithm>
#include <cmath>

#include "onewire/clock.h"
#include "onewire/link_waits.h"
#include "onewire/port_table.h"

namespace {

// Until this many delays are known: poll for one and a half frame times
// (130 us), long enough for an echo straight from a UART, then block.
constexpr int DELAYS_TO_KNOW = 4;
constexpr int64_t FIRST_POLL_US = ow_wire_time_us(3, OW_SLOT_BAUD) / 2;
// The guard before the learned delay and the window after it together: the
// most a slot spends polling.
constexpr double POLL_WINDOW_US = 150;
constexpr double GUARD_MIN_US = 10;
constexpr double GUARD_MAX_US = 100;
// Over this the echo is blocked for at once: a wakeup costs little against it.
constexpr double BLOCK_AT_ONCE_US = 1500;
// An echo seen within this of a look that found nothing came then.
constexpr double SHARP_US = 20;
// A sleep that wakes later than this was held up by something else.
constexpr double LATE_MAX_US = 1000;
// A lateness that forbids every sleep would never be measured again: each
// slot that polls from its write for it eases it back by this share.
constexpr double LATE_EASE = 1.0 / 64;
// Weight of each new observation in the running estimates.
constexpr double GAIN = 0.25;

// How late a timed sleep of the calling thread wakes past its deadline, the
// same for every port: the lateness that nine wakeups in ten stay within,
// so that the sleep before an echo seldom runs into it. It is the thread's
// own, as its timer is, and the timer slack and the scheduling that make
// it: a thread of its own on a busy machine does not shorten the sleeps of
// another. It is tracked in steps, up nine times as far as down, each step
// a quarter of the mean deviation: one wakeup held up by something else
// moves it a step, not by its own size, while a real change moves it in a
// few.
constexpr double LATE_SHARE_WITHIN = 0.9;
constexpr double LATE_STEP_MIN_US = 1;
struct WakeLateness {
    bool known;
    double late_us;
    double spread_us;
};
thread_local WakeLateness wake{};

// at_least: woken by the echo that late, with the timer still running.
void learn_lateness(double late_us, bool at_least)
{
    // A stall of the whole machine says nothing of its timers.
    late_us = std::min(late_us, LATE_MAX_US);
    if (!wake.known) {
        wake = WakeLateness{true, std::max(late_us, 0.0), 0};
        return;
    }
    const double error = late_us - wake.late_us;
    if (at_least && error <= 0)
        return;
    const double step = LATE_STEP_MIN_US + wake.spread_us / 4;
    if (error > 0)
        wake.late_us += step * LATE_SHARE_WITHIN;
    else
        wake.late_us = std::max(0.0, wake.late_us - step * (1 - LATE_SHARE_WITHIN));
    wake.spread_us += (std::fabs(error) - wake.spread_us) * GAIN;
}

// One echo: not pending at absent_us, pending at seen_us, both from the end
// of the write. Seen long after the last look, it came somewhere between:
// an echo that came during the early sleep can only move the estimate
// down, one that came after the window only up, and one whose stretch
// holds the estimate says nothing new. A wrong estimate thus moves back
// instead of locking in.
void learn_delay(OwEchoTiming &timing, double absent_us, double seen_us)
{
    if (timing.delays_known == 0) {
        timing = OwEchoTiming{1, seen_us, 0};
        return;
    }
    const bool sharp = seen_us - absent_us <= SHARP_US;
    if (!sharp && timing.delays_known >= DELAYS_TO_KNOW && absent_us <= timing.delay_us &&
        timing.delay_us <= seen_us)
        return;
    // The first few make a plain mean, so that none of them weighs too much.
    const double gain = std::max(GAIN, 1.0 / (timing.delays_known + 1));
    const double error = seen_us - timing.delay_us;
    timing.delay_us += error * gain;
    timing.spread_us += (std::fabs(error) - timing.spread_us) * gain;
    timing.delays_known = std::min(timing.delays_known + 1, DELAYS_TO_KNOW);
}

}  // namespace

void ow_wait_slot_echo(PortId port)
{
    const int64_t start_us = ow_clock_us();
    // The counter says "more than 35 ms" from the moment it reads start + 36.
    const int64_t give_up_us = (ow_clock_ms() + OW_SLOT_ECHO_LIMIT_MS + 1) * 1000;
    OwEchoTiming *timing = ow_pt_echo_timing(port);
    if (timing == nullptr) {
        ow_block_until_input(port, give_up_us);
        return;
    }

    double poll_from_us = 0;
    double poll_until_us = FIRST_POLL_US;
    const bool learned = timing->delays_known >= DELAYS_TO_KNOW;
    if (learned && timing->delay_us > BLOCK_AT_ONCE_US) {
        poll_until_us = 0;
    } else if (learned) {
        // The echo's deviation about twice over; the wakeup's is in its lateness.
        const double guard = std::min(GUARD_MIN_US + 2 * timing->spread_us, GUARD_MAX_US);
        poll_from_us = std::max(0.0, timing->delay_us - guard);
        poll_until_us = poll_from_us + POLL_WINDOW_US;
    }

    // Asleep until the poll is due, woken early by an echo that comes
    // sooner; not at all where even the shortest sleep would wake too late.
    double absent_us = 0;
    const double sleep_us = poll_from_us - wake.late_us;
    if (sleep_us >= 1) {
        const int64_t deadline_us = std::min(start_us + static_cast<int64_t>(sleep_us), give_up_us);
        const OwSleepEnd end = ow_wait_calls.sleep_input(port, deadline_us - ow_clock_us());
        const double late_us = static_cast<double>(ow_clock_us() - deadline_us);
        // Woken by the echo past the deadline with the timer still running,
        // the timer was later still: without this, sleeps that every echo
        // cuts short would never learn how late they wake.
        if (end == OW_SLEEP_INPUT_EARLY) {
            if (late_us > 0)
                learn_lateness(late_us, true);
        } else if (deadline_us < give_up_us) {
            learn_lateness(late_us, false);
        }
    } else if (poll_from_us > 0) {
        wake.late_us -= wake.late_us * LATE_EASE;
    }

    for (;;) {
        const bool seen = ow_wait_calls.pending(port) > 0;
        const int64_t now_us = ow_clock_us();
        if (seen) {
            learn_delay(*timing, absent_us, static_cast<double>(now_us - start_us));
            return;
        }
        absent_us = static_cast<double>(now_us - start_us);
        if (absent_us >= poll_until_us || now_us >= give_up_us)
            break;
        // The kernel work that carries the slot byte out and its echo in may
        // be queued on this processor.
        ow_wait_calls.yield();
    }
    ow_block_until_input(port, give_up_us);
    if (ow_wait_calls.pending(port) > 0)
        learn_delay(*timing, absent_us, static_cast<double>(ow_clock_us() - start_us));
}

// The poll timer against the event loop: ticks while a handler runs its own
// GTK loop (a dialog, a long search) wait in the queue and coalesce.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/event_loop.h"
#include "app/sensor_table.h"
#include "app/window.h"
#include "onewire/onewire.h"
#include "tests/support/gui_probe.h"

namespace {

// This outlasts the ticks at 1 s and 2 s but ends before the one at 3 s, so two ticks fall due
// inside the handler.
constexpr int HANDLER_MS = 2500;

std::vector<std::string> calls;
std::vector<gint64> poll_times;
std::vector<std::pair<int, std::function<void()>>> handler_script;
// At 0 the polls never close the window, because the count compared with it is at least 1. The
// scripted cases rely on that and let the search handler post the close.
int polls_before_close = 0;

void select_port(int index)
{
    gtk_combo_box_set_active(GTK_COMBO_BOX(probe_port_combo()), index);
}

class PollTimer : public testing::Test {
protected:
    void SetUp() override
    {
        // These globals outlive a fixture, so whatever an earlier test recorded would otherwise
        // show up in the next comparison.
        calls.clear();
        poll_times.clear();
        handler_script.clear();
        polls_before_close = 0;
        event_queue_init();
        build_main_window(0, 0, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
        port_selector_add("ttyA");
        port_selector_add("ttyB");
        probe_pump(50);
    }
    void TearDown() override
    {
        destroy_main_window();
        probe_pump_pending();
    }
};

}  // namespace

int ow_open_port(const char *name, PortId)
{
    // The name is recorded as the caller passes it. The selector holds "ttyA" while the scripts
    // expect "/dev/ttyA", so the prefix is checked too.
    calls.push_back(std::string("open ") + name);
    return 0;
}

// Stands for a search or a dialog: runs GTK's loop itself for a while.
void search_sensors()
{
    calls.push_back("search");
    for (auto &[ms, action] : handler_script)
        probe_after(ms, action);
    probe_pump(HANDLER_MS);
    // The close is posted after the pump, behind the ticks and port changes queued meanwhile, so
    // those are still handled before the loop ends.
    post_event(EVENT_CLOSE_WINDOW, 0, WINDOW_MAIN, 0);
}

void show_output_states() {}

void poll_sensors()
{
    calls.push_back("poll");
    poll_times.push_back(g_get_monotonic_time());
    if (int(poll_times.size()) == polls_before_close)
        post_event(EVENT_CLOSE_WINDOW, 0, WINDOW_MAIN, 0);
}

void edit_threshold() { calls.push_back("edit"); }

struct ScriptCase {
    const char *name;
    std::vector<std::pair<int, std::function<void()>>> script;
    std::vector<std::string> calls;
};

class TicksDuringAHandler : public PollTimer, public testing::WithParamInterface<ScriptCase> {};

TEST_P(TicksDuringAHandler, AreHandledAfterItInTheirTurn)
{
    handler_script = GetParam().script;
    // The click is queued before the timer starts, so the search is already running when the first
    // tick falls due.
    post_event(EVENT_GADGET, GADGET_SEARCH_BUTTON, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK);
    start_poll_timer();
    run_event_loop();
    EXPECT_EQ(calls, GetParam().calls);
}

// Ticks come at about 1 s and 2 s, while the handler runs from 0 to 2.5 s.
INSTANTIATE_TEST_SUITE_P(
    Script, TicksDuringAHandler,
    testing::Values(ScriptCase{"TwoTicksGiveOnePoll", {}, {"search", "poll"}},
                    ScriptCase{"AnEventBetweenTheTicksKeepsBoth",
                               {{1500, [] { select_port(0); }}},
                               {"search", "poll", "open /dev/ttyA", "poll"}},
                    ScriptCase{"TwoPortChangesCoalesceAndOpenTheLastChoice",
                               {{1400, [] { select_port(0); }}, {1500, [] { select_port(1); }}},
                               {"search", "poll", "open /dev/ttyB", "poll"}}),
    [](const testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

TEST_F(PollTimer, TicksEverySecondFromItsStart)
{
    // Two polls give two intervals to measure: start to first tick, and first to second.
    polls_before_close = 2;
    const gint64 start = g_get_monotonic_time();
    start_poll_timer();
    run_event_loop();
    ASSERT_EQ(poll_times.size(), 2u);
    // The clock counts microseconds, so a difference of 1,000,000 becomes 1000.0 ms.
    const double first = (poll_times[0] - start) / 1000.0;
    const double second = (poll_times[1] - poll_times[0]) / 1000.0;
    // The lower bound allows a tick 10 ms of earliness. The upper one tolerates a slow machine but
    // stays below 2000 ms, so a skipped tick still fails.
    EXPECT_GE(first, 990.0);
    EXPECT_LT(first, 1800.0);
    EXPECT_GE(second, 990.0);
    EXPECT_LT(second, 1800.0);
}

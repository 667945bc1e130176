// The event queue and the dispatch table, without a display: the handlers
// of the other parts are replaced by recorders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/event_loop.h"
#include "app/sensor_table.h"
#include "app/window.h"
#include "onewire/onewire.h"

// Checks how events are queued, merged, dropped and handed to handlers. A test posts events and
// drains the queue again, comparing the whole list so that a loss and a wrong order both show; the
// dispatch and loop tests compare the log that the stub handlers append to. Queue, log and
// selected port are global and outlast a test, so the fixture resets all three before each one.
// Tests that run the loop post a close request beforehand, because that is what ends it.
static bool operator==(const AppEvent &a, const AppEvent &b)
{
    return a.kind == b.kind && a.source == b.source && a.window == b.window && a.type == b.type;
}

// GoogleTest finds this through argument-dependent lookup, so it stays outside the unnamed
// namespace; without it a failed comparison would show the bytes of an event instead of its
// fields.
static void PrintTo(const AppEvent &e, std::ostream *out)
{
    *out << "{" << e.kind << ", " << e.source << ", " << e.window << ", " << e.type << "}";
}

namespace {

std::vector<std::string> calls;
std::string selected_port;

std::vector<AppEvent> drain()
{
    std::vector<AppEvent> events;
    while (waiting_event_count() > 0)
        events.push_back(wait_event());
    return events;
}

const AppEvent TICK{EVENT_TIMER, TIMER_POLL, WINDOW_MAIN, 0};
const AppEvent CLOSE{EVENT_CLOSE_WINDOW, 0, WINDOW_MAIN, 0};
const AppEvent SEARCH{EVENT_GADGET, GADGET_SEARCH_BUTTON, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK};
const AppEvent PORT_CHANGE{EVENT_GADGET, GADGET_PORT_COMBO, WINDOW_MAIN, GADGET_EVENT_CHANGE};

void post(const AppEvent &event)
{
    post_event(event.kind, event.source, event.window, event.type);
}

class EventQueue : public testing::Test {
protected:
    void SetUp() override
    {
        event_queue_init();
        calls.clear();
        selected_port.clear();
    }
};

}  // namespace

// These stubs have external linkage so that the dispatcher's calls link to them. The selection is
// read at the moment of the call, so a test can change it after posting.
std::string port_selector_text() { return selected_port; }
int ow_open_port(const char *name, PortId port)
{
    calls.push_back("open " + std::string(name) + (port == OW_DEFAULT_PORT ? " default" : " other"));
    return 0;
}
void busy_cursor_on() { calls.push_back("busy"); }
void busy_cursor_off() { calls.push_back("normal"); }
void search_sensors() { calls.push_back("search"); }
void edit_threshold() { calls.push_back("edit"); }
void poll_sensors() { calls.push_back("poll"); }
void show_output_states() { calls.push_back("states"); }

TEST_F(EventQueue, EventsComeOutOldestFirst)
{
    post(PORT_CHANGE);
    post(TICK);
    post(SEARCH);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{PORT_CHANGE, TICK, SEARCH}));
}

TEST_F(EventQueue, AnEventEqualToTheNewestWaitingOneIsDropped)
{
    post(TICK);
    post(TICK);
    post(TICK);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{TICK}));

    post(PORT_CHANGE);
    post(PORT_CHANGE);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{PORT_CHANGE}));
}

// Merging looks at the newest waiting event, not the whole queue: the second TICK meets
// PORT_CHANGE there and is kept.
TEST_F(EventQueue, EqualEventsWithAnotherBetweenThemBothStay)
{
    post(TICK);
    post(PORT_CHANGE);
    post(TICK);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{TICK, PORT_CHANGE, TICK}));
}

TEST_F(EventQueue, EventsDifferingInAnyOneFieldAreNotCoalesced)
{
    // Each entry differs from the one before in a single field: kind, then source, window and
    // type. A comparison that skipped a field would merge two neighbours.
    const std::vector<AppEvent> events = {
        TICK,
        {EVENT_GADGET, TIMER_POLL, WINDOW_MAIN, 0},
        {EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, 0},
        {EVENT_GADGET, GADGET_SENSOR_LIST, 1, 0},
        {EVENT_GADGET, GADGET_SENSOR_LIST, 1, GADGET_EVENT_LEFT_DOUBLE_CLICK},
    };
    for (const AppEvent &event : events)
        post(event);
    EXPECT_EQ(drain(), events);
}

TEST_F(EventQueue, AnEventTakenOutNoLongerCoalescesWithTheNextOne)
{
    post(TICK);
    EXPECT_EQ(wait_event(), TICK);
    post(TICK);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{TICK}));
}

TEST_F(EventQueue, ASearchClickIsDroppedWhileACloseRequestIsTheOldestWaitingEvent)
{
    post(CLOSE);
    post(SEARCH);
    post(TICK);
    // The newest waiting event is now TICK, so it is the close request at the front, not merging,
    // that drops this click.
    post(SEARCH);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{CLOSE, TICK}));
}

TEST_F(EventQueue, ASearchClickBehindACloseRequestThatIsNotTheOldestStays)
{
    post(TICK);
    post(CLOSE);
    post(SEARCH);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{TICK, CLOSE, SEARCH}));
}

TEST_F(EventQueue, OnlyTheSearchClickIsDroppedBehindACloseRequest)
{
    const AppEvent list_click{EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK};
    post(CLOSE);
    post(list_click);
    post(PORT_CHANGE);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{CLOSE, list_click, PORT_CHANGE}));
}

TEST_F(EventQueue, DroppingAWindowsEventsKeepsThoseOfOtherWindows)
{
    const AppEvent other{EVENT_TIMER, TIMER_POLL, 1, 0};
    post(TICK);
    post(other);
    post(CLOSE);
    drop_window_events(WINDOW_MAIN);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{other}));
}

TEST_F(EventQueue, AfterTheNewestEventWasDroppedAnEqualOneIsQueuedAgain)
{
    const AppEvent other{EVENT_TIMER, TIMER_POLL, 1, 0};
    post(other);
    post(TICK);
    drop_window_events(WINDOW_MAIN);
    // The event left in the queue equals this one, yet both stay: dropping the newest event also
    // ends the comparison with it, and the older survivor does not take its place.
    post(other);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{other, other}));
}

struct DispatchCase {
    const char *name;
    AppEvent event;
    std::vector<std::string> calls;
    // Expected result of dispatch_event: 1 keeps the loop going, 0, seen for the close request,
    // ends it.
    int go_on;
};

class Dispatch : public EventQueue, public testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, CallsTheHandlerOfTheEvent)
{
    selected_port = "ttyUSB0";
    EXPECT_EQ(dispatch_event(GetParam().event), GetParam().go_on);
    EXPECT_EQ(calls, GetParam().calls);
}

// The port selector and the search button react to both event types tried on them, the sensor list
// just to a left double click. UnknownKind reuses the poll timer's source to show that a matching
// source is not enough without its kind. The case names become part of the test names, so they
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    testing::Values(
        DispatchCase{"PortChange", PORT_CHANGE, {"busy", "open /dev/ttyUSB0 default", "normal"}, 1},
        DispatchCase{"PortClick", {EVENT_GADGET, GADGET_PORT_COMBO, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK},
                     {"busy", "open /dev/ttyUSB0 default", "normal"}, 1},
        DispatchCase{"Search", SEARCH, {"search"}, 1},
        DispatchCase{"SearchOtherType", {EVENT_GADGET, GADGET_SEARCH_BUTTON, WINDOW_MAIN, GADGET_EVENT_CHANGE},
                     {"search"}, 1},
        DispatchCase{"ListLeftDoubleClick",
                     {EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, GADGET_EVENT_LEFT_DOUBLE_CLICK}, {"edit"}, 1},
        DispatchCase{"ListLeftClick", {EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK}, {}, 1},
        DispatchCase{"ListRightClick", {EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, GADGET_EVENT_RIGHT_CLICK}, {}, 1},
        DispatchCase{"ListRightDoubleClick",
                     {EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, GADGET_EVENT_RIGHT_DOUBLE_CLICK}, {}, 1},
        DispatchCase{"ListChange", {EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, GADGET_EVENT_CHANGE}, {}, 1},
        DispatchCase{"Label", {EVENT_GADGET, GADGET_PORT_LABEL, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK}, {}, 1},
        DispatchCase{"PollTick", TICK, {"poll"}, 1},
        DispatchCase{"OutputsWritten", {EVENT_OUTPUTS_WRITTEN, 0, WINDOW_MAIN, 0}, {"states"}, 1},
        DispatchCase{"OtherTimer", {EVENT_TIMER, 1, WINDOW_MAIN, 0}, {}, 1},
        DispatchCase{"Close", CLOSE, {}, 0},
        DispatchCase{"UnknownKind", {7, TIMER_POLL, WINDOW_MAIN, 0}, {}, 1}),
    [](const testing::TestParamInfo<DispatchCase> &info) { return std::string(info.param.name); });

TEST_F(EventQueue, ThePortOpenedIsTheOneSelectedWhenTheEventIsHandled)
{
    selected_port = "ttyS0";
    post(PORT_CHANGE);
    // Merges with the change before it, so the port is opened once, and as ttyAMA0, since the name
    // is read when the event is handled, not when it is posted.
    post(PORT_CHANGE);
    selected_port = "ttyAMA0";
    post(CLOSE);
    run_event_loop();
    EXPECT_EQ(calls, (std::vector<std::string>{"busy", "open /dev/ttyAMA0 default", "normal"}));
}

TEST_F(EventQueue, NoPortSelectedOpensTheBareDeviceDirectory)
{
    post(PORT_CHANGE);
    post(CLOSE);
    run_event_loop();
    EXPECT_EQ(calls, (std::vector<std::string>{"busy", "open /dev/ default", "normal"}));
}

TEST_F(EventQueue, TheLoopHandlesEventsInOrderAndStopsAtTheCloseRequest)
{
    post(TICK);
    post(SEARCH);
    post(TICK);
    post(CLOSE);
    // Stays behind in the queue: the loop returns on the close request before it gets here.
    post(TICK);
    run_event_loop();
    EXPECT_EQ(calls, (std::vector<std::string>{"poll", "search", "poll"}));
    EXPECT_EQ(drain(), (std::vector<AppEvent>{TICK}));
}

TEST_F(EventQueue, ACloseRequestWaitingBeforeASearchClickEndsTheLoopWithoutSearching)
{
    post(CLOSE);
    // Refused on posting, since the close request is at the front, which is why the queue is empty
    // once the loop has taken that request.
    post(SEARCH);
    run_event_loop();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(waiting_event_count(), 0);
}

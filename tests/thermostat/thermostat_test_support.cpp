#include "tests/thermostat/thermostat_test_support.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app/event_loop.h"
#include "app/outputs/output_worker.h"
#include "app/window.h"
#include "onewire/onewire.h"
#include "tests/support/gui_probe.h"

const int EXPECTED_PINS[OUTPUT_COUNT] = {17, 27, 22, 10, 9, 11, 5, 6};

namespace {

constexpr int DIALOG_POLL_MS = 20;
// Far above eight requests that each time out, or a reconnect.
constexpr int OUTPUTS_WAIT_MS = 20000;

}  // namespace

DialogAnswerer::DialogAnswerer(std::vector<Action> actions) : actions_(std::move(actions))
{
    source_ = g_timeout_add(DIALOG_POLL_MS, tick, this);
}

DialogAnswerer::~DialogAnswerer()
{
    // The tick never removes its own source, so the id is still valid here. A dialog may outlive
    // this object, hence the disconnect below.
    g_source_remove(source_);
    if (current_)
        g_signal_handlers_disconnect_by_data(current_, this);
}

void DialogAnswerer::on_destroy(GtkWidget *, gpointer self)
{
    static_cast<DialogAnswerer *>(self)->current_ = nullptr;
}

gboolean DialogAnswerer::tick(gpointer data)
{
    auto *self = static_cast<DialogAnswerer *>(data);
    if (self->current_ || self->seen_.size() >= self->actions_.size())
        return G_SOURCE_CONTINUE;
    GtkWidget *dialog = probe_other_window();
    if (!dialog)
        return G_SOURCE_CONTINUE;
    Seen seen;
    const char *title = gtk_window_get_title(GTK_WINDOW(dialog));
    seen.title = title ? title : "";
    seen.text = probe_window_text(dialog);
    seen.message = seen.text.substr(0, seen.text.find('\n'));
    GtkWidget *entry = probe_find_child(dialog, GTK_TYPE_ENTRY);
    seen.has_entry = entry != nullptr;
    seen.entry = entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : "";
    seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
    GtkWindow *parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    const char *parent_title = parent ? gtk_window_get_title(parent) : nullptr;
    seen.parent = parent_title ? parent_title : "";
    self->seen_.push_back(seen);
    self->current_ = dialog;
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), self);
    self->actions_[self->seen_.size() - 1](dialog);
    return G_SOURCE_CONTINUE;
}

void press_return(GtkWidget *dialog)
{
    probe_focus_window(dialog);
    probe_press_key(GDK_KEY_Return);
}

void type_into_dialog(GtkWidget *dialog, const char *text)
{
    probe_focus_window(dialog);
    GtkWidget *entry = probe_find_child(dialog, GTK_TYPE_ENTRY);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(probe_pump_until([entry] { return gtk_widget_has_focus(entry) != FALSE; }, 2000));
    probe_press_key(GDK_KEY_End);
    // The length is read once, with the cursor at the end: "90.0" gets four BackSpaces.
    for (int i = gtk_entry_get_text_length(GTK_ENTRY(entry)); i > 0; --i)
        probe_press_key(GDK_KEY_BackSpace);
    probe_type_text(text);
    EXPECT_TRUE(probe_pump_until([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == text; }, 2000))
        << "the entry holds \"" << gtk_entry_get_text(GTK_ENTRY(entry)) << "\" instead of \"" << text << '"';
}

void ThermostatTest::SetUpTestSuite()
{
    // The test framework calls this for each suite, but the process keeps a single window.
    static bool window_built = false;
    if (window_built)
        return;
    window_built = true;
    event_queue_init();
    ow_init();
    build_main_window(0, 0, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT);
    probe_pump_pending();
}

void ThermostatTest::SetUp()
{
    ASSERT_NE(probe_main_window(), nullptr);
    ASSERT_TRUE(daemon.start());
    daemon.export_env();
    // Whatever a test runner left, the program has to look after SIGPIPE itself.
    std::signal(SIGPIPE, SIG_DFL);
    {
        // A failed start-up ends the process with status 0 once its message
        // is gone; that must not pass for success.
        DialogAnswerer answerer({[](GtkWidget *) {
            ADD_FAILURE() << "init_gpio could not reach the fake daemon";
            std::_Exit(1);
        }});
        init_gpio();
    }
    ASSERT_EQ(pi_handle, 0);
    sim.set_conversion_ms(0);
    ASSERT_TRUE(sim.start());
    choose_bus_port();
}

void ThermostatTest::TearDown()
{
    // The program's ends are closed while the bus and the daemon still run. Events left over are
    // then dropped undispatched.
    ow_close_port(OW_DEFAULT_PORT);
    close_gpio();
    sim.stop();
    daemon.stop();
    sensor_list.clear();
    sensor_table_clear();
    probe_pump_pending();
    while (waiting_event_count() > 0)
        wait_event();
}

static void choose_port_entry(const std::string &name)
{
    port_selector_add(name.c_str());
    std::vector<std::string> entries = probe_combo_entries();
    // The entry just added is taken to be the last. The change takes effect only when the caller
    // dispatches the events.
    gtk_combo_box_set_active(GTK_COMBO_BOX(probe_port_combo()), static_cast<gint>(entries.size() - 1));
}

void ThermostatTest::choose_bus_port()
{
    const std::string &path = sim.path();
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
    // Cuts off the five characters of "/dev/": "/dev/pts/3" is listed as "pts/3".
    choose_port_entry(path.substr(5));
    dispatch_pending();
    ASSERT_NE(ow_port_handle(OW_DEFAULT_PORT), 0);
}

void ThermostatTest::choose_missing_port()
{
    choose_port_entry("vorlix-no-such-device-" + std::to_string(getpid()));
    dispatch_pending();
    ASSERT_EQ(ow_port_handle(OW_DEFAULT_PORT), 0);
}

void ThermostatTest::dispatch_pending()
{
    probe_pump_pending();
    while (waiting_event_count() > 0) {
        dispatch_event(wait_event());
        // Handling an event can make GTK queue more, so the count is checked again after each
        // pump.
        probe_pump_pending();
    }
}

void ThermostatTest::press_search()
{
    probe_click_widget(probe_search_button());
    probe_pump(50);
    dispatch_pending();
}

void ThermostatTest::await_outputs()
{
    EXPECT_TRUE(probe_pump_until(
        [this] {
            // The worker's answers arrive as events, so they are dispatched before asking whether
            // it has settled.
            dispatch_pending();
            return output_worker_settled();
        },
        OUTPUTS_WAIT_MS))
        << "the output worker did not answer";
}

void ThermostatTest::full_cycle()
{
    poll_sensors();
    await_outputs();
}

std::vector<int> ThermostatTest::cycle()
{
    daemon.clear_log();
    full_cycle();
    std::vector<FakeCall> writes = daemon.writes();
    std::vector<int> levels;
    for (int pin : EXPECTED_PINS) {
        int level = -1;
        int count = 0;
        for (const FakeCall &call : writes)
            if (call.gpio == pin) {
                level = call.value;
                ++count;
            }
        // With pin 17 written twice and 27 never, the total is still eight, but both give -1.
        levels.push_back(count == 1 ? level : -1);
    }
    if (writes.size() != static_cast<size_t>(OUTPUT_COUNT))
        ADD_FAILURE() << writes.size() << " writes in one cycle";
    return levels;
}

std::vector<std::string> ThermostatTest::column(int column)
{
    std::vector<std::string> cells;
    for (int row = 0; row < probe_row_count(); ++row)
        cells.push_back(probe_cell(row, column));
    return cells;
}

int ThermostatTest::row_of(const SimRom &rom)
{
    std::vector<std::string> ids = column(COLUMN_ID);
    for (size_t row = 0; row < ids.size(); ++row)
        if (ids[row] == format_rom_id(rom.data()))
            return static_cast<int>(row);
    return -1;
}

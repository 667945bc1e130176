// Threshold edits by a double click in the sensor table and real typing
// into the input dialog, under a decimal point and a decimal comma locale.
#include <clocale>
#include <cstring>

#include "app/event_loop.h"
#include "app/window.h"
#include "tests/support/gui_probe.h"
#include "tests/thermostat/thermostat_test_support.h"

namespace {

enum class Confirm { RETURN, KEYPAD_ENTER, OK_BUTTON };

struct Edit {
    const char *typed;
    Confirm confirm;
    const char *point_cell;  // the threshold cell afterwards, decimal point locale
    const char *comma_cell;  // the same, decimal comma locale
    int level;               // the output in the next cycle, at 25.0 degC
    bool rejected;           // "Неверное значение порога" shown
};

const Edit EDITS[] = {
    {"25.55", Confirm::RETURN, "25.5", "25.5", 0, false},
    {"21.45", Confirm::KEYPAD_ENTER, "21.5", "21.5", 1, false},
    {"30", Confirm::OK_BUTTON, "30.0", "30.0", 0, false},
    {"1e2", Confirm::RETURN, "100.0", "100.0", 0, false},
    {"21,5", Confirm::RETURN, "21.0", "21.5", 1, false},
    {"21.5", Confirm::RETURN, "21.5", "21.5", 1, false},
    {"21abc", Confirm::RETURN, "21.0", "21.0", 1, false},
    {"25", Confirm::RETURN, "25.0", "25.0", 1, false},
    {"nan", Confirm::RETURN, "NaN", "NaN", 0, false},
    {"-infinity", Confirm::RETURN, "-Infinity", "-Infinity", 1, false},
    // Not a number at all: the threshold stays, an output at 0.0 would be on.
    {"abc", Confirm::RETURN, "90.0", "90.0", 0, true},
    {"-", Confirm::KEYPAD_ENTER, "90.0", "90.0", 0, true},
    {".", Confirm::OK_BUTTON, "90.0", "90.0", 0, true},
    {"   ", Confirm::RETURN, "90.0", "90.0", 0, true},
    // An emptied entry changes nothing, silently.
    {"", Confirm::RETURN, "90.0", "90.0", 0, false},
};

class ThresholdEditTest : public ThermostatTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        ThermostatTest::SetUp();
        ASSERT_NE(setlocale(LC_ALL, GetParam()), nullptr)
            << GetParam() << " is missing (ctest makes it, test locale_ru_RU, and sets LOCPATH)";
        comma = std::strcmp(localeconv()->decimal_point, ",") == 0;
        sim.add_ds18b20(first, 25.0).add_ds18b20(second, 25.0);
    }
    void TearDown() override
    {
        setlocale(LC_ALL, "C");
        ThermostatTest::TearDown();
    }

    // A fresh search (thresholds back at 90.0) and two cycles, so that the
    // temperatures are shown and the outputs follow them.
    void search_and_read()
    {
        press_search();
        ASSERT_EQ(probe_row_count(), 2);
        cycle();
        cycle();
    }

    // GDK makes a press on the same spot a triple click up to twice the
    // double-click time after the first press of a double click.
    void pause_past_double_click_time(int row)
    {
        gint ms = 400;
        g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
        gint64 left_ms = (last_double_click_us + 2 * ms * 1000 - g_get_monotonic_time()) / 1000 + 100;
        if (row == last_double_click_row && left_ms > 0)
            probe_pump(static_cast<int>(left_ms));
        last_double_click_row = row;
        last_double_click_us = g_get_monotonic_time();
    }

    // A real double click on a row; the events it raised are handled as the
    // event loop would, while answerer takes care of the dialogs.
    void double_click(int row)
    {
        pause_past_double_click_time(row);
        ASSERT_TRUE(probe_double_click_row(row));
        probe_pump(50);
        dispatch_pending();
    }

    int last_double_click_row = -1;
    gint64 last_double_click_us = 0;
    SimRom first = sim_rom(0x28, 0x00000000E001);
    SimRom second = sim_rom(0x28, 0x00000000E002);
    bool comma = false;
};

INSTANTIATE_TEST_SUITE_P(Locales, ThresholdEditTest, ::testing::Values("C", "ru_RU.UTF-8"),
                         [](const auto &info) { return std::string(info.param[0] == 'C' ? "C" : "ru_RU"); });

DialogAnswerer::Action answer(const char *typed, Confirm confirm)
{
    return [typed, confirm](GtkWidget *dialog) {
        type_into_dialog(dialog, typed);
        switch (confirm) {
        case Confirm::RETURN:
            probe_press_key(GDK_KEY_Return);
            break;
        case Confirm::KEYPAD_ENTER:
            probe_press_key(GDK_KEY_KP_Enter);
            break;
        case Confirm::OK_BUTTON:
            probe_click_widget(probe_find_button(dialog, "gtk-ok"));
            break;
        }
    };
}

TEST_P(ThresholdEditTest, TypedTextsSetTheThresholdCellOrAreRejected)
{
    int row = 0;
    for (const Edit &edit : EDITS) {
        SCOPED_TRACE(std::string("typed \"") + edit.typed + "\"");
        search_and_read();
        row = 1 - row;
        DialogAnswerer answerer({answer(edit.typed, edit.confirm), press_return});
        double_click(row);

        ASSERT_GE(answerer.seen().size(), 1u) << "no input dialog";
        const DialogAnswerer::Seen &input = answerer.seen()[0];
        EXPECT_EQ(input.title, "");
        EXPECT_EQ(input.message, "Пороговая температура");
        EXPECT_TRUE(input.has_entry);
        EXPECT_EQ(input.entry, "90.0");
        // Modal to the main window and transient for it: a compositor
        // cannot put the window over the dialog that holds the program.
        EXPECT_TRUE(input.modal);
        EXPECT_EQ(input.parent, MAIN_WINDOW_TITLE);
        if (edit.rejected) {
            ASSERT_EQ(answerer.seen().size(), 2u) << "no message";
            EXPECT_EQ(answerer.seen()[1].title, "");
            EXPECT_EQ(answerer.seen()[1].message, "Неверное значение порога");
            EXPECT_EQ(answerer.seen()[1].parent, MAIN_WINDOW_TITLE);
        } else {
            EXPECT_EQ(answerer.seen().size(), 1u) << answerer.seen().back().text;
        }
        EXPECT_EQ(probe_other_window(), nullptr);

        EXPECT_EQ(probe_cell(row, COLUMN_THRESHOLD), comma ? edit.comma_cell : edit.point_cell);
        EXPECT_EQ(probe_cell(1 - row, COLUMN_THRESHOLD), "90.0");
        // The edit itself switches nothing; the next cycle applies it.
        EXPECT_EQ(probe_cell(row, COLUMN_STATE), "Выкл");
        std::vector<int> levels = cycle();
        EXPECT_EQ(levels[static_cast<size_t>(row)], edit.level);
        EXPECT_EQ(levels[static_cast<size_t>(1 - row)], 0);
        EXPECT_EQ(probe_cell(row, COLUMN_STATE), edit.level ? "Вкл" : "Выкл");
    }
}

TEST_P(ThresholdEditTest, ClosingTheDialogLeavesTheThreshold)
{
    struct Close {
        const char *how;
        DialogAnswerer::Action action;
    } closes[] = {
        {"window closed", [](GtkWidget *dialog) {
             type_into_dialog(dialog, "10");
             gtk_window_close(GTK_WINDOW(dialog));
         }},
        {"Escape", [](GtkWidget *dialog) {
             type_into_dialog(dialog, "10");
             probe_press_key(GDK_KEY_Escape);
         }},
        {"window destroyed", [](GtkWidget *dialog) {
             type_into_dialog(dialog, "10");
             gtk_widget_destroy(dialog);
         }},
    };
    search_and_read();
    sensor_list[0].threshold = 20.0f;
    sensor_table_set_cell(0, COLUMN_THRESHOLD, "20.0");
    for (const Close &close : closes) {
        SCOPED_TRACE(close.how);
        DialogAnswerer answerer({close.action, press_return});
        double_click(0);
        ASSERT_EQ(answerer.seen().size(), 1u);
        EXPECT_EQ(answerer.seen()[0].entry, "20.0");
        EXPECT_EQ(probe_other_window(), nullptr);
        EXPECT_EQ(sensor_list[0].threshold, 20.0f);
        EXPECT_EQ(probe_cell(0, COLUMN_THRESHOLD), "20.0");
    }
}

TEST_P(ThresholdEditTest, ARowWithoutOutputTakesAThresholdButStaysOff)
{
    for (uint64_t serial = 1; serial <= 7; ++serial)
        sim.add_ds18b20(sim_rom(0x28, 0xF000 + serial), 25.0);
    press_search();
    ASSERT_EQ(probe_row_count(), 9);
    cycle();
    cycle();
    GtkTreePath *path = gtk_tree_path_new_from_indices(8, -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(probe_sensor_view()), path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
    probe_pump(100);

    DialogAnswerer answerer({answer("20", Confirm::RETURN), press_return});
    double_click(8);
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(probe_cell(8, COLUMN_THRESHOLD), "20.0");
    EXPECT_EQ(sensor_list[8].threshold, 20.0f);

    EXPECT_EQ(cycle(), std::vector<int>(OUTPUT_COUNT, 0));
    EXPECT_EQ(probe_cell(8, COLUMN_STATE), "Выкл");
    EXPECT_EQ(probe_cell(8, COLUMN_PIN), "");
}

// A click into the list selects the cursor row when the list takes the
// focus; a search while it keeps the focus leaves no row selected.
TEST_P(ThresholdEditTest, ADoubleClickWithNoRowSelectedDoesNothing)
{
    search_and_read();
    probe_focus_window(probe_main_window());
    ASSERT_TRUE(probe_click_row(0, 1));
    probe_pump(50);
    dispatch_pending();
    ASSERT_TRUE(gtk_widget_has_focus(probe_sensor_view()));
    post_event(EVENT_GADGET, GADGET_SEARCH_BUTTON, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK);
    dispatch_pending();
    ASSERT_EQ(probe_row_count(), 2);
    ASSERT_EQ(probe_selected_row(), -1);
    int x = 0, y = 0, below = 0;
    ASSERT_TRUE(probe_row_point(1, 0, &x, &y));
    ASSERT_TRUE(probe_row_point(0, 0, &x, &below));
    y += 2 * (y - below);  // two rows below the last one, still inside the list

    DialogAnswerer answerer({press_return, press_return});
    pause_past_double_click_time(-1);
    probe_double_click_at(x, y, 1);
    probe_pump(50);
    probe_pump_pending();
    bool double_click_seen = false;
    while (waiting_event_count() > 0) {
        AppEvent event = wait_event();
        if (event.kind == EVENT_GADGET && event.source == GADGET_SENSOR_LIST &&
            event.type == GADGET_EVENT_LEFT_DOUBLE_CLICK)
            double_click_seen = true;
        dispatch_event(event);
        probe_pump_pending();
    }
    probe_pump(200);
    EXPECT_TRUE(double_click_seen) << "the double click did not reach the event loop";
    EXPECT_EQ(probe_selected_row(), -1);
    EXPECT_TRUE(answerer.seen().empty());
    EXPECT_EQ(column(COLUMN_THRESHOLD), (std::vector<std::string>{"90.0", "90.0"}));
}

}  // namespace

// The main window under Xvfb: geometry, gadgets, style sheet, the window
// layer's operations, and the sensor table's mouse handling driven by real
// X input. Each test gets a freshly built window.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <climits>
#include <string>
#include <vector>

#include "app/window.h"
#include "tests/support/gui_probe.h"

// Builds the real window for each test, acts on it through the window layer, GTK or X input, and
// checks the outcome in the widgets, on the X server and in the event queue. Input has to be
// pumped before its events appear, so tests wait after acting and then drain the queue to compare
// whole lists. Equal neighbouring events merge, so a test that counts repeats drains between
// steps. The queue and the screen's style providers are shared between tests, so teardown destroys
// the window and empties the queue.
static bool operator==(const AppEvent &a, const AppEvent &b)
{
    return a.kind == b.kind && a.source == b.source && a.window == b.window && a.type == b.type;
}

static void PrintTo(const AppEvent &e, std::ostream *out)
{
    *out << "{" << e.kind << ", " << e.source << ", " << e.window << ", " << e.type << "}";
}

namespace {

AppEvent list_event(int type)
{
    return {EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, type};
}

const AppEvent LIST_CHANGE = list_event(GADGET_EVENT_CHANGE);
const AppEvent LEFT_CLICK = list_event(GADGET_EVENT_LEFT_CLICK);
const AppEvent LEFT_DOUBLE = list_event(GADGET_EVENT_LEFT_DOUBLE_CLICK);
const AppEvent RIGHT_CLICK = list_event(GADGET_EVENT_RIGHT_CLICK);
const AppEvent RIGHT_DOUBLE = list_event(GADGET_EVENT_RIGHT_DOUBLE_CLICK);
const AppEvent PORT_CHANGE{EVENT_GADGET, GADGET_PORT_COMBO, WINDOW_MAIN, GADGET_EVENT_CHANGE};
const AppEvent SEARCH_CLICK{EVENT_GADGET, GADGET_SEARCH_BUTTON, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK};
const AppEvent CLOSE{EVENT_CLOSE_WINDOW, 0, WINDOW_MAIN, 0};

std::vector<AppEvent> drain()
{
    std::vector<AppEvent> events;
    while (waiting_event_count() > 0)
        events.push_back(wait_event());
    return events;
}

// Lets the input settle, then takes everything that was posted.
std::vector<AppEvent> events_after_input(size_t expected)
{
    // Waits for the expected count but does not stop there: the second pump gives surplus events
    // time to arrive, so they show up in the comparison. With 0 expected the condition holds at
    // once and the second pump alone does the waiting. Events that were already in the queue count
    // towards the number.
    probe_pump_until([expected] { return size_t(waiting_event_count()) >= expected; }, 2000);
    probe_pump(150);
    return drain();
}

// Reads the whole table, so a test that changes one cell or row also notices a change anywhere
// else.
std::vector<std::vector<std::string>> table_contents()
{
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < probe_row_count(); ++row) {
        std::vector<std::string> cells;
        for (int column = 0; column < 5; ++column)
            cells.push_back(probe_cell(row, column));
        rows.push_back(cells);
    }
    return rows;
}

Display *x_display()
{
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

Window main_xid()
{
    // The X window exists once the widget is realized, which SetUp ensures by waiting for the
    // sensor view to be mapped.
    return GDK_WINDOW_XID(gtk_widget_get_window(probe_main_window()));
}

// Padding that the screen's style gives a plain button.
GtkBorder button_padding()
{
    // A new button in its own window picks up the providers installed on the screen at this
    // moment, so the result shows which style sheet wins now. The padding is copied out before the
    // window, and the button with it, is destroyed.
    GtkWidget *window = gtk_offscreen_window_new();
    GtkWidget *button = gtk_button_new_with_label("x");
    gtk_container_add(GTK_CONTAINER(window), button);
    GtkStyleContext *style = gtk_widget_get_style_context(button);
    GtkBorder padding{};
    gtk_style_context_get_padding(style, gtk_style_context_get_state(style), &padding);
    gtk_widget_destroy(window);
    return padding;
}

bool padding_is(const GtkBorder &padding, int value)
{
    return padding.left == value && padding.right == value && padding.top == value && padding.bottom == value;
}

class MainWindow : public testing::Test {
protected:
    void SetUp() override
    {
        // Emptied before building, not after, so that an event raised by the construction itself
        // is still there for BuildingItRaisesNoEvent to find.
        event_queue_init();
        // A fatal failure here skips the test body, though TearDown still runs. The position
        // passed is 0, 0, and the window is nevertheless expected in the centre of the screen.
        ASSERT_EQ(build_main_window(0, 0, MAIN_WINDOW_WIDTH, MAIN_WINDOW_HEIGHT), 0);
        ASSERT_NE(probe_main_window(), nullptr);
        // Positions on the screen and X input make sense once the list is mapped, so no test body
        // starts before that.
        ASSERT_TRUE(probe_pump_until([] { return gtk_widget_get_mapped(probe_sensor_view()) != FALSE; }, 2000));
        probe_pump(50);
    }
    void TearDown() override
    {
        // The order matters: pending work of the destroyed window is handled first, and the queue
        // is emptied last so that nothing it posted reaches the next test. One test destroys the
        // window itself, so this call has to work without a window too.
        destroy_main_window();
        probe_pump_pending();
        event_queue_init();
    }

    void fill_rows(int count)
    {
        // Each row gets an empty second and fifth cell: row 0 reads "row0", "", "90.0", "17", "".
        // Position -1 appends, so row i holds the name with number i.
        for (int i = 0; i < count; ++i)
            sensor_table_add_row(-1, ("row" + std::to_string(i) + "\n\n90.0\n17\n").c_str());
        probe_pump(50);
    }
};

}  // namespace

TEST_F(MainWindow, IsCentredOnTheScreenWithItsClientSizeAndTitle)
{
    GtkWidget *window = probe_main_window();
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    // Needs a screen of 1920 x 1080: 960 - 256 = 704 across and 540 - 134 = 406 down. The origin
    // is that of the client area, so a title bar or frame would not be counted.
    EXPECT_EQ(x, 1920 / 2 - 512 / 2);
    EXPECT_EQ(y, 1080 / 2 - 268 / 2);
    EXPECT_EQ(x, 704);
    EXPECT_EQ(y, 406);

    // Asks the X server rather than GTK, so this is the size really in effect; IsViewable also
    // requires the ancestors to be mapped.
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(x_display(), main_xid(), &attributes), 0);
    EXPECT_EQ(attributes.width, 512);
    EXPECT_EQ(attributes.height, 268);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Vorlix 1.2");
}

TEST_F(MainWindow, HasAFixedSizeForTheWindowManager)
{
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(probe_main_window())));
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(x_display(), main_xid(), &hints, &supplied), 0);
    // The limits have a meaning just when their flag is set, so the flags are asserted first.
    // Equal minimum and maximum is how a client tells the window manager that its size is fixed.
    ASSERT_TRUE(hints.flags & PMinSize);
    ASSERT_TRUE(hints.flags & PMaxSize);
    EXPECT_EQ(hints.min_width, 512);
    EXPECT_EQ(hints.min_height, 268);
    EXPECT_EQ(hints.max_width, 512);
    EXPECT_EQ(hints.max_height, 268);
}

TEST_F(MainWindow, OffersMoveMinimiseAndCloseButNoResizeOrMaximise)
{
    Atom motif = XInternAtom(x_display(), "_MOTIF_WM_HINTS", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    ASSERT_EQ(XGetWindowProperty(x_display(), main_xid(), motif, 0, 5, False, AnyPropertyType, &type, &format,
                                 &count, &after, &data),
              Success);
    ASSERT_NE(data, nullptr);
    ASSERT_GE(count, 3u);
    // Xlib hands out properties of format 32 as an array of long, even where long has 64 bits, so
    // the items must not be read as 32-bit integers. Item 0 holds the flags, 1 the functions and 2
    // the decorations, which is why at least three are required.
    const unsigned long *hints = reinterpret_cast<unsigned long *>(data);
    // Both masks are copied before XFree releases the array.
    const unsigned long functions = hints[1];
    const unsigned long decorations = hints[2];
    XFree(data);
    // Motif bits: functions resize 2, move 4, minimise 8, maximise 16, close 32;
    // decorations border 2, resize handles 4, title 8, menu 16, minimise 32, maximise 64.
    EXPECT_EQ(functions, 4u | 8u | 32u);
    // The sums are 44 for functions and 58 for decorations. Exact equality also rules out bit 1,
    // which would turn the rest of a mask into a list of exceptions.
    EXPECT_EQ(decorations, 2u | 8u | 16u | 32u);
}

TEST_F(MainWindow, BuildingItRaisesNoEvent)
{
    // Pumps once more so that an event raised with a delay after the build would be seen as well.
    probe_pump(100);
    EXPECT_EQ(waiting_event_count(), 0);
}

struct GadgetPlace {
    const char *name;
    // Functions rather than values, because the parameters are set up before any window is built;
    // the widget is looked up inside the test. The type is a function for the same reason, as GTK
    // registers its types at run time.
    GtkWidget *(*find)();
    GType (*type)();
    int x, y, width, height;
};

class GadgetPlacement : public MainWindow, public testing::WithParamInterface<GadgetPlace> {};

TEST_P(GadgetPlacement, SitsAtItsPixelPositionWithItsSize)
{
    const GadgetPlace &place = GetParam();
    GtkWidget *widget = place.find();
    ASSERT_NE(widget, nullptr);
    // Accepts subclasses too, so a text combo box passes as a combo box.
    EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(widget, place.type()));
    EXPECT_TRUE(gtk_widget_get_visible(widget));
    const GdkRectangle rect = probe_client_rect(widget);
    EXPECT_EQ(rect.x, place.x);
    EXPECT_EQ(rect.y, place.y);
    int width = 0;
    int height = 0;
    // The size request is what the window code asked for, the rectangle what the layout gave. The
    // width must match in both, while the height may grow: the selector asks for 24 and may be up
    // to 28 high.
    gtk_widget_get_size_request(widget, &width, &height);
    EXPECT_EQ(width, place.width);
    EXPECT_EQ(height, place.height);
    EXPECT_EQ(rect.width, place.width);
    // The theme may make a gadget taller than asked (the combo box is).
    EXPECT_GE(rect.height, place.height);
    EXPECT_LE(rect.height, place.height + 4);
}

// The gadgets do not overlap: the selector ends at 56 + 108 = 164 and the button starts at 174.
// The list ends at 508 across and 264 down, which leaves a margin of 4 inside the 512 x 268
// window.
INSTANTIATE_TEST_SUITE_P(
    Layout, GadgetPlacement,
    testing::Values(GadgetPlace{"PortLabel", probe_port_label, gtk_label_get_type, 8, 12, 48, 20},
                    GadgetPlace{"PortCombo", probe_port_combo, gtk_combo_box_get_type, 56, 8, 108, 24},
                    GadgetPlace{"SearchButton", probe_search_button, gtk_button_get_type, 174, 8, 142, 28},
                    GadgetPlace{"SensorList", probe_sensor_scroller, gtk_scrolled_window_get_type, 4, 48, 504, 216}),
    [](const testing::TestParamInfo<GadgetPlace> &info) { return std::string(info.param.name); });

TEST_F(MainWindow, LabelAndButtonCarryTheirTexts)
{
    GtkLabel *label = GTK_LABEL(probe_port_label());
    EXPECT_STREQ(gtk_label_get_text(label), "Порт");
    EXPECT_TRUE(gtk_label_get_line_wrap(label));
    // Alignment 0 in both directions puts the text in the top left corner of the label's area.
    EXPECT_EQ(gtk_label_get_xalign(label), 0.0f);
    EXPECT_EQ(gtk_label_get_yalign(label), 0.0f);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(probe_search_button())), "Поиск датчиков");
}

TEST_F(MainWindow, PortSelectorIsAComboWithoutAnEntryOverAListOfTexts)
{
    GtkComboBox *combo = GTK_COMBO_BOX(probe_port_combo());
    // Without an entry the user can pick a name but not type one. The new selector is empty, and
    // -1 means that nothing is selected.
    EXPECT_FALSE(gtk_combo_box_get_has_entry(combo));
    EXPECT_FALSE(GTK_IS_ENTRY(gtk_bin_get_child(GTK_BIN(combo))));
    GtkTreeModel *model = gtk_combo_box_get_model(combo);
    ASSERT_TRUE(GTK_IS_LIST_STORE(model));
    EXPECT_EQ(gtk_tree_model_get_column_type(model, 0), G_TYPE_STRING);
    EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 0);
    EXPECT_EQ(gtk_combo_box_get_active(combo), -1);
}

TEST_F(MainWindow, SensorTableHasItsFiveFixedColumns)
{
    struct Column {
        const char *header;
        int width;
    };
    // The widths add up to 480, less than the 504 of the list, so the last column is wider than
    // its 80 on the screen. That is why the actual width is compared for the first four columns
    // and the fixed width for all five.
    const Column columns[] = {
        {"Идентификатор", 170}, {"Температура", 100}, {"Порог", 50}, {"№ вывода", 80}, {"Состояние", 80},
    };
    GtkTreeView *view = GTK_TREE_VIEW(probe_sensor_view());
    ASSERT_EQ(gtk_tree_view_get_n_columns(view), 5u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        GtkTreeViewColumn *column = gtk_tree_view_get_column(view, i);
        EXPECT_STREQ(gtk_tree_view_column_get_title(column), columns[i].header);
        EXPECT_EQ(gtk_tree_view_column_get_sizing(column), GTK_TREE_VIEW_COLUMN_FIXED);
        EXPECT_EQ(gtk_tree_view_column_get_fixed_width(column), columns[i].width);
        // The last column takes up the rest of the row.
        if (i < 4) {
            EXPECT_EQ(gtk_tree_view_column_get_width(column), columns[i].width);
        }
        EXPECT_TRUE(gtk_tree_view_column_get_resizable(column));
        EXPECT_FALSE(gtk_tree_view_column_get_reorderable(column));
        EXPECT_FALSE(gtk_tree_view_column_get_clickable(column));
        // -1 means no sort column: a header click cannot reorder the rows, so row numbers keep
        // following the order of insertion.
        EXPECT_EQ(gtk_tree_view_column_get_sort_column_id(column), -1);
    }
    EXPECT_TRUE(gtk_tree_view_get_headers_visible(view));
    EXPECT_EQ(gtk_tree_view_get_grid_lines(view), GTK_TREE_VIEW_GRID_LINES_BOTH);
    EXPECT_EQ(gtk_tree_selection_get_mode(gtk_tree_view_get_selection(view)), GTK_SELECTION_SINGLE);
    EXPECT_TRUE(gtk_tree_view_get_enable_search(view));
    // Typing in the list searches the first column, the identifier.
    EXPECT_EQ(gtk_tree_view_get_search_column(view), 0);
    EXPECT_EQ(probe_row_count(), 0);

    GtkScrolledWindow *scroller = GTK_SCROLLED_WINDOW(probe_sensor_scroller());
    GtkPolicyType horizontal;
    GtkPolicyType vertical;
    gtk_scrolled_window_get_policy(scroller, &horizontal, &vertical);
    EXPECT_EQ(horizontal, GTK_POLICY_AUTOMATIC);
    EXPECT_EQ(vertical, GTK_POLICY_AUTOMATIC);
    EXPECT_EQ(gtk_scrolled_window_get_shadow_type(scroller), GTK_SHADOW_ETCHED_IN);
}

TEST_F(MainWindow, StyleSheetIsInstalledForTheScreenAtApplicationPriority)
{
    EXPECT_STREQ(MAIN_WINDOW_CSS,
                 "button, entry {min-height: 20px;} tab {min-height: 20px;} button, scale {padding-bottom: 2px; "
                 "padding-left: 2px; padding-right: 2px; padding-top: 2px} ");
    EXPECT_TRUE(padding_is(button_padding(), 2));

    // A sheet just below 600 loses against it, one just above wins.
    GdkScreen *screen = gdk_screen_get_default();
    // The priorities 599 and 601 enclose the expected 600. The value 600 itself is avoided,
    // because between equal priorities the provider added later would win.
    GtkCssProvider *below = gtk_css_provider_new();
    gtk_css_provider_load_from_data(below, "button {padding: 7px;}", -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(below), 599);
    EXPECT_TRUE(padding_is(button_padding(), 2));
    GtkCssProvider *above = gtk_css_provider_new();
    gtk_css_provider_load_from_data(above, "button {padding: 5px;}", -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(above), 601);
    EXPECT_TRUE(padding_is(button_padding(), 5));
    // Both sheets apply to the whole screen, so leaving them installed would change the button
    // padding that later tests measure. The screen holds its own references, hence the separate
    // unref.
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(above));
    gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(below));
    g_object_unref(above);
    g_object_unref(below);
}

TEST_F(MainWindow, DestroyingItRemovesStyleSheetTimerAndWaitingEvents)
{
    start_poll_timer();
    post_event(EVENT_GADGET, GADGET_SEARCH_BUTTON, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK);
    post_event(EVENT_CLOSE_WINDOW, 0, WINDOW_MAIN, 0);
    destroy_main_window();
    probe_pump_pending();
    EXPECT_EQ(probe_main_window(), nullptr);
    EXPECT_EQ(waiting_event_count(), 0);
    // Any padding other than 2 on all sides shows that the theme's own value is back, so this
    // relies on a theme that does not use 2 itself.
    EXPECT_FALSE(padding_is(button_padding(), 2));
    // Gives a poll timer that was still running time to fire; its event would then be counted
    // below.
    probe_pump(1300);
    EXPECT_EQ(waiting_event_count(), 0);
}

TEST_F(MainWindow, ACloseRequestFromTheWindowManagerPostsAnEventAndKeepsTheWindow)
{
    // What a window manager sends for the title bar's close button.
    Display *display = x_display();
    // Zeroed first, so the fields that are not set below have defined values. The first data item
    // names the protocol, the second carries the time stamp.
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = main_xid();
    message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the message to the client that created the
    // window, which is this process. XSync makes sure the server has dealt with it before the test
    // starts to wait.
    XSendEvent(display, main_xid(), False, NoEventMask, &message);
    XSync(display, False);

    EXPECT_EQ(events_after_input(1), (std::vector<AppEvent>{CLOSE}));
    // The request posts an event and nothing more; ending the program is left to the code that
    // handles the event.
    ASSERT_NE(probe_main_window(), nullptr);
    EXPECT_TRUE(gtk_widget_get_mapped(probe_main_window()));
}

struct RowCase {
    const char *name;
    int position;
    const char *text;
    // Row index where the new row is expected, which differs from position when that is negative
    // or too large.
    int lands_at;
    std::vector<std::string> cells;
};

class AddRow : public MainWindow, public testing::WithParamInterface<RowCase> {};

TEST_P(AddRow, SplitsAtLineFeedsAndInsertsAtThePosition)
{
    // Two different rows are there beforehand, so that insertion at the start, in the middle and
    // at the end give different tables.
    sensor_table_add_row(-1, "first\n1\n2\n3\n4");
    sensor_table_add_row(-1, "second\n1\n2\n3\n4");
    const std::vector<std::string> first = {"first", "1", "2", "3", "4"};
    const std::vector<std::string> second = {"second", "1", "2", "3", "4"};

    sensor_table_add_row(GetParam().position, GetParam().text);

    std::vector<std::vector<std::string>> expected = {first, second};
    // For position 1 the expected table is first, the new row, second; the rows already there must
    // keep their contents.
    expected.insert(expected.begin() + GetParam().lands_at, GetParam().cells);
    EXPECT_EQ(table_contents(), expected);
}

// A row has five cells: missing parts become empty cells, and parts after the fifth are discarded,
// so "e" does not take "f" and "g" with it. With two rows present, positions 0 and 1 insert before
// an existing row; 2 and above append, as does any negative value.
INSTANTIATE_TEST_SUITE_P(
    Table, AddRow,
    testing::Values(
        RowCase{"AllFiveParts", -1, "28-0000\n21.5\n90.0\n17\nВыкл", 2, {"28-0000", "21.5", "90.0", "17", "Выкл"}},
        RowCase{"FewerParts", -1, "only", 2, {"only", "", "", "", ""}},
        RowCase{"MoreParts", -1, "a\nb\nc\nd\ne\nf\ng", 2, {"a", "b", "c", "d", "e"}},
        RowCase{"EmptyParts", -1, "\n\nmid\n\n", 2, {"", "", "mid", "", ""}},
        RowCase{"EmptyText", -1, "", 2, {"", "", "", "", ""}},
        RowCase{"TrailingLineFeed", -1, "a\n", 2, {"a", "", "", "", ""}},
        RowCase{"AtTheStart", 0, "x\ny", 0, {"x", "y", "", "", ""}},
        RowCase{"InTheMiddle", 1, "x", 1, {"x", "", "", "", ""}},
        RowCase{"AtTheRowCount", 2, "x", 2, {"x", "", "", "", ""}},
        RowCase{"BeyondTheRowCount", 3, "x", 2, {"x", "", "", "", ""}},
        RowCase{"FarBeyond", INT_MAX, "x", 2, {"x", "", "", "", ""}},
        RowCase{"NegativeAppends", -5, "x", 2, {"x", "", "", "", ""}},
        RowCase{"MostNegativeAppends", INT_MIN, "x", 2, {"x", "", "", "", ""}}),
    [](const testing::TestParamInfo<RowCase> &info) { return std::string(info.param.name); });

TEST_F(MainWindow, SetCellReplacesOneCellAndIgnoresCellsThatDoNotExist)
{
    sensor_table_add_row(-1, "a\nb\nc\nd\ne");
    sensor_table_add_row(-1, "f\ng\nh\ni\nj");
    sensor_table_set_cell(1, 1, "23.4");
    sensor_table_set_cell(0, 4, "");
    const std::vector<std::vector<std::string>> expected = {{"a", "b", "c", "d", ""}, {"f", "23.4", "h", "i", "j"}};
    EXPECT_EQ(table_contents(), expected);

    // With two rows the valid indices are 0 to 1 for rows and 0 to 4 for columns. Each pair breaks
    // one of these limits, by a single step or by a large amount.
    const int outside[][2] = {{-1, 0}, {2, 0}, {100, 1}, {INT_MIN, 0}, {0, -1}, {0, 5}, {1, INT_MAX}};
    for (const auto &cell : outside)
        sensor_table_set_cell(cell[0], cell[1], "zzz");
    EXPECT_EQ(table_contents(), expected);
}

TEST_F(MainWindow, ClearRemovesEveryRow)
{
    fill_rows(3);
    ASSERT_EQ(probe_row_count(), 3);
    sensor_table_clear();
    EXPECT_EQ(probe_row_count(), 0);
    // Clearing an empty table is allowed and changes nothing.
    sensor_table_clear();
    EXPECT_EQ(probe_row_count(), 0);
}

TEST_F(MainWindow, SelectedRowFollowsTheSelection)
{
    fill_rows(3);
    EXPECT_EQ(sensor_table_selected_row(), -1);
    GtkTreeSelection *selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(probe_sensor_view()));
    // The -1 ends the argument list and is not an index. Selecting does not take over the path, so
    // it is freed here.
    GtkTreePath *path = gtk_tree_path_new_from_indices(2, -1);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
    EXPECT_EQ(sensor_table_selected_row(), 2);
    gtk_tree_selection_unselect_all(selection);
    EXPECT_EQ(sensor_table_selected_row(), -1);
}

TEST_F(MainWindow, PortSelectorAddAppendsWithoutSelectingOrPosting)
{
    EXPECT_EQ(port_selector_text(), "");
    port_selector_add("ttyAMA0");
    port_selector_add("ttyUSB0");
    // The same name again makes a second entry: the selector does not look for duplicates.
    port_selector_add("ttyUSB0");
    probe_pump(50);
    EXPECT_EQ(probe_combo_entries(), (std::vector<std::string>{"ttyAMA0", "ttyUSB0", "ttyUSB0"}));
    EXPECT_EQ(probe_combo_active(), -1);
    EXPECT_EQ(port_selector_text(), "");
    EXPECT_EQ(waiting_event_count(), 0);

    // A selection made by the program posts a change just like one made by the user. Adding a name
    // afterwards leaves index 1 selected, since new entries go to the end.
    gtk_combo_box_set_active(GTK_COMBO_BOX(probe_port_combo()), 1);
    EXPECT_EQ(port_selector_text(), "ttyUSB0");
    port_selector_add("ttyS0");
    EXPECT_EQ(probe_combo_active(), 1);
    EXPECT_EQ(drain(), (std::vector<AppEvent>{PORT_CHANGE}));
}

TEST_F(MainWindow, PickingAnEntryPostsAChangeAndPickingItAgainDoesNot)
{
    port_selector_add("ttyAMA0");
    port_selector_add("ttyUSB0");
    port_selector_add("ttyS1");
    ASSERT_TRUE(probe_pick_combo_entry(1));
    EXPECT_EQ(events_after_input(1), (std::vector<AppEvent>{PORT_CHANGE}));
    EXPECT_EQ(port_selector_text(), "ttyUSB0");

    ASSERT_TRUE(probe_pick_combo_entry(1));
    // The entry picked is already the active one, so there is no change to report.
    EXPECT_EQ(events_after_input(0), (std::vector<AppEvent>{}));
    EXPECT_EQ(port_selector_text(), "ttyUSB0");

    ASSERT_TRUE(probe_pick_combo_entry(2));
    EXPECT_EQ(events_after_input(1), (std::vector<AppEvent>{PORT_CHANGE}));
    EXPECT_EQ(port_selector_text(), "ttyS1");
}

TEST_F(MainWindow, TheMouseWheelOverTheClosedSelectorPostsOneEventPerEntryPassed)
{
    port_selector_add("ttyAMA0");
    port_selector_add("ttyS0");
    port_selector_add("ttyUSB0");
    gtk_combo_box_set_active(GTK_COMBO_BOX(probe_port_combo()), 0);
    // Takes out the change posted by selecting entry 0; otherwise the first wheel step would merge
    // with it.
    drain();
    const GdkRectangle combo = probe_root_rect(probe_port_combo());
    const int x = combo.x + combo.width / 2;
    const int y = combo.y + combo.height / 2;

    const char *passed[] = {"ttyS0", "ttyUSB0"};
    for (const char *entry : passed) {
        // Button 5 is a wheel step down in X. The queue is drained after each step, because two
        // equal changes in a row would merge into one.
        probe_click_at(x, y, 5);
        EXPECT_EQ(events_after_input(1), (std::vector<AppEvent>{PORT_CHANGE}));
        EXPECT_EQ(port_selector_text(), entry);
    }
    // At the last entry the wheel goes no further.
    probe_click_at(x, y, 5);
    EXPECT_EQ(events_after_input(0), (std::vector<AppEvent>{}));
    EXPECT_EQ(port_selector_text(), "ttyUSB0");
}

TEST_F(MainWindow, SearchButtonClickPostsALeftClick)
{
    probe_click_widget(probe_search_button());
    EXPECT_EQ(events_after_input(1), (std::vector<AppEvent>{SEARCH_CLICK}));
}

TEST_F(MainWindow, SearchButtonClickIsDroppedWhileACloseRequestIsWaitingFirst)
{
    post_event(EVENT_CLOSE_WINDOW, 0, WINDOW_MAIN, 0);
    probe_click_widget(probe_search_button());
    // The close request posted by the test is the one event that remains. It was waiting before
    // the click, so waiting for a count of 1 would prove nothing about the click.
    EXPECT_EQ(events_after_input(0), (std::vector<AppEvent>{CLOSE}));
}

TEST_F(MainWindow, PortLabelRaisesNoEvent)
{
    probe_click_widget(probe_port_label());
    EXPECT_EQ(events_after_input(0), (std::vector<AppEvent>{}));
}

TEST_F(MainWindow, LeftClickOnARowSelectsItAndReportsALeftClick)
{
    fill_rows(3);
    ASSERT_TRUE(probe_click_row(1, 1));
    // The change comes first because the press already selects the row, while the click is
    // reported on release.
    EXPECT_EQ(events_after_input(2), (std::vector<AppEvent>{LIST_CHANGE, LEFT_CLICK}));
    EXPECT_EQ(sensor_table_selected_row(), 1);
}

TEST_F(MainWindow, LeftDoubleClickReportsALeftClickThenALeftDoubleClick)
{
    fill_rows(3);
    ASSERT_TRUE(probe_double_click_row(2));
    // The second press hits the row that is already selected, so there is one change and not two.
    // The first release gives the plain click, the second the double click.
    EXPECT_EQ(events_after_input(3), (std::vector<AppEvent>{LIST_CHANGE, LEFT_CLICK, LEFT_DOUBLE}));
    EXPECT_EQ(sensor_table_selected_row(), 2);
}

TEST_F(MainWindow, RightClicksAreReportedButLeaveTheSelectionAlone)
{
    fill_rows(3);
    ASSERT_TRUE(probe_click_row(0, 1));
    // Discards the change and the click of the preparation, so that the lists below hold right
    // clicks alone.
    events_after_input(2);
    ASSERT_EQ(sensor_table_selected_row(), 0);

    ASSERT_TRUE(probe_click_row(2, 3));
    EXPECT_EQ(events_after_input(1), (std::vector<AppEvent>{RIGHT_CLICK}));
    EXPECT_EQ(sensor_table_selected_row(), 0);

    int x = 0;
    int y = 0;
    ASSERT_TRUE(probe_row_point(1, 2, &x, &y));
    probe_double_click_at(x, y, 3);
    EXPECT_EQ(events_after_input(2), (std::vector<AppEvent>{RIGHT_CLICK, RIGHT_DOUBLE}));
    EXPECT_EQ(sensor_table_selected_row(), 0);
}

TEST_F(MainWindow, DoubleClickBelowTheLastRowIsStillReported)
{
    fill_rows(1);
    const GdkRectangle list = probe_root_rect(probe_sensor_view());
    // With a single row, a point 20 above the bottom edge lies in the empty area. A selection
    // change is filtered out afterwards, as the test is about the clicks.
    probe_double_click_at(list.x + 100, list.y + list.height - 20, 1);
    std::vector<AppEvent> clicks;
    for (const AppEvent &event : events_after_input(2))
        if (!(event == LIST_CHANGE))
            clicks.push_back(event);
    EXPECT_EQ(clicks, (std::vector<AppEvent>{LEFT_CLICK, LEFT_DOUBLE}));
}

TEST_F(MainWindow, PressInsideAndReleaseOutsideTheListReportsNothing)
{
    fill_rows(3);
    int x = 0;
    int y = 0;
    ASSERT_TRUE(probe_row_point(1, 0, &x, &y));
    // X keeps sending pointer events to the window where a button was pressed until it is
    // released, so the list also receives a release outside its area and has to check the position
    // itself.
    const GdkRectangle list = probe_root_rect(probe_sensor_view());
    struct Outside {
        int x, y;
    };
    // Beyond the 504 x 216 box measured from the tree view: right, below, left, above.
    const Outside places[] = {{list.x + 510, y}, {x, list.y + 220}, {list.x - 3, y}, {x, list.y - 3}};
    for (const Outside &place : places) {
        SCOPED_TRACE(place.x - list.x);
        // Pumping between the steps lets the press be handled before the pointer leaves the list.
        probe_move_to(x, y);
        probe_pump(30);
        probe_press(1);
        probe_pump(30);
        probe_move_to(place.x, place.y);
        probe_pump(30);
        probe_release(1);
        for (const AppEvent &event : events_after_input(0))
            EXPECT_EQ(event, LIST_CHANGE);
        // A press that is never released inside must not be reported by the next release either.
        probe_click_at(x, y, 3);
        // The release of button 3 reports its own click and nothing for the abandoned left press.
        EXPECT_EQ(events_after_input(1), (std::vector<AppEvent>{RIGHT_CLICK}));
    }
}

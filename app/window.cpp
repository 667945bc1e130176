// The main window: port selector, search button and sensor table. Signal
// handlers only post events; the event loop acts on them.
#include "app/window.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

const char MAIN_WINDOW_TITLE[] = "Vorlix " VORLIX_VERSION;
const char MAIN_WINDOW_CSS[] =
    "button, entry {min-height: 20px;} tab {min-height: 20px;} "
    "button, scale {padding-bottom: 2px; padding-left: 2px; padding-right: 2px; padding-top: 2px} ";

namespace {

// The store's type list in create_sensor_list and the argument list in sensor_table_add_row spell
// out five columns by hand, so a change here needs both of them changed too.
constexpr int SENSOR_COLUMN_COUNT = 5;
// The list fills the window below the controls: 512 - 2 * 4 = 504 wide, and 268 - 48 - 4 = 216
// high. on_list_release uses the same two sizes as the limits of a click.
constexpr int SENSOR_LIST_WIDTH = 504;
constexpr int SENSOR_LIST_HEIGHT = 216;

struct SensorColumn {
    const char *header;
    int width;
};

// The index of an entry is also its column in sensor_store and must agree with the COLUMN_
// constants of the sensor table. The widths add up to 480, which leaves 24 of the list's 504
// pixels for the frame and a vertical scroll bar.
constexpr SensorColumn SENSOR_COLUMNS[SENSOR_COLUMN_COUNT] = {
    {"Идентификатор", 170}, {"Температура", 100}, {"Порог", 50}, {"№ вывода", 80}, {"Состояние", 80},
};

// Null stands for "no window". on_destroy sets these pointers back to null, and the functions
// below test them, so a call before the window is built or after it is gone does nothing.
GtkWidget *main_window = nullptr;
GtkWidget *gadget_layout = nullptr;
GtkWidget *port_label = nullptr;
GtkWidget *port_combo = nullptr;
GtkWidget *search_button = nullptr;
GtkWidget *sensor_scroller = nullptr;
GtkWidget *sensor_view = nullptr;
// The reference from creating each store is kept here, beside the one its view takes, and has to
// be released in on_destroy.
GtkListStore *port_store = nullptr;
GtkListStore *sensor_store = nullptr;
GtkCssProvider *css_provider = nullptr;
// 0 while no timer runs; GLib never hands out 0 as a source id.
guint poll_timer = 0;

// The mouse action of the sensor table noted at a press, reported at the release.
constexpr int NO_ACTION = -1;
int noted_action = NO_ACTION;

// Shows the widget itself, but not its children: a container's content has to be shown separately,
// as create_sensor_list does for the tree view.
void put_gadget(GtkWidget *widget, int x, int y, int width, int height)
{
    gtk_widget_set_size_request(widget, width, height);
    gtk_layout_put(GTK_LAYOUT(gadget_layout), widget, x, y);
    gtk_widget_show(widget);
}

// TRUE stops GTK's default handler, which would destroy the window at once. The widgets therefore
// stay valid while the close request waits in the queue, and destruction is left to
// destroy_main_window.
gboolean on_delete(GtkWidget *, GdkEvent *, gpointer)
{
    post_event(EVENT_CLOSE_WINDOW, 0, WINDOW_MAIN, 0);
    return TRUE;
}

// Puts the module back into its state before build_main_window.
void on_destroy(GtkWidget *, gpointer)
{
    if (css_provider) {
        gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                     GTK_STYLE_PROVIDER(css_provider));
        g_object_unref(css_provider);
        css_provider = nullptr;
    }
    // The timer is a GLib source, not a child of the window, so it would go on posting ticks after
    // the window has gone.
    if (poll_timer) {
        g_source_remove(poll_timer);
        poll_timer = 0;
    }
    // Events posted earlier still name this window and would otherwise reach the event loop after
    // its widgets are gone.
    drop_window_events(WINDOW_MAIN);
    noted_action = NO_ACTION;
    main_window = gadget_layout = port_label = port_combo = search_button = nullptr;
    sensor_scroller = sensor_view = nullptr;
    g_clear_object(&port_store);
    g_clear_object(&sensor_store);
}

void on_combo_changed(GtkComboBox *, gpointer)
{
    post_event(EVENT_GADGET, GADGET_PORT_COMBO, WINDOW_MAIN, GADGET_EVENT_CHANGE);
}

void on_search_clicked(GtkButton *, gpointer)
{
    post_event(EVENT_GADGET, GADGET_SEARCH_BUTTON, WINDOW_MAIN, GADGET_EVENT_LEFT_CLICK);
}

// GTK may emit this signal when the selection has not really changed, and also when it becomes
// empty, so the receiver has to ask sensor_table_selected_row for the row.
void on_selection_changed(GtkTreeSelection *, gpointer)
{
    post_event(EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, GADGET_EVENT_CHANGE);
}

// Notes the action without posting it. A left double click arrives as press, release, press,
// double press, release: the first release posts a left click, then the double press overwrites
// the second press's note, and the last release posts the double click. FALSE passes the event on
// to the tree view.
gboolean on_list_press(GtkWidget *, GdkEventButton *event, gpointer)
{
    if (event->type == GDK_BUTTON_PRESS) {
        if (event->button == GDK_BUTTON_PRIMARY) {
            noted_action = GADGET_EVENT_LEFT_CLICK;
        } else if (event->button == GDK_BUTTON_SECONDARY) {
            noted_action = GADGET_EVENT_RIGHT_CLICK;
            return TRUE;  // a right click leaves the selection alone
        }
    } else if (event->type == GDK_2BUTTON_PRESS) {
        if (event->button == GDK_BUTTON_PRIMARY)
            noted_action = GADGET_EVENT_LEFT_DOUBLE_CLICK;
        else if (event->button == GDK_BUTTON_SECONDARY)
            noted_action = GADGET_EVENT_RIGHT_DOUBLE_CLICK;
    }
    return FALSE;
}

gboolean on_list_release(GtkWidget *widget, GdkEventButton *event, gpointer)
{
    // Taking the note clears it, so one press yields at most one event, and a release without a
    // noted press posts nothing.
    const int action = noted_action;
    noted_action = NO_ACTION;
    // The event's own coordinates are relative to whichever inner window
    // got it (rows or headers); measure from the tree view's corner instead.
    int origin_x = 0;
    int origin_y = 0;
    // With the view's corner at (300, 200) on the screen, a release at (310, 420) gives x = 10 and
    // y = 220. That is below the 216 pixels of the list, so a press dragged out of it is dropped.
    gdk_window_get_origin(gtk_widget_get_window(widget), &origin_x, &origin_y);
    const double x = event->x_root - origin_x;
    const double y = event->y_root - origin_y;
    if (x < 0 || x >= SENSOR_LIST_WIDTH || y < 0 || y >= SENSOR_LIST_HEIGHT)
        return FALSE;
    // The released button must fit the noted action. If the right button goes down while the left
    // is held, the note says right click; releasing the left button then matches nothing and uses
    // up the note.
    const bool left = action == GADGET_EVENT_LEFT_CLICK || action == GADGET_EVENT_LEFT_DOUBLE_CLICK;
    const bool right = action == GADGET_EVENT_RIGHT_CLICK || action == GADGET_EVENT_RIGHT_DOUBLE_CLICK;
    if ((event->button == GDK_BUTTON_PRIMARY && left) || (event->button == GDK_BUTTON_SECONDARY && right))
        post_event(EVENT_GADGET, GADGET_SENSOR_LIST, WINDOW_MAIN, action);
    return FALSE;
}

// The size hints say min = max, yet weston maximises the window on a
// title-bar double click; it gives the window back when asked. Each size
// is objected to once, so that a window manager that insists is not
// asked again and again.
int fixed_width = 0;
int fixed_height = 0;
int objected_width = -1;
int objected_height = -1;

gboolean on_configure(GtkWidget *widget, GdkEventConfigure *event, gpointer)
{
    if (event->width == fixed_width && event->height == fixed_height) {
        objected_width = objected_height = -1;
    } else if (event->width != objected_width || event->height != objected_height) {
        objected_width = event->width;
        objected_height = event->height;
        gtk_window_unmaximize(GTK_WINDOW(widget));
        gtk_window_resize(GTK_WINDOW(widget), fixed_width, fixed_height);
    }
    return FALSE;
}

// TRUE keeps the source running; FALSE would end the timer after one tick and leave a stale id in
// poll_timer.
gboolean on_poll_timer(gpointer)
{
    post_event(EVENT_TIMER, TIMER_POLL, WINDOW_MAIN, 0);
    return TRUE;
}

// Works with the size of the whole screen, which can span several monitors. On 1920 x 1080 a 512 x
// 268 window goes to 960 - 256 = 704 and 540 - 134 = 406.
void centre_on_screen(int width, int height)
{
    GdkScreen *screen = gdk_screen_get_default();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int screen_width = gdk_screen_get_width(screen);
    const int screen_height = gdk_screen_get_height(screen);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_move(GTK_WINDOW(main_window), screen_width / 2 - width / 2, screen_height / 2 - height / 2);
}

// The provider applies to the screen and not to the window, so css_provider is kept for on_destroy
// to remove it again.
void install_css()
{
    css_provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css_provider, MAIN_WINDOW_CSS, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void create_port_label()
{
    port_label = gtk_label_new("Порт");
    gtk_label_set_line_wrap(GTK_LABEL(port_label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(port_label), 0.0f);
    gtk_label_set_yalign(GTK_LABEL(port_label), 0.0f);
    put_gadget(port_label, 8, 12, 48, 20);
}

void create_port_combo()
{
    port_store = gtk_list_store_new(1, G_TYPE_STRING);
    port_combo = gtk_combo_box_new_with_model(GTK_TREE_MODEL(port_store));
    // A combo box made from a bare model draws no text by itself; this renderer shows column 0 of
    // port_store.
    GtkCellRenderer *renderer = gtk_cell_renderer_text_new();
    gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(port_combo), renderer, TRUE);
    gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(port_combo), renderer, "text", 0);
    g_signal_connect(port_combo, "changed", G_CALLBACK(on_combo_changed), nullptr);
    put_gadget(port_combo, 56, 8, 108, 24);
}

void create_search_button()
{
    search_button = gtk_button_new_with_label("Поиск датчиков");
    g_signal_connect(search_button, "clicked", G_CALLBACK(on_search_clicked), nullptr);
    put_gadget(search_button, 174, 8, 142, 28);
}

void create_sensor_list()
{
    sensor_scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sensor_scroller), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sensor_scroller), GTK_SHADOW_ETCHED_IN);

    sensor_store = gtk_list_store_new(SENSOR_COLUMN_COUNT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                      G_TYPE_STRING, G_TYPE_STRING);
    sensor_view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(sensor_store));
    GtkTreeView *view = GTK_TREE_VIEW(sensor_view);
    for (int i = 0; i < SENSOR_COLUMN_COUNT; ++i) {
        // i serves as both the position in the view and the store column that the renderer's text
        // comes from.
        GtkTreeViewColumn *column = gtk_tree_view_column_new_with_attributes(
            SENSOR_COLUMNS[i].header, gtk_cell_renderer_text_new(), "text", i, nullptr);
        // Fixed sizing makes the widths from the table hold whatever the cell texts are; the user
        // can still drag them.
        gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_fixed_width(column, SENSOR_COLUMNS[i].width);
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_column_set_reorderable(column, FALSE);
        gtk_tree_view_append_column(view, column);
    }
    gtk_tree_view_set_headers_visible(view, TRUE);
    gtk_tree_view_set_headers_clickable(view, FALSE);
    gtk_tree_view_set_grid_lines(view, GTK_TREE_VIEW_GRID_LINES_BOTH);
    gtk_tree_view_set_enable_search(view, TRUE);
    gtk_tree_view_set_search_column(view, 0);
    GtkTreeSelection *selection = gtk_tree_view_get_selection(view);
    gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
    g_signal_connect(selection, "changed", G_CALLBACK(on_selection_changed), nullptr);
    // Handlers connected this way run before the tree view's own button handling, which is why
    // TRUE from on_list_press can keep a right click from moving the selection.
    g_signal_connect(sensor_view, "button-press-event", G_CALLBACK(on_list_press), nullptr);
    g_signal_connect(sensor_view, "button-release-event", G_CALLBACK(on_list_release), nullptr);

    gtk_container_add(GTK_CONTAINER(sensor_scroller), sensor_view);
    // put_gadget shows the scroller alone, so without this call the list would stay invisible.
    gtk_widget_show(sensor_view);
    put_gadget(sensor_scroller, 4, 48, SENSOR_LIST_WIDTH, SENSOR_LIST_HEIGHT);
}

}  // namespace

int build_main_window(int, int, int width, int height)
{
    main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow *window = GTK_WINDOW(main_window);
    gtk_window_set_title(window, MAIN_WINDOW_TITLE);
    gtk_window_set_default_size(window, width, height);

    gtk_window_set_resizable(window, FALSE);
    gtk_widget_set_size_request(main_window, width, height);
    gtk_widget_realize(main_window);
    GdkWindow *gdk_window = gtk_widget_get_window(main_window);
    gdk_window_set_decorations(gdk_window, static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE |
                                                                        GDK_DECOR_MENU | GDK_DECOR_MINIMIZE));
    gdk_window_set_functions(gdk_window,
                             static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));

    centre_on_screen(width, height);

    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gadget_layout = gtk_layout_new(nullptr, nullptr);
    gtk_box_pack_start(GTK_BOX(box), gadget_layout, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(main_window), box);
    gtk_widget_show(gadget_layout);
    gtk_widget_show(box);

    g_signal_connect(main_window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(main_window, "destroy", G_CALLBACK(on_destroy), nullptr);
    fixed_width = width;
    fixed_height = height;
    g_signal_connect(main_window, "configure-event", G_CALLBACK(on_configure), nullptr);

    install_css();

    gtk_widget_show_now(main_window);
    while (gtk_events_pending())
        gtk_main_iteration();

    create_port_label();
    create_port_combo();
    create_search_button();
    create_sensor_list();
    return 0;
}

// A second call does nothing, because on_destroy has set main_window to null.
void destroy_main_window()
{
    if (main_window)
        gtk_widget_destroy(main_window);
}

namespace {

// A compositor that ignores the dialog's parent and the request to raise
// it (sway 1.7) activates and raises the main window over its dialog on a
// click, but still puts a window that is mapped afresh on top. While a
// modal dialog is open GTK hands the main window's clicks to the dialog.
gboolean on_kept_dialog_press(GtkWidget *dialog, GdkEvent *event, gpointer)
{
    GtkWidget *clicked = gtk_get_event_widget(event);
    if (!main_window || !clicked || gtk_widget_get_toplevel(clicked) != main_window ||
        gtk_window_is_active(GTK_WINDOW(dialog)))
        return FALSE;
    gtk_widget_hide(dialog);
    gtk_widget_show(dialog);
    return TRUE;
}

}  // namespace

void keep_over_main_window(GtkWindow *dialog)
{
    gtk_window_set_modal(dialog, TRUE);
    if (!main_window)
        return;
    gtk_window_set_transient_for(dialog, GTK_WINDOW(main_window));
    g_signal_connect(dialog, "button-press-event", G_CALLBACK(on_kept_dialog_press), nullptr);
}

// Repeated calls keep the one running timer and do not restart its period.
void start_poll_timer()
{
    if (main_window && !poll_timer)
        poll_timer = g_timeout_add(POLL_PERIOD_MS, on_poll_timer, nullptr);
}

void port_selector_add(const char *text)
{
    if (!port_store)
        return;
    GtkTreeIter iter;
    gtk_list_store_append(port_store, &iter);
    gtk_list_store_set(port_store, &iter, 0, text ? text : "", -1);
}

std::string port_selector_text()
{
    GtkTreeIter iter;
    if (!port_combo || !gtk_combo_box_get_active_iter(GTK_COMBO_BOX(port_combo), &iter))
        return {};
    gchar *text = nullptr;
    // The model returns a newly allocated copy of the string, which has to be freed once result
    // holds its text.
    gtk_tree_model_get(GTK_TREE_MODEL(port_store), &iter, 0, &text, -1);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// If a selected row is among those removed, the selection can report a change, so a list event may
// follow in the queue.
void sensor_table_clear()
{
    if (sensor_store)
        gtk_list_store_clear(sensor_store);
}

// Missing cells stay empty and parts after the fifth are ignored: "a\nb" fills two cells and
// leaves three blank. A null row_text gives a blank row.
void sensor_table_add_row(int position, const char *row_text)
{
    if (!sensor_store)
        return;
    std::vector<std::string> cells(SENSOR_COLUMN_COUNT);
    if (row_text) {
        const std::string text = row_text;
        size_t start = 0;
        for (int column = 0; column < SENSOR_COLUMN_COUNT; ++column) {
            const size_t end = text.find('\n', start);
            cells[column] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (end == std::string::npos)
                break;
            // After a trailing line feed start equals the text's length, which substr accepts,
            // returning an empty cell.
            start = end + 1;
        }
    }
    const int rows = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(sensor_store), nullptr);
    // A position that is negative or beyond the end appends: with 3 rows, 0 to 3 are taken as
    // given, while -1 and 7 both become 3.
    const int index = position >= 0 && position <= rows ? position : rows;
    GtkTreeIter iter;
    // Inserts the row with its texts in one step, so the view is never told of an empty row first.
    gtk_list_store_insert_with_values(sensor_store, &iter, index, 0, cells[0].c_str(), 1, cells[1].c_str(), 2,
                                      cells[2].c_str(), 3, cells[3].c_str(), 4, cells[4].c_str(), -1);
}

void sensor_table_set_cell(int row, int column, const char *text)
{
    if (!sensor_store || row < 0 || column < 0 || column >= SENSOR_COLUMN_COUNT)
        return;
    GtkTreeIter iter;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(sensor_store), &iter, nullptr, row))
        return;
    gtk_list_store_set(sensor_store, &iter, column, text ? text : "", -1);
}

int sensor_table_selected_row()
{
    if (!sensor_view)
        return -1;
    GtkTreeModel *model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(sensor_view)), &model, &iter))
        return -1;
    GtkTreePath *path = gtk_tree_model_get_path(model, &iter);
    // The list is flat, so a path has one index, the row number. The array belongs to the path and
    // must be read before the path is freed.
    const int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return row;
}

namespace {

// A null name gives a null cursor, with which the window falls back to the default one. The same
// happens if the theme has no cursor of that name.
void set_main_window_cursor(const char *name)
{
    if (!main_window)
        return;
    GdkWindow *window = gtk_widget_get_window(main_window);
    GdkDisplay *display = gdk_window_get_display(window);
    GdkCursor *cursor = name ? gdk_cursor_new_from_name(display, name) : nullptr;
    gdk_window_set_cursor(window, cursor);
    // The window holds its own reference to the cursor, so the one from creating it is dropped
    // here.
    if (cursor)
        g_object_unref(cursor);
    gdk_display_flush(display);
}

}  // namespace

// Calls do not nest: a single busy_cursor_off restores the normal cursor however often this was
// called.
void busy_cursor_on()
{
    set_main_window_cursor("wait");
}

void busy_cursor_off()
{
    set_main_window_cursor(nullptr);
}

/*
 * Finds and reads widgets in a running GTK program and drives them with synthetic X input. Lookups
 * start from the toplevel list or a given root and hand back borrowed widgets, or null when
 * nothing matches. For input, a widget or tree cell is turned into screen coordinates and passed
 * to XTest; GTK reacts only once its main loop runs, so the pump functions belong between an
 * action and the check of its result. probe_init has to come first, because the rest relies on GTK
 * and its default X display.
 */
#include "tests/support/gui_probe.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <cstdlib>

namespace {

const char MAIN_TITLE[] = "Vorlix 1.2";

Display *x_display()
{
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

void x_sync()
{
    // Waits until the server has processed the requests sent so far. False keeps the events
    // already queued, which GTK still has to handle.
    XSync(x_display(), False);
}

struct ChildSearch {
    GType type;
    GtkWidget *found;
};

void find_child_in(GtkWidget *widget, gpointer data)
{
    auto *search = static_cast<ChildSearch *>(data);
    // The container walk can't be stopped early, so once a match is stored the remaining calls
    // return here. The first match in depth-first order wins.
    if (search->found)
        return;
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, search->type)) {
        search->found = widget;
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_foreach(GTK_CONTAINER(widget), find_child_in, data);
}

struct ButtonSearch {
    const char *label;
    GtkWidget *found;
};

void find_button_in(GtkWidget *widget, gpointer data)
{
    auto *search = static_cast<ButtonSearch *>(data);
    if (search->found)
        return;
    if (GTK_IS_BUTTON(widget)) {
        const char *label = gtk_button_get_label(GTK_BUTTON(widget));
        if (label && g_strcmp0(label, search->label) == 0) {
            search->found = widget;
            return;
        }
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), find_button_in, data);
}

void collect_text_in(GtkWidget *widget, gpointer data)
{
    auto *text = static_cast<std::string *>(data);
    // This tests the label's own visible flag only: a shown label inside a hidden container still
    // counts.
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) {
        if (!text->empty())
            *text += '\n';
        *text += gtk_label_get_text(GTK_LABEL(widget));
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), collect_text_in, data);
}

// Looks only at the direct children of the first GtkLayout in the main window and takes the first
// one of the type or a subclass of it. A widget nested deeper, such as a button inside the
// scroller, can't be mistaken for one of the window's own controls.
GtkWidget *layout_child(GType type)
{
    GtkWidget *window = probe_main_window();
    if (!window)
        return nullptr;
    GtkWidget *layout = probe_find_child(window, GTK_TYPE_LAYOUT);
    if (!layout)
        return nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(layout));
    GtkWidget *found = nullptr;
    for (GList *item = children; item && !found; item = item->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type))
            found = GTK_WIDGET(item->data);
    g_list_free(children);
    return found;
}

GtkTreeView *view_or_main(GtkWidget *view)
{
    GtkWidget *widget = view ? view : probe_sensor_view();
    return widget ? GTK_TREE_VIEW(widget) : nullptr;
}

GtkComboBox *combo_or_main(GtkWidget *combo)
{
    GtkWidget *widget = combo ? combo : probe_port_combo();
    return widget ? GTK_COMBO_BOX(widget) : nullptr;
}

void fake_key(KeyCode code, bool press)
{
    // The last argument of the XTest calls is a delay in milliseconds; CurrentTime is 0, so the
    // event is sent at once.
    XTestFakeKeyEvent(x_display(), code, press ? True : False, CurrentTime);
}

}  // namespace

void probe_init(int *argc, char ***argv)
{
    // Must be set before gtk_init opens the display: x_display and XTest need an X11 one. The 1
    // replaces a value already in the environment.
    setenv("GDK_BACKEND", "x11", 1);
    gtk_init(argc, argv);
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
}

void probe_pump(int ms)
{
    bool done = false;
    g_timeout_add(ms, [](gpointer data) -> gboolean {
        *static_cast<bool *>(data) = true;
        return G_SOURCE_REMOVE;
    }, &done);
    // Each iteration may block, and the timer is what ends the wait. The loop can't leave before
    // the callback has run, so the callback's pointer to the local done stays valid.
    while (!done)
        gtk_main_iteration_do(TRUE);
}

void probe_pump_pending()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

bool probe_pump_until(const std::function<bool()> &condition, int timeout_ms)
{
    // The monotonic clock counts microseconds: a timeout of 2000 ms becomes 2000000.
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    // A short wake-up keeps the loop checking even when nothing else happens.
    const guint ticker = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Tested once before any event is handled, so a condition that already holds succeeds even
    // with a timeout of 0.
    bool met = condition();
    while (!met && g_get_monotonic_time() < deadline) {
        gtk_main_iteration_do(TRUE);
        met = condition();
    }
    // The ticker always asks to continue, so it would keep firing after the return if it were not
    // removed here.
    g_source_remove(ticker);
    return met;
}

void probe_after(int ms, std::function<void()> action)
{
    // The action outlives this call, so it is moved to the heap. The destroy notifier frees it
    // when the source is removed, after its single run. Anything the action captures by reference
    // must still exist at that time.
    auto *stored = new std::function<void()>(std::move(action));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()> *>(data))();
        return G_SOURCE_REMOVE;
    }, stored, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

GtkWidget *probe_main_window()
{
    GList *windows = gtk_window_list_toplevels();
    GtkWidget *found = nullptr;
    for (GList *item = windows; item && !found; item = item->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), MAIN_TITLE) == 0)
            found = GTK_WIDGET(item->data);
    g_list_free(windows);
    return found;
}

GtkWidget *probe_port_label() { return layout_child(GTK_TYPE_LABEL); }
GtkWidget *probe_port_combo() { return layout_child(GTK_TYPE_COMBO_BOX); }
GtkWidget *probe_search_button() { return layout_child(GTK_TYPE_BUTTON); }
GtkWidget *probe_sensor_scroller() { return layout_child(GTK_TYPE_SCROLLED_WINDOW); }

GtkWidget *probe_sensor_view()
{
    GtkWidget *scroller = probe_sensor_scroller();
    return scroller ? probe_find_child(scroller, GTK_TYPE_TREE_VIEW) : nullptr;
}

// Tests the descendants of root but not root itself; a root that is null or no container gives
// null.
GtkWidget *probe_find_child(GtkWidget *root, GType type)
{
    ChildSearch search{type, nullptr};
    if (root && GTK_IS_CONTAINER(root))
        gtk_container_foreach(GTK_CONTAINER(root), find_child_in, &search);
    return search.found;
}

GtkWidget *probe_find_button(GtkWidget *root, const char *label)
{
    ButtonSearch search{label, nullptr};
    // Unlike probe_find_child, this search begins with root itself, so a button passed as root can
    // match.
    if (root)
        find_button_in(root, &search);
    return search.found;
}

GtkWidget *probe_other_window()
{
    GtkWidget *main_window = probe_main_window();
    GList *windows = gtk_window_list_toplevels();
    GtkWidget *found = nullptr;
    for (GList *item = windows; item && !found; item = item->next) {
        GtkWidget *window = GTK_WIDGET(item->data);
        // The window type check leaves out menus and other popups, which are also in the toplevel
        // list. With no main window present, any mapped toplevel qualifies.
        if (window != main_window && gtk_widget_get_mapped(window) &&
            gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_TOPLEVEL)
            found = window;
    }
    g_list_free(windows);
    return found;
}

GtkWidget *probe_wait_other_window(int timeout_ms)
{
    GtkWidget *found = nullptr;
    // The condition stores each lookup in found, so after a timeout found holds the last result,
    // null.
    probe_pump_until([&] { return (found = probe_other_window()) != nullptr; }, timeout_ms);
    return found;
}

std::string probe_window_text(GtkWidget *window)
{
    std::string text;
    if (window)
        collect_text_in(window, &text);
    return text;
}

int probe_row_count(GtkWidget *view)
{
    GtkTreeView *tree = view_or_main(view);
    // A null parent iterator counts the top-level rows only. -1 means there is no view, as
    // distinct from 0 for an empty table.
    return tree ? gtk_tree_model_iter_n_children(gtk_tree_view_get_model(tree), nullptr) : -1;
}

std::string probe_cell(int row, int column, GtkWidget *view)
{
    GtkTreeView *tree = view_or_main(view);
    if (!tree || row < 0)
        return {};
    GtkTreeModel *model = gtk_tree_view_get_model(tree);
    GtkTreeIter iter;
    // column counts the model's columns here, whereas probe_row_point takes a column of the view.
    if (column < 0 || column >= gtk_tree_model_get_n_columns(model) ||
        !gtk_tree_model_iter_nth_child(model, &iter, nullptr, row))
        return {};
    gchar *text = nullptr;
    // The model column must hold strings, since the value is written through a gchar pointer. GTK
    // returns a copy, which is freed below.
    gtk_tree_model_get(model, &iter, column, &text, -1);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

int probe_selected_row(GtkWidget *view)
{
    GtkTreeView *tree = view_or_main(view);
    GtkTreeModel *model = nullptr;
    GtkTreeIter iter;
    if (!tree || !gtk_tree_selection_get_selected(gtk_tree_view_get_selection(tree), &model, &iter))
        return -1;
    GtkTreePath *path = gtk_tree_model_get_path(model, &iter);
    // The first path index is the top-level row; for a nested row it would be that of its
    // outermost ancestor.
    const int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return row;
}

std::vector<std::string> probe_combo_entries(GtkWidget *combo)
{
    std::vector<std::string> entries;
    GtkComboBox *box = combo_or_main(combo);
    if (!box)
        return entries;
    GtkTreeModel *model = gtk_combo_box_get_model(box);
    GtkTreeIter iter;
    for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more;
         more = gtk_tree_model_iter_next(model, &iter)) {
        gchar *text = nullptr;
        // Entries are read from model column 0, which must hold strings; a null text becomes an
        // empty entry, so list positions still match the combo's indices.
        gtk_tree_model_get(model, &iter, 0, &text, -1);
        entries.emplace_back(text ? text : "");
        g_free(text);
    }
    return entries;
}

int probe_combo_active(GtkWidget *combo)
{
    GtkComboBox *box = combo_or_main(combo);
    return box ? gtk_combo_box_get_active(box) : -1;
}

GdkRectangle probe_client_rect(GtkWidget *widget)
{
    GdkRectangle rect{0, 0, 0, 0};
    GtkWidget *toplevel = gtk_widget_get_toplevel(widget);
    gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &rect.x, &rect.y);
    rect.width = gtk_widget_get_allocated_width(widget);
    rect.height = gtk_widget_get_allocated_height(widget);
    return rect;
}

GdkRectangle probe_root_rect(GtkWidget *widget)
{
    GdkRectangle rect = probe_client_rect(widget);
    int origin_x = 0;
    int origin_y = 0;
    // The client rectangle is relative to the toplevel, so adding the origin of its window gives
    // screen coordinates. The toplevel must be realized to have a window.
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &origin_x, &origin_y);
    rect.x += origin_x;
    rect.y += origin_y;
    return rect;
}

void probe_move_to(int x, int y)
{
    XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
    x_sync();
}

void probe_press(int button)
{
    XTestFakeButtonEvent(x_display(), button, True, CurrentTime);
    x_sync();
}

void probe_release(int button)
{
    XTestFakeButtonEvent(x_display(), button, False, CurrentTime);
    x_sync();
}

void probe_click_at(int x, int y, int button)
{
    probe_move_to(x, y);
    // GTK has to see the pointer arrive before the press.
    probe_pump(30);
    probe_press(button);
    probe_release(button);
}

void probe_double_click_at(int x, int y, int button)
{
    probe_move_to(x, y);
    probe_pump(30);
    // GTK does not run between the two clicks, so they follow each other fast enough to count as a
    // double click.
    probe_press(button);
    probe_release(button);
    probe_press(button);
    probe_release(button);
}

bool probe_row_point(int row, int column, int *x, int *y, GtkWidget *view)
{
    GtkTreeView *tree = view_or_main(view);
    if (!tree || row < 0 || row >= probe_row_count(GTK_WIDGET(tree)))
        return false;
    GtkTreeViewColumn *tree_column = gtk_tree_view_get_column(tree, column);
    if (!tree_column)
        return false;
    GtkTreePath *path = gtk_tree_path_new_from_indices(row, -1);
    GdkRectangle cell;
    // The cell area is relative to the bin window, which excludes the headers and moves with
    // scrolling, so the origin below must come from that window. With origin 100, cell.x 20 and
    // width 80, x is 100 + 20 + 40 = 160. The view is not scrolled to the row.
    gtk_tree_view_get_cell_area(tree, path, tree_column, &cell);
    gtk_tree_path_free(path);
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gtk_tree_view_get_bin_window(tree), &origin_x, &origin_y);
    *x = origin_x + cell.x + cell.width / 2;
    *y = origin_y + cell.y + cell.height / 2;
    return true;
}

bool probe_click_row(int row, int button, GtkWidget *view)
{
    int x = 0;
    int y = 0;
    if (!probe_row_point(row, 0, &x, &y, view))
        return false;
    probe_click_at(x, y, button);
    return true;
}

bool probe_double_click_row(int row, GtkWidget *view)
{
    int x = 0;
    int y = 0;
    if (!probe_row_point(row, 0, &x, &y, view))
        return false;
    probe_double_click_at(x, y, 1);
    return true;
}

void probe_click_widget(GtkWidget *widget, int button)
{
    const GdkRectangle rect = probe_root_rect(widget);
    probe_click_at(rect.x + rect.width / 2, rect.y + rect.height / 2, button);
}

namespace {

// The menu items of the popup menu that is on screen, in menu order.
std::vector<GtkWidget *> popup_menu_items()
{
    std::vector<GtkWidget *> items;
    GList *windows = gtk_window_list_toplevels();
    // Stops at the first popup that yields items; a popup without a menu, such as a tooltip, is
    // passed over.
    for (GList *item = windows; item && items.empty(); item = item->next) {
        GtkWidget *window = GTK_WIDGET(item->data);
        if (!gtk_widget_get_mapped(window) || gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_POPUP)
            continue;
        GtkWidget *menu = probe_find_child(window, GTK_TYPE_MENU);
        if (!menu)
            continue;
        GList *children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList *child = children; child; child = child->next)
            if (GTK_IS_MENU_ITEM(child->data) && gtk_widget_get_visible(GTK_WIDGET(child->data)))
                items.push_back(GTK_WIDGET(child->data));
        g_list_free(children);
    }
    g_list_free(windows);
    return items;
}

}  // namespace

bool probe_pick_combo_entry(int index, GtkWidget *combo)
{
    GtkComboBox *box = combo_or_main(combo);
    if (!box)
        return false;
    probe_click_widget(GTK_WIDGET(box));
    std::vector<GtkWidget *> items;
    const bool shown = probe_pump_until([&] {
        // Collected afresh on each check, because the popup appears only while GTK is handling the
        // click.
        items = popup_menu_items();
        return !items.empty() && gtk_widget_get_mapped(items.front());
    }, 2000);
    if (!shown)
        return false;
    // The menu ignores a release that comes too soon after it opened.
    probe_pump(300);
    // Read again, as GTK ran during the pause and the menu may have changed.
    items = popup_menu_items();
    if (index < 0 || index >= int(items.size())) {
        // An index out of range still has to close the popup, or it would stay open and catch
        // later input.
        probe_press_key(XK_Escape);
        probe_pump_until([] { return popup_menu_items().empty(); }, 2000);
        return false;
    }
    probe_click_widget(items[index]);
    // Lets the menu close before returning. The result is true whether or not that happens in
    // time: it reports that the click was sent.
    probe_pump_until([] { return popup_menu_items().empty(); }, 2000);
    return true;
}

void probe_focus_window(GtkWidget *window)
{
    GdkWindow *gdk_window = gtk_widget_get_window(window);
    if (!gdk_window)
        return;
    // X accepts the focus only for a viewable window, so the window must be on screen by now.
    XSetInputFocus(x_display(), GDK_WINDOW_XID(gdk_window), RevertToParent, CurrentTime);
    x_sync();
    probe_pump_until([window] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) != FALSE; }, 1000);
}

void probe_press_key(unsigned keysym)
{
    Display *display = x_display();
    const KeyCode code = XKeysymToKeycode(display, keysym);
    if (!code)
        return;
    // Shift is needed when the keysym is on the key's second level only. For 'A' level 0 gives 'a'
    // and level 1 gives 'A', so shift is held; for 'a' level 0 already matches.
    const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != keysym &&
                         XkbKeycodeToKeysym(display, code, 0, 1) == keysym;
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (shifted)
        fake_key(shift, true);
    fake_key(code, true);
    fake_key(code, false);
    if (shifted)
        fake_key(shift, false);
    x_sync();
}

void probe_type_text(const char *text)
{
    for (const char *c = text; c && *c; ++c) {
        // Keysyms of printable ASCII equal the character codes, so the character is passed on
        // directly. Other characters are skipped, and a null text types nothing.
        if (*c == '\n')
            probe_press_key(XK_Return);
        else if (*c >= 0x20 && *c < 0x7f)
            probe_press_key(static_cast<unsigned char>(*c));
    }
}

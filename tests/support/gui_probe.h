// Helpers for GUI tests: find the main window's widgets, read them back,
// run GTK until something happens, and drive the window with real X input
// (XTest) as an operator would. Everything runs on the GTK main thread.
//
// Start-up
//   probe_init              GDK_BACKEND=x11, gtk_init, no animations
//   (library gui_probe_main: a GoogleTest main that calls probe_init)
// Running GTK
//   probe_pump              run GTK for ms milliseconds
//   probe_pump_pending      handle every GTK event pending now
//   probe_pump_until        run GTK until condition() or timeout: whether it came true
//   probe_after             run action once, ms from now, from GTK's loop (also inside dialogs)
// Finding widgets
//   probe_main_window       the toplevel titled "Vorlix 1.2", or null
//   probe_port_label / probe_port_combo / probe_search_button / probe_sensor_scroller / probe_sensor_view
//   probe_find_child        first descendant of a type (no internal children)
//   probe_find_button       a button with this label, internal children included
//   probe_other_window      a visible toplevel other than the main window (a dialog), or null
//   probe_wait_other_window the same, running GTK until one appears or timeout
//   probe_window_text       texts of all labels of a window, one per line
// Reading widgets
//   probe_row_count / probe_cell / probe_selected_row      the sensor table (or any tree view)
//   probe_combo_entries / probe_combo_active                the port selector (or any combo box)
//   probe_client_rect       position and size of a widget relative to its toplevel's client area
//   probe_root_rect         the same in screen coordinates
// Real input through XTest (the call returns after the X server took it;
// run GTK afterwards to see its effect)
//   probe_move_to, probe_press, probe_release              at screen coordinates
//   probe_click_at, probe_double_click_at                  (buttons 4 and 5 turn the wheel)
//   probe_row_point         screen point in the middle of a row's cell (row, column)
//   probe_click_row, probe_double_click_row
//   probe_click_widget      a click in the middle of a widget
//   probe_pick_combo_entry  open a combo box's popup with a click and click one of its entries
//   probe_focus_window      give a toplevel the keyboard focus (no window manager runs)
//   probe_type_text         type ASCII text; '\n' is Return
//   probe_press_key         press and release one key by its keysym (e.g. GDK_KEY_Escape)
#ifndef VORLIX_GUI_PROBE_H
#define VORLIX_GUI_PROBE_H

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

void probe_init(int *argc, char ***argv);

void probe_pump(int ms);
void probe_pump_pending();
bool probe_pump_until(const std::function<bool()> &condition, int timeout_ms);
void probe_after(int ms, std::function<void()> action);

GtkWidget *probe_main_window();
GtkWidget *probe_port_label();
GtkWidget *probe_port_combo();
GtkWidget *probe_search_button();
GtkWidget *probe_sensor_scroller();
GtkWidget *probe_sensor_view();
GtkWidget *probe_find_child(GtkWidget *root, GType type);
GtkWidget *probe_find_button(GtkWidget *root, const char *label);
GtkWidget *probe_other_window();
GtkWidget *probe_wait_other_window(int timeout_ms);
std::string probe_window_text(GtkWidget *window);

// view null: the sensor table of the main window.
int probe_row_count(GtkWidget *view = nullptr);
std::string probe_cell(int row, int column, GtkWidget *view = nullptr);
int probe_selected_row(GtkWidget *view = nullptr);
// combo null: the port selector of the main window.
std::vector<std::string> probe_combo_entries(GtkWidget *combo = nullptr);
int probe_combo_active(GtkWidget *combo = nullptr);
GdkRectangle probe_client_rect(GtkWidget *widget);
GdkRectangle probe_root_rect(GtkWidget *widget);

void probe_move_to(int x, int y);
void probe_press(int button);
void probe_release(int button);
void probe_click_at(int x, int y, int button);
void probe_double_click_at(int x, int y, int button);
bool probe_row_point(int row, int column, int *x, int *y, GtkWidget *view = nullptr);
bool probe_click_row(int row, int button, GtkWidget *view = nullptr);
bool probe_double_click_row(int row, GtkWidget *view = nullptr);
void probe_click_widget(GtkWidget *widget, int button = 1);
// combo null: the port selector. Whether the entry's menu item was there to click.
bool probe_pick_combo_entry(int index, GtkWidget *combo = nullptr);
void probe_focus_window(GtkWidget *window);
void probe_type_text(const char *text);
void probe_press_key(unsigned keysym);

#endif

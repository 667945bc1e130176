// The two dialogs of the operator interface: a plain message and a one-line
// text input.
#include <gtk/gtk.h>

#include "app/sensor_table.h"
#include "app/window.h"

namespace {

struct MessageDialog {
    bool answered = false;
    bool destroyed = false;
};

void on_message_response(GtkDialog *, gint, gpointer data)
{
    static_cast<MessageDialog *>(data)->answered = true;
}

void on_message_destroy(GtkWidget *, gpointer data)
{
    auto *message = static_cast<MessageDialog *>(data);
    message->answered = message->destroyed = true;
}

}  // namespace

// Not gtk_dialog_run: that ends when the dialog is unmapped, and the window
// layer may map it afresh to bring it back over the main window.
void show_message(const char *title, const char *text)
{
    MessageDialog message;
    GtkWidget *dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                               GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    keep_over_main_window(GTK_WINDOW(dialog));
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), &message);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_message_destroy), &message);
    gtk_widget_show(dialog);
    while (!message.answered)
        gtk_main_iteration();
    if (!message.destroyed)
        gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
}

namespace {

// WAITING is left once, and the first outcome stands: a close after a confirmation changes
// nothing.
enum class AskState { WAITING, CONFIRMED, CLOSED };

// Lives on the stack of ask_text; the signal handlers reach it through their data pointer.
struct AskDialog {
    GtkWidget *entry = nullptr;
    AskState state = AskState::WAITING;
    bool destroyed = false;
    std::string answer;
};

// The text is copied here because the entry is gone once the dialog is destroyed.
void confirm(AskDialog *ask)
{
    if (ask->state != AskState::WAITING)
        return;
    ask->state = AskState::CONFIRMED;
    ask->answer = gtk_entry_get_text(GTK_ENTRY(ask->entry));
}

void on_ask_response(GtkDialog *, gint response, gpointer data)
{
    auto *ask = static_cast<AskDialog *>(data);
    if (response == GTK_RESPONSE_OK)
        confirm(ask);
    else if (ask->state == AskState::WAITING)
        ask->state = AskState::CLOSED;
}

// Runs before the focused widget sees the key, so Return confirms from
// anywhere in the dialog.
gboolean on_ask_key_press(GtkWidget *, GdkEventKey *event, gpointer data)
{
    bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter;
    // Return with Ctrl, Shift or Alt is passed on. Num Lock and Caps Lock are not in the default
    // mask, so keypad Enter works with Num Lock on.
    if (!enter || (event->state & gtk_accelerator_get_default_mod_mask()) != 0)
        return FALSE;
    confirm(static_cast<AskDialog *>(data));
    // TRUE ends the key's handling, so the focused widget does not act on it as well.
    return TRUE;
}

void on_ask_destroy(GtkWidget *, gpointer data)
{
    auto *ask = static_cast<AskDialog *>(data);
    ask->destroyed = true;
    // Ends the wait in ask_text when the dialog is destroyed without a response.
    if (ask->state == AskState::WAITING)
        ask->state = AskState::CLOSED;
}

}  // namespace

std::string ask_text(const char *title, const char *message, const char *initial)
{
    AskDialog ask;
    GtkWidget *dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 250, 50);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    keep_over_main_window(GTK_WINDOW(dialog));

    GtkWidget *content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_box_set_spacing(GTK_BOX(content), 5);
    GtkWidget *label = gtk_label_new(message);
    gtk_widget_set_margin_start(label, 10);
    gtk_widget_set_margin_end(label, 10);
    gtk_widget_set_margin_top(label, 10);
    gtk_widget_set_margin_bottom(label, 10);
    gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
    ask.entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(ask.entry), initial);
    gtk_box_pack_start(GTK_BOX(content), ask.entry, FALSE, FALSE, 0);

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget *ok = gtk_button_new_from_stock("gtk-ok");
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), ok, GTK_RESPONSE_OK);

    g_signal_connect(dialog, "response", G_CALLBACK(on_ask_response), &ask);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_ask_key_press), &ask);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_ask_destroy), &ask);

    gtk_widget_show_all(dialog);
    while (ask.state == AskState::WAITING)
        gtk_main_iteration();

    // A close request from the window manager leaves the dialog to us.
    if (!ask.destroyed)
        gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
    return ask.answer;
}

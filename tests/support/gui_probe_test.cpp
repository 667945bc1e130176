// The probe's input path: real X events reach GTK widgets without a window
// manager, and a dialog run inside a handler can be driven from probe_after.
#include <gtest/gtest.h>

#include "tests/support/gui_probe.h"

TEST(GuiProbe, TypedTextAndReturnReachTheEntryOfARunningDialog)
{
    GtkWidget *dialog = gtk_dialog_new_with_buttons("", nullptr, GTK_DIALOG_MODAL, "OK", GTK_RESPONSE_OK, nullptr);
    // Together with activates-default on the entry, this makes Return answer the dialog with OK,
    // which ends gtk_dialog_run.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget *entry = gtk_entry_new();
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), entry);
    gtk_widget_show(entry);

    bool saw_dialog = false;
    // Scheduled before gtk_dialog_run, which blocks until there is a response; the action then
    // runs inside the dialog's own loop. Capturing by reference works because the locals outlive
    // that loop.
    probe_after(50, [&] {
        GtkWidget *shown = probe_wait_other_window(2000);
        saw_dialog = shown == dialog;
        probe_focus_window(shown);
        probe_type_text("-12.5,Ab\n");
    });
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));

    EXPECT_TRUE(saw_dialog);
    EXPECT_EQ(response, GTK_RESPONSE_OK);
    // The dialog is still alive after gtk_dialog_run, so the entry can be read until the destroy
    // below. The final newline acted as Return and left no text.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "-12.5,Ab");
    gtk_widget_destroy(dialog);
    probe_pump_pending();
}

TEST(GuiProbe, ClickOnAButtonFindsItByLabelAndClicksIt)
{
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *button = gtk_button_new_with_label("Нажать");
    gtk_container_add(GTK_CONTAINER(window), button);
    gtk_widget_show_all(window);
    int clicks = 0;
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton *, gpointer data) { ++*static_cast<int *>(data); }),
                     &clicks);
    // The button needs its place on screen before its centre can be clicked.
    ASSERT_TRUE(probe_pump_until([&] { return gtk_widget_get_mapped(button) != FALSE; }, 2000));
    probe_pump(50);

    ASSERT_EQ(probe_find_button(window, "Нажать"), button);
    probe_click_widget(button);
    EXPECT_TRUE(probe_pump_until([&] { return clicks == 1; }, 2000));
    // Runs GTK a little longer so that a surplus second click would show in the count.
    probe_pump(100);
    EXPECT_EQ(clicks, 1);
    EXPECT_NE(probe_window_text(window).find("Нажать"), std::string::npos);
    gtk_widget_destroy(window);
    probe_pump_pending();
}

// Fixture of the thermostat's GUI tests: the real main window, a simulated
// bus on a pseudo-terminal and the fake pigpio daemon, connected through the
// real client library. Measurement cycles are run by calling poll_sensors;
// events posted by real clicks, and the output worker's answers, are
// handled by the real dispatch table.
#ifndef VORLIX_TESTS_THERMOSTAT_SUPPORT_H
#define VORLIX_TESTS_THERMOSTAT_SUPPORT_H

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "app/sensor_table.h"
#include "tests/thermostat/fake_daemon.h"
#include "tools/owsim/bus_sim.h"

extern const int EXPECTED_PINS[OUTPUT_COUNT];

// Acts on the dialogs that open while a blocking call runs, one action per
// dialog in order of appearance, and records what each showed.
class DialogAnswerer {
public:
    struct Seen {
        std::string title;
        std::string text;  // texts of its labels, one per line
        std::string message;  // the first of them
        std::string entry;  // text of its entry when it appeared, if it has one
        bool has_entry;
        bool modal;
        std::string parent;  // title of the window it is transient for, "" when none
    };
    using Action = std::function<void(GtkWidget *dialog)>;

    explicit DialogAnswerer(std::vector<Action> actions);
    ~DialogAnswerer();
    DialogAnswerer(const DialogAnswerer &) = delete;
    DialogAnswerer &operator=(const DialogAnswerer &) = delete;

    const std::vector<Seen> &seen() const { return seen_; }

private:
    static gboolean tick(gpointer self);
    static void on_destroy(GtkWidget *, gpointer self);

    std::vector<Action> actions_;
    std::vector<Seen> seen_;
    GtkWidget *current_ = nullptr;
    guint source_ = 0;
};

// Real key presses into a dialog's entry: clear it and type text.
void type_into_dialog(GtkWidget *dialog, const char *text);
void press_return(GtkWidget *dialog);

class ThermostatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The simulated bus becomes the default port through the port selector.
    void choose_bus_port();
    // A device that cannot be opened is chosen: no default port is left.
    void choose_missing_port();
    // Handle what GTK and the window layer have queued, as the event loop would.
    void dispatch_pending();
    // The search button pressed with a real click.
    void press_search();
    // Until the output worker has written what it was given and its answer
    // has been shown.
    void await_outputs();
    // One cycle and its outputs written.
    void full_cycle();
    // One cycle; the levels it wrote, pin by pin in table order (-1 for a pin
    // not written exactly once).
    std::vector<int> cycle();

    std::vector<std::string> column(int column);
    int row_of(const SimRom &rom);

    BusSim sim;
    FakeDaemon daemon;
};

#endif

// How long after a row's temperature its state cell shows the level its
// pin was given: the real window, the simulated bus and the fake daemon
// through the real client library, the cells' changes stamped as the table
// takes them. A sensor crosses its threshold in every cycle, so every cycle
// changes the state. Prints min/median/max in ms, for a prompt daemon and
// for one that answers every request 250 ms late.
//
//   with_display.sh state_lag_bench [cycles]
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/outputs/output_worker.h"
#include "tests/support/gui_probe.h"
#include "tests/thermostat/thermostat_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

int cycles = 60;

struct Stamps {
    std::string temperature, state;
    Clock::time_point temperature_at, state_at;
    std::vector<double> lags_ms;
};

void on_row_changed(GtkTreeModel *model, GtkTreePath *, GtkTreeIter *iter, gpointer data)
{
    auto *stamps = static_cast<Stamps *>(data);
    gchar *temperature = nullptr, *state = nullptr;
    gtk_tree_model_get(model, iter, COLUMN_TEMPERATURE, &temperature, COLUMN_STATE, &state, -1);
    auto now = Clock::now();
    if (temperature && stamps->temperature != temperature) {
        stamps->temperature = temperature;
        stamps->temperature_at = now;
    }
    if (state && stamps->state != state) {
        stamps->state = state;
        stamps->state_at = now;
        stamps->lags_ms.push_back(std::chrono::duration<double, std::milli>(now - stamps->temperature_at).count());
    }
    g_free(temperature);
    g_free(state);
}

class StateLag : public ThermostatTest {
protected:
    void measure(const char *name)
    {
        SimRom rom = sim_rom(0x28, 0x0C03);
        sim.add_ds18b20(rom, 85.0);
        press_search();
        full_cycle();
        full_cycle();
        Stamps stamps;
        stamps.temperature = probe_cell(0, COLUMN_TEMPERATURE);
        stamps.state = probe_cell(0, COLUMN_STATE);
        GtkTreeModel *model = gtk_tree_view_get_model(GTK_TREE_VIEW(probe_sensor_view()));
        gulong handler = g_signal_connect(model, "row-changed", G_CALLBACK(on_row_changed), &stamps);
        for (int n = 0; n < cycles; ++n) {
            sim.set_temperature(rom, n % 2 ? 85.0 : 95.0);
            full_cycle();
        }
        g_signal_handler_disconnect(model, handler);
        std::vector<double> lags = stamps.lags_ms;
        ASSERT_FALSE(lags.empty());
        std::sort(lags.begin(), lags.end());
        std::printf("state cell after temperature, %s: %zu changes, min %.2f ms, median %.2f ms, max %.2f ms\n", name,
                    lags.size(), lags.front(), lags[lags.size() / 2], lags.back());
    }
};

TEST_F(StateLag, PromptDaemon)
{
    measure("prompt daemon");
}

TEST_F(StateLag, DaemonAnswering250msLate)
{
    daemon.delay_replies(250);
    measure("daemon 250 ms late");
}

}  // namespace

int main(int argc, char **argv)
{
    probe_init(&argc, &argv);
    testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        cycles = std::atoi(argv[1]);
    return RUN_ALL_TESTS();
}

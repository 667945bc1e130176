// The busy cursor over the main window while a handler works the bus, read
// back from the X server on a connection of the test's own, so that it can
// be watched while the window's thread is inside the handler.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window.h"
#include "onewire/onewire.h"
#include "tests/support/gui_probe.h"
#include "tests/thermostat/thermostat_test_support.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

// The cursor the X server shows under the pointer, by its name in the
// cursor theme ("" for a cursor without one, such as the root window's).
class CursorWatch {
public:
    CursorWatch() : display_(XOpenDisplay(nullptr))
    {
        int event_base = 0;
        int error_base = 0;
        usable_ = display_ && XFixesQueryExtension(display_, &event_base, &error_base);
    }
    ~CursorWatch()
    {
        stop();
        if (display_)
            XCloseDisplay(display_);
    }
    CursorWatch(const CursorWatch &) = delete;
    CursorWatch &operator=(const CursorWatch &) = delete;

    bool usable() const { return usable_; }

    std::string now()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        XFixesCursorImage *image = XFixesGetCursorImage(display_);
        if (!image)
            return "(none)";
        std::string name = image->name ? image->name : "";
        XFree(image);
        return name;
    }

    // Reads it every millisecond from a thread of its own until stop().
    void start()
    {
        seen_.clear();
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) {
                const std::string name = now();
                {
                    std::lock_guard<std::mutex> lock(seen_mutex_);
                    if (seen_.empty() || seen_.back() != name)
                        seen_.push_back(name);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    // The cursors seen, each change once, in order.
    std::vector<std::string> stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
        std::lock_guard<std::mutex> lock(seen_mutex_);
        return seen_;
    }

private:
    Display *display_;
    bool usable_ = false;
    std::mutex mutex_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex seen_mutex_;
    std::vector<std::string> seen_;
};

bool contains(const std::vector<std::string> &names, const std::string &name)
{
    for (const std::string &n : names)
        if (n == name)
            return true;
    return false;
}

class BusyCursorTest : public ThermostatTest {
protected:
    void SetUp() override
    {
        ThermostatTest::SetUp();
        ASSERT_TRUE(watch_.usable()) << "no XFixes on the display";
        // The pointer rests on the search button, inside the main window.
        const GdkRectangle button = probe_root_rect(probe_search_button());
        point_x_ = button.x + button.width / 2;
        point_y_ = button.y + button.height / 2;
        probe_move_to(point_x_, point_y_);
        probe_pump(50);
        normal_ = watch_.now();
        ASSERT_NE(normal_, BUSY);
    }

    // A port entry chosen in the selector, handled as the event loop would.
    void choose_port(const std::string &path)
    {
        port_selector_add(path.substr(5).c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(probe_port_combo()),
                                 static_cast<gint>(probe_combo_entries().size() - 1));
        dispatch_pending();
    }

    static constexpr const char *BUSY = "wait";
    CursorWatch watch_;
    std::string normal_;
    int point_x_ = 0;
    int point_y_ = 0;
};

TEST_F(BusyCursorTest, IsBusyWhileASearchRunsOnASlowAdapterAndNormalAfterwards)
{
    sim.add_ds18b20(sim_rom(0x28, 0x0316006A4CFF), 21.5);
    // Every echo 2 ms late: the search takes about half a second.
    sim.delay_echoes(2, 1000);
    watch_.start();
    press_search();
    const std::vector<std::string> seen = watch_.stop();
    EXPECT_EQ(probe_row_count(), 1);
    EXPECT_TRUE(contains(seen, BUSY)) << "seen: " << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), normal_) << testing::PrintToString(seen);
    EXPECT_EQ(watch_.now(), normal_);
}

TEST_F(BusyCursorTest, IsNormalAgainBeforeTheMessageOfASearchWithoutAPortShows)
{
    choose_missing_port();
    // What the server shows is read twice while the message is up: as the
    // window left it, and with the busy cursor set on purpose, which shows
    // that the server would show a busy cursor then.
    bool window_cursor_set = true;
    std::string shown = "(not read)";
    std::string shown_when_set = "(not read)";
    DialogAnswerer answerer({[&](GtkWidget *dialog) {
        GdkWindow *window = gtk_widget_get_window(probe_main_window());
        window_cursor_set = gdk_window_get_cursor(window) != nullptr;
        const GdkRectangle box = probe_root_rect(dialog);
        EXPECT_FALSE(point_x_ >= box.x && point_x_ < box.x + box.width && point_y_ >= box.y &&
                     point_y_ < box.y + box.height)
            << "the message covers the point watched";
        GdkDisplay *display = gdk_window_get_display(window);
        gdk_display_sync(display);
        shown = watch_.now();
        GdkCursor *was = gdk_window_get_cursor(window);
        if (was)
            g_object_ref(was);
        GdkCursor *busy = gdk_cursor_new_from_name(display, BUSY);
        gdk_window_set_cursor(window, busy);
        gdk_display_sync(display);
        shown_when_set = watch_.now();
        gdk_window_set_cursor(window, was);
        gdk_display_sync(display);
        g_object_unref(busy);
        if (was)
            g_object_unref(was);
        press_return(dialog);
    }});
    press_search();
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].message, "Нет открытого COM порта");
    EXPECT_FALSE(window_cursor_set) << "the busy cursor was still set while the message showed";
    EXPECT_EQ(shown_when_set, BUSY) << "the server would not show a busy cursor under the message";
    EXPECT_EQ(shown, normal_);
    EXPECT_EQ(watch_.now(), normal_);
}

TEST_F(BusyCursorTest, IsBusyWhileAPortThatDoesNotAnswerOpensAndNormalAfterwards)
{
    sim.set_mute(true);
    watch_.start();
    const auto start = std::chrono::steady_clock::now();
    choose_port(sim.path());
    const auto took = std::chrono::steady_clock::now() - start;
    const std::vector<std::string> seen = watch_.stop();
    ASSERT_NE(ow_port_handle(OW_DEFAULT_PORT), 0);
    EXPECT_GE(took, std::chrono::milliseconds(50)) << "the open did not wait out a slot";
    EXPECT_TRUE(contains(seen, BUSY)) << "seen: " << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), normal_) << testing::PrintToString(seen);
    EXPECT_EQ(watch_.now(), normal_);
}

}  // namespace

// Which path drives the outputs, chosen at start-up, and its link kept up
// while the program runs.
#include "app/output_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/chip_link.h"
#include "app/daemon_link.h"
#include "app/output_worker.h"
#include "app/sensor_table.h"
#include "app/window.h"

namespace {

constexpr char PIGPIO_START_FAILED[] = "Ошибка функции pigpio_start";
// How long the shutdown waits for a write under way: the daemon's link cuts
// its request short, and the chip's writes never wait.
constexpr int SHUTDOWN_WAIT_MS = 500;

// Set once at start-up and never cleared: a worker left behind at shutdown
// still comes back to it.
const OutputPath *output_path;
bool output_path_closed;
bool link_up;

[[noreturn]] void fatal(const std::string &text)
{
    show_message("", text.c_str());
    std::exit(0);
}

// With neither a daemon nor a chip: a setting the client library could not
// use is named, since no daemon could ever be found through it.
std::string no_outputs_message()
{
    std::string value;
    const char *name = daemon_link_bad_setting(&value);
    if (!name)
        return PIGPIO_START_FAILED;
    if (std::strcmp(name, "PIGPIO_PORT") == 0)
        return std::string(PIGPIO_START_FAILED) + ": PIGPIO_PORT=«" + value +
               "» — не номер порта.\nУкажите в PIGPIO_PORT номер порта демона pigpio (обычно 8888) или уберите "
               "эту переменную.";
    return std::string(PIGPIO_START_FAILED) + ": адрес демона pigpio PIGPIO_ADDR=«" + value +
           "» не находится.\nУкажите в PIGPIO_ADDR IP-адрес или имя Raspberry Pi, на котором работает демон, "
           "или уберите эту переменную.";
}

// On the worker's thread: the window takes the answer on its own.
void tell_window_outputs_written()
{
    post_event_from_thread(EVENT_OUTPUTS_WRITTEN, 0, WINDOW_MAIN, 0);
}

}  // namespace

std::string gpio_chip_message(const GpioChipStatus &status)
{
    if (status.error == EACCES)
        return "Нет доступа к " + (status.path.empty() ? "микросхемам GPIO (/dev/gpiochip*)" : gpio_chip_name(status)) +
               ": нет прав на чтение и запись, поэтому выводы GPIO " +
               output_pin_list() +
               " не могут быть заняты.\nДобавьте пользователя в группу gpio (sudo usermod -aG gpio $USER), "
               "затем выйдите из системы и войдите снова.";
    if (status.error == EBUSY) {
        std::string taken = (status.line >= 0 ? "Линия " + std::to_string(status.line) : "Одна из линий " + output_pin_list()) +
                            " микросхемы " + gpio_chip_name(status) + " уже занята";
        if (status.holder.empty())
            return taken + " другой программой.\nЗакройте программу, которая держит линию, и запустите Vorlix снова.";
        return taken + ": её держит «" + status.holder +
               "».\nЗакройте эту программу или освободите линию и запустите Vorlix снова.";
    }
    return "Не удалось занять выводы GPIO " + output_pin_list() + " микросхемы " + gpio_chip_name(status) + ": " +
           std::strerror(status.error) + ".";
}

void init_gpio()
{
    init_gpio_in("/dev/");
}

void init_gpio_in(const char *directory)
{
    std::memcpy(output_pins, OUTPUT_PIN_TABLE, sizeof output_pins);
    // The client library sends without MSG_NOSIGNAL: a daemon that has gone
    // away would otherwise kill the process on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    link_up = true;
    output_path_closed = false;
    if (daemon_link_probe()) {
        if (!daemon_link_start())
            fatal(PIGPIO_START_FAILED);
        output_path = &DAEMON_OUTPUT_PATH;
        std::fprintf(stderr, "vorlix: outputs through the pigpio daemon at %s\n", daemon_link_address().c_str());
    } else {
        GpioChipStatus status;
        if (!chip_link_start(directory, &status))
            fatal(status.error == ENOENT && status.path.empty() ? no_outputs_message() : gpio_chip_message(status));
        output_path = &CHIP_OUTPUT_PATH;
        std::fprintf(stderr, "vorlix: outputs through the GPIO character device %s (%s)\n", status.path.c_str(),
                     status.label.c_str());
    }
    output_worker_start(drive_outputs, tell_window_outputs_written);
}

unsigned drive_outputs(unsigned mask)
{
    bool reconnected = false;
    while (true) {
        if (!link_up) {
            if (reconnected || !output_path->reconnect())
                return 0;
            reconnected = link_up = true;
        }
        bool lost = false;
        unsigned written = output_path->write(mask, &lost);
        if (!lost)
            return written;
        link_up = false;
    }
}

int close_gpio()
{
    if (!output_path || output_path_closed)
        return 1;
    output_path_closed = true;
    if (output_path->interrupt)
        output_path->interrupt();
    // A worker left behind still holds the link: the process ends around it.
    if (!output_worker_stop(SHUTDOWN_WAIT_MS))
        return 0;
    output_path->close();
    return 1;
}

// Which path drives the outputs, chosen at start-up, and its link kept up
// while the program runs.
#include "app/output_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/daemon_link.h"
#include "app/sensor_table.h"

namespace {

constexpr unsigned ALL_OUTPUTS = (1u << OUTPUT_COUNT) - 1;
constexpr char PIGPIO_START_FAILED[] = "Ошибка функции pigpio_start";

const OutputPath *output_path;
bool link_up;
std::string chip_directory;
unsigned chip_offsets[OUTPUT_COUNT];

int open_chip(GpioChipStatus *status)
{
    return gpio_chip_find_in(chip_directory.c_str(), status) &&
           gpio_chip_open(status->path.c_str(), chip_offsets, OUTPUT_COUNT, status);
}

// The chip is looked up again: one that comes back may have a new number.
int chip_reconnect()
{
    gpio_chip_close();
    GpioChipStatus status;
    return open_chip(&status);
}

// One call sets all eight. Whatever made it fail, a new request puts the
// lines into a known state again.
unsigned chip_write(unsigned mask, bool *lost)
{
    if (gpio_chip_set(mask))
        return ALL_OUTPUTS;
    *lost = true;
    return 0;
}

const OutputPath CHIP_OUTPUT_PATH = {chip_reconnect, chip_write, gpio_chip_close};

[[noreturn]] void fatal(const std::string &text)
{
    show_message("", text.c_str());
    std::exit(0);
}

std::string chip_name(const GpioChipStatus &status)
{
    return status.label.empty() ? status.path : status.path + " (" + status.label + ")";
}

std::string pin_list()
{
    std::string list;
    for (int pin : output_pins)
        list += (list.empty() ? "" : ", ") + std::to_string(pin);
    return list;
}

}  // namespace

std::string gpio_chip_message(const GpioChipStatus &status)
{
    if (status.error == EACCES)
        return "Нет доступа к " + (status.path.empty() ? "микросхемам GPIO (/dev/gpiochip*)" : chip_name(status)) +
               ": нет прав на чтение и запись, поэтому выводы GPIO " +
               pin_list() +
               " не могут быть заняты.\nДобавьте пользователя в группу gpio (sudo usermod -aG gpio $USER), "
               "затем выйдите из системы и войдите снова.";
    if (status.error == EBUSY) {
        std::string taken = (status.line >= 0 ? "Линия " + std::to_string(status.line) : "Одна из линий " + pin_list()) +
                            " микросхемы " + chip_name(status) + " уже занята";
        if (status.holder.empty())
            return taken + " другой программой.\nЗакройте программу, которая держит линию, и запустите Vorlix снова.";
        return taken + ": её держит «" + status.holder +
               "».\nЗакройте эту программу или освободите линию и запустите Vorlix снова.";
    }
    return "Не удалось занять выводы GPIO " + pin_list() + " микросхемы " + chip_name(status) + ": " +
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
    chip_directory = directory;
    link_up = true;
    if (daemon_link_probe()) {
        if (!daemon_link_start())
            fatal(PIGPIO_START_FAILED);
        output_path = &DAEMON_OUTPUT_PATH;
        std::fprintf(stderr, "vorlix: outputs through the pigpio daemon at %s\n", daemon_link_address().c_str());
        return;
    }
    for (int i = 0; i < OUTPUT_COUNT; ++i)
        chip_offsets[i] = static_cast<unsigned>(output_pins[i]);
    GpioChipStatus status;
    if (!open_chip(&status))
        fatal(status.error == ENOENT && status.path.empty() ? PIGPIO_START_FAILED : gpio_chip_message(status));
    output_path = &CHIP_OUTPUT_PATH;
    std::fprintf(stderr, "vorlix: outputs through the GPIO character device %s (%s)\n", status.path.c_str(),
                 status.label.c_str());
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

void close_gpio()
{
    if (output_path)
        output_path->close();
}

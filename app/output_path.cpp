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
#include "app/sensor_table.h"

namespace {

constexpr char PIGPIO_START_FAILED[] = "Ошибка функции pigpio_start";

const OutputPath *output_path;
bool link_up;

[[noreturn]] void fatal(const std::string &text)
{
    show_message("", text.c_str());
    std::exit(0);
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
    if (daemon_link_probe()) {
        if (!daemon_link_start())
            fatal(PIGPIO_START_FAILED);
        output_path = &DAEMON_OUTPUT_PATH;
        std::fprintf(stderr, "vorlix: outputs through the pigpio daemon at %s\n", daemon_link_address().c_str());
        return;
    }
    GpioChipStatus status;
    if (!chip_link_start(directory, &status))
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

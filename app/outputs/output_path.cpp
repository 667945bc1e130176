// Which path drives the outputs, chosen at start-up, and its link kept up
// while the program runs.
#include "app/outputs/output_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/outputs/chip_link.h"
#include "app/outputs/daemon_link.h"
#include "app/outputs/output_advice.h"
#include "app/outputs/output_pins.h"
#include "app/outputs/output_worker.h"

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
               "» — не номер порта.\n" + advice_sentence(ADVICE_PIGPIO_PORT) + ".";
    return std::string(PIGPIO_START_FAILED) + ": адрес демона pigpio PIGPIO_ADDR=«" + value +
           "» не находится.\n" + advice_sentence(ADVICE_PIGPIO_ADDR) + ".";
}

}  // namespace

std::string gpio_chip_message(const GpioChipStatus &status)
{
    if (status.error == EACCES)
        return "Нет доступа к " + (status.path.empty() ? GPIO_CHIPS_UNNAMED : gpio_chip_name(status)) +
               ": нет прав на чтение и запись, поэтому выводы GPIO " +
               output_pin_list() +
               " не могут быть заняты.\n" + advice_sentence(ADVICE_GPIO_GROUP) + ".";
    if (status.error == EBUSY) {
        std::string taken = (status.line >= 0 ? "Линия " + std::to_string(status.line) : "Одна из линий " + output_pin_list()) +
                            " микросхемы " + gpio_chip_name(status) + " уже занята";
        if (status.holder.empty())
            return taken + " другой программой.\nЗакройте программу, которая держит линию, и запустите Vorlix снова.";
        return taken + ": её держит «" + status.holder +
               "».\n" + advice_sentence(ADVICE_FREE_LINE) + " и запустите Vorlix снова.";
    }
    return "Не удалось занять выводы GPIO " + output_pin_list() + " микросхемы " + gpio_chip_name(status) + ": " +
           std::strerror(status.error) + ".";
}

std::string output_path_start(const char *directory, void (*answered)())
{
    std::memcpy(output_pins, OUTPUT_PIN_TABLE, sizeof output_pins);
    // The client library sends without MSG_NOSIGNAL: a daemon that has gone
    // away would otherwise kill the process on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    link_up = true;
    output_path_closed = false;
    if (daemon_link_probe()) {
        if (!daemon_link_start())
            return PIGPIO_START_FAILED;
        output_path = &DAEMON_OUTPUT_PATH;
        std::fprintf(stderr, "vorlix: outputs through the pigpio daemon at %s\n", daemon_link_address().c_str());
    } else {
        GpioChipStatus status;
        if (!chip_link_start(directory, &status))
            return status.error == ENOENT && status.path.empty() ? no_outputs_message() : gpio_chip_message(status);
        output_path = &CHIP_OUTPUT_PATH;
        std::fprintf(stderr, "vorlix: outputs through the GPIO character device %s (%s)\n", status.path.c_str(),
                     status.label.c_str());
    }
    output_worker_start(drive_outputs, answered);
    return "";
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

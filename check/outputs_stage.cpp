// Stage 5, the outputs: the path the window would take, looked up as the
// window looks it up (the daemon first, then the Pi's GPIO chip), without
// connecting the client library, driving a pin or requesting a line.
#include <cerrno>
#include <cstring>
#include <string>

#include "app/outputs/gpio_outputs.h"
#include "check/check.h"

bool check_outputs()
{
    int version = 0;
    if (daemon_link_probe(&version)) {
        say(V_OUTPUTS_DAEMON, {std::to_string(version), daemon_link_address()});
        std::string wildcard;
        if (daemon_link_exposed(&wildcard))
            say(V_OUTPUTS_DAEMON_EXPOSED, {wildcard});
        return true;
    }
    // A probe that a signal cut short says nothing about the daemon.
    if (check_interrupted)
        return false;
    GpioChipStatus chip;
    if (!gpio_chip_find_in("/dev/", &chip)) {
        std::string value;
        const char *bad = daemon_link_bad_setting(&value);
        if (chip.error == EACCES)
            say(V_OUTPUTS_NO_ACCESS, {chip.path.empty() ? GPIO_CHIPS_UNNAMED : gpio_chip_name(chip)});
        else if (bad)
            say(std::strcmp(bad, "PIGPIO_PORT") == 0 ? V_OUTPUTS_BAD_PORT : V_OUTPUTS_BAD_ADDRESS, {value});
        else
            say(V_OUTPUTS_NONE, {daemon_link_address()});
        return false;
    }
    unsigned offsets[OUTPUT_COUNT];
    for (int i = 0; i < OUTPUT_COUNT; ++i)
        offsets[i] = static_cast<unsigned>(OUTPUT_PIN_TABLE[i]);
    GpioChipStatus lines;
    if (gpio_chip_lines_free(chip.path.c_str(), offsets, OUTPUT_COUNT, &lines)) {
        say(V_OUTPUTS_CHIP, {gpio_chip_name(lines), output_pin_list()});
        return true;
    }
    if (lines.error == EBUSY && lines.holder.empty())
        say(V_OUTPUTS_LINE_HELD_UNNAMED, {std::to_string(lines.line), gpio_chip_name(lines)});
    else if (lines.error == EBUSY)
        say(V_OUTPUTS_LINE_HELD, {std::to_string(lines.line), gpio_chip_name(lines), lines.holder});
    else if (lines.error == EACCES)
        say(V_OUTPUTS_NO_ACCESS, {gpio_chip_name(chip)});
    else
        say(V_OUTPUTS_CHIP_FAILED, {gpio_chip_name(lines), std::strerror(lines.error)});
    return false;
}

// The output pin table, filled when the output path is chosen.
#include "app/outputs/output_pins.h"

int output_pins[OUTPUT_COUNT];

std::string output_pin_list()
{
    std::string list;
    for (int pin : OUTPUT_PIN_TABLE)
        list += (list.empty() ? "" : ", ") + std::to_string(pin);
    return list;
}

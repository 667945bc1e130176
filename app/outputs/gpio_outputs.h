// The outputs: eight GPIO pins driven through the pigpio daemon or the
// kernel's GPIO character device, the path chosen once at start-up, the
// levels written on a thread of their own. No GTK: the window and the
// setup check both build on it.
//
// The pins (output_pins.cpp)
//   OUTPUT_PIN_TABLE      the GPIO of each sensor row's output; output_pins the table in use
//   output_pin_list       the GPIO numbers as the texts name them: "17, 27, ..."
// The path (output_path.cpp)
//   output_path_start     daemon, else chip; pins as outputs, the worker started: "" or the failure text
//   drive_outputs         write bit i of mask to output i, a lost link made again once: the set written
//   close_gpio            shutdown: the worker ended, the daemon connection or the lines released;
//                         0 when the process must end without its static destructors (_exit)
//   gpio_chip_message     the operator text of a chip that was found but cannot be used
// The advice that the window and the check give alike (output_advice.cpp)
//   ADVICE_*              what to do about outputs that cannot be driven
//   advice_sentence       an advice with its first letter in upper case
// The output worker (output_worker.cpp)
//   output_worker_start   start the worker with what writes a mask and what tells of an answer
//   output_worker_submit  hand over a mask; the newest levels win
//   output_worker_answer  the newest answer not taken yet: 1, or 0
//   output_worker_settled nothing waiting, nothing being written, no answer left untaken
//   output_worker_stop    end the worker, waiting at most wait_ms: 1 when it ended, 0 when left behind
// The pigpio daemon (daemon_link.cpp, through the client library of pigpio_client.h)
//   daemon_link_probe     1 when a daemon answers its version request within the probe time
//   daemon_probe_ms       the probe time of one address: a network's round trip unless loopback
//   daemon_link_bad_setting  "PIGPIO_PORT" or "PIGPIO_ADDR" when the library could not use it
//   daemon_link_address   host:port that the library connects to
//   daemon_link_start     connect and make the pins outputs: 1 when the handle is 0
//   DAEMON_OUTPUT_PATH    the outputs through the daemon (output_adapter.h)
// The GPIO character device (gpio_chip.cpp; chip_link.cpp holds the output lines)
//   gpio_chip_find_in     the Pi's header chip among a directory's gpiochip* entries: 1, or 0
//   gpio_chip_sysfs_label a chip's label read from sysfs: "" when unknown
//   gpio_chip_machine_is_pi  1 when the device tree says the machine is a Raspberry Pi
//   gpio_chip_open        hold lines as outputs, low, pulled down: 1, or 0
//   gpio_chip_set         set the held lines from a bit mask: 1, or 0
//   gpio_chip_close       release the lines
//   gpio_chip_is_open     1 while lines are held
//   gpio_chip_lines_free  whether lines are free to request, holding nothing: 1, or 0
//   gpio_chip_name        a chip as the texts name it: its path, its label in brackets when known
//   chip_link_start       find the header chip and hold the output pins: 1, or 0
//   CHIP_OUTPUT_PATH      the outputs through the chip (output_adapter.h)
#ifndef VORLIX_GPIO_OUTPUTS_H
#define VORLIX_GPIO_OUTPUTS_H

#include "app/outputs/chip_link.h"
#include "app/outputs/daemon_link.h"
#include "app/outputs/gpio_chip.h"
#include "app/outputs/output_advice.h"
#include "app/outputs/output_path.h"
#include "app/outputs/output_pins.h"
#include "app/outputs/output_worker.h"

#endif

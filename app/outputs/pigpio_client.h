// The four calls of pigpio's daemon client library that the program uses.
// On the Pi the library's own header compiles; elsewhere its pigpio.h is
// missing, so the calls are declared here with the library's signatures.
#ifndef VORLIX_PIGPIO_CLIENT_H
#define VORLIX_PIGPIO_CLIENT_H

#if __has_include(<pigpio.h>)
#include <pigpiod_if2.h>
#else
extern "C" {
int pigpio_start(char *addrStr, char *portStr);
void pigpio_stop(int pi);
int set_mode(int pi, unsigned gpio, unsigned mode);
int gpio_write(int pi, unsigned gpio, unsigned level);
}
// The library's results for a connection that has failed.
enum { pigif_bad_send = -2000, pigif_bad_recv = -2001 };
#endif

#endif

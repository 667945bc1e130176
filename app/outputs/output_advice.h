// What to do about outputs that cannot be driven, said alike by the
// window's message and by the setup check's verdicts. Written as the check
// says them, in lower case without a full stop; the window's message makes
// a sentence of each with advice_sentence.
//
//   advice_sentence  the advice with its first letter in upper case
#ifndef VORLIX_OUTPUT_ADVICE_H
#define VORLIX_OUTPUT_ADVICE_H

#include <string>

// The chips named when none of them could be opened to read its label.
inline constexpr char GPIO_CHIPS_UNNAMED[] = "микросхемам GPIO (/dev/gpiochip*)";

inline constexpr char ADVICE_GPIO_GROUP[] =
    "добавьте пользователя в группу gpio (sudo usermod -aG gpio $USER), затем выйдите из системы и войдите "
    "снова";
inline constexpr char ADVICE_FREE_LINE[] = "закройте эту программу или освободите линию";
inline constexpr char ADVICE_PIGPIO_PORT[] =
    "укажите в PIGPIO_PORT номер порта демона pigpio (обычно 8888) или уберите эту переменную";
inline constexpr char ADVICE_PIGPIO_ADDR[] =
    "укажите в PIGPIO_ADDR IP-адрес или имя Raspberry Pi, на котором работает демон, или уберите эту переменную";

std::string advice_sentence(const char *advice);

#endif

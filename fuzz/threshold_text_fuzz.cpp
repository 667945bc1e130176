// Feeds arbitrary bytes to the reading of a typed threshold, under the C and
// the Russian numeric locale (decimal comma). Whatever the bytes, it must
// return 1 with a value or 0 with 0.0, and stay clean under the sanitizers.
// Then the table's one-decimal text of a finite value, the parsed one and
// the one the first four bytes spell as a float, must read back as a value
// that shows the same text, within 0.05 plus one float step of the value
// (4.25 shows "4.2", which reads back as 4.1999998).
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/sensor_table.h"

namespace {

const char *const LOCALES[] = {"C", "ru_RU.UTF-8"};

[[noreturn]] void broken(const char *what, const std::string &text, const char *locale)
{
    std::fprintf(stderr, "typed threshold invariant broken under %s: %s (text \"%s\")\n", locale, what,
                 text.c_str());
    std::abort();
}

void check_round_trip(float value, const char *locale)
{
    if (!std::isfinite(value))
        return;
    const std::string shown = format_one_decimal(value);
    float back = 1.0f;
    if (parse_decimal_number(shown.c_str(), &back) != 1)
        broken("the shown text does not read back", shown, locale);
    const std::string again = format_one_decimal(back);
    // A negative value that rounds to zero shows as "-0.0", which reads back
    // as negative zero, and zero of either sign shows as "0.0".
    if (again != shown && !(shown == "-0.0" && again == "0.0" && back == 0.0f))
        broken("the value read back shows another text", shown, locale);
    const float step = std::nextafter(std::fabs(value), INFINITY) - std::fabs(value);
    if (std::fabs(double(back) - double(value)) > 0.05 + double(step))
        broken("the value read back is too far from the value", shown, locale);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (const char *locale : LOCALES) {
        if (std::setlocale(LC_NUMERIC, locale) == nullptr) {
            std::fprintf(stderr, "the %s locale is missing (locale-gen)\n", locale);
            std::exit(1);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The dialog hands over a C string: the bytes up to the first NUL.
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    float spelled = 0.0f;
    if (size >= sizeof spelled)
        std::memcpy(&spelled, data, sizeof spelled);
    for (const char *locale : LOCALES) {
        std::setlocale(LC_NUMERIC, locale);
        float value = 1.0f;
        const int read = parse_decimal_number(text.c_str(), &value);
        if (read != 0 && read != 1)
            broken("result neither 1 nor 0", text, locale);
        if (read == 0 && (value != 0.0f || std::signbit(value)))
            broken("no number read, yet the value is not 0.0", text, locale);
        check_round_trip(value, locale);
        check_round_trip(spelled, locale);
    }
    return 0;
}

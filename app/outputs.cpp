// Thresholds and the levels of the GPIO outputs.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include <glib.h>

#include "app/outputs/output_worker.h"
#include "app/sensor_table.h"
#include "app/window.h"

static constexpr size_t TYPED_NUMBER_MAX = 1023;
static constexpr char WRITE_FAILED[] = "Ошибка функции gpio_write";

static size_t rows_with_outputs()
{
    return sensor_list.size() < static_cast<size_t>(OUTPUT_COUNT) ? sensor_list.size() : OUTPUT_COUNT;
}

void update_outputs()
{
    unsigned mask = 0;
    for (size_t i = 0; i < rows_with_outputs(); ++i) {
        const SensorRecord &record = sensor_list[i];
        // A failed or pending read switches the output off, and the state
        // cell says so.
        if (record.status == 0 && record.temperature >= record.threshold)
            mask |= 1u << i;
    }
    output_worker_submit(mask);
    // A write that has hung for a cycle: the pins keep levels the cells
    // would no longer tell, until the worker answers again.
    if (output_worker_overdue())
        for (size_t i = 0; i < rows_with_outputs(); ++i)
            sensor_table_set_cell(static_cast<int>(i), COLUMN_STATE, WRITE_FAILED);
}

void show_output_states()
{
    OutputAnswer answer;
    if (!output_worker_answer(&answer))
        return;
    // The state cell shows what the row's pin was given, or that it was
    // given nothing and keeps whatever level it had; an answer that comes
    // after a search still tells what each pin has.
    for (size_t i = 0; i < rows_with_outputs(); ++i) {
        const char *state = !((answer.written >> i) & 1u) ? WRITE_FAILED : (answer.mask >> i) & 1u ? "Вкл" : "Выкл";
        sensor_table_set_cell(static_cast<int>(i), COLUMN_STATE, state);
    }
}


// The UTF-8 text as Latin-1 bytes: characters above U+00FF and malformed
// sequences are dropped.
static std::string narrow_to_latin1(const char *text)
{
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0 && out.size() < TYPED_NUMBER_MAX) {
        if (*p < 0x80) {
            out += static_cast<char>(*p++);
            continue;
        }
        int length = *p >= 0xF0 ? 4 : *p >= 0xE0 ? 3 : *p >= 0xC0 ? 2 : 1;
        unsigned code = length == 1 ? 0 : *p & (0x7Fu >> length);
        int taken = 1;
        while (taken < length && (p[taken] & 0xC0) == 0x80)
            code = (code << 6) | (p[taken++] & 0x3Fu);
        if (taken == length && length == 2 && code >= 0x80 && code <= 0xFF)
            out += static_cast<char>(code);
        p += taken;
    }
    return out;
}

int parse_decimal_number(const char *text, float *value)
{
    *value = 0.0f;
    if (g_ascii_strcasecmp(text, "+Infinity") == 0) {
        *value = INFINITY;
        return 1;
    }
    if (g_ascii_strcasecmp(text, "-Infinity") == 0) {
        *value = -INFINITY;
        return 1;
    }
    if (g_ascii_strcasecmp(text, "NaN") == 0) {
        *value = NAN;
        return 1;
    }
    std::string bytes = narrow_to_latin1(text);
    size_t stop = bytes.find('.');
    if (stop != std::string::npos)
        bytes[stop] = std::localeconv()->decimal_point[0];
    char *end = nullptr;
    double number = std::strtod(bytes.c_str(), &end);
    if (end == bytes.c_str())
        return 0;
    *value = static_cast<float>(number);
    return 1;
}

float parse_decimal(const char *text)
{
    float value;
    parse_decimal_number(text, &value);
    return value;
}

void edit_threshold()
{
    int row = sensor_table_selected_row();
    if (row < 0 || static_cast<size_t>(row) >= sensor_list.size())
        return;
    std::string initial = format_one_decimal(sensor_list[static_cast<size_t>(row)].threshold);
    std::string answer = ask_text("", "Пороговая температура", initial.c_str());
    if (answer.empty())
        return;
    float threshold;
    // Anything that is not a number would read as 0.0, an output on at any
    // room temperature: keep the old threshold.
    if (!parse_decimal_number(answer.c_str(), &threshold)) {
        show_message("", "Неверное значение порога");
        return;
    }
    sensor_list[static_cast<size_t>(row)].threshold = threshold;
    sensor_table_set_cell(row, COLUMN_THRESHOLD, format_one_decimal(threshold).c_str());
}

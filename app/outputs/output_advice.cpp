// The advice on the outputs as the window's message begins it.
#include "app/outputs/output_advice.h"

std::string advice_sentence(const char *advice)
{
    std::string text = advice;
    unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    if (first >= 'a' && first <= 'z') {
        text[0] = static_cast<char>(first - 'a' + 'A');
    } else if (text.size() >= 2) {
        // UTF-8 Cyrillic: а..п are D0 B0..BF, р..я are D1 80..8F; А..Я are D0 90..AF.
        unsigned char second = static_cast<unsigned char>(text[1]);
        if (first == 0xD0 && second >= 0xB0 && second <= 0xBF) {
            text[1] = static_cast<char>(second - 0x20);
        } else if (first == 0xD1 && second >= 0x80 && second <= 0x8F) {
            text[0] = static_cast<char>(0xD0);
            text[1] = static_cast<char>(second + 0x20);
        }
    }
    return text;
}

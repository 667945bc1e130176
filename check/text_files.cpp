// Small texts of sysfs, proc and the device tree, read whole.
#include <fstream>
#include <iterator>
#include <string>

#include "check/check.h"

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

#include "app/sensor_table.h"
// placeholder until the dialogs land
void show_message(const char *, const char *) {}
std::string ask_text(const char *, const char *, const char *) { return {}; }

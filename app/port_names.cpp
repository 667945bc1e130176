// The names that the port scan offers: the directory's tty* entries that
// are serial ports by the bus master's rule, in the order readdir gives
// them. Nothing is opened here.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/shared.h"

std::vector<std::string> serial_port_names_in(const char *directory, const OwPortRoots &roots)
{
    std::vector<std::string> names;
    DIR *dir = opendir(directory);
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir)) {
        const std::string path = std::string(directory) + entry->d_name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        if (strncasecmp(entry->d_name, "tty", 3) != 0)
            continue;
        OwPortNode node;
        if (!ow_port_node(path.c_str(), &roots, &node))
            continue;
        names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// Who holds a serial device: the kernel console (/proc/consoles and the
// console= words of /proc/cmdline, both world-readable), an active login
// unit (serial-getty@, getty@), and every process whose descriptors this
// process may read. Without privileges the descriptors of other users'
// processes cannot be read, a root getty's among them: those are counted,
// never taken for free.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "check/check.h"

extern char **environ;

namespace {

// Pseudo-terminal slaves (UNIX98_PTY_SLAVE_MAJOR and the seven after it)
// are numbered per devpts instance: the same number in another instance
// is another terminal.
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;

constexpr const char *LOGIN_PROGRAMS[] = {"agetty", "getty", "mingetty", "mgetty", "login"};

bool is_number(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

bool names_device(const std::string &name, const DeviceId &device, const std::vector<std::string> &names)
{
    for (const std::string &known : names)
        if (name == known)
            return true;
    struct stat st;
    const std::string path = name.find('/') == std::string::npos ? "/dev/" + name : name;
    return stat(path.c_str(), &st) == 0 && same_device(st, device);
}

// "ttyS0                -W- (EC p a)    4:64": the device number closes the line.
bool in_proc_consoles(const DeviceId &device)
{
    std::ifstream in("/proc/consoles");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.rfind(':');
        const size_t space = line.rfind(' ', colon);
        if (colon == std::string::npos || space == std::string::npos)
            continue;
        const unsigned major_number = static_cast<unsigned>(std::atoi(line.c_str() + space + 1));
        const unsigned minor_number = static_cast<unsigned>(std::atoi(line.c_str() + colon + 1));
        if (makedev(major_number, minor_number) == device.rdev)
            return true;
    }
    return false;
}

// The console=NAME[,options] word of the kernel command line that names the device.
std::string cmdline_console(const DeviceId &device, const std::vector<std::string> &names)
{
    std::istringstream words(read_text("/proc/cmdline"));
    for (std::string word; words >> word;) {
        if (word.rfind("console=", 0) != 0)
            continue;
        std::string name = word.substr(8);
        name = name.substr(0, name.find(','));
        if (!name.empty() && names_device(name, device, names))
            return word;
    }
    return "";
}

// systemctl is-active --quiet UNIT, where systemd runs.
bool unit_active(const std::string &unit)
{
    char command[] = "systemctl";
    char is_active[] = "is-active";
    char quiet[] = "--quiet";
    std::string unit_copy = unit;
    char *argv[] = {command, is_active, quiet, unit_copy.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, command, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string login_unit(const std::vector<std::string> &names)
{
    struct stat st;
    if (stat("/run/systemd/system", &st) != 0)
        return "";
    for (const std::string &name : names) {
        for (const char *kind : {"serial-getty@", "getty@"}) {
            const std::string unit = kind + name + ".service";
            if (unit_active(unit))
                return unit;
        }
    }
    return "";
}

// Whether one of the process's descriptors is the device: -1 when they
// cannot be read, else 0 or 1.
int process_holds(const std::string &pid, const DeviceId &device)
{
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR *dir = opendir(fd_dir.c_str());
    if (!dir)
        return errno == ENOENT ? 0 : -1;
    int holds = 0;
    while (const dirent *entry = readdir(dir)) {
        if (!is_number(entry->d_name))
            continue;
        struct stat st;
        const std::string fd = fd_dir + "/" + entry->d_name;
        if (stat(fd.c_str(), &st) == 0 && same_device(st, device)) {
            holds = 1;
            break;
        }
    }
    closedir(dir);
    return holds;
}

}  // namespace

bool same_device(const struct stat &st, const DeviceId &device)
{
    if (!S_ISCHR(st.st_mode) || st.st_rdev != device.rdev)
        return false;
    const unsigned kind = major(device.rdev);
    return kind < PTY_SLAVE_MAJOR_FIRST || kind > PTY_SLAVE_MAJOR_LAST || st.st_dev == device.filesystem;
}

bool is_login_program(const std::string &name)
{
    for (const char *login : LOGIN_PROGRAMS)
        if (name == login)
            return true;
    return false;
}

Holders find_holders(const DeviceId &device, const std::vector<std::string> &names)
{
    Holders found;
    if (in_proc_consoles(device))
        found.kernel_console = "/proc/consoles";
    found.console_option = cmdline_console(device, names);
    if (found.kernel_console.empty() && !found.console_option.empty())
        found.kernel_console = found.console_option + " в /proc/cmdline";
    found.login_unit = login_unit(names);

    const std::string self = std::to_string(getpid());
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    while (const dirent *entry = readdir(proc)) {
        if (!is_number(entry->d_name) || self == entry->d_name)
            continue;
        const int holds = process_holds(entry->d_name, device);
        if (holds < 0)
            ++found.unreadable;
        else if (holds > 0)
            found.processes.push_back(
                Holder{std::atoi(entry->d_name), read_text(std::string("/proc/") + entry->d_name + "/comm")});
    }
    closedir(proc);
    return found;
}

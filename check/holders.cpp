// Who holds a serial device: the kernel console (/proc/consoles and the
// console= words of /proc/cmdline, both world-readable), an active login
// unit (serial-getty@, getty@), and every process whose descriptors this
// process may read. Without privileges the descriptors of other users'
// processes cannot be read, a root getty's among them: those are counted,
// never taken for free.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check/check.h"

extern char **environ;

namespace {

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
    // Polled, not waited for: a signal that comes just before a blocking
    // wait would leave the check waiting on a systemd that does not answer.
    constexpr int POLL_MS = 10;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (check_interrupted) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        pause_ms(POLL_MS);
    }
    return !check_interrupted && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string login_unit(const std::vector<std::string> &names)
{
    struct stat st;
    if (stat("/run/systemd/system", &st) != 0)
        return "";
    for (const std::string &name : names) {
        for (const char *kind : {"serial-getty@", "getty@"}) {
            if (check_interrupted)
                return "";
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

// The console=NAME[,options] word of the kernel command line that names the device.
std::string cmdline_console(const DeviceId &device, const std::vector<std::string> &names)
{
    std::istringstream words(ow_read_text("/proc/cmdline"));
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

bool same_device(const struct stat &st, const DeviceId &device)
{
    if (!S_ISCHR(st.st_mode) || st.st_rdev != device.rdev)
        return false;
    // A pty's number names it only within its devpts instance.
    return !ow_is_pty_slave(device.rdev) || st.st_dev == device.filesystem;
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
    // sysfs's active consoles are refused before the port is opened.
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
        if (check_interrupted)
            break;
        if (!is_number(entry->d_name) || self == entry->d_name)
            continue;
        const int holds = process_holds(entry->d_name, device);
        if (holds < 0)
            ++found.unreadable;
        else if (holds > 0)
            found.processes.push_back(
                Holder{std::atoi(entry->d_name), ow_read_text(std::string("/proc/") + entry->d_name + "/comm")});
    }
    closedir(proc);
    return found;
}

// "1: FLOCK  ADVISORY  WRITE 5107 00:1a:3 0 EOF": the lock's holder, and the
// node by its filesystem (hexadecimal major:minor) and inode. Waiters'
// lines ("1: -> FLOCK ...") hold nothing.
bool parse_lock_line(const std::string &line, LockLine *lock)
{
    std::istringstream words(line);
    std::string number, kind, advisory, mode, pid, where;
    if (!(words >> number >> kind >> advisory >> mode >> pid >> where) || kind != "FLOCK")
        return false;
    unsigned file_major = 0, file_minor = 0;
    // ino_t is 64 bits also where unsigned long is 32 (armhf).
    unsigned long long inode = 0;
    int end = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu%n", &file_major, &file_minor, &inode, &end) != 3 ||
        static_cast<size_t>(end) != where.size() || pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    lock->pid = std::atoi(pid.c_str());
    lock->filesystem = makedev(file_major, file_minor);
    lock->inode = static_cast<uint64_t>(inode);
    return true;
}

LockHolder find_lock_holder(int fd)
{
    LockHolder found;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return found;
    }
    if (errno != EWOULDBLOCK)
        return found;
    found.held = true;
    struct stat node;
    if (fstat(fd, &node) != 0)
        return found;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        LockLine lock;
        if (parse_lock_line(line, &lock) && lock.filesystem == node.st_dev && lock.inode == node.st_ino) {
            found.pid = lock.pid;
            found.name = ow_read_text("/proc/" + std::to_string(lock.pid) + "/comm");
            break;
        }
    }
    return found;
}

bool in_group(const char *group)
{
    const struct group *entry = getgrnam(group);
    if (entry == nullptr)
        return false;
    if (getegid() == entry->gr_gid)
        return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == entry->gr_gid)
            return true;
    return false;
}

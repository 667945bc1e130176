// Which device nodes are serial ports. Decided from the node, sysfs and
// /proc alone: opening a device is not harmless (a UART raises DTR and RTS,
// /dev/ptmx makes a new terminal, a watchdog arms itself), and a terminal
// that a shell or a login uses must not have its line changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "onewire/onewire.h"

namespace {

// TTYAUX_MAJOR: /dev/tty, /dev/console and /dev/ptmx; TTY_MAJOR: the
// virtual consoles tty0..tty63 (the minors above them are 8250 ports).
constexpr unsigned TTYAUX_MAJOR = 5;
constexpr unsigned TTY_MAJOR = 4;
constexpr unsigned MAX_NR_CONSOLES = 63;
// UNIX98_PTY_SLAVE_MAJOR and the seven after it: devpts gives its
// terminals no sysfs entry, and numbers them per devpts instance.
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;

// With read(2), not a stream: a /proc file of a process that ends while it
// is read fails with ESRCH, which libstdc++'s stream buffer throws out of an
// istreambuf_iterator, and nothing here catches it.
bool read_whole(const std::string &path, std::string *text)
{
    text->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void copy_text(char *to, size_t size, const std::string &text)
{
    std::strncpy(to, text.c_str(), size - 1);
    to[size - 1] = '\0';
}

// The class sysfs files a character device under ("tty", "mem", "misc"),
// "" when it has no entry.
std::string device_class(const std::string &sys, dev_t rdev)
{
    const std::string subsystem = real_path(sys + "/dev/char/" + std::to_string(major(rdev)) + ":" +
                                            std::to_string(minor(rdev)) + "/subsystem");
    return base_name(subsystem);
}

// The device number in a sysfs "MAJOR:MINOR" text, 0 when there is none.
dev_t sysfs_device_number(const std::string &path)
{
    const std::string text = ow_read_text(path);
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return 0;
    return makedev(static_cast<unsigned>(std::atoi(text.c_str())),
                   static_cast<unsigned>(std::atoi(text.c_str() + colon + 1)));
}

// The consoles the kernel writes to, as class/tty/console/active names
// them. An alias in it (tty0, the virtual console in front) stands for the
// terminal its own active file names.
bool is_active_console(const std::string &sys, dev_t rdev)
{
    constexpr int ALIAS_HOPS = 4;
    const std::string tty_class = sys + "/class/tty/";
    std::istringstream names(ow_read_text(tty_class + "console/active"));
    for (std::string name; names >> name;) {
        for (int hop = 0; hop < ALIAS_HOPS && !name.empty(); ++hop) {
            if (sysfs_device_number(tty_class + name + "/dev") == rdev)
                return true;
            std::istringstream alias(ow_read_text(tty_class + name + "/active"));
            std::string target;
            alias >> target;
            if (target == name)
                break;
            name = target;
        }
    }
    return false;
}

struct Mount {
    int id;
    int parent;
    std::string device;  // "MAJOR:MINOR"
    std::string point;
    std::string type;
};

// Whether a devpts instance (its device, "MAJOR:MINOR") can be reached in
// the mount namespace that a process's mountinfo describes: mounted there,
// and neither that mount nor one it hangs on covered by a later mount at
// the same place. A process in a namespace that cannot reach an instance
// has, as a rule, no terminal of it for its own.
bool reaches_devpts(const std::string &mountinfo, const std::string &device)
{
    std::vector<Mount> mounts;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Mount mount{};
        std::string root, word;
        if (!(words >> mount.id >> mount.parent >> mount.device >> root >> mount.point))
            continue;
        while (words >> word && word != "-") {
        }
        words >> mount.type;
        mounts.push_back(mount);
    }
    auto covered = [&](const Mount &mount) {
        for (const Mount &other : mounts)
            if (other.parent == mount.id && other.point == mount.point)
                return true;
        return false;
    };
    auto find = [&](int id) -> const Mount * {
        for (const Mount &mount : mounts)
            if (mount.id == id)
                return &mount;
        return nullptr;
    };
    for (const Mount &mount : mounts) {
        if (mount.type != "devpts" || mount.device != device || covered(mount))
            continue;
        // Up to the root mount, its own parent or one outside the namespace:
        // a mount that hangs inside another is hidden when that one is covered;
        // one that covers its parent is what is seen there.
        bool visible = true;
        for (const Mount *at = &mount, *parent = find(at->parent); visible && parent && parent != at;
             at = parent, parent = find(at->parent))
            visible = at->point == parent->point || !covered(*parent);
        if (visible)
            return true;
    }
    return false;
}

// /proc/PID/stat's fields after the command name: state, ppid, pgrp,
// session, tty_nr (field 7, readable by every user).
bool read_stat(const std::string &proc, const char *pid, int *session, dev_t *terminal, std::string *name)
{
    const std::string stat_text = ow_read_text(proc + "/" + pid + "/stat");
    const size_t open = stat_text.find('(');
    const size_t close = stat_text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    std::istringstream fields(stat_text.substr(close + 1));
    std::string state;
    long parent = 0, group = 0, session_id = 0, tty_nr = 0;
    if (!(fields >> state >> parent >> group >> session_id >> tty_nr))
        return false;
    // A process that has ended and waits to be reaped holds no terminal
    // (a package build's dpkg-deb does so by the hundred).
    if (state == "Z" || state == "X")
        return false;
    *session = static_cast<int>(session_id);
    // tty_nr: the minor's low byte in bits 0-7, the major in 8-15, the
    // rest of the minor from bit 20 on.
    const unsigned long number = static_cast<unsigned long>(tty_nr);
    *terminal = makedev((number >> 8) & 0xfff, (number & 0xff) | ((number >> 12) & 0xfff00));
    *name = stat_text.substr(open + 1, close - open - 1);
    return true;
}

bool is_number(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Whether a process has the node itself open (the same devpts instance
// and number): 1 or 0 (also when it has ended), -1 when its descriptors
// cannot be read.
int holds_node(const std::string &fd_dir, const struct stat &node)
{
    DIR *dir = opendir(fd_dir.c_str());
    if (!dir)
        return errno == ENOENT ? 0 : -1;
    int held = 0;
    while (const dirent *entry = readdir(dir)) {
        if (!is_number(entry->d_name))
            continue;
        struct stat open_file;
        if (stat((fd_dir + "/" + entry->d_name).c_str(), &open_file) == 0 && S_ISCHR(open_file.st_mode) &&
            open_file.st_rdev == node.st_rdev && open_file.st_dev == node.st_dev) {
            held = 1;
            break;
        }
    }
    closedir(dir);
    return held;
}

// The session whose controlling terminal the node is, named by its leader
// where /proc shows the leader, else by the first of its processes.
bool find_session(const std::string &proc, const struct stat &node, OwPortNode *found)
{
    DIR *dir = opendir(proc.c_str());
    if (!dir)
        return false;
    const std::string devpts = std::to_string(major(node.st_dev)) + ":" + std::to_string(minor(node.st_dev));
    const int own_session = getsid(0);
    bool any = false;
    while (const dirent *entry = readdir(dir)) {
        if (!is_number(entry->d_name))
            continue;
        int session = 0;
        dev_t terminal = 0;
        std::string name;
        if (!read_stat(proc, entry->d_name, &session, &terminal, &name) || terminal == 0 ||
            terminal != node.st_rdev)
            continue;
        // The same pty number in another devpts instance is another
        // terminal. A process whose descriptors can be read tells which
        // instance its terminal is in; else its namespace, as far as it
        // reaches; where neither can be read, it counts.
        if (ow_is_pty_slave(node.st_rdev)) {
            const int held = holds_node(proc + "/" + entry->d_name + "/fd", node);
            if (held == 0)
                continue;
            if (held < 0) {
                const std::string mountinfo_path = proc + "/" + entry->d_name + "/mountinfo";
                std::string mountinfo;
                const bool opened = read_whole(mountinfo_path, &mountinfo);
                // A process that has ended since its stat was read holds
                // nothing.
                if (!opened && access(mountinfo_path.c_str(), F_OK) != 0 && errno == ENOENT)
                    continue;
                if (opened && !reaches_devpts(mountinfo, devpts))
                    continue;
            }
        }
        const int pid = std::atoi(entry->d_name);
        if (!any || pid == session) {
            found->session_pid = pid;
            copy_text(found->session_name, sizeof found->session_name, name);
        }
        if (session == own_session)
            found->own_session = true;
        any = true;
    }
    closedir(dir);
    return any;
}

}  // namespace

std::string ow_read_text(const std::string &path)
{
    std::string text;
    read_whole(path, &text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}


int ow_port_node(const char *path, const OwPortRoots *roots, OwPortNode *node)
{
    *node = OwPortNode{};
    struct stat st;
    if (stat(path, &st) != 0) {
        node->kind = OW_NODE_MISSING;
        return 0;
    }
    if (!S_ISCHR(st.st_mode)) {
        node->kind = S_ISDIR(st.st_mode)    ? OW_NODE_DIRECTORY
                     : S_ISREG(st.st_mode)  ? OW_NODE_REGULAR_FILE
                     : S_ISFIFO(st.st_mode) ? OW_NODE_FIFO
                     : S_ISSOCK(st.st_mode) ? OW_NODE_SOCKET
                                            : OW_NODE_BLOCK_DEVICE;
        if (S_ISBLK(st.st_mode)) {
            node->device_major = major(st.st_rdev);
            node->device_minor = minor(st.st_rdev);
        }
        return 0;
    }
    node->device_major = major(st.st_rdev);
    node->device_minor = minor(st.st_rdev);

    const unsigned kind = major(st.st_rdev);
    const unsigned number = minor(st.st_rdev);
    if (kind == TTYAUX_MAJOR && number == 0)
        node->kind = OW_NODE_TTY_ALIAS;
    else if (kind == TTYAUX_MAJOR && number == 1)
        node->kind = OW_NODE_CONSOLE_ALIAS;
    else if (kind == TTYAUX_MAJOR && number == 2)
        node->kind = OW_NODE_PTMX;
    else if (kind == TTY_MAJOR && number <= MAX_NR_CONSOLES)
        node->kind = OW_NODE_VIRTUAL_CONSOLE;
    if (node->kind != OW_NODE_PORT)
        return 0;

    if (!ow_is_pty_slave(st.st_rdev)) {
        const std::string class_name = device_class(roots->sys, st.st_rdev);
        if (class_name != "tty") {
            node->kind = OW_NODE_OTHER_DEVICE;
            copy_text(node->device_class, sizeof node->device_class, class_name);
            return 0;
        }
    }
    if (is_active_console(roots->sys, st.st_rdev)) {
        node->kind = OW_NODE_ACTIVE_CONSOLE;
        return 0;
    }
    if (find_session(roots->proc, st, node)) {
        node->kind = OW_NODE_CONTROLLING_TERMINAL;
        return 0;
    }
    return 1;
}

int ow_is_pty_slave(dev_t rdev)
{
    return major(rdev) >= PTY_SLAVE_MAJOR_FIRST && major(rdev) <= PTY_SLAVE_MAJOR_LAST;
}

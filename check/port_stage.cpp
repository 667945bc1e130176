// Stage 1, the port: the device and its links, whether it opens, who else
// holds it, and which UART or adapter it is. Nothing is sent and no line
// setting changed here.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "app/outputs/gpio_outputs.h"
#include "app/shared.h"
#include "check/check.h"

namespace {

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

// What a node that only looks like a terminal is: "" for any other kind.
// Opening /dev/ptmx would make a new pseudo-terminal.
std::string special_node(const OwPortNode &node)
{
    switch (node.kind) {
    case OW_NODE_TTY_ALIAS: return "/dev/tty, управляющий терминал того процесса, который его открывает";
    case OW_NODE_CONSOLE_ALIAS: return "/dev/console, консоль ядра";
    case OW_NODE_PTMX: return "/dev/ptmx, из которого создаются псевдотерминалы";
    case OW_NODE_VIRTUAL_CONSOLE:
        if (node.device_minor == 0)
            return "/dev/tty0, текущая виртуальная консоль";
        return "/dev/tty" + std::to_string(node.device_minor) + ", виртуальная консоль";
    default: return "";
    }
}

// What a node that is no terminal at all is, in words: "" for a terminal.
std::string other_kind(const OwPortNode &node)
{
    const std::string number = std::to_string(node.device_major) + ":" + std::to_string(node.device_minor);
    switch (node.kind) {
    case OW_NODE_DIRECTORY: return "каталог";
    case OW_NODE_REGULAR_FILE: return "обычный файл";
    case OW_NODE_FIFO: return "именованный канал";
    case OW_NODE_SOCKET: return "сокет";
    case OW_NODE_BLOCK_DEVICE: return "блочное устройство " + number;
    case OW_NODE_OTHER_DEVICE:
        if (*node.device_class)
            return "символьное устройство " + number + " класса " + node.device_class;
        return "символьное устройство " + number + ", которого нет среди терминалов ядра";
    default: return "";
    }
}

// A terminal tells its foreground process group only to a process it is
// the controlling terminal of: so, unlike a device number, this tells ptys
// of different devpts instances apart.
bool is_own_terminal(int fd)
{
    return tcgetpgrp(fd) >= 0;
}

void say_no_permission(const PortFacts &port)
{
    // Joining the group helps only one who is not in it.
    struct stat st;
    if (!in_group("dialout") || stat(port.resolved.c_str(), &st) != 0) {
        say(V_PORT_NO_PERMISSION, {port.path});
        return;
    }
    const struct passwd *owner = getpwuid(st.st_uid);
    const struct group *group = getgrgid(st.st_gid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    say(V_PORT_NO_PERMISSION_MEMBER, {port.path, owner ? owner->pw_name : std::to_string(st.st_uid),
                                      group ? group->gr_name : std::to_string(st.st_gid), mode});
}

void say_pi_uart(const PortFacts &port, bool *usable)
{
    if (!gpio_chip_machine_is_pi())
        return;
    const std::string &name = port.kernel_name;
    if (name == "ttyAMA10") {
        say(V_PORT_PI5_DEBUG, {port.path});
        *usable = false;
    } else if (name == "ttyAMA0") {
        // On a Pi with Bluetooth the full UART drives the radio unless it is
        // given back to the header: serial1 then names it.
        struct stat serial1;
        if (stat("/dev/serial1", &serial1) == 0 && same_device(serial1, port.device)) {
            say(V_PORT_BLUETOOTH, {port.path, "/dev/serial1"});
            *usable = false;
        } else {
            say(V_PORT_FULL_UART, {port.path});
        }
    } else if (name == "ttyS0") {
        say(V_PORT_MINI_UART, {port.path});
    } else if (name.rfind("ttyAMA", 0) == 0) {
        say(V_PORT_OTHER_UART, {port.path, "PL011"});
    }
}

std::string sysfs_tty(const DeviceId &device)
{
    return "/sys/dev/char/" + std::to_string(major(device.rdev)) + ":" + std::to_string(minor(device.rdev));
}

// A USB adapter's driver and, for an FTDI chip, its latency timer.
void say_usb_adapter(PortFacts *port)
{
    const std::string sysfs = sysfs_tty(port->device);
    if (real_path(sysfs).find("/usb") == std::string::npos)
        return;
    const std::string driver = base_name(real_path(sysfs + "/device/driver"));
    say(V_PORT_USB_ADAPTER, {port->path, driver.empty() ? "?" : driver});
    const std::string latency = sysfs + "/device/latency_timer";
    if (driver == "ftdi_sio" && access(latency.c_str(), R_OK) == 0) {
        port->latency_file = latency;
        say(V_PORT_FTDI_LATENCY, {ow_read_text(latency)});
    }
}

std::string process_list(const std::vector<Holder> &holders)
{
    std::string list;
    for (const Holder &holder : holders)
        list += (list.empty() ? "" : ", ") + holder.name + " (pid " + std::to_string(holder.pid) + ")";
    return list;
}

// The master that holds the lock, named as what it is.
void say_lock_holder(const PortFacts &port, const LockHolder &lock)
{
    const std::string pid = "pid " + std::to_string(lock.pid);
    if (lock.name == "vorlix")
        say(V_PORT_HELD_BY_VORLIX, {port.path, pid});
    else if (lock.name == "vorlix-check")
        say(V_PORT_HELD_BY_CHECK, {port.path, pid});
    else if (lock.pid > 0)
        say(V_PORT_LOCKED, {port.path, (lock.name.empty() ? "?" : lock.name) + " (" + pid + ")"});
    else
        say(V_PORT_LOCKED, {port.path, "другого процесса"});
}

// Who else holds it: false when the bus must not be touched.
bool say_holders(const PortFacts &port, const std::string &argument, const LockHolder &lock)
{
    std::vector<std::string> names = {base_name(port.path)};
    if (base_name(port.resolved) != names[0])
        names.push_back(base_name(port.resolved));
    const Holders holders = find_holders(port.device, names);
    if (check_interrupted)
        return false;
    bool refused = false;
    if (lock.held) {
        say_lock_holder(port, lock);
        refused = true;
    }
    if (!holders.kernel_console.empty()) {
        const std::string option =
            holders.console_option.empty() ? "console=" + port.kernel_name : holders.console_option;
        say(V_PORT_KERNEL_CONSOLE, {port.path, holders.kernel_console, option});
        refused = true;
    }
    if (!holders.login_unit.empty()) {
        say(V_PORT_GETTY_UNIT, {port.path, holders.login_unit});
        refused = true;
    }
    std::vector<Holder> others;
    for (const Holder &holder : holders.processes) {
        // The lock's holder is named already.
        if (lock.held && holder.pid == lock.pid)
            continue;
        const std::string pid = "pid " + std::to_string(holder.pid);
        if (holder.name == "vorlix") {
            say(V_PORT_HELD_BY_VORLIX, {port.path, pid});
            refused = true;
        } else if (is_login_program(holder.name)) {
            say(V_PORT_HELD_BY_GETTY, {port.path, holder.name + " (" + pid + ")", port.kernel_name});
            refused = true;
        } else {
            others.push_back(holder);
        }
    }
    if (!others.empty())
        say(V_PORT_HELD_BY_OTHER, {port.path, process_list(others)});
    if (refused)
        return false;
    if (holders.unreadable > 0)
        say(V_PORT_HOLDERS_UNKNOWN, {port.path, std::to_string(holders.unreadable), argument});
    else if (others.empty())
        say(V_PORT_FREE, {port.path});
    return true;
}

// The kernel's own name of the tty, whatever the node is called: sysfs's
// directory of the device number is named after it.
std::string kernel_name_of(const PortFacts &port)
{
    const std::string name = base_name(real_path(sysfs_tty(port.device)));
    return name.empty() ? base_name(port.path) : name;
}

// Whether the node is a serial port that nothing uses as a terminal:
// decided before it is opened, and said when it is not.
bool is_port_node(PortFacts *port)
{
    OwPortNode node;
    if (ow_port_node(port->resolved.c_str(), &OW_SYSTEM_ROOTS, &node))
        return true;
    struct stat st;
    if (stat(port->resolved.c_str(), &st) == 0)
        port->device = DeviceId{st.st_rdev, st.st_dev};
    if (node.kind == OW_NODE_MISSING) {
        say(V_PORT_MISSING, {port->path});
    } else if (!other_kind(node).empty()) {
        say(V_PORT_NOT_SERIAL, {port->path, other_kind(node)});
    } else if (!special_node(node).empty()) {
        say(V_PORT_SPECIAL_NODE, {port->path, special_node(node)});
    } else if (node.kind == OW_NODE_ACTIVE_CONSOLE) {
        std::vector<std::string> names = {base_name(port->path), kernel_name_of(*port)};
        const std::string option = cmdline_console(port->device, names);
        say(V_PORT_KERNEL_CONSOLE, {port->path, "/sys/class/tty/console/active",
                                    option.empty() ? "console=" + kernel_name_of(*port) : option});
    } else if (node.own_session) {
        say(V_PORT_OWN_TERMINAL, {port->path});
    } else {
        const std::string holder = std::string(node.session_name) + " (pid " + std::to_string(node.session_pid) + ")";
        if (is_login_program(node.session_name))
            say(V_PORT_HELD_BY_GETTY, {port->path, holder, kernel_name_of(*port)});
        else
            say(V_PORT_SESSION_TERMINAL, {port->path, holder});
    }
    return false;
}

}  // namespace

PortFacts check_port(const std::string &argument)
{
    PortFacts port;
    port.path = argument.find('/') == std::string::npos ? "/dev/" + argument : argument;
    struct stat link;
    if (lstat(port.path.c_str(), &link) != 0) {
        say(V_PORT_MISSING, {port.path});
        return port;
    }
    port.resolved = real_path(port.path);
    if (port.resolved.empty()) {
        say(V_PORT_MISSING, {port.path});
        return port;
    }
    if (S_ISLNK(link.st_mode))
        say(V_PORT_LINK, {port.path, port.resolved});
    if (!is_port_node(&port))
        return port;

    const int fd = open(port.resolved.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            say_no_permission(port);
        else if (error == ENOENT || error == ENXIO || error == ENODEV)
            say(V_PORT_MISSING, {port.path});
        else
            say(V_PORT_OPEN_FAILED, {port.path, std::strerror(error)});
        return port;
    }
    struct stat device;
    const bool is_terminal = fstat(fd, &device) == 0 && tcgetattr(fd, &port.settings) == 0;
    const int error = errno;
    const bool own_terminal = is_terminal && is_own_terminal(fd);
    const LockHolder lock = is_terminal && !own_terminal ? find_lock_holder(fd) : LockHolder{};
    close(fd);
    if (!is_terminal) {
        say(V_PORT_NOT_SERIAL, {port.path, std::strerror(error)});
        return port;
    }
    if (own_terminal) {
        say(V_PORT_OWN_TERMINAL, {port.path});
        return port;
    }
    port.has_settings = true;
    port.device = DeviceId{device.st_rdev, device.st_dev};
    port.kernel_name = kernel_name_of(port);
    say(V_PORT_OPENS, {port.path});

    bool usable = true;
    say_pi_uart(port, &usable);
    say_usb_adapter(&port);
    if (!say_holders(port, argument, lock))
        usable = false;
    port.may_use_bus = usable;
    return port;
}

namespace {

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           a.c_line == b.c_line && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

void restore_port_settings(const PortFacts &port)
{
    if (!port.has_settings)
        return;
    const int fd = open(port.resolved.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A device that has gone takes its settings along; it is named unplugged.
        if (errno != ENOENT && errno != ENXIO && errno != ENODEV && errno != EIO)
            say(V_PORT_SETTINGS_NOT_RESTORED, {port.path, std::strerror(errno)});
        return;
    }
    termios now{};
    if (tcsetattr(fd, TCSANOW, &port.settings) != 0)
        say(V_PORT_SETTINGS_NOT_RESTORED, {port.path, std::strerror(errno)});
    else if (tcgetattr(fd, &now) != 0)
        say(V_PORT_SETTINGS_NOT_RESTORED, {port.path, std::strerror(errno)});
    else if (!same_settings(now, port.settings))
        say(V_PORT_SETTINGS_NOT_RESTORED, {port.path, "порт сообщает другие"});
    close(fd);
}

int list_ports(const char *directory)
{
    int offered = 0;
    std::vector<std::pair<std::string, std::string>> offered_names;  // name, target
    std::string forbidden;  // a serial port of the group dialout that this user may not open
    for (const std::string &name : serial_port_names_in(directory, OW_SYSTEM_ROOTS)) {
        if (check_interrupted)
            return EXIT_PORT;
        // Offered exactly when it is a free serial port that opens, as the
        // window's scan decides.
        const std::string path = std::string(directory) + name;
        struct stat node;
        const bool known = stat(path.c_str(), &node) == 0;
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            const struct group *dialout = errno == EACCES && known ? getgrnam("dialout") : nullptr;
            if (dialout && forbidden.empty() && node.st_gid == dialout->gr_gid)
                forbidden = path;
            continue;
        }
        close(fd);
        ++offered;
        offered_names.emplace_back(name, real_path(path));
        check_port(path);
    }
    // The Pi's serial0 and serial1 are links that the window does not offer.
    for (const char *alias : {"serial0", "serial1"}) {
        const std::string target = real_path(std::string(directory) + alias);
        for (const auto &[name, offered_target] : offered_names)
            if (!target.empty() && target == offered_target) {
                say(V_PORT_ALIAS, {alias, name});
                break;
            }
    }
    if (check_interrupted)
        return EXIT_PORT;
    if (offered == 0) {
        if (!forbidden.empty() && !in_group("dialout"))
            say(V_SUMMARY_NO_PORTS_ACCESS, {forbidden});
        else
            say(V_SUMMARY_NO_PORTS);
        return EXIT_PORT;
    }
    say(V_SUMMARY_PORTS, {std::to_string(offered)});
    return 0;
}

// vorlix-check: the setup check. It runs what the window runs (the same bus
// master, the same output look-up) on one port, stage by stage, and says in
// plain words what it finds: the port, the line, the search, the sensors,
// the outputs. It drives no output, holds no GPIO line, and gives back what
// it changes on the port.
//
// Verdicts (verdicts.cpp)
//   say                   print one verdict of the table, its {1}..{9} filled in
//   first_failure         exit status of the first failed verdict, 0 while none
//   stage_name            a stage's name as the lines begin with it
//   stage_of_status       the stage name of an exit status
// Who holds a device (holders.cpp)
//   find_holders          consoles, the kernel command line, login units, readable processes
//   cmdline_console       the console= word of the kernel command line that names a device
//   find_lock_holder      the process whose lock (flock) a device has
//   parse_lock_line       one line of /proc/locks: an flock's holder and node
//   same_device           whether a node or descriptor is the device (ptys: of the same devpts)
//   is_login_program      a getty's or login's command name
// Stage 1, the port (port_stage.cpp)
//   check_port            the device, its opening, who holds it, which UART or adapter: whether the bus may be used
//   restore_port_settings the line settings the port had before the check
//   list_ports            the names the window would offer, each with what stage 1 finds
// Stages 2 to 4, the bus (bus_stages.cpp, sensor_stage.cpp)
//   check_line            resets and their raw echoes: whether a presence was seen
//   check_search          three ROM searches: the sensors found
//   check_sensors         power, ten conversions with their reads, the likely family
//   clone_family          the family a DS18B20's ROM, scratchpad and conversion time fit best:
//                         likely with two clues or more and no tie, else possible
//   clone_family_text     the family in words (verdicts.cpp)
// Stage 5, the outputs (outputs_stage.cpp)
//   check_outputs         the path the window would take, asking only
#ifndef VORLIX_CHECK_H
#define VORLIX_CHECK_H

#include <sys/types.h>
#include <termios.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "onewire/onewire.h"

enum class Stage { PORT, LINE, SEARCH, SENSORS, OUTPUTS, SUMMARY };
enum class Mark { OK, INFO, WARNING, UNKNOWN, FAILURE, NONE };

// Exit statuses: 0 when every stage passes, else the first stage that failed.
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_PORT = 2;
constexpr int EXIT_NO_ECHO = 3;
constexpr int EXIT_HELD_LOW = 4;
constexpr int EXIT_NO_PRESENCE = 5;
constexpr int EXIT_SEARCH = 6;
constexpr int EXIT_SENSOR = 7;
constexpr int EXIT_OUTPUTS = 8;
// Ended by a signal: 128 and the signal's number, as a shell reports it.
constexpr int EXIT_SIGNAL_BASE = 128;

enum VerdictId {
    V_PORT_LINK,
    V_PORT_MISSING,
    V_PORT_NO_PERMISSION,
    V_PORT_OPEN_FAILED,
    V_PORT_NOT_SERIAL,
    V_PORT_SPECIAL_NODE,
    V_PORT_NO_PERMISSION_MEMBER,
    V_PORT_OPENS,
    V_PORT_OWN_TERMINAL,
    V_PORT_SESSION_TERMINAL,
    V_PORT_KERNEL_CONSOLE,
    V_PORT_GETTY_UNIT,
    V_PORT_HELD_BY_GETTY,
    V_PORT_HELD_BY_VORLIX,
    V_PORT_HELD_BY_CHECK,
    V_PORT_LOCKED,
    V_PORT_HELD_BY_OTHER,
    V_PORT_FREE,
    V_PORT_HOLDERS_UNKNOWN,
    V_PORT_FULL_UART,
    V_PORT_MINI_UART,
    V_PORT_BLUETOOTH,
    V_PORT_PI5_DEBUG,
    V_PORT_OTHER_UART,
    V_PORT_USB_ADAPTER,
    V_PORT_FTDI_LATENCY,
    V_PORT_ALIAS,
    V_PORT_BUS_OPEN_FAILED,
    V_PORT_UNPLUGGED,
    V_PORT_SETTINGS_NOT_RESTORED,
    V_LINE_FTDI_FAST,
    V_LINE_FTDI_SLOW,
    V_LINE_PRESENCE,
    V_LINE_NO_ECHO,
    V_LINE_GARBLED,
    V_LINE_HELD_LOW,
    V_LINE_NO_PRESENCE,
    V_LINE_UNSTEADY,
    V_LINE_LATE_ECHO,
    V_SEARCH_SENSOR,
    V_SEARCH_OTHER_DEVICE,
    V_SEARCH_GHOST,
    V_SEARCH_AGREE,
    V_SEARCH_NOTHING,
    V_SEARCH_BROKE_OFF,
    V_SEARCH_DISAGREE,
    V_SEARCH_NO_SENSORS,
    V_SEARCH_NO_OUTPUT,
    V_SENSOR_POWER_VDD,
    V_SENSOR_POWER_PARASITE,
    V_SENSOR_POWER_UNANSWERED,
    V_SENSOR_CONVERSION_TIME,
    V_SENSOR_CONVERT_FAILED,
    V_SENSOR_READINGS,
    V_SENSOR_READINGS_PARASITE,
    V_SENSOR_READ_FAILED,
    V_SENSOR_CRC,
    V_SENSOR_POWER_ON_VALUE,
    V_SENSOR_ZEROS,
    V_SENSOR_JUMP,
    V_SENSOR_FAMILY_LIKELY,
    V_SENSOR_FAMILY_POSSIBLE,
    V_SENSOR_FAMILY_UNKNOWN,
    V_OUTPUTS_DAEMON,
    V_OUTPUTS_DAEMON_EXPOSED,
    V_OUTPUTS_CHIP,
    V_OUTPUTS_LINE_HELD,
    V_OUTPUTS_LINE_HELD_UNNAMED,
    V_OUTPUTS_NO_ACCESS,
    V_OUTPUTS_CHIP_FAILED,
    V_OUTPUTS_NONE,
    V_OUTPUTS_BAD_ADDRESS,
    V_OUTPUTS_BAD_PORT,
    V_SUMMARY_OK,
    V_SUMMARY_FAILED,
    V_SUMMARY_PORTS,
    V_SUMMARY_NO_PORTS,
    V_SUMMARY_NO_PORTS_ACCESS,
    V_SUMMARY_INTERRUPTED,
    VERDICT_COUNT
};

struct Verdict {
    VerdictId id;
    Stage stage;
    Mark mark;
    // The exit status a failure gives, 0 for every other mark.
    int status;
    const char *text;
    // What to do; "" when there is nothing to do.
    const char *advice;
};

extern const Verdict VERDICTS[VERDICT_COUNT];
// The number of the signal (SIGINT, SIGTERM, SIGHUP) that ends the check,
// 0 while none came. Every stage looks at it between two exchanges, and
// the bus master sends nothing more once it is set.
extern volatile sig_atomic_t check_interrupted;
// Sleeps ms, or less when a signal ends the check meanwhile.
void pause_ms(int ms);

void say(VerdictId id, const std::vector<std::string> &fields = {});
int first_failure();
std::string stage_name(Stage stage);
std::string stage_of_status(int status);

// Who has a device open besides this process.
struct Holder {
    int pid;
    std::string name;  // the process's command name
};

// The master that holds a device's lock (flock), as /proc/locks names it.
struct LockHolder {
    bool held = false;
    int pid = 0;       // 0 when /proc/locks does not say
    std::string name;  // its command name, "" when unknown
};
// fd: a descriptor of the device, which must hold no lock itself.
LockHolder find_lock_holder(int fd);
struct LockLine {
    int pid = 0;
    dev_t filesystem = 0;
    uint64_t inode = 0;
};
// false for any line but an flock held.
bool parse_lock_line(const std::string &line, LockLine *lock);
// Whether the process is in the group (its own or a supplementary one).
bool in_group(const char *group);

struct Holders {
    // Where the kernel console is on it ("/proc/consoles", "console=..."), "" when it is not.
    std::string kernel_console;
    std::string console_option;  // the console= word of the command line that names it
    // An active login unit on it ("serial-getty@ttyS0.service"), "" when none.
    std::string login_unit;
    std::vector<Holder> processes;
    // Processes whose descriptors could not be read.
    int unreadable = 0;
};

// A device node's identity: its number, and the filesystem it lives on,
// which tells pseudo-terminals of different devpts instances apart.
struct DeviceId {
    dev_t rdev = 0;
    dev_t filesystem = 0;
};

struct stat;
// Whether a node or descriptor (as stat gives it) is that device.
bool same_device(const struct stat &st, const DeviceId &device);

// names: the names the device goes by (the argument's and its target's).
Holders find_holders(const DeviceId &device, const std::vector<std::string> &names);
std::string cmdline_console(const DeviceId &device, const std::vector<std::string> &names);
bool is_login_program(const std::string &name);

// What stage 1 learnt, for the stages that follow.
struct PortFacts {
    std::string path;      // as given, under /dev when it was a bare name
    std::string resolved;  // links followed
    DeviceId device;
    bool may_use_bus = false;
    bool has_settings = false;
    std::string kernel_name;   // the kernel's name of the tty (ttyAMA0), from sysfs
    std::string latency_file;  // an FTDI adapter's latency_timer, "" for others
    // The line settings found, put back once the bus stages are over.
    struct termios settings {};
};

PortFacts check_port(const std::string &argument);
// Said when they do not come back.
void restore_port_settings(const PortFacts &port);
int list_ports(const char *directory);

struct FoundSensor {
    uint8_t rom[OW_ROM_SIZE];
};

bool check_line(const PortFacts &port);
bool check_search(const PortFacts &port, std::vector<FoundSensor> *sensors);
bool check_sensors(const PortFacts &port, const std::vector<FoundSensor> &sensors);
// After a failed exchange: whether the port's device has gone (unplugged),
// said once as the port's failure.
bool say_if_unplugged(const PortFacts &port);
bool check_outputs();

enum class CloneFamily { UNKNOWN, A, B, C, D1, D2 };
struct FamilyGuess {
    CloneFamily family;
    int agreeing;          // the clues that fit it
    int clues;             // the clues there were
    bool tied;             // another family fits as many
    std::string evidence;  // which ones fit, in words
};
// scratchpad: read after a conversion; conversion_ms < 0 when not measured.
FamilyGuess clone_family(const uint8_t *rom, const uint8_t *scratchpad, int conversion_ms);
// What the family is, in words.
std::string clone_family_text(CloneFamily family);

#endif

// 1-Wire bus master over a serial port (UART method).
//
// A reset is the byte 0xF0 at 9600 baud, every time slot one byte at
// 115200 baud; what the bus did is read from the echo of each byte.
//
// Every bus operation returns 1 (or a value) on success and 0 on failure and
// leaves the reason in the calling thread's last error, read with
// ow_last_error(). Nothing is retried.
//
// Per thread: the last error, the search state, and how late the thread's
// timed sleeps wake (the slot wait's, on a timer of the thread's own). Per
// process, unguarded: the port table with the default-port slot, and what
// each port's echoes taught the slot wait, which belongs to the port as its
// descriptor does. One port is driven by one thread at a time.
//
// A port whose device hangs up or is gone (POLLHUP, EIO, ENODEV) has its
// descriptor closed at once, so that the kernel can give the device its name
// again when it comes back; the port stays open, its exchanges fail as on a
// dead line, until ow_reopen_port finds the device at the same path.
//
// Port and error state (port.cpp)
//   ow_init             set the default-port slot to OW_NO_PORT, last error 0
//   ow_open_port        open and lock a device, 115200 8N1 raw, low latency: descriptor or handle, 0 (errors 1, 6, 9);
//                       the lock keeps other programs out (9), this program's further ids share it
//   ow_resolve_port     map OW_DEFAULT_PORT, flush input: the port id (error 0 or 1)
//   ow_close_port       lower DTR/RTS, low latency off, close: 1, or 0 when not open (error 0 or 1);
//                       the lines and the flag stay while another id of this program is on the device
//   ow_close_all_ports  low latency off, close every descriptor, modem lines left as they are
//   ow_reopen_port      open the device of a port that hung up again, set up as on open: 1 or 0 (error 0 or 1)
//   ow_flush_input      drop the input pending now; last error untouched
//   ow_set_speed        9600 or 115200 baud: 1, or 0 with OW_ERR_SPEED
//   ow_port_handle      file descriptor of the resolved port, 0 when not open or its device is away
//   ow_last_error       the calling thread's last error
//   ow_set_stop_flag    once *flag is nonzero, no further byte is written: every exchange fails (OW_ERR_IO)
// Line settings (line_settings.cpp), of the bus port and of the port scan's probe
//   ow_raw_line_settings  raw 8N1 from zeros at 9600 or 115200; the bus port's adds VEOF, VSTART, VSTOP
// Which nodes are serial ports (port_nodes.cpp), for the window's port scan and the setup check
//   ow_is_pty_slave     whether a device number is a pseudo-terminal's (numbered per devpts instance)
//   ow_read_text        a sysfs, /proc or device-tree text without its trailing newlines and NULs ("" if unreadable)
//   ow_port_node        what a node is, from the node, sysfs and /proc, before any open: 1 for a
//                       serial port (a tty-class device, or a pty) that is no console and no
//                       process's controlling terminal, else 0 with the kind in node->kind
// Link primitives (link.cpp)
//   ow_reset            reset pulse: 1 on presence, else 0 (errors 1..4)
//   ow_reset_echo       reset pulse, its raw echo: 1 when exactly one byte came back, whatever it is
//                       (errors 1, 3, 4, 6)
//   ow_write_bit        one write slot; options 1 wait for echo, 2 also drop it
//   ow_read_bit         one read slot: the bit; options 2 flush, 4 send, 1 wait
//   ow_touch_byte       eight write slots, echoes read back (errors 0, 1, 3)
//   ow_write_block      count bytes as 8 x count slots in one write: 1 or 0
//   ow_read_block       count bytes from 8 x count read slots in one write: 1 or 0
// Network layer (network.cpp)
//   ow_crc8             Dallas/Maxim CRC-8: 0..255, 0 with OW_ERR_ARGUMENT
//   ow_rom_crc_ok       whether a ROM code's last byte is the CRC-8 of its first seven; last error untouched
//   ow_skip_rom         reset + 0xCC: 1 or 0
//   ow_match_rom        reset + 0x55 + the 8 ROM bytes: 1 or 0
//   ow_search_reset     clear the thread's search state: always 1
//   ow_search_next      next ROM code of the enumeration: 1 or 0 (OW_ERR_NO_DATA at the end)
//   ow_search_step      one search pass with a given state and command byte: 1 or 0
//   ow_search_state     the calling thread's search state
// DS18x20 commands (ds18.cpp)
//   ds18_convert             0x44 to the addressed sensors, then sleep wait_ms: 1 or 0
//   ds18_read_scratchpad     0xBE and 9 bytes read: 1 or 0
//   ds18_read_power_supply   0xB4 and one read slot: 1 with parasite set when a sensor answers 0, or 0
//   ds18_decode_temperature  CRC check and degrees Celsius: OW_OK or OW_ERR_CRC
#ifndef VORLIX_ONEWIRE_H
#define VORLIX_ONEWIRE_H

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/types.h>

typedef int PortId;

enum OwError {
    OW_OK = 0,
    OW_ERR_NO_PORT = 1,
    OW_ERR_NO_PRESENCE = 2,
    OW_ERR_IO = 3,
    OW_ERR_SPEED = 4,
    OW_ERR_SEARCH = 5,
    OW_ERR_ARGUMENT = 6,
    OW_ERR_NO_DATA = 7,
    OW_ERR_CRC = 8,
    // Another program holds the device's lock (flock): two masters on one
    // bus spoil each other's slots.
    OW_ERR_PORT_BUSY = 9,
};

constexpr PortId OW_ANY_PORT = -1;
constexpr PortId OW_NO_PORT = -2;
constexpr PortId OW_DEFAULT_PORT = -10;
constexpr int OW_STATIC_PORT_COUNT = 1000;

constexpr int OW_ROM_SIZE = 8;
constexpr int OW_BLOCK_MAX = 999999;

// ow_write_bit / ow_read_bit options
constexpr int OW_SLOT_WAIT = 1;
constexpr int OW_SLOT_DROP_ECHO = 2;  // ow_write_bit, with OW_SLOT_WAIT
constexpr int OW_SLOT_FLUSH = 2;      // ow_read_bit
constexpr int OW_SLOT_SEND = 4;       // ow_read_bit

constexpr uint8_t OW_CMD_SKIP_ROM = 0xCC;
constexpr uint8_t OW_CMD_MATCH_ROM = 0x55;
constexpr uint8_t OW_CMD_SEARCH_ROM = 0xF0;

constexpr uint8_t DS18_CMD_CONVERT_T = 0x44;
constexpr uint8_t DS18_CMD_READ_SCRATCHPAD = 0xBE;
constexpr uint8_t DS18_CMD_READ_POWER_SUPPLY = 0xB4;
constexpr int DS18_SCRATCHPAD_SIZE = 9;
constexpr uint8_t DS18B20_FAMILY = 0x28;
constexpr uint8_t DS18S20_FAMILY = 0x10;

// What came back from one reset pulse: the number of echo bytes pending
// when the reset wait ended, and the first of them (0 when none).
struct OwResetEcho {
    int count;
    uint8_t first;
};

// What a node is, as ow_port_node judges it: OW_NODE_PORT, or why it is none.
enum OwNodeKind {
    OW_NODE_PORT = 0,
    OW_NODE_MISSING,
    OW_NODE_DIRECTORY,
    OW_NODE_REGULAR_FILE,
    OW_NODE_FIFO,
    OW_NODE_SOCKET,
    OW_NODE_BLOCK_DEVICE,
    OW_NODE_OTHER_DEVICE,          // a character device outside the tty class
    OW_NODE_TTY_ALIAS,             // /dev/tty, the opener's own controlling terminal
    OW_NODE_CONSOLE_ALIAS,         // /dev/console
    OW_NODE_PTMX,                  // /dev/ptmx, which makes a new pty when opened
    OW_NODE_VIRTUAL_CONSOLE,       // tty0..tty63
    OW_NODE_ACTIVE_CONSOLE,        // a console the kernel writes to (class/tty/console/active)
    OW_NODE_CONTROLLING_TERMINAL,  // some process's controlling terminal: a shell's, a login's
};

// Where sysfs and proc are mounted: OW_SYSTEM_ROOTS, or trees of a test's own.
struct OwPortRoots {
    const char *sys;
    const char *proc;
};
constexpr OwPortRoots OW_SYSTEM_ROOTS = {"/sys", "/proc"};

struct OwPortNode {
    OwNodeKind kind;
    unsigned device_major;  // of a character or block device, else 0
    unsigned device_minor;
    char device_class[32];  // OW_NODE_OTHER_DEVICE: its sysfs class ("mem", "misc"), "" when none
    // OW_NODE_CONTROLLING_TERMINAL: the session's leader (or, where /proc
    // does not show it, another process of the session) and its command name.
    int session_pid;
    char session_name[64];
    bool own_session;  // the calling process's own session is one of them
};

struct SearchState {
    int32_t last_discrepancy;
    uint8_t last_device_flag;
    uint8_t rom[OW_ROM_SIZE];
};

// The process-wide default-port slot: OW_NO_PORT or the allocated handle.
extern PortId ow_default_port;

void ow_init();
int ow_open_port(const char *name, PortId port);
PortId ow_resolve_port(PortId port);
int ow_close_port(PortId port);
int ow_reopen_port(PortId port);
void ow_close_all_ports();
void ow_flush_input(PortId port);
int ow_set_speed(PortId port, int baud);
int ow_port_handle(PortId port);
int ow_last_error();
// A signal handler sets *flag; the waits of an exchange under way still run
// to their give-up times, but nothing more goes out on any port.
void ow_set_stop_flag(const volatile sig_atomic_t *flag);
struct termios;
void ow_raw_line_settings(struct termios *settings, int baud, bool bus_control_chars);

// path: as given, links followed.
int ow_port_node(const char *path, const OwPortRoots *roots, OwPortNode *node);
int ow_is_pty_slave(dev_t rdev);
std::string ow_read_text(const std::string &path);

int ow_reset(PortId port);
// The echo is not judged: 0xF0 (no presence) and 0x00 (the line held low)
// come back as 1 like a presence. A failed switch back to 115200 baud
// leaves OW_ERR_SPEED with the echo's result, as in ow_reset.
int ow_reset_echo(OwResetEcho *echo, PortId port);
void ow_write_bit(int bit, PortId port, int options);
int ow_read_bit(PortId port, int options);
void ow_touch_byte(int value, PortId port);
int ow_write_block(const uint8_t *data, int count, PortId port);
int ow_read_block(uint8_t *buffer, int count, PortId port);

int ow_crc8(const uint8_t *data, int length);
// The search hands back codes as the bus gave them; noise on the line can
// make one of a device that is not there, which this tells apart.
bool ow_rom_crc_ok(const uint8_t *rom);
int ow_skip_rom(PortId port);
int ow_match_rom(const uint8_t *rom, PortId port);
int ow_search_reset();
int ow_search_next(uint8_t *rom_out, PortId port);
int ow_search_step(uint8_t *rom_out, SearchState *state, PortId port, int command);
SearchState *ow_search_state();

int ds18_convert(int wait_ms, PortId port);
int ds18_read_scratchpad(uint8_t *scratchpad, PortId port);
// A parasite-powered sensor holds the read slot low; one with its own
// supply lets it read 1.
int ds18_read_power_supply(int *parasite, PortId port);
int ds18_decode_temperature(int family, const uint8_t *scratchpad, float *temperature);

#endif

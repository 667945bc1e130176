// Bus port and error state: open/close with the modem lines, the default
// port alias, line speed, and the calling thread's last error.
#include "onewire/onewire.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "onewire/clock.h"
#include "onewire/port_table.h"
#include "onewire/thread_state.h"

PortId ow_default_port = OW_NO_PORT;

namespace {

constexpr int OW_BUS_BAUD = 115200;
constexpr int OPEN_SETTLE_MS = 20;

// Holds the last error and the search state of each thread, while ow_default_port is shared by the
// whole process.
thread_local OwThreadRecord thread_record{};

bool is_static_id(PortId port)
{
    return port >= 0 && port < OW_STATIC_PORT_COUNT;
}

// The line of a device just opened: modem lines up, then idle write-1
// slots to settle the bus; their outcome does not matter.
void set_up_line(PortId id)
{
    ow_pt_set_modem_line(id, TIOCM_DTR, true);
    ow_pt_set_modem_line(id, TIOCM_RTS, true);
    ow_sleep_ms(OPEN_SETTLE_MS);
    ow_touch_byte(0xFF, id);
    ow_flush_input(id);
}

}  // namespace

OwThreadRecord &ow_thread_record()
{
    return thread_record;
}

void ow_set_last_error(int code)
{
    thread_record.last_error = code;
}

// Ports already open stay open; only the alias forgets its handle.
void ow_init()
{
    ow_default_port = OW_NO_PORT;
    ow_set_last_error(OW_OK);
}

// For a static id the result is the descriptor, and later calls take the id itself; for the other
// two kinds of port it is the handle.
int ow_open_port(const char *name, PortId port)
{
    PortId open_as;
    if (is_static_id(port)) {
        ow_close_port(port);
        open_as = port;
    } else if (port == OW_DEFAULT_PORT) {
        ow_close_port(OW_DEFAULT_PORT);
        open_as = OW_ANY_PORT;
    } else if (port == OW_ANY_PORT) {
        open_as = OW_ANY_PORT;
    } else {
        ow_set_last_error(OW_ERR_ARGUMENT);
        return 0;
    }

    // ow_pt_open can return 0 without a system call, as for a null name; an EWOULDBLOCK left from
    // earlier would then read as a busy port.
    errno = 0;
    const int opened = ow_pt_open(name, OW_BUS_BAUD, open_as);
    if (opened == 0) {
        ow_set_last_error(errno == EWOULDBLOCK ? OW_ERR_PORT_BUSY : OW_ERR_NO_PORT);
        return 0;
    }
    // Opening static port 3 may return descriptor 7: the id used from here on is 3, the value
    // returned is 7.
    const PortId id = open_as == OW_ANY_PORT ? opened : port;
    if (port == OW_DEFAULT_PORT)
        ow_default_port = id;

    set_up_line(id);
    // The settling slots and the close above may have left an error of their own.
    ow_set_last_error(OW_OK);
    return opened;
}

int ow_reopen_port(PortId port)
{
    if (port == OW_DEFAULT_PORT)
        port = ow_default_port;
    if (!ow_pt_is_open(port)) {
        ow_set_last_error(OW_ERR_NO_PORT);
        return 0;
    }
    // A port whose device is still there succeeds with its line untouched.
    if (ow_pt_is_away(port)) {
        // A failed attempt leaves the id open and away, so the call can be repeated with the same
        // id.
        if (!ow_pt_reopen(port)) {
            ow_set_last_error(OW_ERR_NO_PORT);
            return 0;
        }
        set_up_line(port);
    }
    ow_set_last_error(OW_OK);
    return 1;
}

// The id comes back on failure too, so callers must check ow_last_error(). A port whose device is
// away still counts as open here.
PortId ow_resolve_port(PortId port)
{
    if (port == OW_DEFAULT_PORT)
        port = ow_default_port;
    if (ow_pt_is_open(port)) {
        ow_set_last_error(OW_OK);
        ow_flush_input(port);
    } else {
        ow_set_last_error(OW_ERR_NO_PORT);
    }
    return port;
}

int ow_close_port(PortId port)
{
    const bool alias = port == OW_DEFAULT_PORT;
    if (alias)
        port = ow_default_port;
    if (!ow_pt_is_open(port)) {
        ow_set_last_error(OW_ERR_NO_PORT);
        return 0;
    }
    // The modem lines are the device's: another id of this program on it
    // still drives the bus, and an adapter may draw its power from them.
    if (!ow_pt_shares_device(port)) {
        ow_pt_set_modem_line(port, TIOCM_DTR, false);
        ow_pt_set_modem_line(port, TIOCM_RTS, false);
    }
    ow_pt_close(port);
    if (alias)
        ow_default_port = OW_NO_PORT;
    ow_set_last_error(OW_OK);
    return 1;
}

void ow_close_all_ports()
{
    ow_pt_close_all();
    ow_default_port = OW_NO_PORT;
}

void ow_flush_input(PortId port)
{
    const int pending = ow_pt_pending(port);
    if (pending <= 0)
        return;
    std::vector<uint8_t> scratch(static_cast<size_t>(pending));
    // Reads no more than was counted, so bytes arriving after the count stay pending.
    ow_pt_read(port, scratch.data(), pending);
}

int ow_set_speed(PortId port, int baud)
{
    speed_t speed;
    if (baud == 9600)
        speed = B9600;
    else if (baud == 115200)
        speed = B115200;
    else {
        ow_set_last_error(OW_ERR_SPEED);
        return 0;
    }
    // Without this check a port that is closed or away would mean
    // descriptor 0, stdin.
    const int fd = ow_pt_descriptor(port);
    if (fd == 0) {
        ow_set_last_error(OW_ERR_SPEED);
        return 0;
    }
    // Starts from the current settings so that only the speed changes. TCSANOW does not wait for
    // queued output, so the previous exchange must be over by now. Success leaves the last error
    // as it was.
    struct termios tio {};
    if (tcgetattr(fd, &tio) != 0 || cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0) {
        ow_set_last_error(OW_ERR_SPEED);
        return 0;
    }
    return 1;
}

int ow_port_handle(PortId port)
{
    // Resolving also drops pending input, so asking for the handle in the middle of an exchange
    // loses its echoes.
    const PortId resolved = ow_resolve_port(port);
    if (ow_last_error() != OW_OK)
        return 0;
    const int fd = ow_pt_descriptor(resolved);
    // A port whose device is away has no descriptor.
    if (fd == 0)
        ow_set_last_error(OW_ERR_NO_PORT);
    return fd;
}

void ow_set_stop_flag(const volatile sig_atomic_t *flag)
{
    // Keeps the pointer, not the value: the flag must outlive its use, and ow_pt_write reads it
    // before each write. A null pointer turns the check off.
    ow_pt_stop_flag = flag;
}

int ow_last_error()
{
    return thread_record.last_error;
}

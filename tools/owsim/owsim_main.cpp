// The bus simulator as a program of its own, for the end-to-end tests and
// the demo: it prints the slave path and then takes faults and temperature
// changes as commands on stdin.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tools/owsim/bus_sim.h"

namespace {

// Turns command-line options into a list of devices and settings, builds one BusSim from them,
// then feeds it text commands until it is told to end. parse_options only fills an Options, so
// nothing is opened until the whole command line has been accepted; main then adds the devices,
// starts the simulator, makes the link and prints the path, in that order. From there serve cuts
// stdin into lines, run_command maps each line to a BusSim call and hands back a Reply, and serve
// prints it. The simulator answers the bus master on its own thread meanwhile, so commands take
// effect on a live bus. The signal handler shares just one flag with the rest, which lets main do
// its cleanup after a signal too.
const char USAGE[] =
    "usage: owsim [options]\n"
    "A simulated 1-Wire bus behind a pseudo-terminal. Prints the slave path on the\n"
    "first line of stdout, then reads commands from stdin, one a line, and answers\n"
    "each with one line, \"ok ...\" or \"error ...\". Exits on quit, SIGTERM, SIGINT\n"
    "and, unless --daemon is given, at the end of stdin.\n"
    "\n"
    "options:\n"
    "  --wire               echo every byte after its time on the wire (default: at once)\n"
    "  --latency-us N       adapter latency, added once per exchange\n"
    "  --conversion-ms N    conversion time of every sensor (default: each model's own,\n"
    "                       750 for a DS18S20, A 600, B 675, C 30, D1 525, D2 11)\n"
    "  --link PATH          make PATH a symlink to the slave; a stale link is replaced,\n"
    "                       the link is removed at exit\n"
    "  --ds18b20 ROM TEMP   a genuine DS18B20 at TEMP degC (also written ROM=TEMP)\n"
    "  --clone MODEL ROM TEMP  a DS18B20 of the model MODEL at TEMP degC (also written\n"
    "                       MODEL ROM=TEMP); MODEL is A (genuine), B, C, D1 or D2:\n"
    "                         power-up scratchpad; bytes 5..7 after a conversion\n"
    "                         A   50 05 4B 46 7F FF 0C 10; FF, 10 - (byte 0 & 0F), 10\n"
    "                         B   50 05 4B 46 7F FF 0C 10; FF 0C 10\n"
    "                         C   50 05 55 00 7F FF 0C 10; FF 0C 10\n"
    "                         D1  90 01 55 05 7F 00 0C 66 (25.0); 00 0C 66\n"
    "                         D2  90 01 55 05 7F 7E 81 66 (25.0); 7E 81 66; keeps its\n"
    "                             last scratchpad when unplugged for up to 1 s\n"
    "  --ds18s20 ROM TEMP   a DS18S20 at TEMP degC (also written ROM=TEMP)\n"
    "  --device ROM         a device of another kind: answers ROM commands only\n"
    "  --parasite ROM       the sensor ROM (given before) is on parasite power: it pulls\n"
    "                       the read slots after Read Power Supply (0xB4) low; sensors\n"
    "                       are on an external supply unless told\n"
    "  --drift PER_SECOND   every sensor's temperature moves by this much per second\n"
    "  --daemon             keep running at the end of stdin\n"
    "  --help               this text\n"
    "\n"
    "ROM: FF-SSSSSSSSSSSS-CC (family, serial most significant digit first, CRC)\n"
    "     or 16 hex digits in bus order (family byte first); the CRC is taken as given.\n"
    "\n"
    "commands:\n"
    "  temp ROM CELSIUS     the temperature of the next conversions\n"
    "  raw ROM LOW HIGH     the next conversions store these two hex bytes\n"
    "  drift ROM PER_SECOND the temperature moves by this much per second\n"
    "  unplug ROM | plug ROM  a sensor plugged back reads its power-up scratchpad\n"
    "                       until its next conversion\n"
    "  crc ROM N            the next N scratchpad reads carry a wrong CRC\n"
    "  low ROM N            the data line is held low through the sensor's next N\n"
    "                       scratchpad reads: nine zero bytes each\n"
    "  parasite ROM on|off  the sensor on parasite power or on an external supply\n"
    "  add ds18b20|ds18s20 ROM CELSIUS | add clone MODEL ROM CELSIUS | add device ROM\n"
    "  conversion MS        conversion time of every sensor\n"
    "  drop N               the next N echo bytes never come\n"
    "  extra N              N surplus bytes 0xFF after the next echo\n"
    "  late MS N            the next N echoes come MS milliseconds late\n"
    "  mute on|off          the adapter answers nothing at all\n"
    "  short on|off         the data line shorted to ground: every echo 0x00, no device\n"
    "                       sees anything\n"
    "  noise N              the echo of every Nth time slot never comes (0: off)\n"
    "  vanish               the port disappears\n"
    "  counters             the traffic counters as key=value\n"
    "  zero                 the counters back to zero\n"
    "  path                 the slave path\n"
    "  quit\n";

// Written by the signal handler and polled by serve. volatile sig_atomic_t is the type that a
// handler may store to while the main flow reads it.
volatile sig_atomic_t stop_signal = 0;

// Only raises the flag: stopping the thread and removing the link are not things a handler may do,
// so they wait until serve has returned to main.
void on_signal(int)
{
    stop_signal = 1;
}

// Accepts text only if all of it is one decimal number within low..high, both included; on failure
// *out keeps its old value. The ranges the callers pass also make their later casts from long to
// int lossless.
bool parse_int(const std::string &text, long low, long high, long *out)
{
    char *end = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so an old value
    // has to be cleared first.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test: strtol then converts nothing, but end points at the
    // terminator, just as after a complete number. For "12x" end stops at the x and the text is
    // refused.
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        return false;
    *out = value;
    return true;
}

// Same whole-text rule as parse_int, but without a range: "21.5" passes, "21.5C" leaves end at the
// C and fails.
bool parse_double(const std::string &text, double *out)
{
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0')
        return false;
    *out = value;
    return true;
}

// One byte in hex, with or without a 0x prefix, which strtoul takes in base 16. Four characters
// leave room for "0xFF"; "1FF" is short enough but is 511, above 0xFF, and is refused.
bool parse_hex_byte(const std::string &text, uint8_t *out)
{
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || text.size() > 4 || *end != '\0' || value > 0xFF)
        return false;
    *out = static_cast<uint8_t>(value);
    return true;
}

// One device as the user described it, before it exists in the simulator. Both the options and the
// add command fill it, and add_device turns it into the matching BusSim call.
struct Sensor {
    // "ds18b20", "ds18s20" or "device"; add_device compares these exact strings. A clone has the
    // kind "ds18b20" and differs only in its model.
    std::string kind;
    SimRom rom;
    // Stays 0.0 and unused for the kind "device", which has no temperature.
    double celsius;
    SimModel model = SimModel::GENUINE;
    // Set by --parasite only. main applies it once the device has been added; add_device does not
    // look at it.
    bool parasite = false;
};

struct Options {
    bool wire = false;
    long latency_us = 0;
    // -1 means not given, which leaves each model its own time. The option accepts 0 to 60000, so
    // no user value can be mistaken for it.
    long conversion_ms = -1;
    // Empty when no link is wanted; main tests for that both before making the link and before
    // removing it.
    std::string link;
    std::vector<Sensor> devices;
    // Applies to every sensor on the command line wherever --drift stands among the options,
    // because main reads it after parsing has ended.
    double drift = 0.0;
    bool daemon = false;
};

// "ROM=TEMP" in one argument, or ROM and TEMP as two.
bool take_sensor(const std::string &kind, SimModel model, int argc, char **argv, int *i, Options *options)
{
    // On entry *i is the index of the ROM argument, on success that of the last argument used, so
    // the caller's loop steps on to the next option. With --ds18b20 at 1, ROM at 2 and TEMP at 3,
    // *i goes from 2 to 3 and the loop continues at 4; with ROM=TEMP at 2 it stays 2.
    std::string rom_text = argv[*i];
    std::string temp_text;
    const size_t equals = rom_text.find('=');
    if (equals != std::string::npos) {
        // The temperature has to be copied out before the resize cuts it off the same string.
        temp_text = rom_text.substr(equals + 1);
        rom_text.resize(equals);
    } else if (*i + 1 < argc) {
        // Without a further argument temp_text stays empty, and parse_double below refuses it.
        temp_text = argv[++*i];
    }
    Sensor sensor{kind, {}, 0.0, model};
    if (!sim_parse_rom(rom_text, &sensor.rom)) {
        std::fprintf(stderr, "owsim: bad ROM code '%s'\n", rom_text.c_str());
        return false;
    }
    if (!parse_double(temp_text, &sensor.celsius)) {
        std::fprintf(stderr, "owsim: bad temperature '%s' for %s\n", temp_text.c_str(), rom_text.c_str());
        return false;
    }
    options->devices.push_back(sensor);
    return true;
}

// Works from left to right and stops at the first bad argument. Order matters in one case:
// --parasite looks only among the sensors already read.
bool parse_options(int argc, char **argv, Options *options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches none of its branches because of
        // this flag, and so ends in the final else as a bad argument.
        const bool has_value = i + 1 < argc;
        if (arg == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (arg == "--wire") {
            options->wire = true;
        } else if (arg == "--daemon") {
            options->daemon = true;
        } else if (arg == "--latency-us" && has_value) {
            if (!parse_int(argv[++i], 0, 10000000, &options->latency_us))
                return false;
        } else if (arg == "--conversion-ms" && has_value) {
            if (!parse_int(argv[++i], 0, 60000, &options->conversion_ms))
                return false;
        } else if (arg == "--link" && has_value) {
            options->link = argv[++i];
        } else if (arg == "--drift" && has_value) {
            if (!parse_double(argv[++i], &options->drift))
                return false;
        } else if ((arg == "--ds18b20" || arg == "--ds18s20") && has_value) {
            ++i;
            // Dropping the two dashes gives the kind: "--ds18b20" becomes "ds18b20".
            if (!take_sensor(arg.substr(2), SimModel::GENUINE, argc, argv, &i, options))
                return false;
        } else if (arg == "--clone" && has_value) {
            SimModel model{};
            if (!sim_parse_model(argv[++i], &model)) {
                std::fprintf(stderr, "owsim: unknown model '%s'\n", argv[i]);
                return false;
            }
            // i stands on MODEL here and has to move on to ROM. has_value only vouched for one
            // argument after --clone, hence the new bounds check.
            if (++i >= argc || !take_sensor("ds18b20", model, argc, argv, &i, options))
                return false;
        } else if (arg == "--parasite" && has_value) {
            SimRom rom{};
            // Stays null both for a ROM code that does not parse and for one that no sensor has,
            // so one message covers both. The pointer leads into the devices vector and is used
            // before anything is added to it, since growth could move the elements.
            Sensor *sensor = nullptr;
            if (sim_parse_rom(argv[++i], &rom)) {
                for (Sensor &s : options->devices) {
                    if (s.rom == rom && s.kind != "device")
                        sensor = &s;
                }
            }
            if (sensor == nullptr) {
                std::fprintf(stderr, "owsim: --parasite '%s' names no sensor given before\n", argv[i]);
                return false;
            }
            sensor->parasite = true;
        } else if (arg == "--device" && has_value) {
            Sensor device{"device", {}, 0.0};
            if (!sim_parse_rom(argv[++i], &device.rom)) {
                std::fprintf(stderr, "owsim: bad ROM code '%s'\n", argv[i]);
                return false;
            }
            options->devices.push_back(device);
        } else {
            std::fprintf(stderr, "owsim: bad argument '%s'\n", arg.c_str());
            return false;
        }
    }
    return true;
}

// A kind other than the two sensors becomes a device that answers ROM commands only, so callers
// check the kind beforehand.
void add_device(BusSim &sim, const Sensor &device)
{
    if (device.kind == "ds18b20")
        sim.add_ds18b20(device.rom, device.celsius, device.model);
    else if (device.kind == "ds18s20")
        sim.add_ds18s20(device.rom, device.celsius);
    else
        sim.add_device(device.rom);
}

// Replaces an existing symlink but refuses any other kind of file, so a mistyped path cannot cost
// the user a real file.
bool make_link(const std::string &link, const std::string &target)
{
    struct stat st;
    // lstat looks at the link itself. stat would follow it and fail on a stale link whose pty is
    // gone, and symlink would then fail because the name is still taken.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "owsim: %s exists and is not a symlink\n", link.c_str());
            return false;
        }
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "owsim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Puts all counters on one line, separated by spaces, because every command is answered with
// exactly one line.
std::string counters_text(const SimCounters &c)
{
    std::ostringstream out;
    out << "resets=" << c.resets << " presence_pulses=" << c.presence_pulses << " rom_commands=" << c.rom_commands
        << " skip_rom=" << c.skip_rom << " match_rom=" << c.match_rom << " search_rom=" << c.search_rom
        << " function_commands=" << c.function_commands << " convert_t=" << c.convert_t
        << " read_scratchpad=" << c.read_scratchpad << " slots=" << c.slots
        << " read_power_supply=" << c.read_power_supply;
    return out.str();
}

// What serve prints for a command; with quit set it returns after printing, so the last answer
// still reaches the user.
struct Reply {
    bool quit = false;
    std::string text;
};

Reply error(const std::string &why)
{
    return Reply{false, "error " + why};
}

Reply ok(const std::string &what)
{
    return Reply{false, what.empty() ? "ok" : "ok " + what};
}

// The device named by words[1], which must exist.
bool named_rom(BusSim &sim, const std::vector<std::string> &words, SimRom *rom, std::string *why)
{
    if (words.size() < 2 || !sim_parse_rom(words[1], rom)) {
        *why = "bad ROM code";
        return false;
    }
    // The BusSim setters silently do nothing for a ROM code they don't find, so this check is what
    // turns an unknown device into an error reply.
    if (!sim.has_device(*rom)) {
        *why = "no device " + sim_format_rom(*rom);
        return false;
    }
    return true;
}

// Each branch tests the verb together with the number of words, and for on/off commands the word
// itself. A known verb used wrongly can therefore fall through to the last line and be answered as
// unknown: "mute maybe" matches no branch.
Reply run_command(BusSim &sim, const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return error("empty command");
    const std::string &verb = words[0];
    const size_t n = words.size();
    SimRom rom{};
    std::string why;
    long a = 0;
    long b = 0;
    double value = 0.0;

    if (verb == "quit")
        return Reply{true, "ok bye"};
    if (verb == "counters" && n == 1)
        return ok(counters_text(sim.counters()));
    if (verb == "zero" && n == 1) {
        sim.reset_counters();
        return ok("");
    }
    if (verb == "path" && n == 1)
        return ok(sim.path());
    if (verb == "vanish" && n == 1) {
        // Returns only when the pty master has been closed, so the reply tells a test that the
        // port is already gone. The program itself goes on taking commands.
        sim.vanish();
        return ok("vanished");
    }
    if (verb == "short" && n == 2 && (words[1] == "on" || words[1] == "off")) {
        sim.set_short(words[1] == "on");
        return ok("short " + words[1]);
    }
    if (verb == "noise" && n == 2) {
        if (!parse_int(words[1], 0, 1000000, &a))
            return error("bad period");
        // Also restarts the count of slots: after "noise 3" the third time slot from now is the
        // first to lose its echo, then the sixth.
        sim.drop_every(int(a));
        return ok("noise " + words[1]);
    }
    if (verb == "mute" && n == 2 && (words[1] == "on" || words[1] == "off")) {
        sim.set_mute(words[1] == "on");
        return ok("mute " + words[1]);
    }
    // A new count replaces what is left of the old one and is not added to it, so "drop 0" cancels
    // a pending drop.
    if ((verb == "drop" || verb == "extra") && n == 2) {
        if (!parse_int(words[1], 0, 1000000, &a))
            return error("bad count");
        if (verb == "drop")
            sim.drop_echoes(int(a));
        else
            sim.extra_echoes(int(a));
        return ok(verb + " " + words[1]);
    }
    if (verb == "late" && n == 3) {
        if (!parse_int(words[1], 0, 600000, &a) || !parse_int(words[2], 0, 1000000, &b))
            return error("bad delay or count");
        sim.delay_echoes(int(a), int(b));
        return ok("late " + words[1] + " " + words[2]);
    }
    if (verb == "conversion" && n == 2) {
        // 0 is a valid time here. Negative values, which would give each model its own time back,
        // are outside the range, so that state cannot be restored by command.
        if (!parse_int(words[1], 0, 60000, &a))
            return error("bad time");
        sim.set_conversion_ms(int(a));
        return ok("conversion " + words[1]);
    }
    // Has to come before the general add below, which would reject "clone" as an unknown kind.
    if (verb == "add" && n >= 4 && words[1] == "clone") {
        Sensor device{"ds18b20", {}, 0.0};
        if (n != 5)
            return error("add clone MODEL ROM CELSIUS");
        if (!sim_parse_model(words[2], &device.model))
            return error("unknown model " + words[2]);
        if (!sim_parse_rom(words[3], &device.rom))
            return error("bad ROM code");
        if (!parse_double(words[4], &device.celsius))
            return error("bad temperature");
        add_device(sim, device);
        return ok("added " + sim_format_rom(device.rom) + " " + sim_model_name(device.model));
    }
    if (verb == "add" && n >= 3) {
        Sensor device{words[1], {}, 0.0};
        if (device.kind != "ds18b20" && device.kind != "ds18s20" && device.kind != "device")
            return error("unknown kind " + device.kind);
        if (!sim_parse_rom(words[2], &device.rom))
            return error("bad ROM code");
        if ((device.kind == "device") != (n == 3))
            return error(device.kind == "device" ? "a device takes no temperature" : "temperature missing");
        if (n == 4 && !parse_double(words[3], &device.celsius))
            return error("bad temperature");
        add_device(sim, device);
        return ok("added " + sim_format_rom(device.rom));
    }
    if ((verb == "temp" || verb == "drift") && n == 3) {
        if (!named_rom(sim, words, &rom, &why))
            return error(why);
        if (!parse_double(words[2], &value))
            return error("bad number");
        // temp sets a new starting value and leaves the drift rate as it was; it also ends the
        // effect of an earlier raw. drift carries on from the temperature the sensor has at this
        // moment.
        if (verb == "temp")
            sim.set_temperature(rom, value);
        else
            sim.set_drift(rom, value);
        // The reply gives the ROM code as 16 hex digits in bus order, whichever of the two text
        // forms the command used.
        return ok(verb + " " + sim_format_rom(rom) + " " + words[2]);
    }
    if (verb == "raw" && n == 4) {
        uint8_t low = 0;
        uint8_t high = 0;
        if (!named_rom(sim, words, &rom, &why))
            return error(why);
        // Both bytes are parsed before the simulator is touched, so a bad second one changes
        // nothing.
        if (!parse_hex_byte(words[2], &low) || !parse_hex_byte(words[3], &high))
            return error("bad raw bytes");
        sim.set_raw_temperature(rom, low, high);
        return ok("raw " + sim_format_rom(rom) + " " + words[2] + " " + words[3]);
    }
    if ((verb == "unplug" || verb == "plug") && n == 2) {
        if (!named_rom(sim, words, &rom, &why))
            return error(why);
        if (verb == "unplug")
            sim.unplug(rom);
        else
            sim.plug(rom);
        return ok(verb + " " + sim_format_rom(rom));
    }
    if ((verb == "crc" || verb == "low") && n == 3) {
        if (!named_rom(sim, words, &rom, &why))
            return error(why);
        if (!parse_int(words[2], 0, 1000000, &a))
            return error("bad count");
        if (verb == "crc")
            sim.corrupt_crc(rom, int(a));
        else
            sim.hold_line_low(rom, int(a));
        return ok(verb + " " + sim_format_rom(rom) + " " + words[2]);
    }
    if (verb == "parasite" && n == 3 && (words[2] == "on" || words[2] == "off")) {
        if (!named_rom(sim, words, &rom, &why))
            return error(why);
        sim.set_parasite(rom, words[2] == "on");
        return ok("parasite " + sim_format_rom(rom) + " " + words[2]);
    }
    return error("unknown command: " + line);
}

// Reads stdin line by line until quit, a signal, or its end.
void serve(BusSim &sim, bool daemon)
{
    // Holds text whose newline has not come yet, as a read can end anywhere. If "drop 3\ncou"
    // arrives and then "nters\n", the first pass runs drop 3 and keeps "cou", the second runs
    // counters.
    std::string pending;
    bool stdin_open = true;
    while (!stop_signal) {
        struct pollfd p {STDIN_FILENO, POLLIN, 0};
        // The 200 ms limit bounds how long a signal that lands just before poll goes unnoticed.
        // Once stdin has ended, the count of 0 makes this a plain sleep; an ended stdin would be
        // reported ready at once each time and the loop would spin.
        const int ready = poll(&p, stdin_open ? 1 : 0, 200);
        if (ready <= 0)
            continue;
        char buffer[1024];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of input or a read error. With --daemon the loop lives on without stdin, and only a
        // signal ends it.
        if (got <= 0) {
            if (!daemon)
                return;
            stdin_open = false;
            continue;
        }
        pending.append(buffer, size_t(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Lets input with CRLF line ends work, since the \r would otherwise be echoed in an
            // unknown command reply.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A blank line is skipped without any reply, so a caller that counts replies must not
            // count it.
            if (line.find_first_not_of(" \t") == std::string::npos)
                continue;
            const Reply reply = run_command(sim, line);
            std::printf("%s\n", reply.text.c_str());
            // stdout is fully buffered when it is a pipe; without the flush a test waiting for the
            // reply would hang.
            std::fflush(stdout);
            if (reply.quit)
                return;
        }
    }
}

}  // namespace

// Exit status 2 stands for a bad command line, 1 for a pty or link that could not be set up, 0 for
// a normal end, which includes one by SIGTERM or SIGINT.
int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    struct sigaction action {};
    // Installed before the link is made, so a signal during startup just sets the flag: serve then
    // returns at once and the cleanup below still runs.
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // If the reader of stdout goes away, printing fails instead of killing the process, which
    // would leave the link behind.
    signal(SIGPIPE, SIG_IGN);

    BusSim sim(options.wire ? SimTiming::WIRE : SimTiming::INSTANT, int(options.latency_us));
    for (const Sensor &device : options.devices) {
        // The device has to be in the simulator first, because set_parasite and set_drift find it
        // by its ROM code.
        add_device(sim, device);
        if (device.parasite)
            sim.set_parasite(device.rom, true);
        if (options.drift != 0.0 && device.kind != "device")
            sim.set_drift(device.rom, options.drift);
    }
    if (options.conversion_ms >= 0)
        sim.set_conversion_ms(int(options.conversion_ms));
    if (!sim.start()) {
        std::fprintf(stderr, "owsim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    // Made before the path is printed, so whoever waits for the first line of output can use the
    // link straight away. On failure the destructor of sim stops the bus thread.
    if (!options.link.empty() && !make_link(options.link, sim.path()))
        return 1;
    std::printf("%s\n", sim.path().c_str());
    std::fflush(stdout);

    serve(sim, options.daemon);

    sim.stop();
    if (!options.link.empty()) {
        char target[256];
        const ssize_t length = readlink(options.link.c_str(), target, sizeof target - 1);
        // Removes the link only if it still points to this simulator's slave, as another instance
        // given the same --link may have replaced it since. readlink adds no terminator, hence the
        // string built from the length; path() keeps its value after stop().
        if (length > 0 && std::string(target, size_t(length)) == sim.path())
            unlink(options.link.c_str());
    }
    return 0;
}

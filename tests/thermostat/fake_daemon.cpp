#include "tests/thermostat/fake_daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

constexpr int REPLY_TIMEOUT_MS = 10000;

// The objects of the array under key in a reply line. The daemon writes
// flat objects, so a brace always closes the object it opened.
std::vector<std::string> json_objects(const std::string &line, const char *key)
{
    std::vector<std::string> objects;
    size_t at = line.find(std::string("\"") + key + "\":[");
    if (at == std::string::npos)
        return objects;
    at = line.find('[', at);
    // The first closing bracket ends the scan, so the objects may hold no arrays of their own.
    size_t end = line.find(']', at);
    while (true) {
        size_t open = line.find('{', at);
        if (open == std::string::npos || open > end)
            break;
        size_t close = line.find('}', open);
        objects.push_back(line.substr(open, close - open + 1));
        at = close;
    }
    return objects;
}

std::string json_raw(const std::string &object, const char *key)
{
    // The tag takes in both quotes and the colon, so a key never matches as part of a longer one,
    // but a blank before or after the colon would hide it.
    std::string tag = std::string("\"") + key + "\":";
    size_t at = object.find(tag);
    if (at == std::string::npos)
        return {};
    at += tag.size();
    // The value runs to the next comma or brace: from {"gpio":17,"mode":1} the key gpio gives 17.
    // A string value must therefore contain neither character.
    size_t end = object.find_first_of(",}", at);
    std::string value = object.substr(at, end - at);
    if (value.size() >= 2 && value.front() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

double json_number(const std::string &object, const char *key)
{
    return std::strtod(json_raw(object, key).c_str(), nullptr);
}

int json_int(const std::string &object, const char *key)
{
    // A missing key or an empty reply yields 0, which start() relies on to recognise a failed
    // launch.
    return static_cast<int>(std::strtol(json_raw(object, key).c_str(), nullptr, 10));
}

}  // namespace

FakeDaemon::~FakeDaemon()
{
    stop();
}

bool FakeDaemon::start(bool refuse, int port)
{
    // Both pipes are named from the child's side: it reads in[0] and writes out[1].
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so just these two pipe ends survive
    // into the daemon.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // A descriptor the daemon inherited, a pty master or a client socket,
    // would outlive its closing in the test.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string script = FAKE_PIGPIOD_SCRIPT;
    std::string python = PYTHON3_EXECUTABLE;
    std::vector<char *> argv = {python.data(), script.data()};
    char refuse_flag[] = "--refuse";
    char port_flag[] = "--port";
    std::string port_text = std::to_string(port);
    argv.push_back(port_flag);
    argv.push_back(port_text.data());
    if (refuse)
        argv.push_back(refuse_flag);
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, the daemon's exit shows up as end of file in read_line()
    // rather than as a full timeout.
    close(in[0]);
    close(out[1]);
    // Stored before rc is examined, so that stop() can close them on the failure path too.
    to_daemon_ = in[1];
    from_daemon_ = out[0];
    if (rc != 0) {
        // After a failed spawn the pid has no defined value; -1 keeps stop() from waiting for or
        // killing some other process.
        pid_ = -1;
        stop();
        return false;
    }
    std::string first = read_line(REPLY_TIMEOUT_MS);
    port_ = json_int(first, "port");
    if (port_ <= 0) {
        stop();
        return false;
    }
    return true;
}

void FakeDaemon::stop()
{
    if (to_daemon_ >= 0) {
        close(to_daemon_);
        to_daemon_ = -1;
    }
    if (from_daemon_ >= 0) {
        close(from_daemon_);
        from_daemon_ = -1;
    }
    if (pid_ > 0) {
        // A process halted by hang() could not notice the end of its input, so it is woken first.
        resume();
        // EOF on its stdin ends the daemon; a daemon stuck elsewhere is killed.
        for (int i = 0; i < 100; ++i) {
            // Polled up to 100 times, 20 ms apart, which gives the daemon about two seconds to
            // leave by itself.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void FakeDaemon::export_env() const
{
    setenv("PIGPIO_ADDR", "127.0.0.1", 1);
    setenv("PIGPIO_PORT", std::to_string(port_).c_str(), 1);
}

std::string FakeDaemon::read_line(int timeout_ms)
{
    while (true) {
        // One read may bring more than a line; the rest stays in pending_ and is served before the
        // pipe is touched again.
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // The timeout applies to each wait for data, not to the line as a whole.
        pollfd fd = {from_daemon_, POLLIN, 0};
        if (from_daemon_ < 0 || poll(&fd, 1, timeout_ms) <= 0)
            return {};
        char buffer[4096];
        ssize_t n = read(from_daemon_, buffer, sizeof buffer);
        if (n <= 0)
            return {};
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string FakeDaemon::request(const std::string &json)
{
    if (to_daemon_ < 0)
        return {};
    std::string line = json + "\n";
    if (write(to_daemon_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return {};
    // The answer is read even when the caller ignores it, or the next query would receive it as
    // its own.
    return read_line(REPLY_TIMEOUT_MS);
}

std::vector<FakePin> FakeDaemon::pins()
{
    std::vector<FakePin> result;
    for (const std::string &object : json_objects(request(R"({"cmd":"pins"})"), "pins"))
        result.push_back({json_int(object, "gpio"), json_int(object, "mode"), json_int(object, "level")});
    return result;
}

int FakeDaemon::level(int gpio)
{
    for (const FakePin &pin : pins())
        if (pin.gpio == gpio)
            return pin.level;
    // -1 means the pin was not in the reply, which also covers a daemon that gave none.
    return -1;
}

int FakeDaemon::mode(int gpio)
{
    for (const FakePin &pin : pins())
        if (pin.gpio == gpio)
            return pin.mode;
    return -1;
}

std::vector<FakeCall> FakeDaemon::log()
{
    std::vector<FakeCall> result;
    for (const std::string &object : json_objects(request(R"({"cmd":"log"})"), "log"))
        result.push_back({json_number(object, "t"), static_cast<long>(json_number(object, "seq")),
                          json_raw(object, "op"), json_int(object, "gpio"), json_int(object, "value")});
    return result;
}

std::vector<FakeCall> FakeDaemon::writes()
{
    std::vector<FakeCall> result;
    for (FakeCall &call : log())
        if (call.op == "WRITE")
            result.push_back(call);
    return result;
}

void FakeDaemon::clear_log()
{
    request(R"({"cmd":"clear"})");
}

int FakeDaemon::connections()
{
    return json_int(request(R"({"cmd":"clients"})"), "connections");
}

int FakeDaemon::accepted()
{
    return json_int(request(R"({"cmd":"clients"})"), "accepted");
}

void FakeDaemon::fail_writes(int gpio, int code)
{
    // For pin 27 and code -41 this sends {"cmd":"fail_writes","gpio":27,"code":-41}.
    request(R"({"cmd":"fail_writes","gpio":)" + std::to_string(gpio) + R"(,"code":)" + std::to_string(code) + "}");
}

int FakeDaemon::closed_by_nc()
{
    return json_int(request(R"({"cmd":"clients"})"), "closed_by_nc");
}

void FakeDaemon::vanish()
{
    request(R"({"cmd":"vanish"})");
}

void FakeDaemon::answer_noib(const std::string &how)
{
    request(R"({"cmd":"noib","answer":")" + how + R"("})");
}

void FakeDaemon::hang()
{
    if (pid_ <= 0)
        return;
    // Until resume(), any request() waits out its ten seconds and returns empty, so queries belong
    // before or after the hang.
    kill(pid_, SIGSTOP);
    // kill() returns before every thread of the daemon has stopped: on a busy
    // machine the one serving a connection may answer for a while yet. The
    // parent hears once the whole process is stopped.
    int status = 0;
    // WUNTRACED also reports a stop. Any other status means the process has ended and been reaped,
    // so its pid must not be signalled again.
    if (waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status))
        pid_ = -1;
}

void FakeDaemon::resume()
{
    if (pid_ > 0)
        kill(pid_, SIGCONT);
}

void FakeDaemon::delay_replies(int ms)
{
    request(R"({"cmd":"delay","ms":)" + std::to_string(ms) + "}");
}

void FakeDaemon::hold(const std::string &ops)
{
    request(R"({"cmd":"hold","ops":[)" + ops + "]}");
}

int FakeDaemon::held()
{
    return json_int(request(R"({"cmd":"held"})"), "held");
}

void FakeDaemon::release()
{
    request(R"({"cmd":"release"})");
}

int FakeDaemon::keep_alive()
{
    return json_int(request(R"({"cmd":"keepalive"})"), "sent");
}

int listen_on_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // Lets the port be bound again while old connections of a daemon that has just left it still
    // linger.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

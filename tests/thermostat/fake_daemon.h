// Test side of tools/fake_pigpiod.py: starts the fake pigpio daemon as a
// child process on a free loopback port and talks to its control channel
// (JSON lines on its stdin and stdout).
//
//   FakeDaemon daemon;
//   ASSERT_TRUE(daemon.start());
//   daemon.export_env();               // PIGPIO_ADDR, PIGPIO_PORT for pigpio_start
//   ... pigpio_start(nullptr, nullptr) ...
//   daemon.level(17);                  // 0 or 1, -1 when never touched
//   daemon.writes();                   // every WRITE so far, oldest first
//   daemon.vanish();                   // the daemon goes away under its clients
//   daemon.hang(); daemon.resume();    // ... or stops answering for a while
//   daemon.delay_replies(250);         // ... or answers each request 250 ms late
//   daemon.hold("noib"); daemon.release();  // ... or holds back the replies to some commands
//   daemon.stop(); daemon.start(false, port);  // ... and comes back on its port
//   listen_on_loopback(port);          // ... or another service takes it
#ifndef VORLIX_TESTS_FAKE_DAEMON_H
#define VORLIX_TESTS_FAKE_DAEMON_H

#include <sys/types.h>

#include <string>
#include <vector>

struct FakePin {
    int gpio;
    int mode;
    int level;
};

struct FakeCall {
    double time;  // seconds since the epoch
    long seq;
    std::string op;  // "MODES" or "WRITE"
    int gpio;
    int value;
};

class FakeDaemon {
public:
    FakeDaemon() = default;
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    // refuse: the port is bound but not listening, so connecting fails.
    // port 0 picks a free one; another is taken again, as a daemon
    // restarted by its service would.
    bool start(bool refuse = false, int port = 0);
    // Ends the daemon and waits for it.
    void stop();
    int port() const { return port_; }
    void export_env() const;

    std::vector<FakePin> pins();
    int level(int gpio);
    int mode(int gpio);
    std::vector<FakeCall> log();
    std::vector<FakeCall> writes();
    void clear_log();
    int connections();
    // Connections accepted since the start, probes included.
    int accepted();
    int closed_by_nc();
    // Every later WRITE to gpio is answered with code (0 ends it).
    void fail_writes(int gpio, int code);
    void vanish();
    // A keep-alive report on every notification connection: the number sent.
    int keep_alive();
    // Every later NOIB answered as "handle", "refuse" or "close".
    void answer_noib(const std::string &how);
    // The daemon's process stopped (SIGSTOP) and continued (SIGCONT): a
    // daemon that hangs, whose connections the kernel still takes.
    void hang();
    void resume();
    // Every later reply sent ms after its request was handled (0 ends it).
    void delay_replies(int ms);
    // Every later reply to the commands named (JSON strings, comma-separated:
    // "noib", "br1", "modes", "write", "nc", "pigpv") held back until release;
    // held() is the number held back now.
    void hold(const std::string &ops);
    int held();
    void release();

    // One raw control request and its reply line, "" when the daemon does
    // not answer in time.
    std::string request(const std::string &json);

private:
    std::string read_line(int timeout_ms);

    pid_t pid_ = -1;
    int to_daemon_ = -1;
    int from_daemon_ = -1;
    int port_ = 0;
    std::string pending_;
};

// A socket listening on 127.0.0.1:port (address reuse on, close-on-exec), as
// a service of another kind would hold the daemon's port; -1 when the port
// cannot be had.
int listen_on_loopback(int port);

#endif

// The corvane-sim tool as a child process, for ABI tests that need a device but may link nothing
// but the shared library. The tool serves simulated devices on pseudo-terminals and prints one
// line per port ("VX640 /dev/pts/5 sensor S11639-01 address 1 serial VX640SIM0001") before
// "serving"; the destructor stops it with SIGTERM and reaps it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

// Launches the simulator tool with its standard output on a pipe and turns the printed port lines
// into a list a test can connect to. The constructor does the whole start: it spawns the child,
// then ReadPorts() reads until the serving line, the end of output or the time limit. A failed
// start shows only through Serving(), so check that before relying on Ports(). The child lives as
// long as the object.
extern char** environ;

namespace abitest {

class SimProcess {
public:
    struct Port {
        std::string kind;  // "VX640" or "QB730"
        std::string path;
        std::string serial;
    };

    explicit SimProcess(std::vector<std::string> arguments) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // argv[0] has to go in before the pointers below are taken, because inserting moves the
        // strings.
        arguments.insert(arguments.begin(), CORVANE_SIM_TOOL_PATH);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn leaves the pid unspecified on failure, so it is set back to -1 to keep the
        // destructor from signalling some other process.
        if (posix_spawn(&pid_, CORVANE_SIM_TOOL_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // While the parent held a write end, read() would not report end of file after an early
        // exit of the child, and the wait would run to the deadline.
        close(out[1]);
        output_ = out[0];
        if (pid_ > 0) ReadPorts(std::chrono::seconds(10));
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (output_ >= 0) close(output_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Serving() const noexcept { return serving_; }
    const std::vector<Port>& Ports() const noexcept { return ports_; }

private:
    void ReadPorts(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string pending;
        while (!serving_) {
            // Recomputed each round, so output that trickles in cannot stretch the total limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            char buffer[512];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            // A read can end in the middle of a line; the tail without a newline stays in pending
            // until a later read completes it.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                std::istringstream line(pending.substr(0, end));
                std::string word;
                line >> word;
                if (word.rfind("serving", 0) == 0) {
                    serving_ = true;
                } else if (word == "VX640" || word == "QB730") {
                    Port port{word, {}, {}};
                    line >> port.path;
                    while (line >> word)
                        if (word == "serial") line >> port.serial;
                    ports_.push_back(port);
                }
            }
        }
    }

    pid_t pid_ = -1;
    int output_ = -1;
    bool serving_ = false;
    std::vector<Port> ports_;
};

}  // namespace abitest

// The corvane-sim tool as a child process: simulated devices for tests that may use nothing but
// the public header. Start() spawns it with the given options and waits (bounded) until it
// serves; the destructor stops it with SIGTERM (SIGKILL if it does not exit within 5 s).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/target_program.hpp"

extern char** environ;

namespace abitest {

class SimToolProcess {
public:
    SimToolProcess() = default;
    ~SimToolProcess() { Stop(); }
    SimToolProcess(const SimToolProcess&) = delete;
    SimToolProcess& operator=(const SimToolProcess&) = delete;

    // Spawns `tool` with `options`; true once it printed its ports and "serving".
    bool Start(const std::string& tool, const std::vector<std::string>& options) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> args = testkit::TargetProgramCommand(tool, options);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            pid_ = -1;
            close(out[0]);
            return false;
        }
        out_ = out[0];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (text.find("serving") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[512];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        // One line per port: "VX640 /dev/pts/5 sensor S11639-01 address 1 serial VX640SIM0001".
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            Device device;
            words >> device.kind >> device.path;
            if (device.kind != "VX640" && device.kind != "QB730") continue;
            for (std::string word; words >> word;)
                if (word == "serial") words >> device.serial;
            devices_.push_back(device);
        }
        return true;
    }

    // The port path and the serial number of the i-th device of `kind` ("VX640" or "QB730"),
    // or "".
    std::string Port(const std::string& kind, std::size_t index = 0) const { return Find(kind, index).path; }
    std::string Serial(const std::string& kind, std::size_t index = 0) const { return Find(kind, index).serial; }
    std::size_t Count() const noexcept { return devices_.size(); }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

private:
    struct Device {
        std::string kind, path, serial;
    };
    Device Find(const std::string& kind, std::size_t index) const {
        for (const auto& d : devices_)
            if (d.kind == kind && index-- == 0) return d;
        return {};
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::vector<Device> devices_;
};

}  // namespace abitest

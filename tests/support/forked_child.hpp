// Work in a forked child that reports lines through a pipe: for tests that must change what the
// process sees (a private mount namespace) without touching the test process itself. Fork only
// while the test process has a single thread: a lock held by another thread would stay held in
// the child, which has no such thread.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace testkit {

// Exit status of a child that could not make its private namespace.
inline constexpr int kNamespaceRefusedStatus = 77;

struct ChildResult {
    bool exited = false;  // ended through exit, not a signal
    int status = -1;      // its exit status
    std::string text;     // the report as sent
    std::vector<std::string> lines;
};

// Runs body(report) in a child; the child's exit status is body's result (3 when it throws,
// with the reason as the last line). The child ends with _exit: no destructors or test-framework
// teardown run there.
inline ChildResult RunInForkedChild(const std::function<int(std::vector<std::string>& report)>& body) {
    ChildResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.text = "pipe2 failed";
        return result;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        result.text = "fork failed";
        return result;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        std::vector<std::string> report;
        int status = 3;
        try {
            status = body(report);
        } catch (const std::exception& e) {
            report.push_back(std::string("failed: ") + e.what());
        } catch (...) {
            report.push_back("failed: unknown exception");
        }
        for (const auto& line : report) {
            const std::string text = line + "\n";
            (void)!::write(pipeFds[1], text.data(), text.size());
        }
        ::_exit(status);
    }
    ::close(pipeFds[1]);
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        result.text.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    }
    std::istringstream in(result.text);
    for (std::string line; std::getline(in, line);) result.lines.push_back(line);
    return result;
}

}  // namespace testkit

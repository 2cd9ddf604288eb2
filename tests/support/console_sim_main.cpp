// corvane-console-sim: a board firmware console (version query and YMODEM receiver) on a
// pseudo-terminal, for tests that run outside the C++ suites. Prints "CONSOLE <path>" once it
// serves and runs until its standard input closes or it gets SIGTERM or SIGINT.
#include "sim/firmware_console_sim.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

int main(int argc, char** argv) {
    corvane::sim::FirmwareConsoleConfig config;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--silent") == 0) {
            config.versionReply.clear();  // a console that never answers the version query
        } else {
            std::fprintf(stderr, "usage: corvane-console-sim [--silent]\n");
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the simulator's thread starts
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    corvane::sim::FirmwareConsoleSim console(config);
    std::printf("CONSOLE %s\n", console.PortPath().c_str());
    std::fflush(stdout);
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
    for (;;) {
        if (poll(waits, 2, -1) < 0) continue;
        if (waits[1].revents != 0) break;
        if (waits[0].revents != 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0) break;
        }
    }
    return 0;
}

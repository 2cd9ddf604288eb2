// corvane: the command line for VX640 spectrometers and QB730 LED boards, built on the public C
// interface of libCorvane only.
#include "commands.hpp"
#include "common.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <exception>

namespace {

std::string LibraryVersion() {
    char version[64] = {};
    size_t required = 0;
    if (VX640Net_GetVersion(version, sizeof version, &required) != VX640NET_OK) return "unknown";
    return version;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane::tool;
    InstallInterruptWatcher();

    CLI::App app{"corvane: list, read, configure and update VX640 spectrometers and QB730 LED boards.\n"
                 "Devices are named by their serial port (corvane ports, corvane discover).",
                 "corvane"};
    app.footer(ExitCodeHelp());
    app.require_subcommand(1);
    // Global options are accepted after the command name too (corvane ports --json).
    app.fallthrough();
    app.add_flag("--json", Options().json, "machine-readable output (JSON on stdout)");
    app.set_version_flag("--version", "corvane (libCorvane " + LibraryVersion() + ")");

    AddPortsCommand(app);
    AddDiscoverCommand(app);
    AddInfoCommand(app);
    AddReadCommand(app);
    AddStreamCommand(app);
    AddTriggerCommand(app);
    AddGetCommand(app);
    AddSetCommand(app);
    AddCalibrationCommand(app);
    AddStorageCommand(app);
    AddRawCommand(app);
    AddViewCommand(app);
    AddLedCommand(app);
    AddBoardCommand(app);
    AddQueryCommand(app);
    AddUpdateCommand(app);
    AddPackageCommand(app);
    AddDoctorCommand(app);
    AddServeCommand(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        // Help and version end with 0; every command-line mistake is one exit code.
        return code == 0 ? 0 : kExitUsage;
    } catch (const std::exception& e) {
        fmt::print(stderr, "corvane: {}\n", e.what());
        return kExitFailure;
    }
    std::fflush(stdout);
    return kExitOk;
}

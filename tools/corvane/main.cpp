// corvane: the command line for VX640 spectrometers and QB730 LED boards, built on the public C
// interface of libCorvane only.
#include "commands.hpp"
#include "common.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <string_view>

namespace {

std::string LibraryVersion() {
    char version[64] = {};
    size_t required = 0;
    if (VX640Net_GetVersion(version, sizeof version, &required) != VX640NET_OK) return "unknown";
    return version;
}

// --json anywhere on the command line, also when the parse failed before it was read.
bool WantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane::tool;
    InstallInterruptWatcher();

    CLI::App app{
        "corvane: list, read, configure and update VX640 spectrometers and QB730 LED boards.\n"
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
#ifdef CORVANE_WITH_SERVE
    AddServeCommand(app);
#endif

    try {
        app.parse(argc, argv);
        // Output still buffered is written now; a failure to write it is the command's failure.
        CheckStdout();
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();
    } catch (const CLI::ParseError& e) {
        // Help and version end with 0 (when written); every command-line mistake is one exit code.
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return std::fflush(stdout) == 0 && !StdoutFailed() ? kExitOk : kExitFailure;
        }
        if (WantsJson(argc, argv)) {
            PrintJson(FailureJson(kExitUsage, "usage",
                                  fmt::format("the command line is not valid: {}; see corvane --help", e.what()), {},
                                  std::nullopt));
            return kExitUsage;
        }
        app.exit(e);
        return kExitUsage;
    } catch (const std::exception& e) {
        // fmt reports a failed write to stdout as std::system_error ("cannot write to file").
        if (Options().json)
            PrintJson(FailureJson(kExitFailure, "failure", e.what(), {}, std::nullopt));
        else
            fmt::print(stderr, "corvane: {}\n", TerminalSafe(e.what(), true));
        return kExitFailure;
    }
    return kExitOk;
}

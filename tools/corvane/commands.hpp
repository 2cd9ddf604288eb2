// The corvane commands. Each lives in its own file and registers itself on the main program:
// it adds its subcommand (with --help text), its options, and a callback that does the work.
// A callback reports a failure by printing the library's message to stderr and throwing
// CLI::RuntimeError(code) with the code from ExitCodeFor (common.hpp: Fail, Check).
#pragma once

#include <CLI/CLI.hpp>

namespace corvane::tool {

void AddPortsCommand(CLI::App& app);        // ports.cpp
void AddDiscoverCommand(CLI::App& app);     // discover.cpp
void AddInfoCommand(CLI::App& app);         // info.cpp
void AddReadCommand(CLI::App& app);         // read.cpp
void AddStreamCommand(CLI::App& app);       // stream.cpp
void AddTriggerCommand(CLI::App& app);      // trigger.cpp
void AddGetCommand(CLI::App& app);          // parameters.cpp
void AddSetCommand(CLI::App& app);          // parameters.cpp
void AddCalibrationCommand(CLI::App& app);  // calibration.cpp
void AddStorageCommand(CLI::App& app);      // storage.cpp
void AddRawCommand(CLI::App& app);          // raw.cpp
void AddLedCommand(CLI::App& app);          // board.cpp
void AddBoardCommand(CLI::App& app);        // board.cpp
void AddQueryCommand(CLI::App& app);        // update.cpp
void AddUpdateCommand(CLI::App& app);       // update.cpp
void AddPackageCommand(CLI::App& app);      // package.cpp
void AddViewCommand(CLI::App& app);         // view.cpp: the live spectrum page
void AddDoctorCommand(CLI::App& app);       // doctor.cpp
void AddServeCommand(CLI::App& app);        // serve.cpp: the MQTT service

}  // namespace corvane::tool

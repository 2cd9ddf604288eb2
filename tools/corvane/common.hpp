// Shared helpers of the corvane commands: exit codes, failure reporting, the library's handles as
// RAII objects, text outputs read with the two-call pattern, --json and table output, pass phrases
// and Ctrl-C handling.
#pragma once

#include "explain.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <corvane/corvane.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tool {

// Exit codes of the tool, one per failure class. ExitCodeFor maps the library's result codes onto
// them; ExitCodeHelp is the table printed by `corvane --help`.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,        // any other failure (files, unexpected library results)
    kExitUsage = 2,          // bad command line or invalid argument
    kExitNotFound = 3,       // no such device, item or sensor; device identity differs
    kExitBusy = 4,           // device or port in use
    kExitTimeout = 5,        // the device did not answer in time
    kExitIo = 6,             // the port cannot be opened or went away
    kExitInvalidData = 7,    // corrupt reply or package
    kExitDeviceError = 8,    // the device refused (for example a wrong pass phrase)
    kExitInvalidState = 9,   // the device or object is not ready for this
    kExitUpdateFailed = 10,  // a firmware update did not succeed
    kExitInterrupted = 130,  // cancelled by Ctrl-C
};

// Exit code for a library result code (VX640NET_*).
int ExitCodeFor(int32_t result);
// The exit-code table for the main help text.
std::string ExitCodeHelp();

// The calling thread's last error message of the library (empty when there is none).
std::string LastError();

// Reports a failed library call and leaves through CLI::RuntimeError with the exit code of
// `result`: one English line (what failed, why, what to try; explain.hpp) followed by the
// library's message verbatim, on stderr; with --json a failure object on stdout instead.
[[noreturn]] void Fail(int32_t result, const Operation& operation);
[[noreturn]] void Fail(int32_t result, std::string_view what);
// Same with the library's message read earlier (when later calls may have replaced the last error).
[[noreturn]] void Fail(int32_t result, const Operation& operation, const std::string& libraryMessage);
// Reports a failure of the tool itself (a value refused, a file) the same way and leaves with
// `exitCode`; `failureClass` is its JSON class ("usage", "file", ...; by default from the code).
[[noreturn]] void FailWith(int exitCode, std::string_view message, std::string_view failureClass = {});
// The JSON object of a failure: code (the exit code), class, summary (English), library_message
// and result_code (null for a failure of the tool itself).
nlohmann::json FailureJson(int exitCode, const std::string& failureClass, const std::string& summary,
                           const std::string& libraryMessage, std::optional<int32_t> result);
// Fails through Fail when result is not VX640NET_OK.
void Check(int32_t result, std::string_view what);
void Check(int32_t result, const Operation& operation);
// Checks a protected (unlocked) write. When the device refused, a bare unlock with the same pass
// phrase tells whether it refused the pass phrase or the write itself, and the failure says which.
void CheckProtected(int32_t result, int64_t device, const std::string& passPhrase, const std::string& what);
// The port of the device the command works with (set by Device and the console commands); named in
// the advice of a failure.
void SetCurrentPort(const std::string& port);
const std::string& CurrentPort();
// Runs `action`; a failure it reports through Fail/FailWith comes back as its message (not
// printed) instead of ending the command. Empty when the action succeeded.
std::optional<std::string> Attempt(const std::function<void()>& action);

// Reads a text output with the two-call pattern: `call(buffer, capacity, &required)`.
std::string ReadText(std::string_view what, const std::function<int32_t(char*, size_t, size_t*)>& call);
// Same for a device getter of the shape f(device, buffer, capacity, required).
std::string ReadDeviceText(std::string_view what, int32_t (*getter)(int64_t, char*, size_t, size_t*),
                           int64_t device);

// A device manager, destroyed with the object.
class Manager {
public:
    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    int64_t handle() const { return handle_; }

private:
    int64_t handle_ = 0;
};

// A cancellation handle, destroyed with the object.
class Cancel {
public:
    Cancel();
    ~Cancel();
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;
    int64_t handle() const { return handle_; }
    void Request() const;

private:
    int64_t handle_ = 0;
};

// One connected device on a port, closed with the object. Connecting needs no discovery: the
// manager opens the named port and identifies the device there.
class Device {
public:
    // protocol: VX640NET_PROTOCOL_VX640 or VX640NET_PROTOCOL_QB730. serial: optional check.
    Device(Manager& manager, int32_t protocol, const std::string& port, const std::string& serial = {},
           int64_t cancel = 0);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    int64_t handle() const { return handle_; }
    const std::string& port() const { return port_; }
    VX640NetDeviceInfo Info() const;
    // Closes now, reporting a failure (the destructor closes silently).
    void Close();

private:
    int64_t handle_ = 0;
    std::string port_;
};

// Options every command shares (set on the main program; accepted before or after the command).
struct GlobalOptions {
    bool json = false;  // machine-readable output on stdout
};
GlobalOptions& Options();
bool JsonOutput();

// Writes a JSON document (indented) and a newline to stdout.
void PrintJson(const nlohmann::json& document);
// Writes a table with a header row; columns are padded to their widest cell.
void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);
// Writes "key: value" lines with the keys aligned.
void PrintFields(const std::vector<std::pair<std::string, std::string>>& fields);

// Adds the port positional argument (required) to a command.
CLI::Option* AddPortArgument(CLI::App* command, std::string& port);

// The pass phrase for a protected write: read from `file` (first line, without its line end) when
// given, otherwise asked for on the terminal without echo. Never taken from the command line and
// never printed. Fails with kExitUsage when neither is possible or the text is empty.
std::string ReadPassPhrase(const std::optional<std::string>& file);
// Adds --pass-phrase-file FILE to a command.
CLI::Option* AddPassPhraseOption(CLI::App* command, std::optional<std::string>& file);

// Ctrl-C (SIGINT) and SIGTERM. main() blocks both before any thread starts and hands them to a
// watcher thread. While an InterruptScope lives, a signal runs its reaction (typically a
// cancellation request or VX640_StopReading) and the command ends cleanly; a second signal, or a
// signal with no scope, ends the process at once with kExitInterrupted. The reaction runs on the
// watcher thread and must not block for long.
void InstallInterruptWatcher();
bool Interrupted();
class InterruptScope {
public:
    explicit InterruptScope(std::function<void()> reaction);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
    void React();  // called by the watcher, under its lock

private:
    std::function<void()> reaction_;
    InterruptScope* previous_ = nullptr;
};

// True when stdout / stderr is a terminal (progress bars and live lines redraw in place).
bool StdoutIsTerminal();
bool StderrIsTerminal();

// Protocol name for VX640NET_PROTOCOL_* ("VX640", "QB730").
std::string ProtocolName(int32_t protocol);

// A serial port the platform lists; the description is empty when none is known.
struct PortEntry {
    std::string name;
    std::string description;
};
// The serial ports the platform lists, in its order (fails through Check).
std::vector<PortEntry> ListPorts();
// Their names only.
std::vector<std::string> ListPortNames();

}  // namespace corvane::tool

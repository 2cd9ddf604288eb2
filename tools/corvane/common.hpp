// Shared helpers of the corvane commands: exit codes, failure reporting, the library's handles as
// RAII objects, text outputs read with the two-call pattern, --json and table output, checked
// standard output, capped file input, terminal-safe text, pass phrases and signal handling.
#pragma once

#include "explain.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <corvane/corvane.h>

#include <cstdint>
#include <functional>
#include <memory>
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
std::string ReadDeviceText(std::string_view what, int32_t (*getter)(int64_t, char*, size_t, size_t*), int64_t device);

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
class PortInUse;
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
    std::unique_ptr<PortInUse> use_;
};

// Options every command shares (set on the main program; accepted before or after the command).
struct GlobalOptions {
    bool json = false;  // machine-readable output on stdout
};
GlobalOptions& Options();
bool JsonOutput();

// Standard output is checked: a write that fails (a full disk, a reader that went away; SIGPIPE is
// ignored) ends the command with kExitFailure and a message, never with 0. StdoutFailed tells
// without throwing (for callbacks of the library); FlushStdout flushes and tells whether all was
// written; CheckStdout flushes and fails through FailWith.
bool StdoutFailed();
bool FlushStdout();
void CheckStdout();

// An input file opened for capped reads (regular files, FIFOs and devices alike); fails with
// kExitUsage naming `what` and the file when it cannot be opened or read.
class InputFile {
public:
    InputFile(const std::string& path, std::string_view what);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // Up to `count` more bytes (fewer at the end; with stopAtLineEnd, up to the first line end
    // of a read chunk).
    std::string Read(size_t count, bool stopAtLineEnd = false);
    [[noreturn]] void TooLarge(size_t limit) const;

private:
    int fd_ = -1;
    std::string path_;
    std::string what_;
};

// Reads a whole input file of at most `limit` bytes, FIFOs and devices included (it never reads
// more than limit + 1 bytes); with stopAtLineEnd it stops after the first line end. Fails with
// kExitUsage naming `what` and the file when the file cannot be read or is larger.
std::string ReadFileCapped(const std::string& path, size_t limit, std::string_view what, bool stopAtLineEnd = false);

// Text from devices, packages and files made safe for a terminal: control characters (C0, DEL,
// C1) and bytes that are not UTF-8 become \xNN or \u{NNNN}; printable UTF-8 stays as it is.
// keepNewlines leaves line ends of multi-line messages in place.
std::string TerminalSafe(std::string_view text, bool keepNewlines = false);
// Whether `text` is well-formed UTF-8 (as the library requires of names it is given).
bool IsValidUtf8(std::string_view text);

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
// never printed. Fails with kExitUsage when neither is possible, the text is empty, the file's
// first line is longer than a pass phrase can be or it holds a NUL byte.
std::string ReadPassPhrase(const std::optional<std::string>& file);
// Adds --pass-phrase-file FILE to a command.
CLI::Option* AddPassPhraseOption(CLI::App* command, std::optional<std::string>& file);

// Ctrl-C (SIGINT), SIGTERM and SIGHUP. main() blocks them before any thread starts and hands them
// to a watcher thread; SIGPIPE is ignored (a failed write is an error of its own). While an
// InterruptScope lives, a signal runs its reaction (typically a cancellation request or
// VX640_StopReading) and the command ends cleanly; a scope made after a signal reacts at once.
// With no scope, a signal ends the process with kExitInterrupted as soon as no device is open or
// being connected (so the port is never left claimed); a second signal ends it at once. The
// reaction runs on the watcher thread and must not block for long. Check (after every library
// call) ends such a command at its next step through LeaveIfInterrupted.
void InstallInterruptWatcher();
bool Interrupted();
void LeaveIfInterrupted();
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

// A port this command has open or is connecting to (Device holds one): a signal with no
// InterruptScope waits until the last one is gone, so that the port is released first.
class PortInUse {
public:
    PortInUse();
    ~PortInUse();
    PortInUse(const PortInUse&) = delete;
    PortInUse& operator=(const PortInUse&) = delete;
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

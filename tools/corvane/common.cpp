#include "common.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace corvane::tool {

namespace {

struct ExitCodeRow {
    int32_t result;
    int exitCode;
};

// Result codes the tool does not list here (invalid handle, buffer error, internal error) are
// faults of the tool or the library, not of the device or the user: kExitFailure.
constexpr ExitCodeRow kExitCodes[] = {
    {VX640NET_OK, kExitOk},
    {VX640NET_INVALID_ARGUMENT, kExitUsage},
    {VX640NET_NOT_FOUND, kExitNotFound},
    {VX640NET_BUSY, kExitBusy},
    {VX640NET_CANCELLED, kExitInterrupted},
    {VX640NET_TIMEOUT, kExitTimeout},
    {VX640NET_IO_ERROR, kExitIo},
    {VX640NET_INVALID_DATA, kExitInvalidData},
    {VX640NET_DEVICE_ERROR, kExitDeviceError},
    {VX640NET_INVALID_STATE, kExitInvalidState},
};

}  // namespace

int ExitCodeFor(int32_t result) {
    for (const auto& row : kExitCodes)
        if (row.result == result) return row.exitCode;
    return kExitFailure;
}

std::string ExitCodeHelp() {
    return "Exit codes:\n"
           "  0    success\n"
           "  1    other failure (files, unexpected library result)\n"
           "  2    bad command line or invalid argument\n"
           "  3    not found: no such device, item or sensor, or the device identity differs\n"
           "  4    busy: the device is taken by another operation of the library\n"
           "  5    time-out: the device did not answer\n"
           "  6    I/O: the port cannot be opened (missing, or in use by another program) or went away\n"
           "  7    invalid data: a corrupt reply or package\n"
           "  8    device error: the device refused (for example a wrong pass phrase)\n"
           "  9    invalid state: the device is not ready for this\n"
           "  10   the firmware update did not succeed\n"
           "  130  interrupted (Ctrl-C)\n"
           "Every failure prints the library's message to stderr.\n";
}

std::string LastError() {
    size_t required = 0;
    if (VX640Net_GetLastError(nullptr, 0, &required) != VX640NET_BUFFER_ERROR || required == 0) return {};
    std::string text(required, '\0');
    if (VX640Net_GetLastError(text.data(), text.size(), &required) != VX640NET_OK) return {};
    text.resize(required - 1);
    return text;
}

namespace {
thread_local std::string* gAttemptMessage = nullptr;  // set while Attempt runs
}  // namespace

void FailWith(int exitCode, std::string_view message) {
    if (gAttemptMessage != nullptr) {
        *gAttemptMessage = message;
        throw CLI::RuntimeError(exitCode);
    }
    fmt::print(stderr, "corvane: {}\n", message);
    std::fflush(stderr);
    throw CLI::RuntimeError(exitCode);
}

void Fail(int32_t result, std::string_view what) {
    const std::string message = LastError();
    if (message.empty())
        FailWith(ExitCodeFor(result), fmt::format("{}: failed (result {})", what, result));
    FailWith(ExitCodeFor(result), fmt::format("{}: {}", what, message));
}

void Check(int32_t result, std::string_view what) {
    if (result != VX640NET_OK) Fail(result, what);
}

std::optional<std::string> Attempt(const std::function<void()>& action) {
    std::string message;
    std::string* outer = gAttemptMessage;
    gAttemptMessage = &message;
    try {
        action();
    } catch (const CLI::RuntimeError&) {
        gAttemptMessage = outer;
        return message;
    } catch (...) {
        gAttemptMessage = outer;
        throw;
    }
    gAttemptMessage = outer;
    return std::nullopt;
}

std::string ReadText(std::string_view what, const std::function<int32_t(char*, size_t, size_t*)>& call) {
    // A text may grow between the calls (a device re-read); retry a few times with the new size.
    std::string text(64, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t required = 0;
        const int32_t result = call(text.data(), text.size(), &required);
        if (result == VX640NET_OK) {
            text.resize(required > 0 ? required - 1 : 0);
            return text;
        }
        if (result != VX640NET_BUFFER_ERROR || required <= text.size()) Fail(result, what);
        text.assign(required, '\0');
    }
    FailWith(kExitFailure, fmt::format("{}: the text kept growing", what));
}

std::string ReadDeviceText(std::string_view what, int32_t (*getter)(int64_t, char*, size_t, size_t*),
                           int64_t device) {
    return ReadText(what, [&](char* buffer, size_t capacity, size_t* required) {
        return getter(device, buffer, capacity, required);
    });
}

Manager::Manager() { Check(VX640Net_ManagerCreate(&handle_), "create a device manager"); }

Manager::~Manager() {
    if (handle_ != 0) VX640Net_ManagerDestroy(handle_);
}

Cancel::Cancel() { Check(VX640Net_CancelCreate(&handle_), "create a cancellation handle"); }

Cancel::~Cancel() {
    if (handle_ != 0) VX640Net_CancelDestroy(handle_);
}

void Cancel::Request() const { VX640Net_CancelRequest(handle_); }

Device::Device(Manager& manager, int32_t protocol, const std::string& port, const std::string& serial,
               int64_t cancel)
    : port_(port) {
    Check(VX640Net_ManagerConnect(manager.handle(), protocol, port.c_str(), serial.empty() ? nullptr : serial.c_str(),
                                  cancel, &handle_),
          fmt::format("connect {} on {}", ProtocolName(protocol), port));
}

Device::~Device() {
    if (handle_ != 0) VX640Net_DeviceClose(handle_);
}

void Device::Close() {
    const int64_t handle = handle_;
    handle_ = 0;
    if (handle != 0) Check(VX640Net_DeviceClose(handle), fmt::format("close the device on {}", port_));
}

VX640NetDeviceInfo Device::Info() const {
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    Check(VX640Net_DeviceGetInfo(handle_, &info), fmt::format("read the device information on {}", port_));
    return info;
}

GlobalOptions& Options() {
    static GlobalOptions options;
    return options;
}

bool JsonOutput() { return Options().json; }

void PrintJson(const nlohmann::json& document) {
    // Device texts are UTF-8 already; replace what is not instead of throwing mid-output.
    std::cout << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    std::cout.flush();
}

namespace {

// Display width of a UTF-8 text: code points, a good approximation for the tables' contents.
size_t DisplayWidth(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    };
    measure(header);
    for (const auto& row : rows) measure(row);
    auto print = [&](const std::vector<std::string>& row) {
        std::string line;
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
        }
        fmt::print("{}\n", line);
    };
    print(header);
    for (const auto& row : rows) print(row);
    std::fflush(stdout);
}

void PrintFields(const std::vector<std::pair<std::string, std::string>>& fields) {
    size_t width = 0;
    for (const auto& [key, value] : fields) width = std::max(width, DisplayWidth(key));
    for (const auto& [key, value] : fields)
        fmt::print("{}:{}{}\n", key, std::string(width - DisplayWidth(key) + 1, ' '), value);
    std::fflush(stdout);
}

CLI::Option* AddPortArgument(CLI::App* command, std::string& port) {
    return command->add_option("PORT", port, "serial port of the device (for example /dev/ttyUSB0)")->required();
}

CLI::Option* AddPassPhraseOption(CLI::App* command, std::optional<std::string>& file) {
    return command
        ->add_option("--pass-phrase-file", file,
                     "file whose first line is the unlock pass phrase (otherwise it is asked for on the terminal)")
        ->check(CLI::ExistingFile);
}

namespace {

std::string StripLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

#ifdef _WIN32
// Asks on the console with echo off; the console's input mode comes back in every case.
std::optional<std::string> PromptWithoutEcho(const char* prompt) {
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return std::nullopt;
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    if (out == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &saved)) {
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
        ::CloseHandle(in);
        return std::nullopt;
    }
    DWORD written = 0;
    std::string line;
    {
        InterruptScope onInterrupt([&] {
            ::SetConsoleMode(in, saved);
            ::WriteConsoleA(out, "\r\n", 2, &written, nullptr);
            ::_exit(kExitInterrupted);
        });
        ::SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
        ::WriteConsoleA(out, prompt, static_cast<DWORD>(std::char_traits<char>::length(prompt)), &written, nullptr);
        char c = 0;
        DWORD got = 0;
        while (::ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') line.push_back(c);
        ::SetConsoleMode(in, saved);
        ::WriteConsoleA(out, "\r\n", 2, &written, nullptr);
    }
    ::CloseHandle(out);
    ::CloseHandle(in);
    return StripLineEnd(line);
}
#else
// Asks on the controlling terminal with echo off; the terminal's settings come back in every case.
std::optional<std::string> PromptWithoutEcho(const char* prompt) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    std::string line;
    {
        // Ctrl-C at the prompt ends the tool, but not with the terminal left silent.
        InterruptScope onInterrupt([&] {
            ::tcsetattr(fd, TCSAFLUSH, &saved);
            (void)!::write(fd, "\n", 1);
            ::_exit(kExitInterrupted);
        });
        // Echo goes off before the prompt shows, so nothing typed after it is echoed or flushed.
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
        (void)!::write(fd, prompt, std::char_traits<char>::length(prompt));
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        ::tcsetattr(fd, TCSANOW, &saved);
    }
    ::close(fd);
    return StripLineEnd(line);
}
#endif

}  // namespace

std::string ReadPassPhrase(const std::optional<std::string>& file) {
    std::string phrase;
    if (file) {
        std::ifstream in(*file);
        if (!in) FailWith(kExitUsage, fmt::format("cannot read the pass-phrase file {}", *file));
        std::getline(in, phrase);
        phrase = StripLineEnd(phrase);
    } else {
        auto typed = PromptWithoutEcho("Pass phrase: ");
        if (!typed) FailWith(kExitUsage, "a pass phrase is needed: give --pass-phrase-file FILE (no terminal to ask on)");
        phrase = *typed;
    }
    if (phrase.empty()) FailWith(kExitUsage, "the pass phrase is empty");
    return phrase;
}

namespace {

std::mutex gInterruptMutex;
InterruptScope* gInterruptScope = nullptr;  // the innermost live scope
std::atomic<bool> gInterrupted{false};
std::atomic<bool> gWatcherInstalled{false};

void OnInterrupt() {
    // The reaction runs under the lock, so it never outlives its scope.
    std::lock_guard lock(gInterruptMutex);
    const bool second = gInterrupted.exchange(true);
    if (gInterruptScope == nullptr || second) {
        // Nothing to cancel, or the user insists: end now (the system releases the ports).
        std::fflush(stdout);
        ::_exit(kExitInterrupted);
    }
    gInterruptScope->React();
}

#ifdef _WIN32
// Ctrl-C, Ctrl-Break and the console closing; the system calls this on a thread of its own.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    OnInterrupt();
    return TRUE;
}
#else
void WatchSignals(sigset_t set) {
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        OnInterrupt();
    }
}
#endif

}  // namespace

void InstallInterruptWatcher() {
    if (gWatcherInstalled.exchange(true)) return;
#ifdef _WIN32
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked in this thread and in every thread started later (the library's included), so only
    // the watcher receives them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WatchSignals, set).detach();  // lives as long as the process
#endif
}

bool Interrupted() { return gInterrupted.load(); }

InterruptScope::InterruptScope(std::function<void()> reaction) : reaction_(std::move(reaction)) {
    std::lock_guard lock(gInterruptMutex);
    previous_ = gInterruptScope;
    gInterruptScope = this;
}

InterruptScope::~InterruptScope() {
    std::lock_guard lock(gInterruptMutex);
    gInterruptScope = previous_;
}

void InterruptScope::React() {
    if (reaction_) reaction_();
}

#ifdef _WIN32
bool StdoutIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }
bool StderrIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }
#else
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }
#endif

std::string ProtocolName(int32_t protocol) {
    switch (protocol) {
        case VX640NET_PROTOCOL_VX640: return "VX640";
        case VX640NET_PROTOCOL_QB730: return "QB730";
        default: return fmt::format("protocol {}", protocol);
    }
}

namespace {

void CORVANE_CALL CollectPort(const char* name, const char* description, void* user) {
    static_cast<std::vector<PortEntry>*>(user)->push_back({name, description});
}

}  // namespace

std::vector<PortEntry> ListPorts() {
    std::vector<PortEntry> ports;
    Check(DBUpdate_EnumeratePorts(CollectPort, &ports), "list the serial ports");
    return ports;
}

std::vector<std::string> ListPortNames() {
    std::vector<std::string> names;
    for (auto& port : ListPorts()) names.push_back(std::move(port.name));
    return names;
}

}  // namespace corvane::tool

#include "common.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <pthread.h>
#  include <termios.h>
#  include <unistd.h>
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
           "  3    not found: no such device, item or sensor, an item this sensor does not have, or the\n"
           "       device identity differs\n"
           "  4    busy: the device is taken by another operation of the library\n"
           "  5    time-out: the device did not answer\n"
           "  6    I/O: the port cannot be opened (missing, or in use by another program) or went away\n"
           "  7    invalid data: a corrupt reply or package\n"
           "  8    device error: the device refused (for example a wrong pass phrase)\n"
           "  9    invalid state: the device is not ready for this\n"
           "  10   the firmware update did not succeed\n"
           "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP)\n"
           "Every failure prints one English line to stderr (what failed and what to try) with the library's\n"
           "message beside it; with --json, a failure object on stdout (docs/json.md).\n";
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
std::atomic<bool> gLeavePending{false};               // a signal no scope took: leave once the ports are free
std::string gCurrentPort;

std::string ClassForExitCode(int exitCode) {
    switch (exitCode) {
        case kExitUsage: return "usage";
        case kExitNotFound: return "not_found";
        case kExitBusy: return "busy";
        case kExitTimeout: return "timeout";
        case kExitIo: return "io_error";
        case kExitInvalidData: return "invalid_data";
        case kExitDeviceError: return "device_error";
        case kExitInvalidState: return "invalid_state";
        case kExitUpdateFailed: return "update_failed";
        case kExitInterrupted: return "cancelled";
        default: return "failure";
    }
}

[[noreturn]] void Leave(int exitCode, const std::string& failureClass, const std::string& summary,
                        const std::string& libraryMessage, std::optional<int32_t> result) {
    const std::string line =
        libraryMessage.empty() ? summary : fmt::format("{} (library: {})", summary, libraryMessage);
    if (gAttemptMessage != nullptr) {
        *gAttemptMessage = line;
        throw CLI::RuntimeError(exitCode);
    }
    // With --json the failure object goes to stdout; when stdout is what failed, the line goes to
    // stderr as well, so that the failure is never lost.
    if (JsonOutput() && !StdoutFailed()) {
        try {
            PrintJson(FailureJson(exitCode, failureClass, summary, libraryMessage, result));
        } catch (const std::exception&) {}
    }
    if (!JsonOutput() || StdoutFailed() || !FlushStdout()) {
        fmt::print(stderr, "corvane: {}\n", TerminalSafe(line, true));
        std::fflush(stderr);
    }
    throw CLI::RuntimeError(exitCode);
}

}  // namespace

nlohmann::json FailureJson(int exitCode, const std::string& failureClass, const std::string& summary,
                           const std::string& libraryMessage, std::optional<int32_t> result) {
    return {{"code", exitCode},
            {"class", failureClass},
            {"summary", summary},
            {"library_message", libraryMessage.empty() ? nlohmann::json(nullptr) : nlohmann::json(libraryMessage)},
            {"result_code", result ? nlohmann::json(*result) : nlohmann::json(nullptr)}};
}

void SetCurrentPort(const std::string& port) { gCurrentPort = port; }
const std::string& CurrentPort() { return gCurrentPort; }

void FailWith(int exitCode, std::string_view message, std::string_view failureClass) {
    Leave(exitCode, failureClass.empty() ? ClassForExitCode(exitCode) : std::string(failureClass), std::string(message),
          {}, std::nullopt);
}

void Fail(int32_t result, const Operation& operation) {
    Operation op = operation;
    if (op.port.empty()) op.port = gCurrentPort;
    const std::string message = LastError();
    Leave(ExitCodeFor(result), ResultClass(result), Explain(result, op, message), message, result);
}

void CheckProtected(int32_t result, int64_t device, const std::string& passPhrase, const std::string& what) {
    if (result == VX640NET_OK) return;
    Operation op;
    op.what = what;
    op.port = gCurrentPort;
    op.protectedWrite = true;
    const std::string message = LastError();
    if (ParseDeviceRefusal(message) || result == VX640NET_INVALID_DATA || result == VX640NET_INVALID_STATE) {
        // The unlock alone writes nothing; its answer separates a wrong pass phrase from a refused value.
        const int32_t unlock = VX640_SetMasterMode(device, passPhrase.c_str());
        op.unlockRefused = unlock == VX640NET_DEVICE_ERROR || unlock == VX640NET_INVALID_DATA;
    }
    Leave(ExitCodeFor(result), ResultClass(result), Explain(result, op, message), message, result);
}

void Fail(int32_t result, const Operation& operation, const std::string& libraryMessage) {
    Operation op = operation;
    if (op.port.empty()) op.port = gCurrentPort;
    Leave(ExitCodeFor(result), ResultClass(result), Explain(result, op, libraryMessage), libraryMessage, result);
}

void Fail(int32_t result, std::string_view what) {
    Operation op;
    op.what = what;
    Fail(result, op);
}

void Check(int32_t result, std::string_view what) {
    LeaveIfInterrupted();
    if (result != VX640NET_OK) Fail(result, what);
}

void Check(int32_t result, const Operation& operation) {
    if (result != VX640NET_OK) Fail(result, operation);
}

std::optional<std::string> Attempt(const std::function<void()>& action) {
    std::string message;
    std::string* outer = gAttemptMessage;
    gAttemptMessage = &message;
    try {
        action();
    } catch (const CLI::RuntimeError&) {
        gAttemptMessage = outer;
        if (gLeavePending.load()) throw;  // interrupted: the command ends, not just this step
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

std::string ReadDeviceText(std::string_view what, int32_t (*getter)(int64_t, char*, size_t, size_t*), int64_t device) {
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

Device::Device(Manager& manager, int32_t protocol, const std::string& port, const std::string& serial, int64_t cancel)
    : port_(port) {
    // Connecting already claims the port: a signal waits for the result.
    auto use = std::make_unique<PortInUse>();
    SetCurrentPort(port);
    Check(VX640Net_ManagerConnect(manager.handle(), protocol, port.c_str(), serial.empty() ? nullptr : serial.c_str(),
                                  cancel, &handle_),
          fmt::format("connect to the {} on {}", ProtocolName(protocol), port));
    use_ = std::move(use);
}

Device::~Device() {
    if (handle_ != 0) VX640Net_DeviceClose(handle_);
}

void Device::Close() {
    const int64_t handle = handle_;
    handle_ = 0;
    const int32_t result = handle != 0 ? VX640Net_DeviceClose(handle) : VX640NET_OK;
    use_.reset();
    Check(result, fmt::format("close the device on {}", port_));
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

namespace {
std::atomic<int> gStdoutError{0};  // errno of the first failed flush of stdout
}  // namespace

bool FlushStdout() {
    errno = 0;
    std::cout.flush();  // synchronised with stdio: this flushes stdout as well
    std::fflush(stdout);
    const int error = errno;
    if (!StdoutFailed()) return true;
    int expected = 0;
    gStdoutError.compare_exchange_strong(expected, error);
    return false;
}

bool StdoutFailed() { return std::ferror(stdout) != 0 || std::cout.bad(); }

void CheckStdout() {
    if (FlushStdout()) return;
    const int error = gStdoutError.load();
    FailWith(kExitFailure, error != 0 ? fmt::format("cannot write to standard output: {}", std::strerror(error))
                                      : std::string("cannot write to standard output"));
}

InputFile::InputFile(const std::string& path, std::string_view what) : path_(path), what_(what) {
#ifdef _WIN32
    fd_ = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    // Opened without O_NONBLOCK: a FIFO waits for its writer, as a shell user expects.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd_ < 0) FailWith(kExitUsage, fmt::format("cannot read the {} {}: {}", what_, path_, std::strerror(errno)));
}

InputFile::~InputFile() {
#ifdef _WIN32
    if (fd_ >= 0) ::_close(fd_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
}

std::string InputFile::Read(size_t count, bool stopAtLineEnd) {
    std::string data;
    char buffer[65536];
    while (data.size() < count) {
#ifdef _WIN32
        const int n = ::_read(fd_, buffer, static_cast<unsigned>(std::min(sizeof buffer, count - data.size())));
#else
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - data.size()));
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) FailWith(kExitUsage, fmt::format("cannot read the {} {}: {}", what_, path_, std::strerror(errno)));
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        if (stopAtLineEnd && data.find('\n', data.size() - static_cast<size_t>(n)) != std::string::npos) break;
    }
    return data;
}

void InputFile::TooLarge(size_t limit) const {
    FailWith(kExitUsage, fmt::format("the {} {} is larger than {} bytes", what_, path_, limit));
}

std::string ReadFileCapped(const std::string& path, size_t limit, std::string_view what, bool stopAtLineEnd) {
    InputFile file(path, what);
    std::string data = file.Read(limit + 1, stopAtLineEnd);
    if (stopAtLineEnd) {
        const auto end = data.find('\n');
        if (end != std::string::npos) data.resize(end + 1);
    }
    if (data.size() > limit) file.TooLarge(limit);
    return data;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i` (the library's rule: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0; its code point in `cp`.
size_t Utf8SequenceAt(std::string_view s, size_t i, char32_t& cp) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    const size_t left = s.size() - i;
    const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)) return 0;
        cp = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)) return 0;
        cp = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        return 4;
    }
    return 0;
}

// Code points a terminal acts on instead of showing: C0, DEL, C1, and the bidirectional controls
// that reorder what is shown.
bool IsControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || (cp >= 0x200E && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t n = Utf8SequenceAt(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string TerminalSafe(std::string_view text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t n = Utf8SequenceAt(text, i, cp);
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (IsControl(cp) && !(keepNewlines && cp == '\n'))
            out += cp < 0x80 ? fmt::format("\\x{:02X}", static_cast<unsigned>(cp))
                             : fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(cp));
        else
            out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

void PrintJson(const nlohmann::json& document) {
    // Device texts are UTF-8 already; replace what is not instead of throwing mid-output.
    std::cout << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    FlushStdout();
}

namespace {

// Display width of a UTF-8 text: code points, a good approximation for the tables' contents.
size_t DisplayWidth(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    };
    std::vector<std::vector<std::string>> safe;
    for (const auto& row : rows) {
        safe.emplace_back();
        for (const auto& cell : row) safe.back().push_back(TerminalSafe(cell));
    }
    measure(header);
    for (const auto& row : safe) measure(row);
    auto print = [&](const std::vector<std::string>& row) {
        std::string line;
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
        }
        fmt::print("{}\n", line);
    };
    print(header);
    for (const auto& row : safe) print(row);
    FlushStdout();
}

void PrintFields(const std::vector<std::pair<std::string, std::string>>& fields) {
    size_t width = 0;
    for (const auto& [key, value] : fields) width = std::max(width, DisplayWidth(key));
    for (const auto& [key, value] : fields)
        fmt::print("{}:{}{}\n", key, std::string(width - DisplayWidth(key) + 1, ' '), TerminalSafe(value));
    FlushStdout();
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

// The first line of a pass-phrase file, line end included: far above what the unlock frame's
// text field carries (the library reports a phrase too long for it), small enough for any file.
constexpr size_t kPassPhraseFileLimit = 1024;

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
        phrase = StripLineEnd(ReadFileCapped(*file, kPassPhraseFileLimit, "pass-phrase file", true));
        // A NUL would cut the phrase short at the library's C boundary: refused, not truncated.
        if (phrase.find('\0') != std::string::npos)
            FailWith(kExitUsage, fmt::format("the pass-phrase file {} holds a NUL byte", *file));
    } else {
        auto typed = PromptWithoutEcho("Pass phrase: ");
        if (!typed)
            FailWith(kExitUsage, "a pass phrase is needed: give --pass-phrase-file FILE (no terminal to ask on)");
        phrase = *typed;
    }
    if (phrase.empty()) FailWith(kExitUsage, "the pass phrase is empty");
    return phrase;
}

namespace {

std::mutex gInterruptMutex;
InterruptScope* gInterruptScope = nullptr;  // the innermost live scope
int gPortsInUse = 0;                        // PortInUse objects alive (under gInterruptMutex)
std::atomic<bool> gInterrupted{false};
std::atomic<bool> gWatcherInstalled{false};

[[noreturn]] void LeaveInterrupted() {
    std::fflush(stdout);
    ::_exit(kExitInterrupted);
}

void OnInterrupt() {
    // The reaction runs under the lock, so it never outlives its scope.
    std::lock_guard lock(gInterruptMutex);
    const bool second = gInterrupted.exchange(true);
    if (second) LeaveInterrupted();  // the user insists
    if (gInterruptScope != nullptr) {
        gInterruptScope->React();
    } else if (gPortsInUse == 0) {
        LeaveInterrupted();  // nothing to cancel and no port to release
    } else {
        // The exchange under way ends by itself; the last PortInUse leaves the process.
        gLeavePending = true;
        std::fputs("\ncorvane: interrupted; leaving once the port is released (interrupt again to leave at once)\n",
                   stderr);
        std::fflush(stderr);
    }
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
    // A reader that went away is reported by the failed write (CheckStdout), after the device
    // has been released, instead of ending the process on the spot.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocked in this thread and in every thread started later (the library's included), so only
    // the watcher receives them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WatchSignals, set).detach();  // lives as long as the process
#endif
}

bool Interrupted() { return gInterrupted.load(); }

void LeaveIfInterrupted() {
    // Unwinding closes the devices; the last PortInUse then ends the process.
    if (gLeavePending.load()) throw CLI::RuntimeError(kExitInterrupted);
}

InterruptScope::InterruptScope(std::function<void()> reaction) : reaction_(std::move(reaction)) {
    std::lock_guard lock(gInterruptMutex);
    previous_ = gInterruptScope;
    gInterruptScope = this;
    // A signal that came while the port was being connected cancels this step at once; the
    // command then ends as it does after a signal in the scope.
    if (gLeavePending.exchange(false)) React();
}

InterruptScope::~InterruptScope() {
    std::lock_guard lock(gInterruptMutex);
    gInterruptScope = previous_;
}

void InterruptScope::React() {
    if (reaction_) reaction_();
}

PortInUse::PortInUse() {
    std::lock_guard lock(gInterruptMutex);
    ++gPortsInUse;
}

PortInUse::~PortInUse() {
    std::lock_guard lock(gInterruptMutex);
    --gPortsInUse;
    if (gPortsInUse == 0 && gLeavePending) LeaveInterrupted();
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

#ifdef _WIN32

#  include "serial/windows_serial_port.hpp"

#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>

#  include <algorithm>
#  include <optional>
#  include <utility>

#  include "common/cancellation.hpp"
#  include "common/errors.hpp"
#  include "serial/port_messages.hpp"

namespace corvane::serial {

namespace {

using Clock = std::chrono::steady_clock;

HANDLE H(void* handle) { return static_cast<HANDLE>(handle); }

std::string Narrow(const wchar_t* text, int length) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// The system's text for an error code, without its closing period and line break.
std::string ErrorText(DWORD err) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, err, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? Narrow(buffer, static_cast<int>(length)) : std::string();
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(err);
    return text + " (error " + std::to_string(err) + ")";
}

// Errors with which drivers end the I/O of a port whose device went away: USB adapters pulled
// out answer with access denied, a bad command, a general failure or an aborted operation; wine's
// pseudo-terminals with a broken pipe (reads) and not ready (writes).
bool IsGoneError(DWORD err) {
    switch (err) {
        case ERROR_ACCESS_DENIED:
        case ERROR_NOT_READY:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_BROKEN_PIPE:
        case ERROR_OPERATION_ABORTED:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED: return true;
        default: return false;
    }
}

// A driver's own time-out: Windows ends such a read with success and fewer bytes, wine with
// ERROR_TIMEOUT, some USB drivers with ERROR_SEM_TIMEOUT.
bool IsTimeoutError(DWORD err) { return err == ERROR_TIMEOUT || err == ERROR_SEM_TIMEOUT; }

// Modem-line requests that a kind of port does not implement (pseudo-terminals behind wine,
// many virtual ports): nothing to do.
bool IsNotSupportedByThisKindOfPort(DWORD err) {
    return err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_PARAMETER;
}

// WaitForMultipleObjects takes whole milliseconds; round up so that a wait never ends before its
// deadline.
DWORD WaitMilliseconds(Clock::duration remaining) {
    if (remaining <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<DWORD>(std::min<decltype(ms)>(ms, INFINITE - 1));
}

// Closes a handle unless released; used while Open is still failing.
class HandleGuard {
public:
    explicit HandleGuard(HANDLE handle) noexcept : handle_(handle) {}
    ~HandleGuard() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    HANDLE Get() const noexcept { return handle_; }
    HANDLE Release() noexcept { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_;
};

struct EventSetter {
    HANDLE event;
    void operator()() const noexcept { ::SetEvent(event); }
};

// Registered only while a Read waits (a token that cannot stop registers nothing). The
// callback is removed first (waiting for one running on another thread), then its signal is
// cleared, so that the next Read does not see a stale wake-up.
class CancelScope {
public:
    CancelScope(const std::stop_token& token, HANDLE event)
        : reset_{event, token.stop_possible()}, callback_(token, EventSetter{event}) {}
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    bool Active() const noexcept { return reset_.active; }

private:
    struct Resetter {
        HANDLE event;
        bool active;
        ~Resetter() {
            if (active) ::ResetEvent(event);
        }
    };
    Resetter reset_;  // destroyed after callback_
    std::stop_callback<EventSetter> callback_;
};

constexpr DWORD kMaxTransfer = 1u << 30;

}  // namespace

WindowsSerialPort::WindowsSerialPort(std::string portName, const PortSettings& settings)
    : name_(std::move(portName)), settings_(settings) {}

WindowsSerialPort::~WindowsSerialPort() { Close(); }

std::string WindowsSerialPort::DevicePath() const {
    if (name_.rfind("\\\\", 0) == 0) return name_;
    return "\\\\.\\" + name_;
}

void WindowsSerialPort::RequireOpen() const {
    if (handle_ == nullptr) throw InvalidOperationError(messages::kPortClosed);
}

void WindowsSerialPort::ThrowIo(const char* operation, unsigned long err) const {
    if (IsGoneError(err)) {
        throw PortAbortedError(messages::PortGone(name_, std::string(operation) + ": " + ErrorText(err)));
    }
    throw IoError(messages::PortOperationFailed(name_, operation, ErrorText(err)));
}

void WindowsSerialPort::Open() {
    if (handle_ != nullptr) throw InvalidOperationError(messages::kPortAlreadyOpen);
    CheckOpenArguments(name_, settings_);
    const int32_t baud = settings_.baudRate;

    const std::string path = DevicePath();
    const int wideLength =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (wideLength <= 0) throw ArgumentError("The port name is not valid UTF-8.", "portName");
    std::wstring widePath(static_cast<std::size_t>(wideLength), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), widePath.data(),
                          wideLength);

    // No sharing: a port is opened by one program at a time, and a second open is refused.
    HandleGuard port(::CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr));
    if (port.Get() == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        port.Release();
        // The serial driver refuses a second open with access denied.
        if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_BUSY)
            throw AccessDeniedError(messages::PortInUse(name_));
        throw IoError(messages::PortOpenFailed(name_, ErrorText(err)));
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port.Get(), &dcb)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_HANDLE)
            throw IoError(messages::NotASerialPort(name_));
        ThrowIo("GetCommState", err);
    }

    // Driver queue sizes are a request to the driver; one that has no such setting keeps its own.
    if (settings_.readBufferSize > 0 || settings_.writeBufferSize > 0) {
        const DWORD in = settings_.readBufferSize > 0 ? static_cast<DWORD>(settings_.readBufferSize) : 4096;
        const DWORD out = settings_.writeBufferSize > 0 ? static_cast<DWORD>(settings_.writeBufferSize) : 4096;
        if (!::SetupComm(port.Get(), in, out)) {
            const DWORD err = ::GetLastError();
            if (!IsNotSupportedByThisKindOfPort(err)) ThrowIo("SetupComm", err);
        }
    }

    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = settings_.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = settings_.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    // A line error (framing, overrun) must not stall every later read until it is cleared.
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(port.Get(), &dcb)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_INVALID_PARAMETER)
            throw ArgumentOutOfRangeError("baudRate", messages::BaudRateRefused(name_, baud));
        ThrowIo("SetCommState", err);
    }

    // No driver time-outs: a read waits for its bytes and a write until it is out. Every bound
    // comes from the wait on the operation's event, which ends it with CancelIoEx. (The mode
    // that returns at once with what is queued, ReadIntervalTimeout = MAXDWORD, is avoided: some
    // drivers never complete such a read on a silent line.)
    COMMTIMEOUTS timeouts{};
    if (!::SetCommTimeouts(port.Get(), &timeouts)) ThrowIo("SetCommTimeouts", ::GetLastError());

    HandleGuard readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HandleGuard writeEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HandleGuard cancelEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (readEvent.Get() == nullptr || writeEvent.Get() == nullptr || cancelEvent.Get() == nullptr)
        ThrowIo("CreateEvent", ::GetLastError());

    handle_ = port.Release();
    readEvent_ = readEvent.Release();
    writeEvent_ = writeEvent.Release();
    cancelEvent_ = cancelEvent.Release();
    try {
        // The DCB already set the lines; this reports a real failure of a port that has them.
        ApplyModemLine(true, settings_.dtr);
        ApplyModemLine(false, settings_.rts);
    } catch (...) {
        Close();
        throw;
    }
}

void WindowsSerialPort::Close() noexcept {
    if (handle_ == nullptr) return;
    // Pending output is dropped, so closing never waits for a device that stopped reading.
    ::PurgeComm(H(handle_), PURGE_TXABORT | PURGE_TXCLEAR);
    ::CloseHandle(H(handle_));
    handle_ = nullptr;
    for (void** event : {&readEvent_, &writeEvent_, &cancelEvent_}) {
        if (*event != nullptr) ::CloseHandle(H(*event));
        *event = nullptr;
    }
}

std::size_t WindowsSerialPort::Complete(void* overlappedPtr, bool started, Clock::time_point deadline, bool cancellable,
                                        const char* operation, bool& expired, bool& cancelled) {
    auto* overlapped = static_cast<OVERLAPPED*>(overlappedPtr);
    expired = cancelled = false;
    DWORD transferred = 0;
    if (!started) {
        const DWORD err = ::GetLastError();
        if (IsTimeoutError(err)) {
            expired = true;
            return 0;
        }
        if (err != ERROR_IO_PENDING) ThrowIo(operation, err);

        const HANDLE events[2] = {overlapped->hEvent, H(cancelEvent_)};
        const DWORD count = cancellable ? 2 : 1;
        bool stop = false;
        while (!stop) {
            const DWORD rc = ::WaitForMultipleObjects(count, events, FALSE, WaitMilliseconds(deadline - Clock::now()));
            if (rc == WAIT_OBJECT_0) break;
            if (rc == WAIT_OBJECT_0 + 1) {
                cancelled = true;
                stop = true;
            } else if (rc == WAIT_TIMEOUT) {
                if (Clock::now() < deadline) continue;  // woke a little early: same deadline
                expired = true;
                stop = true;
            } else {
                const DWORD err = ::GetLastError();
                ::CancelIoEx(H(handle_), overlapped);
                ::GetOverlappedResult(H(handle_), overlapped, &transferred, TRUE);
                ThrowIo("WaitForMultipleObjects", err);
            }
        }
        if (stop) {
            // Bytes that arrived before the cancel took effect stay counted.
            ::CancelIoEx(H(handle_), overlapped);
            if (!::GetOverlappedResult(H(handle_), overlapped, &transferred, TRUE)) {
                const DWORD err = ::GetLastError();
                if (err != ERROR_OPERATION_ABORTED && !IsTimeoutError(err)) ThrowIo(operation, err);
            }
            return transferred;
        }
    }
    if (!::GetOverlappedResult(H(handle_), overlapped, &transferred, FALSE)) {
        const DWORD err = ::GetLastError();
        if (!IsTimeoutError(err)) ThrowIo(operation, err);
        expired = true;
    }
    return transferred;
}

std::size_t WindowsSerialPort::QueuedBytes() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(H(handle_), &errors, &status)) ThrowIo("ClearCommError", ::GetLastError());
    return status.cbInQue;
}

std::size_t WindowsSerialPort::ReadQueued(std::span<uint8_t> buffer) {
    // The bytes are in the driver's queue, so the read completes at once; the bound is only a
    // guard against a driver that miscounts.
    OVERLAPPED overlapped{};
    overlapped.hEvent = H(readEvent_);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxTransfer));
    const bool started = ::ReadFile(H(handle_), buffer.data(), want, nullptr, &overlapped) != FALSE;
    bool expired = false, cancelled = false;
    return Complete(&overlapped, started, Clock::now() + std::chrono::seconds(1), false, "read", expired, cancelled);
}

std::size_t WindowsSerialPort::Read(std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                    std::stop_token cancel) {
    RequireOpen();
    ThrowIfCancellationRequested(cancel);
    if (buffer.empty()) throw ArgumentOutOfRangeError("buffer", messages::kEmptyReadBuffer);
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());

    if (const std::size_t queued = QueuedBytes(); queued > 0)
        return ReadQueued(buffer.first(std::min(buffer.size(), queued)));
    if (timeout <= std::chrono::milliseconds::zero()) return 0;

    CancelScope scope(cancel, H(cancelEvent_));
    ThrowIfCancellationRequested(cancel);
    for (;;) {
        // Nothing is queued: wait for one byte, then take whatever followed it.
        OVERLAPPED overlapped{};
        overlapped.hEvent = H(readEvent_);
        const bool started = ::ReadFile(H(handle_), buffer.data(), 1, nullptr, &overlapped) != FALSE;
        bool expired = false, cancelled = false;
        std::size_t n = Complete(&overlapped, started, deadline, scope.Active(), "read", expired, cancelled);
        if (n > 0) {
            if (buffer.size() > 1) {
                if (const std::size_t queued = QueuedBytes(); queued > 0)
                    n += ReadQueued(buffer.subspan(1, std::min(buffer.size() - 1, queued)));
            }
            return n;
        }
        if (cancelled) throw CancelledError();
        if (expired || Clock::now() >= deadline) return 0;
        // A driver that ended the read early with nothing: wait again against the same deadline.
    }
}

void WindowsSerialPort::Write(std::span<const uint8_t> data) {
    RequireOpen();
    const auto deadline = WriteDeadline(settings_);
    std::size_t written = 0;
    while (written < data.size()) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = H(writeEvent_);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - written, kMaxTransfer));
        const bool started = ::WriteFile(H(handle_), data.data() + written, chunk, nullptr, &overlapped) != FALSE;
        bool expired = false, cancelled = false;
        written += Complete(&overlapped, started, deadline, false, "write", expired, cancelled);
        if (written < data.size() && (expired || Clock::now() >= deadline))
            throw TimeoutError(messages::kWriteTimedOut);
    }
}

std::size_t WindowsSerialPort::BytesToRead() {
    RequireOpen();
    return QueuedBytes();
}

std::optional<PortNode> WindowsSerialPort::Node() const noexcept {
    if (handle_ == nullptr) return std::nullopt;
    return PortNode{};
}

void WindowsSerialPort::DiscardInBuffer() {
    RequireOpen();
    if (!::PurgeComm(H(handle_), PURGE_RXCLEAR)) ThrowIo("PurgeComm", ::GetLastError());
}

void WindowsSerialPort::DiscardOutBuffer() {
    RequireOpen();
    if (!::PurgeComm(H(handle_), PURGE_TXABORT | PURGE_TXCLEAR)) ThrowIo("PurgeComm", ::GetLastError());
}

void WindowsSerialPort::ApplyModemLine(bool dtr, bool on) {
    const DWORD function = dtr ? (on ? SETDTR : CLRDTR) : (on ? SETRTS : CLRRTS);
    if (::EscapeCommFunction(H(handle_), function)) return;
    const DWORD err = ::GetLastError();
    if (IsNotSupportedByThisKindOfPort(err)) return;
    ThrowIo(dtr ? "set DTR" : "set RTS", err);
}

void WindowsSerialPort::SetDtr(bool on) {
    settings_.dtr = on;
    if (handle_ != nullptr) ApplyModemLine(true, on);
}

void WindowsSerialPort::SetRts(bool on) {
    settings_.rts = on;
    if (handle_ != nullptr) ApplyModemLine(false, on);
}

std::unique_ptr<ISerialPort> CreatePlatformPort(const std::string& portName, const PortSettings& settings) {
    return std::make_unique<WindowsSerialPort>(portName, settings);
}

}  // namespace corvane::serial

#endif  // _WIN32

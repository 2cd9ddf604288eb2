#include "controller/session_runner.hpp"

#include <chrono>
#include <exception>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "common/scope_exit.hpp"
#include "link/register_frame_reader.hpp"
#include "serial/port_text.hpp"

namespace corvane::controller {

namespace {

using std::chrono::milliseconds;
namespace Adapter = protocol::VX640ProtocolAdapter;

constexpr const char* kObjectName = "VX640Controller";
constexpr const char* kNoPortMessage = "请先选择设备端口。";
constexpr const char* kBusyMessage = "设备正忙，请等待当前操作完成。";
constexpr const char* kPortSwitchMessage = "通信期间不能切换设备端口。";
constexpr const char* kNoSessionMessage = "No active serial session.";
constexpr milliseconds kRetryPause{100};

// The flow-local session slot: the sessions of the operations running on this thread, one per
// runner (nested sessions of different spectrometers on one thread stay apart).
struct SessionBinding {
    const SessionRunner* Owner;
    SerialSession* Session;
};
thread_local std::vector<SessionBinding> tlsSessions;

class SessionBindingScope {
public:
    SessionBindingScope(const SessionRunner* owner, SerialSession* session) {
        tlsSessions.push_back(SessionBinding{owner, session});
    }
    ~SessionBindingScope() { tlsSessions.pop_back(); }
    SessionBindingScope(const SessionBindingScope&) = delete;
    SessionBindingScope& operator=(const SessionBindingScope&) = delete;
};

// A failure of the port itself (it failed or went away), as opposed to a device's refusal.
bool IsPortFailure(const std::exception& e) {
    return dynamic_cast<const IoError*>(&e) != nullptr && dynamic_cast<const DeviceError*>(&e) == nullptr &&
           dynamic_cast<const EndOfStreamError*>(&e) == nullptr;
}

bool IsRetryable(const std::exception& e) {
    return dynamic_cast<const TimeoutError*>(&e) != nullptr || dynamic_cast<const EndOfStreamError*>(&e) != nullptr ||
           dynamic_cast<const InvalidDataError*>(&e) != nullptr;
}

}  // namespace

SessionRunner::SessionRunner(std::string portName, PortFactory portFactory, std::function<void()> portChanged,
                             std::function<void()> identityCheck)
    : portFactory_(std::move(portFactory)),
      portChanged_(std::move(portChanged)),
      identityCheck_(std::move(identityCheck)),
      portName_(std::move(portName)) {
    if (!portFactory_) {
        portFactory_ = [](const std::string& name, const serial::PortSettings& settings) {
            return std::shared_ptr<serial::ISerialPort>(serial::CreatePlatformPort(name, settings));
        };
    }
}

void SessionRunner::SetAddress(uint8_t address) { address_.store(address); }

// ---- State -----------------------------------------------------------------------------------

bool SessionRunner::IsClosed() const {
    std::lock_guard lock(stateLock_);
    return isClosed_;
}

bool SessionRunner::IsBusy() const {
    std::lock_guard lock(stateLock_);
    return gateTaken_;
}

std::string SessionRunner::PortName() const {
    std::lock_guard lock(stateLock_);
    return portName_;
}

void SessionRunner::TakePortNameLocked(const std::string& name) {
    if (!serial::EqualsOrdinalIgnoreCase(name, portName_)) {
        address_.store(1);
        ForgetNode();
        if (portChanged_) portChanged_();
    }
    portName_ = name;
}

void SessionRunner::SetPortName(const std::optional<std::string>& portName) {
    const std::string name = portName.value_or(std::string{});
    std::lock_guard lock(stateLock_);
    if (gateTaken_ && !serial::EqualsOrdinalIgnoreCase(name, portName_))
        throw InvalidOperationError(kPortSwitchMessage);
    TakePortNameLocked(name);
}

// ---- Gate ------------------------------------------------------------------------------------

void SessionRunner::EnterGate(const char* busyMessage, const std::stop_token& cancellation,
                              const std::function<void()>& entered) {
    std::lock_guard lock(stateLock_);
    if (isClosed_) throw ObjectDisposedError(kObjectName);
    ThrowIfCancellationRequested(cancellation);
    if (gateTaken_) throw InvalidOperationError(busyMessage);
    gateTaken_ = true;
    if (entered) entered();
}

void SessionRunner::ExitGate(const std::function<void()>& leaving) noexcept {
    std::lock_guard lock(stateLock_);
    if (leaving) leaving();
    gateTaken_ = false;
    gateFreed_.notify_all();
}

void SessionRunner::MarkClosed() {
    std::lock_guard lock(stateLock_);
    isClosed_ = true;
}

void SessionRunner::WaitForGate(const std::function<void()>& whileHeld) {
    std::unique_lock lock(stateLock_);
    gateFreed_.wait(lock, [this] { return !gateTaken_; });
    if (whileHeld) whileHeld();
    gateFreed_.notify_all();
}

// ---- Sessions --------------------------------------------------------------------------------

SerialSession* SessionRunner::CurrentSession() const noexcept {
    for (auto it = tlsSessions.rbegin(); it != tlsSessions.rend(); ++it)
        if (it->Owner == this) return it->Session;
    return nullptr;
}

std::shared_ptr<serial::ISerialPort> SessionRunner::CreatePort(const std::string& portName) const {
    serial::PortSettings settings;
    settings.baudRate = 115200;
    settings.readBufferSize = 32768;
    settings.writeBufferSize = 4096;
    settings.readTimeout = milliseconds(100);
    settings.writeTimeout = milliseconds(1000);
    auto port = portFactory_(portName, settings);
    if (!port) throw IoError("无法创建串口 " + portName + "。");
    return port;
}

void SessionRunner::RunCore(const std::string& portName, const std::function<void()>& body,
                            std::stop_token cancellation, const std::function<void()>& entered) {
    if (serial::IsBlank(portName)) throw InvalidOperationError(kNoPortMessage);
    EnterGate(kBusyMessage, cancellation, [&] {
        TakePortNameLocked(portName);
        if (entered) entered();
    });

    const ScopeExit gateRelease([this] { ExitGate(); });
    std::shared_ptr<serial::ISerialPort> port = CreatePort(portName);
    const ScopeExit portClose([this, &port] {
        ClosePort(port);
        port.reset();
    });

    try {
        port->Open();
        DiscardOutstanding(*port, cancellation);
        GuardIdentity(port, cancellation);
        SerialSession session{port, cancellation, false, this};
        SessionBindingScope binding(this, &session);
        body();
    } catch (const std::exception& e) {
        NotePortFailure(e);
        throw;
    }
}

std::shared_ptr<serial::ISerialPort> SessionRunner::OpenPort(std::stop_token cancellation, const char* noPortMessage) {
    const std::string portName = PortName();
    if (serial::IsBlank(portName)) throw InvalidOperationError(noPortMessage);
    ThrowIfCancellationRequested(cancellation);
    std::shared_ptr<serial::ISerialPort> port = CreatePort(portName);
    try {
        port->Open();
        DiscardOutstanding(*port, cancellation);
        GuardIdentity(port, cancellation);
        ThrowIfCancellationRequested(cancellation);
        port->DiscardInBuffer();
        return port;
    } catch (const std::exception& e) {
        NotePortFailure(e);
        ClosePort(port);
        throw;
    } catch (...) {
        ClosePort(port);
        throw;
    }
}

void SessionRunner::ClosePort(const std::shared_ptr<serial::ISerialPort>& port) noexcept {
    if (port) port->Close();
}

void SessionRunner::ForgetNode() noexcept {
    std::lock_guard lock(nodeLock_);
    node_.reset();
    nodeSuspect_ = false;
}

void SessionRunner::NotePortFailure(const std::exception& error) noexcept {
    if (!IsPortFailure(error)) return;
    std::lock_guard lock(nodeLock_);
    nodeSuspect_ = true;
}

void SessionRunner::GuardIdentity(const std::shared_ptr<serial::ISerialPort>& port,
                                  const std::stop_token& cancellation) {
    const std::optional<serial::PortNode> node = port->Node();
    if (!node) return;
    bool check = false;
    {
        std::lock_guard lock(nodeLock_);
        if (!node_) {
            node_ = node;
            nodeSuspect_ = false;
            return;
        }
        check = nodeSuspect_ || *node != *node_;
    }
    if (!check || !identityCheck_) return;
    {
        SerialSession session{port, cancellation, false, this};
        SessionBindingScope binding(this, &session);
        identityCheck_();
    }
    std::lock_guard lock(nodeLock_);
    node_ = node;
    nodeSuspect_ = false;
}

void SessionRunner::DiscardOutstanding(serial::ISerialPort& port, const std::stop_token& cancellation) {
    using Clock = std::chrono::steady_clock;
    const std::optional<Adapter::OutstandingReply> reply = outstanding_.Take();
    if (!reply) return;
    const auto start = Clock::now();
    const auto deadline = std::min(reply->dueBy, start + MaxOutstandingWait);
    // A reply that has not begun by its first-byte due time is not coming; bytes lost while no
    // port was open (a driver that drops them, a flush) must not hold the session until dueBy.
    const auto firstByteDeadline = std::min(reply->firstByteDueBy, deadline);
    const auto quiet = std::min(reply->interByteTimeout, OutstandingQuiet);
    std::vector<uint8_t> sink(4096);
    // Of a reply already begun only the rest can come: the line quiet from now on ends it.
    std::optional<Clock::time_point> lastByte;
    if (reply->started) lastByte = start;
    try {
        for (;;) {
            const auto now = Clock::now();
            const auto until = lastByte ? std::min(deadline, *lastByte + quiet) : firstByteDeadline;
            if (now >= until) return;
            if (port.Read(sink, std::chrono::ceil<milliseconds>(until - now), cancellation) > 0)
                lastByte = Clock::now();
        }
    } catch (const CancelledError&) {
        // Due for the session after this one, but never as a reply still to begin once bytes of it
        // were dropped here: the next session would wait for bytes that are gone.
        Adapter::OutstandingReply rest = *reply;
        rest.started = rest.started || lastByte.has_value();
        outstanding_.Note(rest);
        throw;
    }
}

// ---- Exchange --------------------------------------------------------------------------------

std::vector<uint8_t> SessionRunner::ExchangeWithRetries(
    std::span<const uint8_t> request, int32_t timeBasis, int32_t responseBufferLength, int32_t maxRetries,
    std::stop_token cancellation, const std::optional<Adapter::CommunicationTiming>& spectrumTiming) {
    SerialSession* session = CurrentSession();
    if (session == nullptr) throw InvalidOperationError(kNoSessionMessage);
    if (maxRetries <= 0) throw ArgumentOutOfRangeError("maxRetries");

    const JoinedStopToken joined{session->Cancellation, cancellation};
    const std::stop_token& token = joined.Token();
    const std::shared_ptr<serial::ISerialPort>& port = session->Port;
    const ExchangeContext context = session->Context(token);

    // A discard removes what the port has received, not what is still on the wire: after a
    // failed attempt the pause reads and drops whatever keeps arriving (another reply's tail, the
    // rest of a reply that came too slowly) until the line has been quiet for a gap fitted to its
    // baud rate and a USB adapter's latency, at most one whole-frame time-out in all.
    const Adapter::CommunicationTiming timing = spectrumTiming.value_or(Adapter::TimingFromBasis(timeBasis));
    const milliseconds quiet = link::RegisterFrameReader::QuietGap(port->Settings().baudRate, timing.interByteTimeout);
    const link::ByteReader read = link::RegisterFrameReader::FromPort(*port);
    auto drain = [&](milliseconds minimum) {
        return link::RegisterFrameReader::DrainUntilQuiet(read, minimum, quiet, timing.frameTimeout, token);
    };
    // Bytes that cannot be this request's reply and that go on arriving after it were sent before
    // the request (the tail of a reply an earlier session left behind): the attempt that met them
    // is made once more, also when it was the last one.
    bool foreignTailRepeated = false;

    for (int32_t attempt = 0;; ++attempt) {
        ThrowIfCancellationRequested(token);
        port->DiscardInBuffer();
        try {
            if (spectrumTiming)
                return Adapter::SendNReadData(context, request, responseBufferLength, *spectrumTiming, true);
            return Adapter::SendNReadData(context, request, timeBasis, responseBufferLength);
        } catch (const std::exception& e) {
            if (!IsRetryable(e)) throw;
            const bool invalid = dynamic_cast<const InvalidDataError*>(&e) != nullptr;
            const bool last = attempt + 1 >= maxRetries;
            if (last && (!invalid || foreignTailRepeated)) throw;
            const std::size_t dropped = drain(last ? milliseconds::zero() : kRetryPause);
            if (last) {
                if (dropped == 0) throw;
                foreignTailRepeated = true;
                CancellableSleep(kRetryPause, token);
                --attempt;
            }
        }
    }
}

// ---- Session context -------------------------------------------------------------------------

ExchangeContext SessionRunner::Context(const std::shared_ptr<serial::ISerialPort>& port,
                                       std::stop_token token) const noexcept {
    return ExchangeContext(port.get(), address_.load(), std::move(token), &outstanding_);
}

ExchangeContext SerialSession::Context() const { return Runner->Context(Port, Cancellation); }

ExchangeContext SerialSession::Context(std::stop_token token) const { return Runner->Context(Port, std::move(token)); }

}  // namespace corvane::controller

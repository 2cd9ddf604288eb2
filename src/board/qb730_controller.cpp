#include "board/qb730_controller.hpp"

#include "board/qb730_protocol.hpp"
#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "common/scope_exit.hpp"

namespace corvane::board {

namespace {

constexpr const char* kObjectName = "QB730Controller";

std::unique_ptr<serial::ISerialTransport> DefaultTransport(const std::string& portName, int32_t baudRate) {
    return std::make_unique<serial::SerialPortTransport>(portName, baudRate);
}

}  // namespace

QB730Controller::QB730Controller() : QB730Controller(DefaultTransport) {}

QB730Controller::QB730Controller(TransportFactory transportFactory)
    : transportFactory_(transportFactory ? std::move(transportFactory) : TransportFactory(DefaultTransport)) {}

QB730Controller::~QB730Controller() { Dispose(); }

template <typename Operation>
auto QB730Controller::RunAsync(Operation&& operation, std::stop_token token) -> decltype(operation(token)) {
    // The operation runs on the calling thread: the caller waits for it in any case, and the
    // lock, not the thread, is what serialises the operations.
    OneSlotGuard hold(lock_, token);
    if (disposed_.load()) throw ObjectDisposedError(kObjectName);
    try {
        return operation(token);
    } catch (...) {
        Close();  // the connection is in an unknown state: the board must be connected again
        throw;
    }
}

void QB730Controller::Open(const serial::SerialConnectionOptions& options) {
    Close();
    address_.store(options.DeviceAddress());
    auto transport = transportFactory_(options.PortName(), options.BaudRate());
    const serial::CommunicationTimeouts timeouts(kReplyTimeout, kReplyTimeout, kReplyTimeout);
    session_ = std::make_unique<link::RegisterSession>(std::move(transport), Qb730Protocol::Profile(),
                                                       options.DeviceAddress(), timeouts);
}

void QB730Controller::Close() noexcept {
    {
        std::lock_guard lock(stateMutex_);
        portName_.reset();
        state_.reset();
    }
    session_.reset();  // disposes the session, which releases the port
}

std::vector<uint8_t> QB730Controller::ExchangeAsync(std::span<const uint8_t> request, std::stop_token token) {
    if (!session_) throw InvalidOperationError("请先连接 QB730 主控板。");
    const std::vector<uint8_t> reply = session_->ExchangeAsync(request, Qb730Protocol::kMaximumReplyLength, token);
    return Qb730Protocol::Payload(reply, request);
}

std::vector<uint8_t> QB730Controller::ReadRegister(uint16_t registerNumber, std::stop_token token) {
    return ExchangeAsync(Qb730Protocol::ReadRequest(address_.load(), registerNumber), token);
}

void QB730Controller::WriteRegister(uint16_t registerNumber, std::span<const uint8_t> data, std::stop_token token) {
    std::vector<uint8_t> request = Qb730Protocol::WriteRequest(address_.load(), registerNumber, data);
    // Zeroes the buffer that held the access code, whichever way the scope ends.
    const ScopeExit wipe([&request] { Qb730Protocol::SecureWipe(request); });
    ExchangeAsync(request, token);  // a compact acknowledgement or a data reply: nothing to keep
}

Qb730DeviceState QB730Controller::ReadSnapshotAsync(std::stop_token token) {
    std::string serialNumber =
        Qb730Protocol::ParseSerialNumber(ReadRegister(Qb730Protocol::kSerialNumberRegister, token));
    Qb730DeviceState::DutyList duties{};
    for (std::size_t channel = 0; channel < duties.size(); ++channel)
        duties[channel] = Qb730Protocol::ParseDuty(
            ReadRegister(static_cast<uint16_t>(Qb730Protocol::kFirstDutyRegister + channel), token));
    return Qb730DeviceState(std::move(serialNumber), duties);
}

void QB730Controller::UpdateState(const std::function<Qb730DeviceState(const Qb730DeviceState&)>& change) {
    std::lock_guard lock(stateMutex_);
    if (state_) state_ = change(*state_);
}

DiscoveredDevice QB730Controller::ProbeAsync(const std::string& portName, int32_t baudRate, uint8_t deviceAddress,
                                             std::stop_token token) {
    return RunAsync(
        [&](std::stop_token t) {
            const ScopeExit closeAtEnd([this] { Close(); });
            const serial::SerialConnectionOptions options(portName, baudRate, deviceAddress);
            Open(options);
            const std::string serialNumber =
                Qb730Protocol::ParseSerialNumber(ReadRegister(Qb730Protocol::kSerialNumberRegister, t));
            const std::string firmware =
                Qb730Protocol::ParseFirmwareVersion(ReadRegister(Qb730Protocol::kFirmwareVersionRegister, t));
            ThrowIfCancellationRequested(t);
            return DiscoveredDevice(portName, kQB730ProtocolName, serialNumber, firmware);
        },
        token);
}

Qb730DeviceState QB730Controller::ConnectAsync(const serial::SerialConnectionOptions& options, std::stop_token token) {
    return RunAsync(
        [&](std::stop_token t) {
            Open(options);
            Qb730DeviceState state = ReadSnapshotAsync(t);
            std::lock_guard lock(stateMutex_);
            state_ = state;
            portName_ = options.PortName();
            return state;
        },
        token);
}

Qb730DeviceState QB730Controller::ReadAsync(std::stop_token token) {
    return RunAsync(
        [&](std::stop_token t) {
            Qb730DeviceState state = ReadSnapshotAsync(t);
            std::lock_guard lock(stateMutex_);
            state_ = state;
            return state;
        },
        token);
}

std::string QB730Controller::ReadSerialNumberAsync(std::stop_token token) {
    return RunAsync(
        [&](std::stop_token t) {
            std::string serialNumber =
                Qb730Protocol::ParseSerialNumber(ReadRegister(Qb730Protocol::kSerialNumberRegister, t));
            UpdateState([&](const Qb730DeviceState& s) { return s.WithSerialNumber(serialNumber); });
            return serialNumber;
        },
        token);
}

int32_t QB730Controller::WriteDutyAsync(int32_t channel, int32_t value, std::stop_token token) {
    if (channel < 0 || channel >= static_cast<int32_t>(Qb730DeviceState::kChannelCount))
        throw ArgumentOutOfRangeError("channel");
    const std::vector<uint8_t> data = Qb730Protocol::Duty(value);
    const auto registerNumber = static_cast<uint16_t>(Qb730Protocol::kFirstDutyRegister + channel);
    return RunAsync(
        [&](std::stop_token t) {
            WriteRegister(registerNumber, data, t);
            const int32_t readBack = Qb730Protocol::ParseDuty(ReadRegister(registerNumber, t));
            if (readBack != value)
                throw InvalidDataError("LED" + std::to_string(channel + 1) + " 回读值 " + std::to_string(readBack) +
                                       " 与写入值 " + std::to_string(value) + " 不一致。");
            UpdateState(
                [&](const Qb730DeviceState& s) { return s.WithDuty(static_cast<std::size_t>(channel), readBack); });
            return readBack;
        },
        token);
}

std::string QB730Controller::WriteSerialNumberAsync(std::optional<std::string_view> text, std::stop_token token) {
    const std::vector<uint8_t> data = Qb730Protocol::SerialNumber(text);
    const std::string requested(*text);
    return RunAsync(
        [&](std::stop_token t) {
            {
                std::vector<uint8_t> unlock = Qb730Protocol::UnlockSerialNumber();
                const ScopeExit wipe([&unlock] { Qb730Protocol::SecureWipe(unlock); });
                WriteRegister(Qb730Protocol::kUnlockRegister, unlock, t);
            }
            WriteRegister(Qb730Protocol::kSerialNumberRegister, data, t);
            std::string readBack =
                Qb730Protocol::ParseSerialNumber(ReadRegister(Qb730Protocol::kSerialNumberRegister, t));
            if (readBack != requested) throw InvalidDataError("序列号写入后的回读不一致。");
            UpdateState([&](const Qb730DeviceState& s) { return s.WithSerialNumber(readBack); });
            return readBack;
        },
        token);
}

void QB730Controller::DisconnectAsync(std::stop_token token) {
    OneSlotGuard hold(lock_, std::move(token));
    Close();
}

void QB730Controller::Dispose() noexcept {
    OneSlotGuard hold(lock_);
    disposed_.store(true);
    Close();
}

std::optional<Qb730DeviceState> QB730Controller::State() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

std::optional<std::string> QB730Controller::PortName() const {
    std::lock_guard lock(stateMutex_);
    return portName_;
}

}  // namespace corvane::board

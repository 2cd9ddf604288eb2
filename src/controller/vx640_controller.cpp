// Controller state, the operation gate, serial sessions, the retried exchange, notifications
// and the close.
#include "controller/vx640_controller.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>

#include "protocol/vx640_protocol_exchange.hpp"
#include "serial/port_text.hpp"

namespace corvane::controller {

namespace {

using std::chrono::milliseconds;
namespace Adapter = protocol::VX640ProtocolAdapter;

constexpr const char* kObjectName = "VX640Controller";
constexpr const char* kNoPortMessage = "请先选择设备端口。";
constexpr const char* kNoAcquisitionPortMessage = "请先选择并初始化设备。";
constexpr const char* kBusyMessage = "设备正忙，请等待当前操作完成。";
constexpr const char* kPortSwitchMessage = "通信期间不能切换设备端口。";
constexpr const char* kNoSessionMessage = "No active serial session.";
constexpr const char* kNotIdentifiedMessage = "设备尚未初始化或通信已失败，请重新初始化设备。";
constexpr milliseconds kRetryPause{100};

// The flow-local session slot: the sessions of the operations running on this thread, one per
// controller (nested sessions of different controllers on one thread stay apart).
struct SessionBinding {
    const VX640Controller* Owner;
    SerialSession* Session;
};
thread_local std::vector<SessionBinding> tlsSessions;

class SessionBindingScope {
public:
    SessionBindingScope(const VX640Controller* owner, SerialSession* session) {
        tlsSessions.push_back(SessionBinding{owner, session});
    }
    ~SessionBindingScope() { tlsSessions.pop_back(); }
    SessionBindingScope(const SessionBindingScope&) = delete;
    SessionBindingScope& operator=(const SessionBindingScope&) = delete;
};

// The local time as "yyyy-MM-dd HH:mm:ss".
std::string LocalTimeText() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

bool IsRetryable(const std::exception& e) {
    return dynamic_cast<const TimeoutError*>(&e) != nullptr || dynamic_cast<const EndOfStreamError*>(&e) != nullptr ||
           dynamic_cast<const InvalidDataError*>(&e) != nullptr;
}

std::vector<double> PixelIndexTable(int32_t count) {
    std::vector<double> table(static_cast<std::size_t>(std::max(count, 0)));
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i);
    return table;
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------

VX640Controller::VX640Controller(PortFactory portFactory) : VX640Controller(std::string{}, std::move(portFactory)) {}

VX640Controller::VX640Controller(std::string portName, PortFactory portFactory)
    : devicePortName_(std::move(portName)),
      sensorSpec_(&protocol::SpectrometerFactory::Default()),
      portFactory_(std::move(portFactory)) {
    data_.Calibration.PixelIndexTable = PixelIndexTable(2048);
    data_.Calibration.CalibratedWavelengths.assign(2048, 0.0);
    if (!portFactory_) {
        portFactory_ = [](const std::string& name, const serial::PortSettings& settings) {
            return std::shared_ptr<serial::ISerialPort>(serial::CreatePlatformPort(name, settings));
        };
    }
}

VX640Controller::~VX640Controller() {
    CloseManagedAsync();
}

// ---- State queries ---------------------------------------------------------------------------

bool VX640Controller::IsClosed() const {
    std::lock_guard lock(stateLock_);
    return isClosed_;
}

bool VX640Controller::IsBusy() const {
    std::lock_guard lock(stateLock_);
    return gateTaken_;
}

bool VX640Controller::IsAcquiring() const {
    std::lock_guard lock(stateLock_);
    return acquisitionCancellation_ != nullptr;
}

std::optional<std::string> VX640Controller::LastAcquisitionError() const {
    std::lock_guard lock(stateLock_);
    return lastAcquisitionError_;
}

protocol::VX640Models::Spectrometer VX640Controller::DeviceInfo() const {
    auto info = WithData([](const DeviceData& d) { return d.DeviceInfo; });
    info.identified = identified_.load();
    return info;
}

std::string VX640Controller::SerialNumber() const {
    return WithData([](const DeviceData& d) { return d.DeviceInfo.serialNumber; });
}

std::string VX640Controller::FirmwareVersion() const {
    return WithData([](const DeviceData& d) { return d.Readings.FirmwareVersion; });
}

std::string VX640Controller::HardwareVersion() const {
    return WithData([](const DeviceData& d) { return d.Readings.HardwareVersion; });
}

DeviceReadings VX640Controller::Readings() const {
    return WithData([](const DeviceData& d) { return d.Readings; });
}

CalibrationState VX640Controller::Calibration() const {
    return WithData([](const DeviceData& d) { return d.Calibration; });
}

// ---- Port selection --------------------------------------------------------------------------

std::string VX640Controller::_devicePortName() const {
    std::lock_guard lock(stateLock_);
    return devicePortName_;
}

void VX640Controller::_devicePortName(const std::optional<std::string>& portName) {
    const std::string name = portName.value_or(std::string{});
    std::lock_guard lock(stateLock_);
    const bool differs = !serial::EqualsOrdinalIgnoreCase(name, devicePortName_);
    if (differs && gateTaken_) throw InvalidOperationError(kPortSwitchMessage);
    if (differs) {
        identified_.store(false);
        deviceAddress_.store(1);
        WithData([](DeviceData& d) { d.DeviceInfo.sensorName.clear(); });
    }
    devicePortName_ = name;
}

// ---- Gate and session ------------------------------------------------------------------------

bool VX640Controller::TryEnterGateLocked() noexcept {
    if (gateTaken_) return false;
    gateTaken_ = true;
    return true;
}

void VX640Controller::ExitGateLocked() noexcept {
    gateTaken_ = false;
    gateFreed_.notify_all();
}

SerialSession* VX640Controller::CurrentSession() const noexcept {
    for (auto it = tlsSessions.rbegin(); it != tlsSessions.rend(); ++it)
        if (it->Owner == this) return it->Session;
    return nullptr;
}

void VX640Controller::BindSession(const std::shared_ptr<serial::ISerialPort>& port, std::stop_token token) const {
    Adapter::ConfigureSerialPortSession(port, deviceAddress_.load(), std::move(token));
}

std::shared_ptr<serial::ISerialPort> VX640Controller::CreateSerialPort(const std::string& portName) const {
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

void VX640Controller::RunSessionCore(const std::string& portName, const std::function<void()>& body,
                                     std::stop_token cancellation, bool resetIdentity) {
    if (serial::IsBlank(portName)) throw InvalidOperationError(kNoPortMessage);
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_) throw ObjectDisposedError(kObjectName);
        ThrowIfCancellationRequested(cancellation);
        if (!TryEnterGateLocked()) throw InvalidOperationError(kBusyMessage);
        if (!serial::EqualsOrdinalIgnoreCase(portName, devicePortName_)) {
            identified_.store(false);
            deviceAddress_.store(1);
            WithData([](DeviceData& d) { d.DeviceInfo.sensorName.clear(); });
        }
        devicePortName_ = portName;
        if (resetIdentity) identified_.store(false);
        isCommunicating_ = true;
    }

    // Releases the gate however the session ends.
    struct GateRelease {
        VX640Controller* self;
        ~GateRelease() {
            std::lock_guard lock(self->stateLock_);
            self->isCommunicating_ = false;
            self->ExitGateLocked();
        }
    } gateRelease{this};

    std::shared_ptr<serial::ISerialPort> port = CreateSerialPort(portName);
    struct PortClose {
        std::shared_ptr<serial::ISerialPort>& port;
        ~PortClose() {
            port->Close();
            port.reset();
        }
    } portClose{port};

    BindSession(port, cancellation);
    port->Open();
    SerialSession session{port, cancellation, false};
    SessionBindingScope binding(this, &session);
    body();
}

std::vector<uint8_t> VX640Controller::HandleSerialData(std::span<const uint8_t> request, int32_t timeBasis,
                                                       int32_t responseBufferLength, int32_t maxRetries,
                                                       std::stop_token cancellation) {
    if (maxRetries <= 0) throw ArgumentOutOfRangeError("maxRetries");
    if (CurrentSession() != nullptr)
        return ExchangeWithRetriesAsync(request, timeBasis, responseBufferLength, maxRetries, cancellation);
    return RunSerialSessionAsync(
        _devicePortName(),
        [&] { return ExchangeWithRetriesAsync(request, timeBasis, responseBufferLength, maxRetries, cancellation); },
        cancellation, false);
}

std::vector<uint8_t> VX640Controller::ExchangeWithRetriesAsync(
    std::span<const uint8_t> request, int32_t timeBasis, int32_t responseBufferLength, int32_t maxRetries,
    std::stop_token cancellation, const std::optional<Adapter::CommunicationTiming>& spectrumTiming) {
    SerialSession* session = CurrentSession();
    if (session == nullptr) throw InvalidOperationError(kNoSessionMessage);
    if (maxRetries <= 0) throw ArgumentOutOfRangeError("maxRetries");

    LinkedStopSource linked{session->Cancellation, cancellation};
    const std::stop_token token = linked.Token();
    const std::shared_ptr<serial::ISerialPort>& port = session->Port;
    // Re-bound before every exchange, so an address learnt earlier in the operation applies.
    BindSession(port, token);
    // Back to the session's own token afterwards: the linked source dies with this call.
    struct Rebind {
        const VX640Controller* self;
        SerialSession* session;
        ~Rebind() { self->BindSession(session->Port, session->Cancellation); }
    } rebind{this, session};

    for (int32_t attempt = 0;; ++attempt) {
        ThrowIfCancellationRequested(token);
        if (attempt >= 1) CancellableSleep(kRetryPause, token);
        port->DiscardInBuffer();
        try {
            if (spectrumTiming) return Adapter::SendNReadData(port, request, responseBufferLength, *spectrumTiming, true);
            return Adapter::SendNReadData(port, request, timeBasis, responseBufferLength);
        } catch (const std::exception& e) {
            if (attempt + 1 >= maxRetries || !IsRetryable(e)) throw;
        }
    }
}

std::shared_ptr<serial::ISerialPort> VX640Controller::OpenAcquisitionPort(std::stop_token cancellation) {
    const std::string portName = _devicePortName();
    if (serial::IsBlank(portName)) throw InvalidOperationError(kNoAcquisitionPortMessage);
    ThrowIfCancellationRequested(cancellation);
    std::shared_ptr<serial::ISerialPort> port = CreateSerialPort(portName);
    try {
        BindSession(port, cancellation);
        port->Open();
        ThrowIfCancellationRequested(cancellation);
        port->DiscardInBuffer();
        return port;
    } catch (...) {
        port->Close();
        throw;
    }
}

const protocol::ISpectrometerSeries& VX640Controller::GetAcquisitionSensor() const {
    if (identified_.load()) {
        const std::string name = WithData([](const DeviceData& d) { return d.DeviceInfo.sensorName; });
        if (const auto* entry = protocol::SpectrometerFactory::GetByName(name)) return *entry;
    }
    throw InvalidOperationError(kNotIdentifiedMessage);
}

// ---- Lifecycle -------------------------------------------------------------------------------

std::shared_ptr<CompletionSignal> VX640Controller::StopAsync() {
    std::shared_ptr<LinkedStopSource> source;
    std::shared_ptr<CompletionSignal> task;
    {
        std::lock_guard lock(stateLock_);
        source = acquisitionCancellation_;
        task = acquisitionTask_;
    }
    if (source) source->Cancel();
    return task;
}

void VX640Controller::CloseManagedAsync() {
    {
        std::lock_guard lock(stateLock_);
        isClosed_ = true;
    }
    StopAsync()->Wait();
    std::unique_lock lock(stateLock_);
    gateFreed_.wait(lock, [this] { return !gateTaken_; });
    gateTaken_ = true;
    identified_.store(false);
    ExitGateLocked();
}

// ---- Notifications ---------------------------------------------------------------------------

void VX640Controller::OnErrorInfosUpdated(const std::optional<std::string>& message) {
    const ErrorInfoEventArgs args{message.value_or("Unknown Error") + " DeviceSN:" + SerialNumber() + "  " +
                                  LocalTimeText()};
    const auto subscribers = errorInfos_.Get();
    for (const auto& entry : *subscribers) {
        try {
            entry.Callback(*this, args);
        } catch (...) {
            // A failing subscriber must not keep the others from the notification.
        }
    }
}

void VX640Controller::RaiseSpectraUpdated(const SpectrumModels& spectrum) {
    WithData([&](DeviceData& d) { d.LastPublished = spectrum; });
    const auto subscribers = spectraUpdated_.Get();
    for (const auto& entry : *subscribers) {
        try {
            const SpectraUpdatedEventArgs args{spectrum};
            entry.Callback(*this, args);
        } catch (const std::exception& e) {
            OnErrorInfosUpdated(std::string("光谱订阅者处理失败：") + e.what());
        } catch (...) {
            OnErrorInfosUpdated(std::string("光谱订阅者处理失败：") + "Unknown Error");
        }
    }
}

SpectrumModels VX640Controller::LastPublishedSpectrum() const {
    return WithData([](const DeviceData& d) { return d.LastPublished; });
}

// ---- Acquisition parameters ------------------------------------------------------------------

AcquisitionParameters VX640Controller::SetAcquisitionParameters(int64_t integrationTime, int32_t averageTimes,
                                                                int32_t smoothing) {
    const auto p = AcquisitionParameters::Normalize(SensorSpec(), integrationTime, averageTimes, smoothing);
    std::lock_guard lock(parameterLock_);
    parameters_ = p;
    return p;
}

AcquisitionParameters VX640Controller::GetAcquisitionParameters() {
    const auto& sensor = SensorSpec();
    std::lock_guard lock(parameterLock_);
    parameters_ = AcquisitionParameters::Normalize(sensor, parameters_.IntegrationTime, parameters_.AverageTimes,
                                                   parameters_.SmoothingCoefficient);
    return parameters_;
}

int64_t VX640Controller::_integrationTime() {
    std::lock_guard lock(parameterLock_);
    return parameters_.IntegrationTime;
}

void VX640Controller::_integrationTime(int64_t value) {
    const auto& sensor = SensorSpec();
    std::lock_guard lock(parameterLock_);
    parameters_ = AcquisitionParameters::Normalize(sensor, value, parameters_.AverageTimes,
                                                   parameters_.SmoothingCoefficient);
}

int32_t VX640Controller::_averageTimes() {
    std::lock_guard lock(parameterLock_);
    return parameters_.AverageTimes;
}

void VX640Controller::_averageTimes(int32_t value) {
    const auto& sensor = SensorSpec();
    std::lock_guard lock(parameterLock_);
    parameters_ = AcquisitionParameters::Normalize(sensor, parameters_.IntegrationTime, value,
                                                   parameters_.SmoothingCoefficient);
}

}  // namespace corvane::controller

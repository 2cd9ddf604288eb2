#include "board/qb730_device_manager.hpp"

#include <algorithm>

#include "common/cancellation.hpp"
#include "common/errors.hpp"

namespace corvane::board {

namespace {

constexpr const char* kObjectName = "QB730DeviceManager";

// Port names compare ordinally without regard to letter case.
bool SamePort(std::string_view a, std::string_view b) noexcept {
    auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::any_of(names, [&](const std::string& n) { return SamePort(n, name); });
}

DiscoveredDevice ProbeWithFreshController(const std::string& portName, int32_t baudRate, uint8_t address,
                                          std::stop_token token) {
    QB730Controller controller;  // disposed when it goes out of scope
    return controller.ProbeAsync(portName, baudRate, address, std::move(token));
}

}  // namespace

QB730DeviceManager::QB730DeviceManager(std::unique_ptr<QB730Controller> controller, Prober prober)
    : controller_(std::move(controller)), prober_(prober ? std::move(prober) : Prober(ProbeWithFreshController)) {
    if (!controller_) throw ArgumentNullError("controller");
}

QB730DeviceManager::~QB730DeviceManager() { Dispose(); }

void QB730DeviceManager::ThrowIfClosed() const {
    if (closed_.load()) throw ObjectDisposedError(kObjectName);
}

std::optional<DiscoveredDevice> QB730DeviceManager::ConnectedDevice() const {
    const std::optional<std::string> port = controller_->PortName();
    const std::optional<Qb730DeviceState> state = controller_->State();
    if (!port || !state) return std::nullopt;
    if (state->SerialNumber().find_first_not_of(' ') == std::string::npos) return std::nullopt;
    std::optional<std::string> firmware;
    {
        std::lock_guard lock(devicesMutex_);
        const auto found = std::ranges::find_if(devices_, [&](const DiscoveredDevice& d) {
            return SamePort(d.Port(), *port) && d.SerialNumber() == state->SerialNumber();
        });
        if (found != devices_.end()) firmware = found->FirmwareVersion();
    }
    return DiscoveredDevice(*port, kQB730ProtocolName, state->SerialNumber(), firmware);
}

std::vector<DiscoveredDevice> QB730DeviceManager::Devices() const {
    std::lock_guard lock(devicesMutex_);
    return devices_;
}

std::vector<DiscoveredDevice> QB730DeviceManager::DiscoverAsync(std::span<const std::string> ports,
                                                                std::span<const std::string> excludedPorts,
                                                                int32_t baudRate, uint8_t address,
                                                                const std::optional<DiscoveredDevice>& connectedDevice,
                                                                std::stop_token token) {
    if (connectedDevice && connectedDevice->Protocol() != kQB730ProtocolName)
        throw ArgumentError(kExpectedQb730Message, "connectedDevice");
    // Checked before the wait too: after shutdown the shutdown token is cancelled, and the wait
    // would report a cancellation instead of the closed manager.
    ThrowIfClosed();
    LinkedStopSource linked{token, shutdown_.get_token()};
    OneSlotGuard hold(lock_, linked.Token());
    ThrowIfClosed();

    const std::vector<std::string> excluded(excludedPorts.begin(), excludedPorts.end());
    const std::optional<DiscoveredDevice> reference = connectedDevice ? connectedDevice : ConnectedDevice();

    std::vector<std::string> seen;
    std::vector<DiscoveredDevice> found;
    for (const std::string& port : ports) {
        if (Contains(seen, port)) continue;
        seen.push_back(port);
        ThrowIfCancellationRequested(linked.Token());
        if (reference && SamePort(reference->Port(), port)) {
            found.push_back(*reference);
            continue;
        }
        if (Contains(excluded, port)) continue;
        try {
            found.push_back(prober_(port, baudRate, address, linked.Token()));
        } catch (const CancelledError&) {
            throw;
        } catch (const IoError&) {  // includes a board's refusal
        } catch (const InvalidDataError&) {
        } catch (const AccessDeniedError&) {
        } catch (const TimeoutError&) {
        } catch (const InvalidOperationError&) {
        } catch (const ArgumentError&) {}
    }

    std::lock_guard lock(devicesMutex_);
    devices_ = found;
    return found;
}

Qb730DeviceState QB730DeviceManager::ConnectAsync(const DiscoveredDevice& device, int32_t baudRate, uint8_t address,
                                                  std::stop_token token) {
    if (device.Protocol() != kQB730ProtocolName) throw ArgumentError(kExpectedQb730Message, "device");
    return ConnectCoreAsync(device.Port(), device.SerialNumber(), baudRate, address, std::move(token));
}

Qb730DeviceState QB730DeviceManager::ConnectCoreAsync(const std::string& port,
                                                      const std::optional<std::string>& expectedSerialNumber,
                                                      int32_t baudRate, uint8_t address, std::stop_token token) {
    ThrowIfClosed();
    LinkedStopSource linked{token, shutdown_.get_token()};
    OneSlotGuard hold(lock_, linked.Token());
    ThrowIfClosed();
    Qb730DeviceState state =
        controller_->ConnectAsync(serial::SerialConnectionOptions(port, baudRate, address), linked.Token());
    if (expectedSerialNumber && *expectedSerialNumber != state.SerialNumber()) {
        controller_->DisconnectAsync();
        throw InvalidOperationError("端口 " + port + kSerialNumberChangedMessage);
    }
    return state;
}

void QB730DeviceManager::ShutdownAsync() noexcept {
    shutdown_.request_stop();
    OneSlotGuard hold(lock_);
    if (closed_.exchange(true)) return;
    controller_->Dispose();
    std::lock_guard lock(devicesMutex_);
    devices_.clear();
}

}  // namespace corvane::board

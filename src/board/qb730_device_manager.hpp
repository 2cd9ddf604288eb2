// Finds QB730 boards on ports and connects one, through the controller it owns. Its one-slot
// lock serialises discovery, connection and shutdown; shutting down cancels a running discovery
// or connect first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "board/discovered_device.hpp"
#include "board/one_slot_lock.hpp"
#include "board/qb730_controller.hpp"
#include "board/qb730_device_state.hpp"

namespace corvane::board {

class QB730DeviceManager {
public:
    // Identifies the board on one port.
    using Prober = std::function<DiscoveredDevice(const std::string& portName, int32_t baudRate, uint8_t address,
                                                  std::stop_token token)>;

    // A missing controller is ArgumentNullError("controller"). Without a prober each port is
    // probed by a fresh QB730Controller (platform port), which is disposed afterwards.
    explicit QB730DeviceManager(std::unique_ptr<QB730Controller> controller, Prober prober = {});
    ~QB730DeviceManager();
    QB730DeviceManager(const QB730DeviceManager&) = delete;
    QB730DeviceManager& operator=(const QB730DeviceManager&) = delete;

    QB730Controller& Controller() noexcept { return *controller_; }

    // The board the controller holds (port, "QB730", its serial number, the firmware version
    // of the matching entry of the last discovery); none while it holds none, or while the
    // board's serial number is blank (which no identity can carry).
    std::optional<DiscoveredDevice> ConnectedDevice() const;
    // The boards found by the last discovery.
    std::vector<DiscoveredDevice> Devices() const;

    // Probes `ports` one after the other (repeats dropped, names compared ignoring case) and
    // returns the boards found, which it also keeps. Excluded ports are skipped; the reference
    // board (`connectedDevice`, else ConnectedDevice()) is listed for its port without touching
    // it. A port whose probe fails as I/O, invalid data, access denied, time-out, invalid
    // operation or argument error is skipped; a cancellation stops the discovery.
    std::vector<DiscoveredDevice> DiscoverAsync(std::span<const std::string> ports,
                                                std::span<const std::string> excludedPorts, int32_t baudRate,
                                                uint8_t address, const std::optional<DiscoveredDevice>& connectedDevice,
                                                std::stop_token token = {});

    // Connects the board `device` names, checking that it still has the device's serial number.
    // A protocol other than "QB730" is an argument error "Expected QB730 identity." (`device`).
    Qb730DeviceState ConnectAsync(const DiscoveredDevice& device, int32_t baudRate, uint8_t address,
                                  std::stop_token token = {});
    // Connects the board on `port`. When `expectedSerialNumber` is given and the board reports
    // another one, the board is disconnected again and an invalid-operation error says so.
    Qb730DeviceState ConnectCoreAsync(const std::string& port, const std::optional<std::string>& expectedSerialNumber,
                                      int32_t baudRate, uint8_t address, std::stop_token token = {});

    // Cancels what runs, waits for it, disposes the controller and forgets the found boards.
    // Later operations fail with ObjectDisposedError("QB730DeviceManager"). Safe to call twice.
    void ShutdownAsync() noexcept;
    void Dispose() noexcept { ShutdownAsync(); }
    void ThrowIfClosed() const;

private:
    OneSlotLock lock_;
    std::stop_source shutdown_;
    std::unique_ptr<QB730Controller> controller_;
    Prober prober_;
    std::atomic<bool> closed_{false};

    mutable std::mutex devicesMutex_;  // guards devices_, short holds only
    std::vector<DiscoveredDevice> devices_;
};

}  // namespace corvane::board

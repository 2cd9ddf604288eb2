// One discovery over both device kinds: spectrometers through a VX640DeviceManager, then, on the
// ports where no spectrometer was found and that the spectrometer prober does not hold, boards
// through a QB730DeviceManager. The port registry creates one for every discovery and disposes it
// afterwards, which closes every port the discovery opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "board/discovered_device.hpp"
#include "board/qb730_device_manager.hpp"
#include "management/background_task.hpp"
#include "management/vx640_device_manager.hpp"

namespace corvane::management {

class DeviceManager {
public:
    using PortSource = std::function<std::vector<std::string>()>;

    // `portSource` yields the port names to examine. `probeStep` replaces the spectrometer probe
    // (VX640Controller::ProbeAsync by default) and `searcherOptions` its time-out; `boardProber`
    // the board probe (a fresh QB730Controller per port by default).
    explicit DeviceManager(PortSource portSource, VX640DeviceManager::DeviceStep probeStep = {},
                           VX640DeviceManager::Options searcherOptions = {},
                           board::QB730DeviceManager::Prober boardProber = {});
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Discovers the devices of `protocol` ("VX640", "QB730" or none for both) and returns them
    // ordered by port-name length, then by port name (ordinal, ignoring case), so COM2 comes
    // before COM10. `connectedQb730` is a board already connected elsewhere (listed for its port
    // without touching it).
    std::vector<DiscoveredDevice> DiscoverAsync(const std::optional<std::string>& protocol, std::stop_token token,
                                                int32_t boardBaud, uint8_t boardAddress,
                                                const std::optional<DiscoveredDevice>& connectedQb730 = std::nullopt);
    // The result of the last discovery.
    std::vector<DiscoveredDevice> Devices() const;

    // Requested once: cancels a running discovery, waits for it and shuts both searchers down.
    std::shared_ptr<BackgroundTask> ShutdownAsync();
    // Requests the shutdown, waits for it and joins its thread; raises its failure.
    void Dispose();

    VX640DeviceManager& SpectrometerSearcher() noexcept { return *spectrometers_; }

private:
    void RunShutdown();

    PortSource portSource_;
    Gate gate_;
    std::stop_source shutdown_;
    std::unique_ptr<VX640DeviceManager> spectrometers_;
    std::unique_ptr<board::QB730DeviceManager> boards_;

    mutable std::mutex mutex_;  // guards the fields below, short holds only
    std::optional<std::string> excludedBoardPort_;
    std::vector<DiscoveredDevice> devices_;
    std::shared_ptr<BackgroundTask> shutdownTask_;
};

}  // namespace corvane::management

// Finds VX640 spectrometers on serial ports and hands out initialised controllers for them.
//
// One port entry per port name ever seen, each with its own controller. A search probes every
// listed port at the same time, each on a worker thread of its own under the probe time-out, and
// records per port why a probe failed; a probe that outlives its time-out is cancelled and keeps
// its port's gate until it has really stopped. GetControllerAsync initialises the controller of
// one port and checks its identity. Shutdown cancels everything, closes every controller and
// waits for every probe thread; the manager joins every thread it started.
//
// Locks: mutex_ guards the map, the entries' fields, the operation count and the shutdown state,
// for short bookkeeping only (never across device I/O). Order: mutex_ -> a controller's own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.hpp"
#include "controller/vx640_controller.hpp"
#include "management/background_task.hpp"
#include "serial/port_text.hpp"

namespace corvane::management {

// One row of GetDeviceStates.
struct VX640DeviceState {
    std::string PortName;
    std::string SerialNumber;
    std::optional<std::string> FirmwareVersion;  // none when blank
    std::optional<std::string> FailureText;      // the entry's failure, else the last acquisition error
    int32_t StateCode = 0;    // 0 idle, 1 connecting, 2 identified, 3 busy, 4 acquiring, 5 absent, 6 failed, 7 closed
    int32_t FailureKind = 0;  // 0 none, 1 not a VX640, 2 access denied, 3 time-out or cancelled, 4 other
    bool Present = false;
    bool Identified = false;
};

class VX640DeviceManager {
public:
    using PortSource = std::function<std::vector<std::string>()>;
    // Probe and initialisation steps: (controller, port name, token) -> recognised.
    using DeviceStep = std::function<bool(controller::VX640Controller&, const std::string&, std::stop_token)>;

    static constexpr std::chrono::milliseconds kDefaultProbeTimeout{2500};

    struct Options {
        std::chrono::steady_clock::duration ProbeTimeout = kDefaultProbeTimeout;
    };

    // The platform's port list, VX640Controller::ProbeAsync and InitializeDeviceConnection, and
    // a 2.5 s probe time-out.
    VX640DeviceManager();
    // Missing functions take their defaults; a probe time-out of zero or less is an out-of-range
    // argument error for `probeTimeout`. `controllerFactory` creates the controller of a new port
    // entry (default: a platform-port controller bound to the port name).
    VX640DeviceManager(
        PortSource portSource, DeviceStep probeStep, DeviceStep initializationStep, Options options,
        std::function<std::shared_ptr<controller::VX640Controller>(const std::string&)> controllerFactory = {});
    // Dispose.
    ~VX640DeviceManager();
    VX640DeviceManager(const VX640DeviceManager&) = delete;
    VX640DeviceManager& operator=(const VX640DeviceManager&) = delete;

    // Probes the ports of the port source (force false may skip a list that is unchanged and
    // fully identified). Probe failures are recorded, not raised; only a cancellation ends the
    // search (CancelledError). Returns whether any spectrometer is known afterwards.
    bool SearchDevice(bool force, std::stop_token token = {});

    // Present and identified rows of GetDeviceStates.
    std::vector<VX640DeviceState> Devices() const;
    // Every port entry, ordered by port name (ordinal, ignoring case).
    std::vector<VX640DeviceState> GetDeviceStates() const;

    // The initialised controller of a port, named by a port or a device key (port, or port:serial,
    // or port:VX640:serial). An identified controller is reused; an expected serial number that
    // differs from the device's fails.
    std::shared_ptr<controller::VX640Controller> GetControllerAsync(std::string_view portOrDeviceKey,
                                                                    std::stop_token token = {});

    // Requests the shutdown once (later calls return the same task): no operation can begin any
    // more, everything running is cancelled, every controller is closed and every probe awaited.
    std::shared_ptr<BackgroundTask> ShutdownAsync();
    // Requests the shutdown, waits for it and joins its thread; raises the shutdown's failure.
    void Dispose();

    // The port part of a port or device key (text before the first colon, trimmed).
    static std::string ParsePort(std::string_view portOrDeviceKey);
    // The expected serial number a device key carries, or none.
    static std::optional<std::string> ParseExpectedSerialNumber(std::string_view portOrDeviceKey);
    static int32_t Classify(const std::exception& error) noexcept;
    static std::string Describe(const std::exception& error);

    // Operation bracket: a token source linked to `token` and the shutdown source; fails with
    // an invalid-state error naming VX640DeviceManager once the shutdown was requested.
    std::shared_ptr<LinkedStopSource> BeginOperation(std::stop_token token);
    void EndOperation();

private:
    struct Entry;
    // One probe of one port. The task is declared last so that it is joined before the token
    // source and the result it writes go away.
    struct ProbeTask {
        LinkedStopSource Source;
        std::atomic<bool> Result{false};
        std::chrono::steady_clock::time_point Started;
        std::shared_ptr<BackgroundTask> Task;
    };
    // A probe that this search started and must await.
    struct StartedProbe {
        std::shared_ptr<Entry> PortEntry;
        std::string PortName;
        std::shared_ptr<ProbeTask> Probe;
    };

    std::shared_ptr<Entry> GetOrCreateEntryLocked(const std::string& portName);
    // Steps 1-2 of a port's probe: null when the port is skipped.
    std::shared_ptr<ProbeTask> StartProbe(const std::shared_ptr<Entry>& entry, const std::string& portName, bool force,
                                          std::stop_token searchToken);
    // Steps 3-6: waits for the probe or its time-out and records the outcome.
    void FinishProbe(const StartedProbe& started, std::stop_token searchToken);
    void SetFailureLocked(Entry& entry, int32_t kind, std::string message);
    void RecordFailure(Entry& entry, const std::string& portName, const std::exception& error);
    VX640DeviceState StateOfLocked(const std::string& portName, const Entry& entry) const;
    void RunShutdown();

    PortSource portSource_;
    DeviceStep probeStep_;
    DeviceStep initializationStep_;
    std::chrono::steady_clock::duration probeTimeout_;
    std::function<std::shared_ptr<controller::VX640Controller>(const std::string&)> controllerFactory_;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>, serial::PortNameLess> entries_;
    Gate searchGate_;
    std::stop_source shutdown_;
    std::vector<std::string> lastSearch_;
    int32_t runningOperations_ = 0;
    bool closed_ = false;
    std::condition_variable operationsEnded_;  // with mutex_
    std::shared_ptr<BackgroundTask> shutdownTask_;
};

}  // namespace corvane::management

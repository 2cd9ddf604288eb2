/*
 * Runs one discovery at a time over two searchers fed from the same port source: spectrometers
 * first, then boards on the ports left over. DiscoverAsync holds gate_ for its whole run, while
 * mutex_ covers only the small shared fields and is free again before either searcher is called.
 * The port of a known board reaches the spectrometer searcher through excludedBoardPort_, which
 * the port lambda built in the constructor reads. Shutdown stops the linked tokens, waits for the
 * gate and then shuts both searchers down.
 */
#include "management/device_manager.hpp"

#include <algorithm>

#include "common/cancellation.hpp"
#include "common/scope_exit.hpp"
#include "serial/port_text.hpp"

namespace corvane::management {

namespace {

bool SameProtocolFilter(const std::optional<std::string>& filter, std::string_view protocol) {
    return !filter || *filter == protocol;
}

}  // namespace

DeviceManager::DeviceManager(PortSource portSource, VX640DeviceManager::DeviceStep probeStep,
                             VX640DeviceManager::Options searcherOptions, board::QB730DeviceManager::Prober boardProber)
    : portSource_(std::move(portSource)) {
    if (!portSource_) throw ArgumentNullError("portSource");
    // The spectrometer searcher sees every port but the one of a known board.
    auto spectrometerPorts = [this] {
        // The source is called before the lock is taken, so a caller's function does not run under
        // mutex_. SearchDevice calls this lambda on the discovering thread and mutex_ is not
        // recursive, so DiscoverAsync must not hold it across the search.
        std::vector<std::string> names = portSource_();
        std::optional<std::string> excluded;
        {
            std::lock_guard lock(mutex_);
            excluded = excludedBoardPort_;
        }
        if (excluded)
            std::erase_if(names, [&](const std::string& n) { return serial::EqualsOrdinalIgnoreCase(n, *excluded); });
        return names;
    };
    spectrometers_ = std::make_unique<VX640DeviceManager>(std::move(spectrometerPorts), std::move(probeStep),
                                                          VX640DeviceManager::DeviceStep{}, searcherOptions);
    boards_ =
        std::make_unique<board::QB730DeviceManager>(std::make_unique<board::QB730Controller>(), std::move(boardProber));
}

DeviceManager::~DeviceManager() {
    try {
        Dispose();
    } catch (...) {
        // A failed close cannot be reported from a destructor.
    }
}

std::vector<DiscoveredDevice> DeviceManager::Devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::vector<DiscoveredDevice> DeviceManager::DiscoverAsync(const std::optional<std::string>& protocol,
                                                           std::stop_token token, int32_t boardBaud,
                                                           uint8_t boardAddress,
                                                           const std::optional<DiscoveredDevice>& connectedQb730) {
    if (protocol && *protocol != kVX640ProtocolName && *protocol != kQB730ProtocolName)
        throw ArgumentError(kUnsupportedProtocolMessage, "protocol");
    if (connectedQb730 && connectedQb730->Protocol() != kQB730ProtocolName)
        throw ArgumentError(kExpectedQb730Message, "connectedQb730");

    LinkedStopSource linked;
    {
        // ShutdownAsync sets shutdownTask_ under this same lock, so a discovery either fails here
        // or is linked to shutdown_ and receives its stop.
        std::lock_guard lock(mutex_);
        if (shutdownTask_) throw ObjectDisposedError("DeviceManager");
        linked.Link(token);
        linked.Link(shutdown_.get_token());
    }
    const std::stop_token discoveryToken = linked.Token();
    gate_.Acquire(discoveryToken);
    // The excluded port is cleared before the gate opens; in the other order this could wipe the
    // value the next discovery has just set.
    const ScopeExit finally([this] {
        {
            std::lock_guard lock(mutex_);
            excludedBoardPort_.reset();
        }
        gate_.Release();
    });
    ThrowIfCancellationRequested(discoveryToken);

    {
        std::optional<std::string> boardPort;
        if (connectedQb730)
            boardPort = connectedQb730->Port();
        else if (auto held = boards_->ConnectedDevice())
            boardPort = held->Port();
        std::lock_guard lock(mutex_);
        excludedBoardPort_ = std::move(boardPort);
    }

    std::vector<DiscoveredDevice> result;
    if (SameProtocolFilter(protocol, kVX640ProtocolName)) {
        spectrometers_->SearchDevice(true, discoveryToken);
        for (const VX640DeviceState& d : spectrometers_->Devices())
            result.emplace_back(d.PortName, kVX640ProtocolName, d.SerialNumber, d.FirmwareVersion);
    }
    if (SameProtocolFilter(protocol, kQB730ProtocolName)) {
        // A port is tried for a board only when no spectrometer is there and the spectrometer
        // prober does not hold it (connecting, busy, acquiring).
        std::vector<std::string> excluded;
        for (const VX640DeviceState& s : spectrometers_->GetDeviceStates())
            if (s.StateCode == 1 || s.StateCode == 3 || s.StateCode == 4) excluded.push_back(s.PortName);
        // With the filter "QB730" no spectrometer search runs in this call and result is empty, so
        // this line is what keeps spectrometers found by an earlier call away from the board
        // probe.
        for (const VX640DeviceState& d : spectrometers_->Devices()) excluded.push_back(d.PortName);
        for (const DiscoveredDevice& d : result) excluded.push_back(d.Port());
        const std::vector<std::string> candidates = portSource_();
        for (DiscoveredDevice& d :
             boards_->DiscoverAsync(candidates, excluded, boardBaud, boardAddress, connectedQb730, discoveryToken))
            result.push_back(std::move(d));
    }
    ThrowIfCancellationRequested(discoveryToken);

    std::ranges::stable_sort(result, [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
        // Length decides first and text only breaks ties: COM9 (4 units) precedes COM10 (5),
        // although '1' sorts before '9'.
        const std::size_t la = serial::Utf16Length(a.Port());
        const std::size_t lb = serial::Utf16Length(b.Port());
        if (la != lb) return la < lb;
        return serial::CompareOrdinalIgnoreCase(a.Port(), b.Port()) < 0;
    });
    std::lock_guard lock(mutex_);
    // Reached only when nothing threw, so a failed or cancelled discovery leaves the previous list
    // in place.
    devices_ = result;
    return result;
}

std::shared_ptr<BackgroundTask> DeviceManager::ShutdownAsync() {
    std::lock_guard lock(mutex_);
    if (!shutdownTask_) shutdownTask_ = BackgroundTask::Start([this] { RunShutdown(); });
    return shutdownTask_;
}

void DeviceManager::Dispose() {
    const std::shared_ptr<BackgroundTask> task = ShutdownAsync();
    task->Join();
    if (std::exception_ptr error = task->Error()) std::rethrow_exception(error);
}

void DeviceManager::RunShutdown() {
    // The stop must come before the wait, or a long discovery would run to its natural end first.
    // The empty token can never be stopped, so the wait for the gate cannot be abandoned, and the
    // searchers are not shut down under a discovery that still uses them.
    shutdown_.request_stop();
    gate_.Acquire(std::stop_token{});  // a running discovery has finished
    GateHold hold(gate_);
    // Both searchers at the same time: the spectrometer one on its own thread, the board one here.
    const std::shared_ptr<BackgroundTask> spectrometers = spectrometers_->ShutdownAsync();
    boards_->ShutdownAsync();
    spectrometers->Join();
    if (std::exception_ptr error = spectrometers->Error()) std::rethrow_exception(error);
}

}  // namespace corvane::management

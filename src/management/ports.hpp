// The process-wide port registry and the connections behind device handles.
//
// Ports settles who may use which port: the active connection of every port that has one, the
// ports reserved for a short exclusive job (a connect in progress, a connection shutting down, a
// firmware job), and whether a discovery runs (one in the process at a time). A Connection is
// one live device shared by every handle that names it; the device is shut down when the last
// of them is released.
//
// The registry lock guards only map and set work: it is never held while a port is opened, a
// device probed or a device manager disposed, never together with the handle-table lock, and no
// other lock is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "board/discovered_device.hpp"
#include "board/qb730_device_manager.hpp"
#include "common/errors.hpp"
#include "common/handle_object.hpp"
#include "common/scope_exit.hpp"
#include "controller/vx640_controller.hpp"
#include "management/board_settings.hpp"
#include "management/vx640_device_manager.hpp"

namespace corvane::management {

class Connection final : public HandleObject {
public:
    // The identity with the serial number the live device reports now (the recorded identity
    // when that is blank or unchanged).
    DiscoveredDevice Identity() const;
    const DiscoveredDevice& RecordedIdentity() const noexcept { return identity_; }
    bool IsBoard() const noexcept { return board_ != nullptr; }

    // The spectrometer's controller, or WrongHandleKindError "Expected VX640." for a board.
    controller::VX640Controller& Spectrometer() const;
    // The board's manager (which holds its controller), or WrongHandleKindError "Expected QB730.".
    board::QB730DeviceManager& Board() const;
    const std::optional<BoardSettings>& Settings() const noexcept { return settings_; }
    // Number of device handles that refer to this connection.
    int32_t ReferenceCount() const;

    // Runs `action` as the one exclusive operation of this device: fails at once with BusyError
    // "Device in use." while another runs; the busy flag is cleared on every path.
    template <class F>
    decltype(auto) Execute(F&& action) {
        if (busy_.exchange(1) == 1) throw BusyError("Device in use.");
        const ScopeExit clear([this] { busy_.store(0); });
        return std::forward<F>(action)();
    }
    bool IsBusy() const noexcept { return busy_.load() != 0; }

    // Drops this handle's reference through the registry (the last one shuts the device down).
    void Dispose() noexcept override;

    // Built by Ports::Connect only.
    Connection(DiscoveredDevice identity, std::shared_ptr<VX640DeviceManager> owner,
               std::shared_ptr<controller::VX640Controller> spectrometer);
    Connection(DiscoveredDevice identity, std::shared_ptr<board::QB730DeviceManager> board, BoardSettings settings);

private:
    friend class Ports;
    void DisposeOwner();

    DiscoveredDevice identity_;
    std::shared_ptr<VX640DeviceManager> spectrometerOwner_;
    std::shared_ptr<controller::VX640Controller> spectrometer_;
    std::shared_ptr<board::QB730DeviceManager> board_;
    std::optional<BoardSettings> settings_;
    int32_t references_ = 1;  // guarded by the registry lock
    std::atomic<int32_t> busy_{0};
};

class Ports {
public:
    using PortSource = std::function<std::vector<std::string>()>;

    // The canonical port name: "Missing port name." (code 1) when blank; trimmed; a leading
    // "\\.\" removed. Letter case is kept.
    static std::string Key(std::string_view text);

    // Runs `action` with `portName` reserved: connects to the port fail, discoveries skip it.
    // PortReservedError when a discovery runs or the port is active or reserved.
    static void Exclusive(const std::string& portName, const std::function<void()>& action);

    // One discovery over the free ports: the devices found there, followed by the connected
    // devices of the filtered kind with their current identity, ordered by port name (ordinal,
    // ignoring case, stable). BusyError "Discovery in progress." while another runs.
    static std::vector<DiscoveredDevice> Discover(const std::optional<std::string>& protocol,
                                                  const BoardSettings& settings, std::stop_token token = {});

    // The live connection of the port when it is the same device (one more reference), or a new
    // connection. `protocol` is "VX640" or "QB730".
    static std::shared_ptr<Connection> Connect(const std::string& portName, const std::string& protocol,
                                               const std::optional<std::string>& expectedSerialNumber,
                                               const BoardSettings& settings, std::stop_token token = {});

    // Drops one reference; the last one removes the connection and disposes its owner while
    // the port stays reserved. Raises the owner's shutdown failure, if any.
    static void Release(Connection& connection);

    // The port list that discovery examines: the platform's serial ports unless replaced. Returns
    // the previous source. Meant for tests and hosts that present ports of their own; an empty
    // function restores the platform list.
    static PortSource SetPortSource(PortSource source);

    // Read-only views for diagnostics and tests.
    static bool IsReserved(const std::string& portName);
    static std::shared_ptr<Connection> Active(const std::string& portName);
    static bool IsDiscovering();

private:
    static void ReserveLocked(const std::string& portName);
    static void Unreserve(const std::string& portName) noexcept;
};

}  // namespace corvane::management

/*
 * Moves ports between three conditions, free, reserved and active, under one process-wide lock.
 * Connect reserves a free port, opens the device without the lock and then publishes the
 * connection; Release goes the other way, from active to reserved to free. Discover takes a
 * snapshot of the free ports and raises a flag that blocks new reservations until its temporary
 * DeviceManager has closed everything. Scope guards undo each reservation and the flag, so an
 * exception on the way cannot leave a port blocked.
 */
#include "management/ports.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "common/cancellation.hpp"
#include "common/scope_exit.hpp"
#include "management/device_manager.hpp"
#include "serial/port_text.hpp"
#include "serial/serial_port_discovery.hpp"

namespace corvane::management {

namespace {

// Both containers use serial::PortNameLess, so they agree on which names mean the same port. A
// port can be in both for a moment at the end of Connect, but it is never in neither while its
// device is being opened or shut down.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Connection>, serial::PortNameLess> active;
    std::set<std::string, serial::PortNameLess> reserved;
    bool discovering = false;
    Ports::PortSource portSource;  // empty: the platform's list
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // never destroyed: exports may run during process exit
    return *registry;
}

}  // namespace

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(DiscoveredDevice identity, std::shared_ptr<VX640DeviceManager> owner,
                       std::shared_ptr<controller::VX640Controller> spectrometer)
    : identity_(std::move(identity)), spectrometerOwner_(std::move(owner)), spectrometer_(std::move(spectrometer)) {}

// Only this constructor fills settings_, so a connection without settings is a spectrometer and
// Connect then skips the settings comparison.
Connection::Connection(DiscoveredDevice identity, std::shared_ptr<board::QB730DeviceManager> board,
                       BoardSettings settings)
    : identity_(std::move(identity)), board_(std::move(board)), settings_(settings) {}

// Reads the live serial number and combines it with the recorded port, protocol and firmware
// version; identity_ itself never changes. If "A100" was recorded and the device now reports "
// A200 ", the result carries "A200". A board without a state leaves the text empty, which yields
// the recorded identity. Call it without the registry lock, because it calls into the device
// objects.
DiscoveredDevice Connection::Identity() const {
    std::string current;
    if (spectrometer_) {
        current = spectrometer_->SerialNumber();
    } else if (board_) {
        if (auto state = board_->Controller().State()) current = state->SerialNumber();
    }
    const std::string_view trimmed = serial::TrimWhiteSpace(current);
    if (trimmed.empty() || trimmed == identity_.SerialNumber()) return identity_;
    return DiscoveredDevice(identity_.Port(), identity_.Protocol(), trimmed, identity_.FirmwareVersion());
}

controller::VX640Controller& Connection::Spectrometer() const {
    if (!spectrometer_) throw WrongHandleKindError("Expected VX640.");
    return *spectrometer_;
}

board::QB730DeviceManager& Connection::Board() const {
    if (!board_) throw WrongHandleKindError("Expected QB730.");
    return *board_;
}

int32_t Connection::ReferenceCount() const {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    return references_;
}

// Each constructor sets one of the two owners, so one branch applies. The spectrometer's
// controller needs no step of its own: its manager closes the controllers it created. Failures
// pass to the caller, Release.
void Connection::DisposeOwner() {
    if (spectrometerOwner_) spectrometerOwner_->Dispose();
    if (board_) board_->Dispose();
}

void Connection::Dispose() noexcept {
    try {
        Ports::Release(*this);
    } catch (...) {
        // The handle is gone either way; a failing shutdown cannot be reported from here.
    }
}

// ---- Registry --------------------------------------------------------------------------------

std::string Ports::Key(std::string_view text) { return serial::CanonicalPortName(text); }

// The caller must hold the registry lock. All checks come before the insert, so a refusal changes
// nothing. A running discovery blocks every port, including those it does not examine.
void Ports::ReserveLocked(const std::string& portName) {
    Registry& r = TheRegistry();
    if (r.discovering || r.active.contains(portName) || r.reserved.contains(portName)) throw PortReservedError();
    r.reserved.insert(portName);
}

void Ports::Unreserve(const std::string& portName) noexcept {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    r.reserved.erase(portName);
}

bool Ports::IsReserved(const std::string& portName) {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    return r.reserved.contains(portName);
}

// The returned pointer keeps the object alive but does not count in references_, so the device may
// be shut down while the caller still holds it.
std::shared_ptr<Connection> Ports::Active(const std::string& portName) {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    auto it = r.active.find(portName);
    return it == r.active.end() ? nullptr : it->second;
}

bool Ports::IsDiscovering() {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    return r.discovering;
}

// A discovery copies the source before using it, so replacing it here does not affect one that has
// already made its copy.
Ports::PortSource Ports::SetPortSource(PortSource source) {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    return std::exchange(r.portSource, std::move(source));
}

void Ports::Exclusive(const std::string& portName, const std::function<void()>& action) {
    Registry& r = TheRegistry();
    {
        std::lock_guard guard(r.lock);
        ReserveLocked(portName);
    }
    // Built only after the reservation succeeded; if ReserveLocked throws, the entry belongs to
    // someone else and must not be erased.
    const ScopeExit unreserving([&portName] { Unreserve(portName); });
    action();
}

std::shared_ptr<Connection> Ports::Connect(const std::string& portName, const std::string& protocol,
                                           const std::optional<std::string>& expectedSerialNumber,
                                           const BoardSettings& settings, std::stop_token token) {
    if (protocol != kVX640ProtocolName && protocol != kQB730ProtocolName)
        throw ArgumentError(kUnsupportedProtocolMessage, "protocolName");
    ThrowIfCancellationRequested(token);
    Registry& r = TheRegistry();

    // Share the live connection when it is the same device. Its current identity reads the
    // device object's own lock, so it is checked outside the registry lock and the connection
    // is taken only if it is still the active one.
    for (;;) {
        std::shared_ptr<Connection> live;
        {
            std::lock_guard guard(r.lock);
            auto it = r.active.find(portName);
            if (it == r.active.end()) {
                // The lookup and the reservation share one lock hold, so of two threads connecting
                // to the same free port only one gets through and the other receives
                // PortReservedError. The break leaves the loop with the port reserved for this
                // call.
                ReserveLocked(portName);
                break;
            }
            live = it->second;
        }
        bool same = live->RecordedIdentity().Protocol() == protocol;
        if (same && expectedSerialNumber) same = *expectedSerialNumber == live->Identity().SerialNumber();
        // Applies to boards only: a board opened at 115200 baud and requested at 9600 counts as a
        // different device and ends in BusyError.
        if (same && live->Settings()) same = *live->Settings() == settings;
        if (!same) throw BusyError("Port has a different active device.");
        std::lock_guard guard(r.lock);
        auto it = r.active.find(portName);
        // Holding live keeps its address from being reused, so equal pointers prove that this is
        // the connection just checked. If it was released meanwhile, the next pass either meets
        // the reservation of its shutdown or finds the port free.
        if (it != r.active.end() && it->second == live) {
            ++live->references_;
            return live;
        }
        // Released or replaced meanwhile: look again.
    }

    const ScopeExit unreserving([&portName] { Unreserve(portName); });

    std::shared_ptr<Connection> connection;
    if (protocol == kVX640ProtocolName) {
        auto owner = std::make_shared<VX640DeviceManager>();
        try {
            std::shared_ptr<controller::VX640Controller> spectrometer = owner->GetControllerAsync(portName, token);
            spectrometer->SetPropagateItemErrors(true);
            DiscoveredDevice identity(portName, kVX640ProtocolName, spectrometer->SerialNumber(),
                                      spectrometer->FirmwareVersion());
            if (expectedSerialNumber && *expectedSerialNumber != identity.SerialNumber())
                throw NotFoundError("Device serial number changed.");
            connection = std::make_shared<Connection>(std::move(identity), owner, std::move(spectrometer));
        } catch (...) {
            // The inner handler drops a close failure, so the throw below still raises the
            // original error. The port is closed before the reservation ends.
            try {
                owner->Dispose();  // closes the port
            } catch (...) {}
            throw;
        }
    } else {
        auto owner = std::make_shared<board::QB730DeviceManager>(std::make_unique<board::QB730Controller>());
        try {
            // An expected serial number travels to the board manager inside the device identity,
            // whereas the spectrometer path compares it here after connecting.
            board::Qb730DeviceState state =
                expectedSerialNumber
                    ? owner->ConnectAsync(DiscoveredDevice(portName, kQB730ProtocolName, *expectedSerialNumber),
                                          settings.Baud, settings.Address, token)
                    : owner->ConnectCoreAsync(portName, std::nullopt, settings.Baud, settings.Address, token);
            DiscoveredDevice identity(portName, kQB730ProtocolName, state.SerialNumber());
            connection = std::make_shared<Connection>(std::move(identity), owner, settings);
        } catch (...) {
            owner->Dispose();
            throw;
        }
    }

    // This guard is declared after unreserving and is therefore released first; Unreserve takes
    // the same non-recursive lock and would otherwise block forever. The new connection starts
    // with one reference, the caller's.
    std::lock_guard guard(r.lock);
    r.active[portName] = connection;
    return connection;
}

std::vector<DiscoveredDevice> Ports::Discover(const std::optional<std::string>& protocol, const BoardSettings& settings,
                                              std::stop_token token) {
    ThrowIfCancellationRequested(token);
    Registry& r = TheRegistry();
    PortSource source;
    {
        std::lock_guard guard(r.lock);
        source = r.portSource;
    }
    const std::vector<std::string> names = source ? source() : serial::GetPlatformPortNames();

    std::vector<std::shared_ptr<Connection>> connected;
    std::vector<std::string> free;
    {
        // The snapshot and the flag belong to one lock hold: from then on ReserveLocked refuses,
        // so no name in free can be taken by a connect. An active port of the other kind is left
        // out altogether: with the filter "VX640", a connected board on COM5 is neither examined
        // nor listed.
        std::lock_guard guard(r.lock);
        if (r.discovering) throw BusyError("Discovery in progress.");
        for (const auto& [port, connection] : r.active)
            if (!protocol || connection->RecordedIdentity().Protocol() == *protocol) connected.push_back(connection);
        for (const std::string& name : names)
            if (!r.active.contains(name) && !r.reserved.contains(name)) free.push_back(name);
        r.discovering = true;
    }
    // Created after the busy check, so a refused call does not clear the flag of the running
    // discovery. It outlives the DeviceManager below, which keeps connects out until the
    // discovered ports have been closed.
    const ScopeExit clearFlag([&r] {
        std::lock_guard guard(r.lock);
        r.discovering = false;
    });

    // Current identities are read from the devices, outside the registry lock.
    std::vector<DiscoveredDevice> identities;
    for (const auto& connection : connected) identities.push_back(connection->Identity());

    std::vector<DiscoveredDevice> result;
    {
        DeviceManager discovery([free] { return free; });
        try {
            result = discovery.DiscoverAsync(protocol, token, settings.Baud, settings.Address);
        } catch (...) {
            try {
                discovery.Dispose();  // closes every port the discovery opened
            } catch (...) {}
            throw;
        }
        discovery.Dispose();
    }
    for (DiscoveredDevice& d : identities) result.push_back(std::move(d));
    // Replaces the length-first order from DeviceManager with plain text order, so COM10 comes
    // before COM2 here.
    std::ranges::stable_sort(result, [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
        return serial::CompareOrdinalIgnoreCase(a.Port(), b.Port()) < 0;
    });
    return result;
}

// The caller must keep the connection alive by its own pointer, since the registry's is dropped
// before DisposeOwner runs. With two handles the count goes from 2 to 1 and returns, then from 1
// to 0 and shuts down; a further call sees 0 and does nothing.
void Ports::Release(Connection& connection) {
    const std::string port = connection.identity_.Port();
    Registry& r = TheRegistry();
    {
        std::lock_guard guard(r.lock);
        if (connection.references_ <= 0) return;   // already shut down
        if (--connection.references_ > 0) return;  // other handles still use the device
        auto it = r.active.find(port);
        // The erase and the insert happen in one lock hold, so no connect or discovery can see the
        // port as free between them.
        if (it != r.active.end() && it->second.get() == &connection) r.active.erase(it);
        r.reserved.insert(port);
    }
    // The port stays reserved until the device has been shut down and its port closed.
    const ScopeExit unreserving([&port] { Unreserve(port); });
    connection.DisposeOwner();
}

}  // namespace corvane::management

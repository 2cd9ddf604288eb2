// Managers, discovery, connections and device information.
#include <cstring>

#include "abi/abi.hpp"
#include "abi/device_calls.hpp"
#include "abi/handles.hpp"
#include "abi/manager.hpp"
#include "corvane/corvane.h"
#include "management/ports.hpp"
#include "serial/port_text.hpp"

namespace corvane::abi::Exports {

std::string ProtocolName(int32_t protocol) {
    switch (protocol) {
        case VX640NET_PROTOCOL_VX640: return std::string(kVX640ProtocolName);
        case VX640NET_PROTOCOL_QB730: return std::string(kQB730ProtocolName);
        default: throw ArgumentError("Unknown device protocol.");
    }
}

void WriteDeviceInfo(const DiscoveredDevice& identity, VX640NetDeviceInfo* destination) {
    OutputStruct(destination);
    VX640NetDeviceInfo image;
    std::memset(&image, 0, sizeof image);
    image.struct_size = sizeof image;
    image.protocol = identity.Protocol() == kVX640ProtocolName ? VX640NET_PROTOCOL_VX640 : VX640NET_PROTOCOL_QB730;
    CopyText(identity.Port(), image.port, sizeof image.port);
    CopyText(identity.SerialNumber(), image.serial_number, sizeof image.serial_number);
    // The field carries a spectrometer's firmware version and stays empty for a board, whose
    // discovery record may know one.
    const std::optional<std::string>& firmware = identity.FirmwareVersion();
    const bool spectrometer = image.protocol == VX640NET_PROTOCOL_VX640;
    CopyText(spectrometer && firmware ? &*firmware : nullptr, image.firmware_version, sizeof image.firmware_version);
    std::memcpy(destination, &image, sizeof image);
}

bool OwnsOtherBoard(int64_t manager, const std::string& portName) {
    // Runs under the table lock: it reads only the connections' immutable recorded identities.
    return Handles::AnyOwned(manager, [&](HandleObject& object) {
        const auto* connection = dynamic_cast<const management::Connection*>(&object);
        return connection != nullptr && connection->IsBoard() &&
               !serial::EqualsOrdinalIgnoreCase(connection->RecordedIdentity().Port(), portName);
    });
}

}  // namespace corvane::abi::Exports

using namespace corvane;
using namespace corvane::abi;
using corvane::management::Connection;
using corvane::management::Ports;

extern "C" {

CORVANE_EXPORT VX640Net_ManagerCreate(int64_t* manager) {
    return GuardCall([&] {
        Output(manager);
        *manager = Handles::Add(std::make_shared<Exports::Manager>());
    });
}

CORVANE_EXPORT VX640Net_ManagerDestroy(int64_t manager) {
    return GuardCall([&] { Handles::CloseManager<Exports::Manager>(manager); });
}

CORVANE_EXPORT VX640Net_ManagerSetQB730Options(int64_t manager, int32_t baudRate, uint8_t address) {
    return GuardCall([&] {
        auto lease = Handles::Borrow<Exports::Manager>(manager);
        if (baudRate <= 0 || address == 0) throw ArgumentError("Invalid QB730 baud rate or address.");
        lease->SetSettings(management::BoardSettings{baudRate, address});
    });
}

CORVANE_EXPORT VX640Net_ManagerDiscover(int64_t manager, int32_t protocol, int64_t cancel, size_t* count) {
    return GuardCall([&] {
        Output(count);
        *count = 0;
        auto lease = Handles::Borrow<Exports::Manager>(manager);
        const std::optional<std::string> filter = protocol == VX640NET_PROTOCOL_ANY
                                                      ? std::nullopt
                                                      : std::optional<std::string>(Exports::ProtocolName(protocol));
        const management::BoardSettings settings = lease->Settings();
        std::vector<DiscoveredDevice> devices = Handles::WithCancellation(
            cancel, [&](std::stop_token token) { return Ports::Discover(filter, settings, token); });
        const size_t found = devices.size();
        lease->SetDevices(std::move(devices));
        *count = found;
    });
}

CORVANE_EXPORT VX640Net_ManagerGetDevice(int64_t manager, size_t index, VX640NetDeviceInfo* info) {
    return GuardCall([&] {
        auto lease = Handles::Borrow<Exports::Manager>(manager);
        const auto devices = lease->Devices();
        if (index >= devices->size()) throw ArgumentError("Invalid device index.");
        Exports::WriteDeviceInfo((*devices)[index], info);
    });
}

CORVANE_EXPORT VX640Net_ManagerConnect(int64_t manager, int32_t protocol, const char* port, const char* serialNumber,
                                       int64_t cancel, int64_t* device) {
    return GuardCall([&] {
        Output(device);
        *device = 0;
        auto lease = Handles::Borrow<Exports::Manager>(manager);
        const std::string protocolName = Exports::ProtocolName(protocol);
        const std::string portName = Ports::Key(ReadText(port));
        std::optional<std::string> expected;
        if (serialNumber != nullptr) expected = ReadText(serialNumber);  // empty: never matches

        auto connectAndRegister = [&] {
            const management::BoardSettings settings = lease->Settings();
            std::shared_ptr<Connection> connection = Handles::WithCancellation(cancel, [&](std::stop_token token) {
                return Ports::Connect(portName, protocolName, expected, settings, token);
            });
            try {
                *device = Handles::Add(connection, manager);
            } catch (...) {
                Ports::Release(*connection);
                throw;
            }
        };
        if (protocolName == kQB730ProtocolName) {
            // One board per manager: the check and the connect happen under the manager's lock.
            board::OneSlotGuard hold(lease->BoardConnectLock());
            if (Exports::OwnsOtherBoard(manager, portName))
                throw AbiError(kBusy, "Disconnect the current QB730 before switching boards.");
            connectAndRegister();
        } else {
            connectAndRegister();
        }
    });
}

CORVANE_EXPORT VX640Net_DeviceGetInfo(int64_t device, VX640NetDeviceInfo* info) {
    return GuardCall([&] {
        auto lease = Handles::Borrow<Connection>(device);
        Exports::WriteDeviceInfo(lease->Identity(), info);
    });
}

CORVANE_EXPORT VX640Net_DeviceClose(int64_t device) {
    return GuardCall([&] { Handles::Close<Connection>(device); });
}

}  // extern "C"

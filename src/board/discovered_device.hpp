// The identity record of a device found on a port or connected: port, protocol name, serial
// number and (where known) firmware version. Immutable; the constructor trims and checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view kVX640ProtocolName = "VX640";
inline constexpr std::string_view kQB730ProtocolName = "QB730";
// A protocol name that is neither of the two.
inline constexpr char kUnsupportedProtocolMessage[] = "Unsupported protocol.";
// A QB730 argument that holds another device's identity.
inline constexpr char kExpectedQb730Message[] = "Expected QB730 identity.";
// Follows "端口 <port>" when the device found on a port is no longer the one listed there.
inline constexpr char kSerialNumberChangedMessage[] = " 的序列号已改变，请刷新设备列表后重新选择。";

class DiscoveredDevice {
public:
    // Checks in this order: a blank port ("Port is required.", `portName`), a protocol other than
    // "VX640" or "QB730" ("Unsupported protocol.", `protocolName`), a blank serial number
    // ("Serial number is required.", `serialNumber`); all argument errors. Port and serial number
    // are stored trimmed; a blank firmware version is stored as none.
    DiscoveredDevice(std::string_view portName, std::string_view protocolName, std::string_view serialNumber,
                     std::optional<std::string_view> firmwareVersion = std::nullopt);

    const std::string& Port() const noexcept { return port_; }
    const std::string& Protocol() const noexcept { return protocol_; }
    const std::string& SerialNumber() const noexcept { return serialNumber_; }
    const std::optional<std::string>& FirmwareVersion() const noexcept { return firmwareVersion_; }

    bool operator==(const DiscoveredDevice&) const = default;

private:
    std::string port_;
    std::string protocol_;
    std::string serialNumber_;
    std::optional<std::string> firmwareVersion_;
};

}  // namespace corvane

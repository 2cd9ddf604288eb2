#include "board/discovered_device.hpp"

#include "common/errors.hpp"

namespace corvane {

namespace {

std::string_view Trim(std::string_view text) noexcept {
    constexpr std::string_view kWhite = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

}  // namespace

DiscoveredDevice::DiscoveredDevice(std::string_view portName, std::string_view protocolName,
                                   std::string_view serialNumber, std::optional<std::string_view> firmwareVersion) {
    const std::string_view port = Trim(portName);
    if (port.empty()) throw ArgumentError("Port is required.", "portName");
    if (protocolName != kVX640ProtocolName && protocolName != kQB730ProtocolName)
        throw ArgumentError(kUnsupportedProtocolMessage, "protocolName");
    const std::string_view serial = Trim(serialNumber);
    if (serial.empty()) throw ArgumentError("Serial number is required.", "serialNumber");
    port_ = port;
    protocol_ = protocolName;
    serialNumber_ = serial;
    if (firmwareVersion && !Trim(*firmwareVersion).empty()) firmwareVersion_ = std::string(*firmwareVersion);
}

}  // namespace corvane

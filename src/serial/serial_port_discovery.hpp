// Port enumeration with descriptions, as the firmware-update family offers it to the host.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "serial/port_text.hpp"

namespace corvane::serial {

// One enumerated port; immutable.
class UpdateSerialPortInfo {
public:
    UpdateSerialPortInfo(std::string name, std::string description)
        : name_(std::move(name)), description_(std::move(description)) {}

    // The port name exactly as the platform lists it.
    const std::string& Name() const noexcept { return name_; }
    // The device description without surrounding white space; empty when none is known.
    const std::string& Description() const noexcept { return description_; }

private:
    std::string name_;
    std::string description_;
};

// Port name -> description; names compared ordinally without regard to case.
using PortDescriptionMap = std::map<std::string, std::string, PortNameLess>;

// The names of the serial ports present now (/dev/... on Linux, COMn on Windows). Failures
// propagate.
std::vector<std::string> GetPlatformPortNames();

namespace WindowsPortDescriptions {
// The device descriptions of the machine's ports; empty on every platform but Windows.
PortDescriptionMap Read();
}  // namespace WindowsPortDescriptions

namespace SerialPortDiscovery {
using PortNameSource = std::function<std::vector<std::string>()>;
using DescriptionSource = std::function<PortDescriptionMap()>;

// The ports present now, from GetPlatformPortNames and WindowsPortDescriptions::Read.
std::vector<UpdateSerialPortInfo> GetPorts();

// The same list from the two given sources: repeated names (any case) dropped, the first kept;
// sorted by name length, then by name ignoring case; each with its description trimmed, or the
// empty text. A failing description source counts as an empty map; a failing name source
// propagates.
std::vector<UpdateSerialPortInfo> GetPorts(const PortNameSource& portNameSource,
                                           const DescriptionSource& descriptionSource);
}  // namespace SerialPortDiscovery

namespace detail {
// Tells whether the 8250-family port at the given device path is backed by a real UART.
using UartProbe = std::function<bool(const std::string& devicePath)>;

// TIOCGSERIAL on the device: true when it reports a UART type other than unknown. A port that is
// held exclusively by someone else counts as real; any other failure as not.
bool ProbeRealUart(const std::string& devicePath);

// The Linux port list under the given roots (normally /sys and /dev): every entry of
// <sysfsRoot>/class/tty whose `device` link exists and does not resolve into
// <sysfsRoot>/devices/virtual, that has a node under devRoot, and, when an 8250 driver serves it,
// that `isRealUart` accepts. Names are <devRoot>/<entry>, sorted ordinally.
std::vector<std::string> ListLinuxPortNames(const std::filesystem::path& sysfsRoot,
                                            const std::filesystem::path& devRoot, const UartProbe& isRealUart);
}  // namespace detail

}  // namespace corvane::serial

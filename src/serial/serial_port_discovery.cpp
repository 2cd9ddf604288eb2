/*
 * Joins a source of port names with a source of descriptions into one list. The names alone decide
 * which ports appear; a description is only looked up by name, so one without a matching port is
 * dropped. Repeats are removed before the rest is sorted and paired.
 */
#include "serial/serial_port_discovery.hpp"

#include <algorithm>
#include <set>

#include "common/errors.hpp"

namespace corvane::serial {

namespace SerialPortDiscovery {

std::vector<UpdateSerialPortInfo> GetPorts() { return GetPorts(GetPlatformPortNames, WindowsPortDescriptions::Read); }

std::vector<UpdateSerialPortInfo> GetPorts(const PortNameSource& portNameSource,
                                           const DescriptionSource& descriptionSource) {
    if (!portNameSource) throw ArgumentNullError("portNameSource");
    // Checked here because calling an empty std::function throws, and the catch below would hide
    // that as a mere lack of descriptions.
    if (!descriptionSource) throw ArgumentNullError("descriptionSource");

    std::vector<std::string> names = portNameSource();

    // Descriptions are a courtesy: whatever goes wrong while reading them, the ports are listed.
    PortDescriptionMap descriptions;
    try {
        descriptions = descriptionSource();
    } catch (...) {
        descriptions.clear();
    }

    std::vector<std::string> unique;
    unique.reserve(names.size());
    std::set<std::string, PortNameLess> seen;
    for (auto& name : names) {
        // The set keeps its own copy, so the name can be moved on. Given COM3 and then com3, only
        // COM3 stays.
        if (seen.insert(name).second) unique.push_back(std::move(name));
    }

    // Shorter names first, so COM2 < COM10 < COM11.
    std::stable_sort(unique.begin(), unique.end(), [](const std::string& a, const std::string& b) {
        const auto la = Utf16Length(a), lb = Utf16Length(b);
        if (la != lb) return la < lb;
        return CompareOrdinalIgnoreCase(a, b) < 0;
    });

    std::vector<UpdateSerialPortInfo> ports;
    ports.reserve(unique.size());
    for (auto& name : unique) {
        // Look up before the name is moved into the result below.
        const auto found = descriptions.find(name);
        std::string description =
            found == descriptions.end() ? std::string() : std::string(TrimWhiteSpace(found->second));
        ports.emplace_back(std::move(name), std::move(description));
    }
    return ports;
}

}  // namespace SerialPortDiscovery

#ifndef _WIN32
namespace WindowsPortDescriptions {
PortDescriptionMap Read() { return {}; }
}  // namespace WindowsPortDescriptions
#endif

}  // namespace corvane::serial

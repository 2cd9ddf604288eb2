// corvane discover: probes every serial port for spectrometers and LED boards.
#include "commands.hpp"
#include "common.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>

namespace corvane::tool {

namespace {

// Runs one discovery pass through the library, joins the devices it found to the listed serial
// ports by port name, and prints an entry per port as JSON or as a table. Parsing the subcommand
// fills the options and triggers the callback, which does all the work in one function. Failed
// library calls leave through Check, so the manager and cancellation handle are released by their
// destructors. Finding nothing is not a failure: the function returns normally.
struct DiscoverOptions {
    std::string kind = "all";
};

void RunDiscover(const DiscoverOptions& options) {
    // The option check admits three words, so the last branch means "all"; "board", for example,
    // selects VX640NET_PROTOCOL_QB730.
    const int32_t protocol = options.kind == "spectrometer" ? VX640NET_PROTOCOL_VX640
                             : options.kind == "board"      ? VX640NET_PROTOCOL_QB730
                                                            : VX640NET_PROTOCOL_ANY;
    const std::string nothing = protocol == VX640NET_PROTOCOL_VX640   ? "no spectrometer"
                                : protocol == VX640NET_PROTOCOL_QB730 ? "no board"
                                                                      : "no spectrometer or board";
    // The JSON state stays the same whatever --kind was, while the table's wording follows the
    // filter.
    const std::string nothingWord = "no_device";
    std::vector<std::string> ports = ListPortNames();

    Manager manager;
    Cancel cancel;
    size_t count = 0;
    {
        // The reaction runs on the watcher thread and uses cancel, so cancel must outlive this
        // scope. The inner block ends the scope right after the search, the one call that takes
        // the cancellation handle.
        InterruptScope onInterrupt([&] { cancel.Request(); });
        Check(VX640Net_ManagerDiscover(manager.handle(), protocol, cancel.handle(), &count), "discover devices");
    }
    std::vector<VX640NetDeviceInfo> devices;
    for (size_t i = 0; i < count; ++i) {
        VX640NetDeviceInfo info{};
        info.struct_size = sizeof info;
        Check(VX640Net_ManagerGetDevice(manager.handle(), i, &info), "read a discovered device");
        devices.push_back(info);
    }

    // Every listed port appears, with the device found there or none; a device on a port the
    // list does not hold (never the case on Linux) is shown too.
    std::map<std::string, const VX640NetDeviceInfo*> byPort;
    // The map points into devices, which must not grow or be reassigned from here on. If two
    // entries named the same port, the later one would replace the earlier.
    for (const auto& d : devices) byPort[d.port] = &d;
    for (const auto& d : devices)
        if (std::find(ports.begin(), ports.end(), d.port) == ports.end()) ports.emplace_back(d.port);

    if (JsonOutput()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& port : ports) {
            auto it = byPort.find(port);
            if (it == byPort.end()) {
                list.push_back({{"port", port}, {"state", nothingWord}, {"kind", nullptr}});
                continue;
            }
            const auto& d = *it->second;
            nlohmann::json entry{{"port", port},
                                 {"state", "found"},
                                 {"kind", d.protocol == VX640NET_PROTOCOL_VX640 ? "spectrometer" : "board"},
                                 {"protocol", ProtocolName(d.protocol)},
                                 {"serial_number", d.serial_number}};
            // Only spectrometer entries carry this key, so a JSON reader must not expect it for a
            // board.
            if (d.protocol == VX640NET_PROTOCOL_VX640) entry["firmware_version"] = d.firmware_version;
            list.push_back(entry);
        }
        PrintJson(list);
        // Leaves before the hints, which go with the table output only.
        return;
    }
    // What discovery does not see, said where it matters: pseudo-terminals are never listed, and
    // a board's firmware console answers only its own query.
    const auto hints = [&] {
        // The two hints are independent: 3 ports and 1 device print only the second, 3 ports and
        // no device print both, and no ports at all print only the first.
        if (devices.empty())
            fmt::print(stderr,
                       "Nothing answered. Simulated devices (pseudo-terminals) are never searched: name the port "
                       "(corvane info /dev/pts/N), or run corvane-sim run -- corvane discover to see them as USB "
                       "adapters. For a device that should be here, run corvane doctor.\n");
        if (devices.size() < ports.size())
            fmt::print(stderr,
                       "A board's firmware console (after a firmware update, or in its boot loader) is not found by "
                       "discover: ask it with corvane query PORT.\n");
    };
    // Tested after the merge above, so empty means that neither the port list nor discovery named
    // a port.
    if (ports.empty()) {
        fmt::print("No serial ports found.\n");
        hints();
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& port : ports) {
        auto it = byPort.find(port);
        if (it == byPort.end()) {
            rows.push_back({port, nothing, "", "", ""});
            continue;
        }
        const auto& d = *it->second;
        rows.push_back({port, "found", ProtocolName(d.protocol), d.serial_number, d.firmware_version});
    }
    PrintTable({"PORT", "STATE", "DEVICE", "SERIAL", "FIRMWARE"}, rows);
    fmt::print("{} device(s) found on {} port(s).\n", devices.size(), ports.size());
    hints();
}

}  // namespace

void AddDiscoverCommand(CLI::App& app) {
    // Shared ownership keeps the options alive after this function returns: the parser writes to
    // kind later, and the callback's copy of the pointer holds them until then.
    auto options = std::make_shared<DiscoverOptions>();
    auto* command =
        app.add_subcommand("discover", "probe every serial port and show what answers (state and identity per port)");
    command->add_option("--kind", options->kind, "which devices to look for")
        ->check(CLI::IsMember({"spectrometer", "board", "all"}))
        ->capture_default_str();
    command->callback([options] { RunDiscover(*options); });
}

}  // namespace corvane::tool

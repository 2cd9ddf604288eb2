// corvane ports: the serial ports the platform lists.
#include "commands.hpp"
#include "common.hpp"

#include <fmt/core.h>

namespace corvane::tool {

namespace {

struct PortEntry {
    std::string name;
    std::string description;
};

void CORVANE_CALL CollectPort(const char* name, const char* description, void* user) {
    static_cast<std::vector<PortEntry>*>(user)->push_back({name, description});
}

void RunPorts() {
    std::vector<PortEntry> ports;
    Check(DBUpdate_EnumeratePorts(CollectPort, &ports), "list the serial ports");
    if (JsonOutput()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : ports) list.push_back({{"port", p.name}, {"description", p.description}});
        PrintJson(list);
        return;
    }
    if (ports.empty()) {
        fmt::print("No serial ports found.\n");
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : ports) rows.push_back({p.name, p.description});
    PrintTable({"PORT", "DESCRIPTION"}, rows);
}

}  // namespace

void AddPortsCommand(CLI::App& app) {
    auto* command = app.add_subcommand("ports", "list the serial ports (names and, where known, descriptions)");
    command->callback(RunPorts);
}

}  // namespace corvane::tool

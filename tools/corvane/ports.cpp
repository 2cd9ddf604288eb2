// corvane ports: the serial ports the platform lists.
#include "commands.hpp"
#include "common.hpp"

#include <fmt/core.h>

namespace corvane::tool {

namespace {

void RunPorts() {
    const std::vector<PortEntry> ports = ListPorts();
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

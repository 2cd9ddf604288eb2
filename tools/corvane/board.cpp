// corvane led / board: the QB730 LED board's duties and identity.
#include "commands.hpp"
#include "common.hpp"
#include "parameters.hpp"

#include <fmt/core.h>

#include <array>
#include <memory>

namespace corvane::tool {

namespace {

using json = nlohmann::json;

std::array<int32_t, QB730_LED_CHANNEL_COUNT> ReadDuties(int64_t device) {
    std::array<int32_t, QB730_LED_CHANNEL_COUNT> duties{};
    size_t count = 0;
    Check(QB730_GetLedDuty(device, duties.data(), duties.size(), &count), "read the LED duties");
    return duties;
}

void PrintDuties(const std::array<int32_t, QB730_LED_CHANNEL_COUNT>& duties) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < duties.size(); ++i)
        rows.push_back({std::to_string(i), std::to_string(duties[i]),
                        fmt::format("{:.1f} %", duties[i] * 100.0 / QB730_LED_DUTY_MAX)});
    PrintTable({"CHANNEL", "DUTY", "OF FULL"}, rows);
}

struct LedOptions {
    std::string port;
    std::optional<int32_t> channel;
    int32_t duty = 0;
};

void RunLedGet(const LedOptions& o) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_QB730, o.port);
    const auto duties = ReadDuties(device.handle());
    device.Close();
    if (JsonOutput()) {
        if (o.channel)
            PrintJson({{"channel", *o.channel}, {"duty", duties[*o.channel]}});
        else
            PrintJson({{"duties", duties}});
        return;
    }
    if (o.channel)
        fmt::print("LED channel {}: duty {}\n", *o.channel, duties[*o.channel]);
    else
        PrintDuties(duties);
}

void RunLedSet(const LedOptions& o) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_QB730, o.port);
    int32_t readBack = -1;
    Check(QB730_SetLedDuty(device.handle(), *o.channel, o.duty, &readBack), "set the LED duty");
    device.Close();
    if (JsonOutput()) {
        PrintJson({{"channel", *o.channel}, {"duty", o.duty}, {"read_back", readBack}});
        return;
    }
    fmt::print("LED channel {}: duty {} (read back {})\n", *o.channel, o.duty, readBack);
    if (readBack != o.duty)
        FailWith(kExitDeviceError,
                 fmt::format("set LED channel {} to {} on the QB730 on {}: the board reads back {}; check that "
                             "nothing else drives the board, then set it again",
                             *o.channel, o.duty, o.port, readBack),
                 "device_error");
}

void RunBoardInfo(const std::string& port) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_QB730, port);
    const VX640NetDeviceInfo identity = device.Info();
    const std::string serial = ReadDeviceText("read the board serial number", QB730_GetSerialNumber, device.handle());
    const auto duties = ReadDuties(device.handle());
    device.Close();
    if (JsonOutput()) {
        PrintJson({{"port", identity.port},
                   {"kind", "board"},
                   {"protocol", ProtocolName(identity.protocol)},
                   {"serial_number", serial},
                   {"duties", duties}});
        return;
    }
    PrintFields({{"port", identity.port}, {"device", ProtocolName(identity.protocol)}, {"serial number", serial}});
    fmt::print("\n");
    PrintDuties(duties);
    fmt::print(
        "\nFirmware version: the board's firmware console is a port of its own (not this LED control port);\n"
        "ask it with `corvane query CONSOLE-PORT` (corvane-sim prints the console's port).\n");
}

void RunBoardSerial(const std::string& port, const std::string& serial) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_QB730, port);
    Check(QB730_SetSerialNumber(device.handle(), serial.c_str()), "write the board serial number");
    const std::string now = ReadDeviceText("read the board serial number", QB730_GetSerialNumber, device.handle());
    device.Close();
    if (JsonOutput())
        PrintJson({{"serial_number", now}});
    else
        fmt::print("serial number: {}\n", TerminalSafe(now));
}

}  // namespace

void AddLedCommand(CLI::App& app) {
    auto* led = app.add_subcommand("led", "read or set the LED duties of a QB730 board");
    led->require_subcommand(1);
    auto getOptions = std::make_shared<LedOptions>();
    auto* get = led->add_subcommand("get", "read the duty of every channel, or of CHANNEL");
    AddPortArgument(get, getOptions->port);
    get->add_option("CHANNEL", getOptions->channel, "LED channel 0..3")
        ->check(CLI::Range(0, QB730_LED_CHANNEL_COUNT - 1));
    get->callback([getOptions] { RunLedGet(*getOptions); });

    auto setOptions = std::make_shared<LedOptions>();
    auto* set = led->add_subcommand("set", "set the duty of one channel and read it back");
    AddPortArgument(set, setOptions->port);
    set->add_option("CHANNEL", setOptions->channel, "LED channel 0..3")
        ->required()
        ->check(CLI::Range(0, QB730_LED_CHANNEL_COUNT - 1));
    set->add_option("DUTY", setOptions->duty, fmt::format("duty 0..{}", QB730_LED_DUTY_MAX))
        ->required()
        ->check(CLI::Range(0, QB730_LED_DUTY_MAX));
    set->callback([setOptions] { RunLedSet(*setOptions); });
}

void AddBoardCommand(CLI::App& app) {
    auto* board = app.add_subcommand("board", "QB730 LED board identity");
    board->require_subcommand(1);
    auto port = std::make_shared<std::string>();
    auto* info = board->add_subcommand("info", "show the board's serial number and LED duties");
    AddPortArgument(info, *port);
    info->callback([port] { RunBoardInfo(*port); });

    auto serialPort = std::make_shared<std::string>();
    auto serial = std::make_shared<std::string>();
    auto* setSerial = board->add_subcommand("set-serial", "write the board's serial number (1 to 16 characters)");
    AddPortArgument(setSerial, *serialPort);
    setSerial->add_option("SERIAL", *serial, "new serial number")->required();
    setSerial->callback([serialPort, serial] { RunBoardSerial(*serialPort, *serial); });
}

}  // namespace corvane::tool

// corvane raw: sends one request frame (the CRC added) and shows the reply.
#include "commands.hpp"
#include "common.hpp"

#include <fmt/core.h>

#include <cctype>
#include <memory>

namespace corvane::tool {

namespace {

struct RawOptions {
    std::string port;
    std::vector<std::string> hex;
    int32_t timeoutMs = 1000;
    bool noCrc = false;
};

std::vector<uint8_t> ParseHex(const std::vector<std::string>& parts) {
    std::string digits;
    for (const auto& part : parts)
        for (char c : part) {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += c;
            else if (c != ' ' && c != ':' && c != ',' && c != '-')
                FailWith(kExitUsage, fmt::format("'{}' is not a hexadecimal byte string", part));
        }
    if (digits.empty() || digits.size() % 2 != 0) FailWith(kExitUsage, "give whole bytes, two hex digits each");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) out += (i ? " " : "") + fmt::format("{:02X}", bytes[i]);
    return out;
}

void RunRaw(const RawOptions& o) {
    std::vector<uint8_t> request = ParseHex(o.hex);
    // The library takes frames of at least 8 bytes, CRC included; count what the user gave.
    const size_t least = o.noCrc ? 8 : 6;
    if (request.size() < least)
        FailWith(kExitUsage, fmt::format("the frame is too short: {} byte{} given, at least {} needed{} (for example "
                                         "01A500000000 reads the integration time)",
                                         request.size(), request.size() == 1 ? "" : "s", least,
                                         o.noCrc ? " with --no-crc (CRC included)" : " before the CRC the tool adds"));
    if (!o.noCrc) {
        uint16_t crc = 0;
        Check(VX640Net_Crc16Modbus(request.data(), request.size(), &crc), "compute the CRC");
        request.push_back(static_cast<uint8_t>(crc & 0xFF));  // low byte first
        request.push_back(static_cast<uint8_t>(crc >> 8));
    }
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    std::vector<uint8_t> reply(65545);
    size_t received = 0;
    const int32_t result = o.noCrc ? VX640_ExchangeRawBytes(device.handle(), request.data(), request.size(),
                                                            o.timeoutMs, 0, reply.data(), reply.size(), &received)
                                   : VX640_ExchangeFrame(device.handle(), request.data(), request.size(), o.timeoutMs,
                                                         0, reply.data(), reply.size(), &received);
    Check(result, fmt::format("exchange the frame {} with the VX640 on {}", Hex(request), o.port));
    device.Close();
    reply.resize(received);
    if (JsonOutput()) {
        PrintJson({{"request", Hex(request)}, {"reply", Hex(reply)}, {"reply_bytes", received}});
        return;
    }
    PrintFields({{"sent", Hex(request)}, {"reply", received ? Hex(reply) : std::string("(nothing)")}});
}

}  // namespace

void AddRawCommand(CLI::App& app) {
    auto o = std::make_shared<RawOptions>();
    auto* command = app.add_subcommand(
        "raw",
        "send one request frame to a spectrometer (CRC appended; the library sets the address) and show the reply");
    AddPortArgument(command, o->port);
    command
        ->add_option(
            "HEX", o->hex,
            "frame bytes without the CRC, at least 6, e.g. 01A500000000 (read item 0x00, the integration time)")
        ->required();
    command->add_option("--timeout", o->timeoutMs, "reply time-out in milliseconds")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    command->add_flag("--no-crc", o->noCrc, "send the bytes exactly as given and show whatever comes back");
    command->callback([o] { RunRaw(*o); });
}

}  // namespace corvane::tool

// The QB730 reply path on any bytes: Payload against a read, a write or an arbitrary request,
// then the duty, serial-number and firmware-version parsers on the data it returns (or, in the
// fourth mode, on the raw input).
// Input: mode (0 read, 1 write, 2 raw request, 3 parsers only), then for 0 and 1 the address and
// the register (and for 1 the data length and data), for 2 the request length and request; the
// rest is the reply.
// Allowed refusals: Payload raises an argument error only for a request shorter than 6 bytes,
// the board's device error only for an intact 6-byte status reply of the request's kind (with
// the request's address, command and register and the reply's code), invalid data for any other
// rejected reply; the parsers raise invalid data only. Payload allocates the data it returns and
// the error, the parsers nothing but the error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "board/qb730_device_exception.hpp"
#include "board/qb730_protocol.hpp"
#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "link/modbus_crc16.hpp"

using namespace corvane;
using board::Qb730DeviceException;
using board::Qb730Protocol;

namespace {

constexpr uint8_t kRead = 0xA3, kWrite = 0xA4, kReadStatus = 0x83, kWriteStatus = 0x84;

uint16_t U16(std::span<const uint8_t> bytes, std::size_t at) {
    return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

bool Printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

void CheckPayload(std::span<const uint8_t> reply, std::span<const uint8_t> request,
                  const std::vector<uint8_t>& payload) {
    fuzz::Check(request.size() >= 6, "reply accepted for a short request");
    fuzz::Check(reply.size() >= 4 && reply[0] == request[0], "accepted reply of another address");
    fuzz::Check(link::ModbusCrc16::IsIntact(reply), "accepted reply with a broken CRC");
    fuzz::Check(reply[1] != kReadStatus && reply[1] != kWriteStatus, "status reply returned as data");
    if (reply.size() == 4) {
        fuzz::Check(reply[1] == kWrite && request[1] == kWrite, "4-byte reply that is no write acknowledgement");
        fuzz::Check(payload.empty(), "data from a compact acknowledgement");
        return;
    }
    fuzz::Check(reply.size() >= 10 && reply.size() == U16(reply, 6) + 10u, "data reply length");
    fuzz::Check(reply[1] == request[1] && U16(reply, 2) == U16(request, 2) && U16(reply, 4) == U16(request, 4),
                "data reply does not echo command, register and offset");
    fuzz::Check(payload.size() == reply.size() - 10 && std::equal(payload.begin(), payload.end(), reply.begin() + 8),
                "payload is not the reply's data");
}

void CheckDeviceError(std::span<const uint8_t> reply, std::span<const uint8_t> request, const Qb730DeviceException& e) {
    fuzz::Check(request.size() >= 6, "device error for a short request");
    fuzz::Check(reply.size() == 6 && reply[0] == request[0] && link::ModbusCrc16::IsIntact(reply),
                "device error from a frame that is no intact status reply");
    fuzz::Check(reply[1] == (request[1] == kWrite ? kWriteStatus : kReadStatus), "status code of the other kind");
    fuzz::Check(e.Address() == request[0] && e.Function() == request[1] && e.Register() == U16(request, 2) &&
                    e.ErrorCode() == U16(reply, 2),
                "device error fields");
    char expected[160];
    std::snprintf(expected, sizeof expected, "QB730 设备 0x%02X 拒绝功能 0x%02X、寄存器 0x%04X，错误码 0x%04X。",
                  request[0], request[1], U16(request, 2), U16(reply, 2));
    fuzz::Check(std::string(e.what()) == expected, "device error message");
}

// The three parsers on the same bytes; each either returns a value that matches the bytes or
// raises invalid data for exactly the inputs it must refuse.
void ParseAll(std::span<const uint8_t> data) {
    fuzz::HeapMeter meter;
    try {
        const int32_t duty = Qb730Protocol::ParseDuty(data);
        fuzz::Check(data.size() == 2 && duty == U16(data, 0) && duty <= 1000, "duty");
    } catch (const InvalidDataError&) {
        fuzz::Check(data.size() != 2 || U16(data, 0) > 1000, "valid duty refused");
    }

    try {
        const std::string serial = Qb730Protocol::ParseSerialNumber(data);
        fuzz::Check(data.size() == 16 && serial.size() <= 16, "serial number length");
        fuzz::Check(std::equal(serial.begin(), serial.end(), data.begin(),
                               [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b && Printable(b); }),
                    "serial number is not the printable prefix");
        fuzz::Check(serial.size() == 16 || data[serial.size()] == 0x00 || data[serial.size()] == 0xFF,
                    "serial number ends early");
    } catch (const InvalidDataError&) {
        bool bad = data.size() != 16;
        for (std::size_t i = 0; !bad && i < data.size() && data[i] != 0x00 && data[i] != 0xFF; ++i)
            bad = !Printable(data[i]);
        fuzz::Check(bad, "valid serial number refused");
    }

    try {
        const std::string version = Qb730Protocol::ParseFirmwareVersion(data);
        fuzz::Check(data.size() == 2, "firmware version from other than 2 bytes");
        const auto dot = version.find('.');
        fuzz::Check(dot != std::string::npos && dot > 0 && version.size() - dot - 1 >= 2, "firmware version form");
        const auto number = [&](std::size_t from, std::size_t to) {
            unsigned value = 0;
            for (std::size_t i = from; i < to; ++i) {
                fuzz::Check(version[i] >= '0' && version[i] <= '9', "firmware version digits");
                value = value * 10 + static_cast<unsigned>(version[i] - '0');
            }
            return value;
        };
        fuzz::Check(number(0, dot) == data[0] && number(dot + 1, version.size()) == data[1],
                    "firmware version numbers");
    } catch (const InvalidDataError&) {
        fuzz::Check(data.size() != 2, "valid firmware version refused");
    }
    meter.Settle(fuzz::HeapMeter::kErrorSlack, "the reply parsers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const uint8_t mode = input.Byte() & 3;
    if (mode == 3) {
        const std::vector<uint8_t> bytes = input.Rest();
        ParseAll(bytes);
        return 0;
    }

    std::vector<uint8_t> request;
    if (mode == 2) {
        request = input.Take(input.Byte());
    } else {
        const uint8_t address = input.Byte();
        const uint16_t registerNumber = input.U16();
        request = mode == 0 ? Qb730Protocol::ReadRequest(address, registerNumber)
                            : Qb730Protocol::WriteRequest(address, registerNumber, input.Take(input.Byte()));
        fuzz::Check(request[1] == (mode == 0 ? kRead : kWrite) && link::ModbusCrc16::IsIntact(request),
                    "request shape");
    }
    const std::vector<uint8_t> replyBytes = input.Rest();
    const std::span<const uint8_t> reply(replyBytes), req(request);

    std::vector<uint8_t> payload;
    bool accepted = false;
    {
        fuzz::HeapMeter meter;
        try {
            payload = Qb730Protocol::Payload(reply, req);
            accepted = true;
        } catch (const Qb730DeviceException& e) {
            CheckDeviceError(reply, req, e);
        } catch (const ArgumentError&) {
            fuzz::Check(req.size() < 6, "argument error for a complete request");
        } catch (const InvalidDataError&) {
            fuzz::Check(req.size() >= 6, "reply examined before the request check");
        }
        meter.Settle(reply.size() + fuzz::HeapMeter::kErrorSlack, "Payload");
    }
    if (accepted) {
        CheckPayload(reply, req, payload);
        ParseAll(payload);
    }
    return 0;
}

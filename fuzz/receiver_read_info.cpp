// Typed decoding of read responses: the frame-level check and all seven value forms on any bytes.
// A reply may only be refused as a device error frame, as invalid data, or (integer forms) as an
// overflow; any other error escapes and crashes the run. No form allocates more than the frame's
// own size (plus the thrown error), whatever its length field claims.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "protocol/receiver.hpp"
#include "protocol/vx640_device_exception.hpp"

using namespace corvane;
namespace Receiver = corvane::protocol::VX640Protocol::Receiver;

namespace {

// Decodes `frame` as T and hands a successful result to `check`. `length` is the payload length
// the frame-level check accepted, or -1 when it refused the frame. Returns whether it decoded.
template <class T, class Check>
bool Decode(std::span<const uint8_t> frame, int32_t length, bool mayOverflow, Check check) {
    bool decoded = false;
    fuzz::HeapMeter meter;
    try {
        const T value = Receiver::ReadInfo<T>(frame);
        decoded = true;
        fuzz::Check(length >= 0, "a form decoded a frame that the frame check refuses");
        check(value);
    } catch (const protocol::VX640DeviceException&) {
        fuzz::Check(length < 0, "device error raised for an accepted read response");
    } catch (const OverflowError&) {
        fuzz::Check(mayOverflow && length >= 0, "unexpected overflow");
    } catch (const InvalidDataError&) {}
    meter.Settle(frame.size() + fuzz::HeapMeter::kErrorSlack, "ReadInfo");
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const std::vector<uint8_t> bytes = input.Rest();
    const std::span<const uint8_t> frame(bytes);

    const bool ack = Receiver::IsValidWriteAcknowledgement(frame);
    fuzz::Check(!ack || (frame.size() == 4 && frame[1] == 0xA6), "write acknowledgement of the wrong shape");

    int32_t length = -1;
    {
        fuzz::HeapMeter meter;
        try {
            length = Receiver::ReadPayloadLength(frame);
            fuzz::Check(static_cast<std::size_t>(length) + 10 == frame.size(),
                        "payload length disagrees with the frame");
        } catch (const protocol::VX640DeviceException& e) {
            fuzz::Check(frame.size() == 6, "device error from a frame that is not 6 bytes");
            fuzz::Check(e.DeviceAddress() == frame[0] && e.FunctionCode() == frame[1], "device error fields");
        } catch (const InvalidDataError&) {}
        meter.Settle(fuzz::HeapMeter::kErrorSlack, "ReadPayloadLength");
    }
    const auto payload = length >= 0 ? frame.subspan(8, static_cast<std::size_t>(length)) : std::span<const uint8_t>();
    const bool numericWidth = length >= 1 && length <= 8;

    Decode<int16_t>(frame, length, false, [&](int16_t) { fuzz::Check(length == 2, "int16 of a width other than 2"); });
    Decode<int32_t>(frame, length, true,
                    [&](int32_t v) { fuzz::Check(length >= 1 && length <= 4 && v >= 0, "int32 width or sign"); });
    Decode<int64_t>(frame, length, true,
                    [&](int64_t v) { fuzz::Check(numericWidth && v >= 0, "int64 width or sign"); });
    Decode<double>(frame, length, false,
                   [&](double v) { fuzz::Check(numericWidth && v >= 0, "double width or sign"); });

    const bool text = Decode<std::string>(frame, length, false, [&](const std::string& s) {
        fuzz::Check(s.size() <= payload.size(), "text longer than its payload");
        fuzz::Check(s.empty() || s.back() != '\0', "trailing NUL kept");
        fuzz::Check(std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x7F; }),
                    "text is not ASCII");
    });
    const bool raw = Decode<std::vector<uint8_t>>(frame, length, false, [&](const std::vector<uint8_t>& v) {
        fuzz::Check(std::equal(v.begin(), v.end(), payload.begin(), payload.end()), "bytes differ from the payload");
    });
    fuzz::Check(text == (length >= 0) && raw == (length >= 0), "text and bytes decode every accepted frame");

    Decode<std::vector<double>>(frame, length, false, [&](const std::vector<double>& v) {
        fuzz::Check(v.size() * 8 == payload.size(), "coefficient count");
    });
    return 0;
}

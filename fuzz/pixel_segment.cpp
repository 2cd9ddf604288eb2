// Pixel-segment replies: ReadSignalOfSpecifiedPixelSegment on any bytes and any requested length.
// Input: length mode, 16-bit length, then the frame. Allowed refusals: an out-of-range length
// (only for length <= 0), a device error frame, invalid data. The result is `length` int32
// values taken from a payload of 2 or 3 bytes per value: at most twice the frame's size.
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "protocol/spectrum_decoder.hpp"
#include "protocol/vx640_device_exception.hpp"

using namespace corvane;
namespace Receiver = corvane::protocol::VX640Protocol::Receiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const uint8_t mode = input.Byte();
    int32_t length = input.U16();
    // Mostly lengths of 0..65535; a few modes probe negative and very large lengths.
    if (mode % 8 == 1) length = -length;
    if (mode % 8 == 2) length = INT32_MIN + length;
    if (mode % 8 == 3) length = INT32_MAX - length;
    const std::vector<uint8_t> bytes = input.Rest();
    const std::span<const uint8_t> frame(bytes);

    fuzz::HeapMeter meter;
    try {
        const std::vector<int32_t> samples = Receiver::ReadSignalOfSpecifiedPixelSegment(frame, length);
        fuzz::Check(length > 0 && samples.size() == static_cast<std::size_t>(length), "sample count");
        const std::size_t payload = frame.size() - 10;
        fuzz::Check(payload == 2 * samples.size() || payload == 3 * samples.size(), "payload width");
        const int32_t maximum = payload == 2 * samples.size() ? 0xFFFF : 0xFFFFFF;
        for (int32_t v : samples) fuzz::Check(v >= 0 && v <= maximum, "sample out of range");
    } catch (const ArgumentOutOfRangeError& e) {
        fuzz::Check(length <= 0 && e.ParamName() == "length", "out-of-range error for a valid length");
    } catch (const protocol::VX640DeviceException&) {
        fuzz::Check(length > 0, "frame examined before the length check");
    } catch (const InvalidDataError&) {
        fuzz::Check(length > 0, "frame examined before the length check");
    }
    meter.Settle(2 * frame.size() + fuzz::HeapMeter::kErrorSlack, "ReadSignalOfSpecifiedPixelSegment");
    return 0;
}

// Spectrum replies: ReadSpectrum on any bytes, for every sensor of the catalogue and any pixel
// offset. Input: sensor selector, offset mode, 16-bit offset, then the frame.
// Allowed refusals: an out-of-range offset (only when it is out of range), a device error frame,
// invalid data. The record holds, per sample, an int32 and a double position, plus copies of the
// black pixels, so its heap use is bounded by the frame: 12 bytes per sample of at least 2 bytes
// (6 × frame) plus 4 bytes per black pixel at each end.
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/spectrum_decoder.hpp"
#include "protocol/vx640_device_exception.hpp"

using namespace corvane;
namespace Receiver = corvane::protocol::VX640Protocol::Receiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input(data, size);
    const auto sensors = protocol::SpectrometerFactory::Entries();
    const protocol::ISpectrometerSeries* sensor = sensors[input.Byte() % sensors.size()];
    const uint8_t mode = input.Byte();
    int32_t offset = input.U16();
    // Mostly valid offsets; modes 1 and 2 probe just past either end of the range.
    if (mode % 8 == 1) offset = -1 - offset;
    if (mode % 8 == 2) offset = 65536 + offset;
    const bool offsetValid = offset >= 0 && offset <= 65535;
    const std::vector<uint8_t> bytes = input.Rest();
    const std::span<const uint8_t> frame(bytes);

    const int32_t bytesPerSample = sensor->SensorADResolution() <= 16 ? 2 : 3;
    fuzz::HeapMeter meter;
    try {
        const auto s = Receiver::ReadSpectrum(frame, sensor, offset);
        fuzz::Check(offsetValid, "decoded with an out-of-range offset");
        const std::size_t n = s.rawPixels.size();
        fuzz::Check(n > 0 && n * static_cast<std::size_t>(bytesPerSample) + 10 == frame.size(), "sample count");
        fuzz::Check(s.pixelCount == static_cast<int32_t>(n) && s.pixelPositions.size() == n, "record sizes");
        fuzz::Check(s.leadingBlackPixels.size() <= n && s.trailingBlackPixels.size() <= n, "black pixel counts");
        const int32_t maximum = bytesPerSample == 2 ? 0xFFFF : 0xFFFFFF;
        for (int32_t v : s.rawPixels) fuzz::Check(v >= 0 && v <= maximum, "sample out of range");
    } catch (const ArgumentOutOfRangeError& e) {
        fuzz::Check(!offsetValid && e.ParamName() == "pixeloffset", "out-of-range error for a valid offset");
    } catch (const protocol::VX640DeviceException&) {
        fuzz::Check(offsetValid, "frame examined before the offset check");
    } catch (const InvalidDataError&) {
        fuzz::Check(offsetValid, "frame examined before the offset check");
    }
    const std::size_t black = static_cast<std::size_t>(sensor->OpticalBlackCount());
    meter.Settle(6 * frame.size() + 8 * black + fuzz::HeapMeter::kErrorSlack, "ReadSpectrum");
    return 0;
}

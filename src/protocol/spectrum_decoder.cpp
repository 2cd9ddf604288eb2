#include "protocol/spectrum_decoder.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/errors.hpp"
#include "protocol/receiver.hpp"

namespace corvane::protocol::VX640Protocol::Receiver {

namespace {

std::size_t Clamp(int64_t x, int64_t n) noexcept { return static_cast<std::size_t>(std::clamp<int64_t>(x, 0, n)); }

// Big-endian samples of 1 to 3 bytes, at most 2^24 - 1. One loop per width, on pointers that
// do not alias, so that the compiler can vectorise the common 16-bit case.
void DecodeSamples(const uint8_t* __restrict p, int32_t* __restrict out, std::size_t n, int32_t width) noexcept {
    switch (width) {
        case 2: {
            // Blocks of a fixed size, which the compiler turns into vector code at -O2 as well.
            constexpr std::size_t kBlock = 16;
            std::size_t i = 0;
            for (; i + kBlock <= n; i += kBlock)
                for (std::size_t k = i; k < i + kBlock; ++k)
                    out[k] = static_cast<int32_t>((uint32_t{p[2 * k]} << 8) | p[2 * k + 1]);
            for (; i < n; ++i) out[i] = static_cast<int32_t>((uint32_t{p[2 * i]} << 8) | p[2 * i + 1]);
            break;
        }
        case 3:
            for (std::size_t i = 0; i < n; ++i)
                out[i] =
                    static_cast<int32_t>((uint32_t{p[3 * i]} << 16) | (uint32_t{p[3 * i + 1]} << 8) | p[3 * i + 2]);
            break;
        default:
            for (std::size_t i = 0; i < n; ++i) out[i] = p[i];
            break;
    }
}

double Mean(const std::vector<int32_t>& v) noexcept {
    if (v.empty()) return 0.0;
    int64_t sum = 0;  // exact: at most 2^31 samples (the black count is an int32) of magnitude <= 2^31
    for (int32_t x : v) sum += x;
    return static_cast<double>(sum) / static_cast<double>(v.size());
}

}  // namespace

int32_t GetBytesPerPixel(const ISpectrometerSeries* sensor) {
    if (sensor == nullptr) throw ArgumentNullError("sensor");
    const int32_t bits = sensor->SensorADResolution();
    if (bits >= 1 && bits <= 16) return 2;
    if (bits >= 17 && bits <= 24) return 3;
    throw NotSupportedError("Unsupported ADC resolution.");
}

std::vector<int32_t> DecodePixels(std::span<const uint8_t> frame, int32_t count, int32_t bytesPerSample) {
    if (bytesPerSample < 1 || bytesPerSample > 3) throw ArgumentOutOfRangeError("bytesPerSample");
    if (count < 0 || frame.size() < 8 ||
        static_cast<uint64_t>(count) * static_cast<uint64_t>(bytesPerSample) > frame.size() - 8)
        throw ArgumentOutOfRangeError("count");
    std::vector<int32_t> samples(static_cast<std::size_t>(count));
    DecodeSamples(frame.data() + 8, samples.data(), samples.size(), bytesPerSample);
    return samples;
}

namespace {

VX640Models::Spectrometer BuildSpectrum(const ISpectrometerSeries& sensor, int32_t pixelOffset,
                                        std::vector<int32_t> samples) {
    // 64-bit arithmetic: the differences below cannot overflow whatever the offset and counts.
    const auto n = static_cast<int64_t>(samples.size());
    const int64_t pixels = sensor.SensorPixel();
    const int64_t black = std::min<int64_t>(std::max<int64_t>(sensor.OpticalBlackCount(), 0), pixels);
    const int64_t offset = pixelOffset;

    const std::size_t lead = Clamp(black - offset, n);
    const std::size_t tailStart = Clamp(pixels - black - offset, n);
    const std::size_t tailEnd = Clamp(pixels - offset, n);

    VX640Models::Spectrometer s;
    s.identified = true;
    s.sensorName = std::string(sensor.SensorName());
    s.adResolution = sensor.SensorADResolution();
    s.pixelCount = static_cast<int32_t>(n);
    s.pixelOffset = pixelOffset;
    s.pixelPositions.resize(samples.size());
    double* positions = s.pixelPositions.data();
    if (offset >= 0 && offset + n <= std::numeric_limits<int32_t>::max()) {
        // Every decoded spectrum (offset and count at most 65535 each): a 32-bit conversion,
        // which vectorises where a 64-bit one does not.
        const auto first = static_cast<int32_t>(offset);
        for (int32_t i = 0; i < static_cast<int32_t>(n); ++i) positions[i] = static_cast<double>(first + i);
    } else {
        for (int64_t i = 0; i < n; ++i) positions[i] = static_cast<double>(offset + i);
    }
    s.leadingBlackPixels.assign(samples.begin(), samples.begin() + lead);
    if (tailEnd > tailStart) s.trailingBlackPixels.assign(samples.begin() + tailStart, samples.begin() + tailEnd);
    s.leadingBlackAverage = Mean(s.leadingBlackPixels);
    s.trailingBlackAverage = Mean(s.trailingBlackPixels);
    s.rawPixels = std::move(samples);
    return s;
}

}  // namespace

VX640Models::Spectrometer CreateSpectrum(const ISpectrometerSeries* sensor, int32_t pixelOffset,
                                         std::span<const int32_t> samples) {
    if (sensor == nullptr) throw ArgumentNullError("sensor");
    return BuildSpectrum(*sensor, pixelOffset, std::vector<int32_t>(samples.begin(), samples.end()));
}

namespace {

VX640Models::Spectrometer DecodeSpectrum(std::span<const uint8_t> frame, const ISpectrometerSeries* sensor,
                                         int32_t pixelOffset, bool validated) {
    if (sensor == nullptr) throw ArgumentNullError("sensor");
    if (pixelOffset < 0 || pixelOffset > 65535) throw ArgumentOutOfRangeError("pixeloffset");
    const int32_t length = validated ? ReadValidatedPayloadLength(frame) : ReadPayloadLength(frame);
    const int32_t bytesPerSample = GetBytesPerPixel(sensor);
    if (length == 0 || length % bytesPerSample != 0)
        throw InvalidDataError("Spectrum payload must contain complete ADC samples.");
    return BuildSpectrum(*sensor, pixelOffset, DecodePixels(frame, length / bytesPerSample, bytesPerSample));
}

}  // namespace

VX640Models::Spectrometer ReadSpectrum(std::span<const uint8_t> frame, const ISpectrometerSeries* sensor,
                                       int32_t pixelOffset) {
    return DecodeSpectrum(frame, sensor, pixelOffset, false);
}

VX640Models::Spectrometer ReadValidatedSpectrum(std::span<const uint8_t> frame, const ISpectrometerSeries* sensor,
                                                int32_t pixelOffset) {
    return DecodeSpectrum(frame, sensor, pixelOffset, true);
}

std::vector<int32_t> ReadSignalOfSpecifiedPixelSegment(std::span<const uint8_t> frame, int32_t length) {
    if (length <= 0) throw ArgumentOutOfRangeError("length");
    const int32_t payload = ReadPayloadLength(frame);
    // 64-bit products: 3·length overflows int32 for large lengths, and a wrapped product must not
    // match a short payload.
    const auto requested = static_cast<int64_t>(length);
    if (payload != 2 * requested && payload != 3 * requested)
        throw InvalidDataError("Pixel segment must contain exactly the requested 16-bit or 24-bit samples.");
    return DecodePixels(frame, length, payload / length);
}

}  // namespace corvane::protocol::VX640Protocol::Receiver

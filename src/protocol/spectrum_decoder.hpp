// Spectrum and pixel-segment replies: cutting a read response's payload into big-endian ADC
// samples and building the spectrum record with its optically black pixels. Pure functions of
// their arguments and the sensor's catalogue entry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/sensor_catalogue.hpp"
#include "protocol/spectrometer.hpp"

// The read-response checks of the same namespace are in receiver.hpp.
namespace corvane::protocol::VX640Protocol::Receiver {

// Decodes the reply to a software or hardware acquisition request. `pixelOffset` is the sensor
// pixel of the first sample (0..65535). Errors, in this order: ArgumentNullError `sensor`;
// ArgumentOutOfRangeError `pixeloffset`; the read-response check (device error, malformed
// frame); NotSupportedError "Unsupported ADC resolution."; InvalidDataError "Spectrum payload
// must contain complete ADC samples." for an empty payload or a partial sample.
VX640Models::Spectrometer ReadSpectrum(std::span<const uint8_t> frame, const ISpectrometerSeries* sensor,
                                       int32_t pixelOffset);
// ReadSpectrum for a reply that the response validator has accepted (the exchange's own reply):
// the same checks except the CRC, which the validator has computed already.
VX640Models::Spectrometer ReadValidatedSpectrum(std::span<const uint8_t> frame, const ISpectrometerSeries* sensor,
                                                int32_t pixelOffset);

// 2 for a resolution of 1..16 bits, 3 for 17..24 bits; otherwise NotSupportedError.
int32_t GetBytesPerPixel(const ISpectrometerSeries* sensor);

// `count` big-endian unsigned samples of `bytesPerSample` bytes from frame byte 8 on.
// ArgumentOutOfRangeError naming `count` when the samples would run past the frame's end or
// count is negative, naming `bytesPerSample` outside 1..3.
std::vector<int32_t> DecodePixels(std::span<const uint8_t> frame, int32_t count, int32_t bytesPerSample);

// The spectrum record for `samples` read from sensor pixel `pixelOffset` on.
VX640Models::Spectrometer CreateSpectrum(const ISpectrometerSeries* sensor, int32_t pixelOffset,
                                         std::span<const int32_t> samples);

// Decodes the reply to a pixel-segment request of `length` pixels; the sample width (2 or 3
// bytes) follows from the payload length. Errors: ArgumentOutOfRangeError `length` for
// length <= 0; the read-response check; InvalidDataError "Pixel segment must contain exactly
// the requested 16-bit or 24-bit samples.".
std::vector<int32_t> ReadSignalOfSpecifiedPixelSegment(std::span<const uint8_t> frame, int32_t length);

}  // namespace corvane::protocol::VX640Protocol::Receiver

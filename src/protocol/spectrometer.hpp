// The spectrometer record: a device's identity and the members of one decoded spectrum. Spectrum
// decoding fills the raw samples, pixel positions and optical-black groups; the acquisition engine
// adds the smoothed values and the x axis. Copies are deep (every member is a value).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::protocol::VX640Models {

struct Spectrometer {
    // Identity.
    std::string serialNumber;
    std::string sensorName;  // catalogue key of the sensor
    int32_t pixelCount = 0;  // sensor pixel count for a device, samples decoded for a spectrum
    int32_t adResolution = 0;
    bool identified = false;

    // Spectrum, as decoded.
    int32_t pixelOffset = 0;             // sensor pixel of the first sample
    std::vector<int32_t> rawPixels;      // samples in payload order
    std::vector<double> pixelPositions;  // pixelOffset, pixelOffset + 1, ...
    std::vector<int32_t> leadingBlackPixels;
    std::vector<int32_t> trailingBlackPixels;
    double leadingBlackAverage = 0.0;
    double trailingBlackAverage = 0.0;

    // Spectrum, as completed by the acquisition engine (empty after decoding).
    std::vector<int32_t> pixelValues;  // smoothed (and possibly corrected) values
    std::vector<double> xValues;       // wavelengths, or the pixel positions when uncalibrated

    bool operator==(const Spectrometer&) const = default;
};

}  // namespace corvane::protocol::VX640Models

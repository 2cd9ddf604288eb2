// Synthetic spectra: a smooth lamp-like baseline with a few emission lines on the active
// pixels, optically black pixels at the dark level, signal proportional to the integration
// time, and read plus shot noise that falls with the square root of the averaging count.
// Deterministic: a given seed and acquisition number always give the same samples.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/sensors.hpp"

namespace corvane::sim {

struct EmissionLine {
    double position;   // fraction of the active pixel range, 0..1
    double fwhm;       // full width at half maximum, pixels
    double amplitude;  // relative to the strongest feature (1.0)
};

struct SpectrumModel {
    uint64_t seed = 1;
    bool noise = true;
    // Counts are given for a 16-bit converter and scaled by 256 for a 24-bit one.
    double darkLevel = 1000.0;        // counts at zero integration time
    double darkCurrentPerMs = 2.0;    // dark counts added per millisecond of integration
    double peakCountsPerMs = 2600.0;  // counts of an amplitude-1.0 feature per millisecond
    double baseline = 0.12;           // height of the broad baseline relative to the peak
    double readNoise = 6.0;           // counts, one exposure
    double shotFactor = 0.1;          // shot-noise variance per count of signal
    std::vector<EmissionLine> lines{
        {0.18, 3.0, 0.55}, {0.41, 2.5, 1.0}, {0.47, 2.5, 0.35}, {0.66, 4.0, 0.7}, {0.83, 3.0, 0.25}};

    // All `sensor.pixels` samples of acquisition number `sequence` with the integration time
    // (microseconds) and the averaging count, clipped to the converter's range.
    std::vector<uint32_t> Generate(const SimSensor& sensor, uint32_t integrationUs, int averages,
                                   uint64_t sequence) const;
    // The noiseless mean of one pixel (for checks).
    double Expected(const SimSensor& sensor, uint32_t integrationUs, int pixel) const;
};

}  // namespace corvane::sim

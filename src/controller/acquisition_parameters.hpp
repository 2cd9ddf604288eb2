// The host's acquisition settings, and the records a completed or published spectrum carries.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/func_item.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/spectrometer.hpp"

namespace corvane::controller {

// Immutable value; the controller replaces it as a whole.
struct AcquisitionParameters {
    int64_t IntegrationTime = 1000;    // microseconds
    int32_t AverageTimes = 1;          // spectra averaged by the device
    int32_t SmoothingCoefficient = 0;  // boxcar half-width

    // `integrationTime` within the sensor's exposure limits.
    static int64_t ClampIntegrationTime(const protocol::ISpectrometerSeries& sensor, int64_t integrationTime) noexcept {
        return std::min<int64_t>(sensor.MaxExposureTime(),
                                 std::max<int64_t>(integrationTime, sensor.MiniExposureTime()));
    }

    // Out-of-range values are clamped to the sensor's exposure limits, the average count's
    // range and 0..10.
    static AcquisitionParameters Normalize(const protocol::ISpectrometerSeries& sensor, int64_t integrationTime,
                                           int32_t averageTimes, int32_t smoothing) noexcept {
        AcquisitionParameters p;
        p.IntegrationTime = ClampIntegrationTime(sensor, integrationTime);
        p.AverageTimes = static_cast<int32_t>(
            protocol::FuncItemCatalogue::Get(protocol::FuncItem::AverageTimes).Range.Clamp(averageTimes));
        p.SmoothingCoefficient = std::clamp(smoothing, 0, 10);
        return p;
    }

    bool operator==(const AcquisitionParameters&) const = default;
};

// Attached to every completed spectrum.
struct CaptureInfo {
    std::string PortName;
    std::string SerialNumber;
    std::optional<AcquisitionParameters> Parameters;  // absent for a hardware-triggered spectrum
    int64_t Sequence = 0;
    bool HardwareTriggered = false;
    std::chrono::system_clock::time_point CaptureTime{};
};

// A captured spectrum as the acquisition engine completes it: the decoded record with its
// smoothed values (pixelValues), the decoded values (rawPixels), the x axis (xValues: wavelengths
// when a calibration applies, else the pixel positions) and the device serial number, together
// with the capture information.
struct CompletedSpectrum {
    protocol::VX640Models::Spectrometer Spectrum;
    CaptureInfo Capture;
};

// A completed spectrum as the controller keeps it for its device information and publishes it,
// shared and never changed. Arrays that equal another are not stored twice: values that smoothing
// left as they were, x values that are the pixel positions or the cached wavelengths.
struct KeptSpectrum {
    CompletedSpectrum Completed;
    bool ValuesAreRaw = false;   // Completed.Spectrum.pixelValues is empty: the values are the raw ones
    bool XArePositions = false;  // Completed.Spectrum.xValues is empty: the x values are the positions
    std::shared_ptr<const std::vector<double>> Wavelengths;  // when present, the x values

    const std::vector<int32_t>& Values() const noexcept {
        return ValuesAreRaw ? Completed.Spectrum.rawPixels : Completed.Spectrum.pixelValues;
    }
    const std::vector<double>& XValues() const noexcept {
        if (Wavelengths) return *Wavelengths;
        return XArePositions ? Completed.Spectrum.pixelPositions : Completed.Spectrum.xValues;
    }
};

// One published spectrum, as subscribers of SpectraUpdated receive it.
struct SpectrumModels {
    std::vector<int32_t> Values;     // smoothed (and possibly black-corrected) pixel values
    std::vector<int32_t> RawValues;  // decoded values before smoothing
    std::optional<CaptureInfo> Capture;
    std::vector<double> XValues;  // wavelengths or pixel positions
    int32_t StartPixel = 0;
    std::string SerialNumber;
    std::string SeriesName;
};

struct SpectraUpdatedEventArgs {
    SpectrumModels Spectrum;  // the subscriber's own copy
};

struct ErrorInfoEventArgs {
    std::string ErrorInformation;
};

}  // namespace corvane::controller

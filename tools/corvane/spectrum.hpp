// Spectra as the tool handles them: capture through the library, summary, CSV and SVG.
#pragma once

#include <corvane/corvane.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace corvane::tool {

VX640SensorInfo ReadSensorInfo(int64_t device);
nlohmann::json SensorJson(const VX640SensorInfo& sensor);
// Wavelength of every sensor pixel by the device's calibration; empty when it has none.
std::vector<double> ReadWavelengths(int64_t device);

struct Spectrum {
    FrameInfo info{};
    std::vector<int32_t> raw;     // as the device sent them
    std::vector<int32_t> values;  // smoothed (and black-pixel corrected when asked for)
    std::vector<double> x;        // wavelengths when info.wavelength_calibrated, else pixel positions
    bool blackCorrected = false;
    std::string hostTime;         // when the tool received it: UTC, ISO 8601 with microseconds
    int64_t fullScale = 0;        // the largest count the sensor's A/D converter gives
    int64_t saturatedPixels = 0;  // raw samples at full scale

    size_t size() const { return values.size(); }
    bool Saturated() const { return saturatedPixels > 0; }
    int32_t Pixel(size_t i) const { return info.start_pixel + static_cast<int32_t>(i); }
    size_t PeakIndex() const;
};

// Acquisition settings given on the command line; those not given stay as the device has them.
struct AcquisitionOverrides {
    std::optional<int64_t> integrationTime;
    std::optional<int32_t> averageTimes;
    std::optional<int32_t> smoothing;
};
// Adds -t/--integration-time, -a/--average and -s/--smoothing to a command.
void AddAcquisitionOptions(CLI::App* command, AcquisitionOverrides& overrides);
// The device's acquisition parameters as read from it, with the overrides applied. An override
// outside what the sensor allows is refused with the range (kExitUsage), never clamped.
Parameters AcquisitionParameters(int64_t device, const AcquisitionOverrides& overrides);

// The current time as UTC ISO 8601 with microseconds ("2026-01-31T12:00:00.123456Z").
std::string HostTime();
// Sets the host time, full scale and saturation count of a spectrum just received.
void CompleteFacts(Spectrum& spectrum);
// The saturation warning of a spectrum ("" when none is at full scale).
std::string SaturationWarning(const Spectrum& spectrum);

// One software-triggered spectrum with `parameters`.
Spectrum CaptureOnce(int64_t device, const Parameters& parameters, int64_t cancel);
// The first spectrum of a continuous acquisition with black-pixel correction switched on (the
// library corrects published spectra only).
Spectrum CaptureCorrected(int64_t device, const Parameters& parameters, int64_t cancel);
// One hardware-triggered spectrum; with `pulseLines` (16 states, line 0 first) the output lines
// are pulsed for pulseMs first.
Spectrum CaptureTriggered(int64_t device, const std::vector<int32_t>* pulseLines, int32_t pulseMs, int64_t cancel);
// Copies a spectrum handed to a continuous-acquisition callback.
Spectrum CopySpectrum(const FrameInfo* info, const int32_t* raw, const int32_t* values, const double* x);

// The x axis of outputs: wavelengths (when the device is calibrated) or pixel numbers.
enum class Axis { Wavelength, Pixel };
// The axis actually used: Wavelength falls back to Pixel for an uncalibrated spectrum.
Axis EffectiveAxis(const Spectrum& spectrum, Axis wanted);

// CSV: "# key: value" comment lines (device, time, settings with units, full scale, saturation),
// a header row with units, then one row per pixel.
std::string SpectrumCsv(const Spectrum& spectrum, Axis axis);
// A self-contained SVG plot of intensity against the axis, with ticks, labels and `title`.
std::string SpectrumSvg(const Spectrum& spectrum, Axis axis, const std::string& title);
// "VX640SIM0001: 20000 us x 2, smoothing 1, pixels 0-2047"
std::string SpectrumTitle(const Spectrum& spectrum);

// The "# key: value" lines of a spectrum's facts (each ends with a line feed).
std::string SpectrumCommentLines(const Spectrum& spectrum);
// JSON of a spectrum: time, sequence, settings, full scale, saturation, peak and, with `samples`,
// the arrays.
nlohmann::json SpectrumJson(const Spectrum& spectrum, Axis axis, bool samples);
// Writes `text` to `path`; fails with kExitFailure naming the file.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace corvane::tool

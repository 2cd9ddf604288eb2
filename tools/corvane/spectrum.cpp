/*
 * Turns calls to the VX640 library into Spectrum objects and renders those as CSV, SVG or JSON
 * text. Acquisition settings are read from the device, overlaid with checked command-line
 * overrides and then passed to a capture function. A capture fills the raw, values and x arrays in
 * step, and CompleteFacts derives the host time, full scale and saturation count from them; the
 * renderers rely on those facts. EffectiveAxis decides for the renderers whether x can be shown as
 * wavelengths. Library failures go through Check or Fail with a phrase naming the operation.
 */
#include "spectrum.hpp"

#include "common.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>

namespace corvane::tool {

using json = nlohmann::json;

VX640SensorInfo ReadSensorInfo(int64_t device) {
    VX640SensorInfo sensor{};
    // The size is stored in the struct before the call, so the library receives it along with the
    // pointer.
    sensor.struct_size = sizeof sensor;
    Check(VX640_GetSensorInfo(device, &sensor), "read the sensor information");
    return sensor;
}

json SensorJson(const VX640SensorInfo& sensor) {
    return {{"name", sensor.sensor_name},
            {"id", sensor.sensor_id},
            {"pixel_count", sensor.pixel_count},
            {"ad_resolution_bits", sensor.ad_resolution},
            {"min_exposure_us", sensor.min_exposure_us},
            {"max_exposure_us", sensor.max_exposure_us},
            {"optical_black_count", sensor.optical_black_count},
            {"adjustable_saturation_voltage", sensor.adjustable_saturation_voltage != 0},
            {"adjustable_gain", sensor.adjustable_gain != 0},
            {"has_tec", sensor.has_tec != 0},
            {"product_class", sensor.product_class}};
}

// CLI11 keeps references to the three optionals and fills them while parsing, so `overrides` must
// outlive the command. An option that is not given leaves its optional empty, which
// AcquisitionParameters reads as "keep the device's value".
void AddAcquisitionOptions(CLI::App* command, AcquisitionOverrides& overrides) {
    command->add_option("-t,--integration-time", overrides.integrationTime,
                        "integration time in microseconds, within the sensor's range (corvane info); for this "
                        "command only");
    command->add_option("-a,--average", overrides.averageTimes,
                        "spectra averaged by the device (1..128); for this command only");
    command->add_option("-s,--smoothing", overrides.smoothing,
                        "boxcar smoothing coefficient (0..10); for this command only");
}

namespace {

// Both ends of the range belong to it: with 1..128, the values 1 and 128 pass, while 0 and 129 end
// in a usage error. The unit carries its own leading space, so an empty one leaves no gap in the
// message.
void CheckRange(const char* option, int64_t value, int64_t min, int64_t max, const char* unit, const char* whose) {
    if (value >= min && value <= max) return;
    FailWith(kExitUsage, fmt::format("{} {} is outside the range {}..{}{} {}; give a value in that range", option,
                                     value, min, max, unit, whose));
}

}  // namespace

// Checks the overrides before it reads the parameters, and only builds the struct: nothing is
// written to the device here. The result takes effect when it is passed to a capture call.
Parameters AcquisitionParameters(int64_t device, const AcquisitionOverrides& overrides) {
    if (overrides.integrationTime) {
        // The exposure limits differ by sensor, so they are read from the device, but only when
        // there is an integration time to compare with them.
        const VX640SensorInfo sensor = ReadSensorInfo(device);
        CheckRange("--integration-time", *overrides.integrationTime, sensor.min_exposure_us, sensor.max_exposure_us,
                   " us", fmt::format("that the sensor {} allows", sensor.sensor_name).c_str());
    }
    if (overrides.averageTimes) CheckRange("--average", *overrides.averageTimes, 1, 128, "", "that the device allows");
    if (overrides.smoothing) CheckRange("--smoothing", *overrides.smoothing, 0, 10, "", "that the library allows");
    // Starting from the device's own parameters keeps each field that has no override.
    Parameters parameters{};
    Check(VX640_GetAcquisitionParameters(device, &parameters), "read the acquisition parameters");
    if (overrides.integrationTime) parameters.integration_time = *overrides.integrationTime;
    if (overrides.averageTimes) parameters.average_times = *overrides.averageTimes;
    if (overrides.smoothing) parameters.smoothing_coefficient = *overrides.smoothing;
    return parameters;
}

// Asks for the size first and then for the data. With no buffer, VX640NET_BUFFER_ERROR is the
// expected answer and brings the count; plain success means there was nothing to copy, so the
// result is empty.
std::vector<double> ReadWavelengths(int64_t device) {
    size_t count = 0;
    int32_t result = VX640_GetWavelengths(device, nullptr, 0, &count);
    if (result == VX640NET_OK) return {};
    if (result != VX640NET_BUFFER_ERROR) Fail(result, "read the wavelengths");
    std::vector<double> wavelengths(count);
    Check(VX640_GetWavelengths(device, wavelengths.data(), wavelengths.size(), &count), "read the wavelengths");
    // The second call reports the count again, and the vector is cut to it so that no unfilled
    // zeros remain at the end.
    wavelengths.resize(count);
    return wavelengths;
}

std::string HostTime() {
    const auto now = std::chrono::system_clock::now();
    // A single clock reading supplies both the seconds and the fraction, so they cannot straddle a
    // second boundary. For example, 1500000 us splits into second 1 and fraction 500000, giving
    // "1970-01-01T00:00:01.500000Z".
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm utc{};
#ifdef _WIN32
    // The Windows function takes its arguments in the opposite order to gmtime_r. Both fill a tm
    // owned by the caller, unlike gmtime with its shared static result.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    // tm counts years from 1900 and months from 0, hence the two additions.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(us % 1000000));
}

// Needs info and raw to be filled in already. The host time is the moment of this call, so the
// capture paths call it as soon as their arrays are complete.
void CompleteFacts(Spectrum& s) {
    s.hostTime = HostTime();
    // The clamp keeps the shift valid and the full scale within int32_t, the type of the samples.
    // A 12-bit converter gives (1 << 12) - 1 = 4095.
    const int bits = std::clamp(s.info.ad_resolution, 1, 31);
    s.fullScale = (int64_t{1} << bits) - 1;
    // Raw samples are counted rather than the processed values, because smoothing can average a
    // clipped pixel down below full scale and hide it.
    s.saturatedPixels = std::count_if(s.raw.begin(), s.raw.end(), [&](int32_t v) { return v >= s.fullScale; });
}

std::string SaturationWarning(const Spectrum& s) {
    if (!s.Saturated()) return {};
    return fmt::format(
        "{} pixel{} at full scale ({} counts); shorten the integration time or lower the "
        "light",
        s.saturatedPixels, s.saturatedPixels == 1 ? "" : "s", s.fullScale);
}

size_t Spectrum::PeakIndex() const {
    // Among equal maxima the first one wins. An empty spectrum also gives 0, so callers must check
    // that there are values before they use the index.
    return values.empty() ? 0 : static_cast<size_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

namespace {

// Capture exports share one shape: a first call without arrays tells the largest sample count.
template <typename Call>
Spectrum Capture(const char* what, Call call) {
    // `call` wraps one library function with its own leading arguments bound, leaving the frame
    // info, three arrays and their capacity. It runs twice: once to learn the size and once to
    // read the samples.
    Spectrum s;
    s.info.struct_size = sizeof s.info;
    const int32_t probe = call(&s.info, nullptr, nullptr, nullptr, 0);
    // A buffer error is the wanted answer to the probe, because it comes with the sample count.
    // Other results stop here, as does a count that cannot size the arrays.
    if (probe != VX640NET_BUFFER_ERROR || s.info.sample_count <= 0) Fail(probe, what);
    const size_t capacity = static_cast<size_t>(s.info.sample_count);
    s.raw.resize(capacity);
    s.values.resize(capacity);
    s.x.resize(capacity);
    Check(call(&s.info, s.raw.data(), s.values.data(), s.x.data(), capacity), what);
    // The real capture overwrites sample_count and may deliver fewer samples than the probe
    // announced. Cutting all three arrays to the new count keeps them parallel, which the
    // renderers need when they index them together.
    const size_t n = static_cast<size_t>(s.info.sample_count);
    s.raw.resize(n);
    s.values.resize(n);
    s.x.resize(n);
    CompleteFacts(s);
    return s;
}

}  // namespace

Spectrum CaptureOnce(int64_t device, const Parameters& parameters, int64_t cancel) {
    // The size probe does not take a spectrum: it fails before the acquisition for want of arrays.
    return Capture("read a spectrum", [&](FrameInfo* info, int32_t* raw, int32_t* values, double* x, size_t n) {
        return VX640_ReadSpectraOnce(device, &parameters, cancel, info, raw, values, x, n);
    });
}

// A null `pulseLines` selects the plain hardware trigger, and `pulseMs` is then unused.
Spectrum CaptureTriggered(int64_t device, const std::vector<int32_t>* pulseLines, int32_t pulseMs, int64_t cancel) {
    if (pulseLines != nullptr)
        return Capture("read a pulse-triggered spectrum",
                       [&](FrameInfo* info, int32_t* raw, int32_t* values, double* x, size_t n) {
                           // Only the pointer to the line states is passed, without a length, so
                           // the vector must really hold the 16 states that the header asks for.
                           return VX640_ReadHardwareTriggerSpectraWithOutputPulse(device, pulseLines->data(), pulseMs,
                                                                                  cancel, info, raw, values, x, n);
                       });
    return Capture("read a hardware-triggered spectrum",
                   [&](FrameInfo* info, int32_t* raw, int32_t* values, double* x, size_t n) {
                       return VX640_ReadHardwareTriggerSpectra(device, cancel, info, raw, values, x, n);
                   });
}

// The arrays belong to the caller, so their contents are copied into vectors that stay valid after
// the callback returns.
Spectrum CopySpectrum(const FrameInfo* info, const int32_t* raw, const int32_t* values, const double* x) {
    Spectrum s;
    s.info = *info;
    // A negative sample count is treated as zero and gives an empty spectrum instead of a huge
    // unsigned length.
    const size_t n = static_cast<size_t>(std::max(info->sample_count, 0));
    s.raw.assign(raw, raw + n);
    s.values.assign(values, values + n);
    s.x.assign(x, x + n);
    CompleteFacts(s);
    return s;
}

namespace {

// Passed through the library's user pointer to TakeFirst. It lives on the stack of
// CaptureCorrected, which stays in the reading call while the callback uses it.
struct FirstSpectrum {
    int64_t device = 0;
    Spectrum spectrum;
    bool received = false;
};

void CORVANE_CALL TakeFirst(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user) {
    auto* state = static_cast<FirstSpectrum*>(user);
    // Spectra may still arrive between the stop request and the end of the reading; they must not
    // replace the first one.
    if (state->received) return;
    state->spectrum = CopySpectrum(info, raw, values, x);
    state->received = true;
    VX640_StopReading(state->device);
}

}  // namespace

// Runs a continuous acquisition that TakeFirst stops after one spectrum, since correction applies
// to published spectra only and CaptureOnce would return uncorrected values.
Spectrum CaptureCorrected(int64_t device, const Parameters& parameters, int64_t cancel) {
    Check(VX640_SetImageCorrection(device, 1), "switch black-pixel correction on");
    FirstSpectrum state;
    state.device = device;
    const int32_t result = VX640_ReadSpectra(device, &parameters, cancel, TakeFirst, &state);
    // Correction is switched off before the result is checked, so this call is also made after a
    // failed reading. Its own result is ignored in favour of the reading's.
    VX640_SetImageCorrection(device, 0);
    Check(result, "read a black-pixel corrected spectrum");
    // The reading can end successfully without the callback ever having run, which the result code
    // alone would not show.
    if (!state.received) FailWith(kExitFailure, "read a black-pixel corrected spectrum: no spectrum arrived");
    state.spectrum.blackCorrected = true;
    return state.spectrum;
}

Axis EffectiveAxis(const Spectrum& spectrum, Axis wanted) {
    // Without calibration x holds pixel positions, so labelling it in nanometres would be wrong
    // even if the caller asked for wavelengths.
    return wanted == Axis::Wavelength && spectrum.info.wavelength_calibrated != 0 ? Axis::Wavelength : Axis::Pixel;
}

std::string SpectrumCommentLines(const Spectrum& s) {
    std::string out;
    auto line = [&](const char* key, const std::string& value) { out += fmt::format("# {}: {}\n", key, value); };
    line("serial_number", s.info.serial_number);
    line("time", s.hostTime + " (host, UTC)");
    line("sequence", std::to_string(s.info.sequence));
    // For a hardware-triggered spectrum the three software settings are left out of the lines.
    // SpectrumJson, in contrast, always includes them next to its hardware_triggered flag.
    if (s.info.hardware_triggered != 0) {
        line("trigger", "hardware");
    } else {
        line("integration_time", fmt::format("{} us", s.info.integration_time));
        line("average_times", std::to_string(s.info.average_times));
        line("smoothing", std::to_string(s.info.smoothing_coefficient));
    }
    line("black_pixel_corrected", s.blackCorrected ? "yes" : "no");
    line("start_pixel", std::to_string(s.info.start_pixel));
    line("pixels", std::to_string(s.size()));
    line("ad_resolution", fmt::format("{} bit", s.info.ad_resolution));
    line("full_scale", fmt::format("{} counts", s.fullScale));
    line("saturated_pixels", fmt::format("{} (raw samples at full scale)", s.saturatedPixels));
    return out;
}

std::string SpectrumCsv(const Spectrum& s, Axis axis) {
    // The same flag picks the header and the row format, so the column count always matches: four
    // columns with wavelengths, three without.
    const bool nm = EffectiveAxis(s, axis) == Axis::Wavelength;
    std::string out = SpectrumCommentLines(s);
    out += nm ? "pixel,wavelength_nm,raw_counts,intensity_counts\n" : "pixel,raw_counts,intensity_counts\n";
    for (size_t i = 0; i < s.size(); ++i) {
        if (nm)
            out += fmt::format("{},{:.4f},{},{}\n", s.Pixel(i), s.x[i], s.raw[i], s.values[i]);
        else
            out += fmt::format("{},{},{}\n", s.Pixel(i), s.raw[i], s.values[i]);
    }
    return out;
}

std::string SpectrumTitle(const Spectrum& s) {
    std::string title = fmt::format("{}: ", s.info.serial_number);
    if (s.info.hardware_triggered != 0)
        title += "hardware-triggered";
    else
        title += fmt::format("{} us x {}, smoothing {}", s.info.integration_time, s.info.average_times,
                             s.info.smoothing_coefficient);
    // The pixel range needs a last sample; with none, size() - 1 would wrap around to a huge
    // index.
    if (s.size() > 0) title += fmt::format(", pixels {}-{}", s.Pixel(0), s.Pixel(s.size() - 1));
    if (s.blackCorrected) title += ", black-pixel corrected";
    return title;
}

namespace {

// Works through the input once and appends to a separate string, so the ampersand of an inserted
// entity is not escaped again: "a<b" becomes "a&lt;b".
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A tick step of 1, 2 or 5 times a power of ten giving about `target` intervals over `span`.
double NiceStep(double span, int target) {
    // A zero or negative span has no logarithm to work with, so it gets a step of 1.
    if (span <= 0) return 1;
    const double raw = span / target;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    // Rounds up, so there are at most about `target` intervals. For a span of 2047 and a target of
    // 10, raw is 204.7, power 100 and fraction 2.047, which gives a step of 500.
    const double nice = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
    return nice * power;
}

std::string TickLabel(double value, double step) {
    if (step >= 1) return fmt::format("{:.0f}", value);
    // Uses just enough decimals to tell neighbouring ticks apart: a step of 0.5 gives one decimal,
    // and 0.05 gives two.
    const int decimals = static_cast<int>(std::ceil(-std::log10(step)));
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace

// Builds the picture in paint order, since later SVG elements cover earlier ones: background,
// grid, ticks, frame, full-scale line, then the curve. The scales are fixed first, because
// everything after them goes through px and py.
std::string SpectrumSvg(const Spectrum& s, Axis wanted, const std::string& title) {
    const Axis axis = EffectiveAxis(s, wanted);
    constexpr double width = 960, height = 540, left = 90, right = 30, top = 62, bottom = 70;
    const double plotW = width - left - right, plotH = height - top - bottom;

    std::vector<double> xs(s.size());
    for (size_t i = 0; i < s.size(); ++i) xs[i] = axis == Axis::Wavelength ? s.x[i] : s.Pixel(i);
    double xMin = xs.empty() ? 0 : *std::min_element(xs.begin(), xs.end());
    double xMax = xs.empty() ? 1 : *std::max_element(xs.begin(), xs.end());
    // A single sample, or equal x values, would make px divide by zero; widening the range to 1
    // prevents that.
    if (xMax <= xMin) xMax = xMin + 1;
    const int32_t peak = s.values.empty() ? 0 : *std::max_element(s.values.begin(), s.values.end());
    // The y axis ends at the sensor's full scale, so a plot shows how close the signal comes to it.
    const double topValue = s.fullScale > 0 ? std::max<double>(static_cast<double>(s.fullScale), peak) : peak * 1.05;
    // At least 1 goes in as the span, so an all-zero spectrum still gets a usable step.
    const double yStep = NiceStep(std::max(1.0, topValue), 6);
    // With a full scale, 4% headroom keeps its dashed line below the frame's top: 65535 counts
    // give a yMax of about 68156. Without one, the axis ends on a whole tick, so a peak of 1000
    // gives a top of 1050, a step of 200 and a yMax of 1200. It is never 0, so py can divide by
    // it.
    const double yMax = s.fullScale > 0 ? topValue * 1.04 : std::max(yStep, std::ceil(topValue / yStep) * yStep);
    auto px = [&](double x) { return left + (x - xMin) / (xMax - xMin) * plotW; };
    // SVG's y grows downwards, so the value is subtracted: 0 lands on the bottom edge at 470 and
    // yMax on the top edge at 62.
    auto py = [&](double y) { return top + plotH - y / yMax * plotH; };

    std::string svg = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
        "font-family=\"sans-serif\" font-size=\"13\">\n"
        "<rect width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n"
        "<text x=\"{2}\" y=\"28\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">{3}</text>\n",
        width, height, width / 2, XmlEscape(title));

    // Grid and ticks.
    const double xStep = NiceStep(xMax - xMin, 10);
    svg += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
    // Starts at the first multiple of the step inside the range, for example 400 for an xMin of
    // 340.2 and a step of 100. The tiny tolerance keeps a last tick that rounding in the repeated
    // additions pushes just past xMax.
    for (double x = std::ceil(xMin / xStep) * xStep; x <= xMax + xStep * 1e-9; x += xStep)
        svg += fmt::format("<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\"/>\n", px(x), top,
                           top + plotH);
    for (double y = 0; y <= yMax + yStep * 1e-9; y += yStep)
        svg += fmt::format("<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\"/>\n", left, py(y),
                           left + plotW);
    svg += "</g>\n<g text-anchor=\"middle\">\n";
    // The same loop as for the grid, so that each label stands under its line; the two must change
    // together.
    for (double x = std::ceil(xMin / xStep) * xStep; x <= xMax + xStep * 1e-9; x += xStep)
        svg += fmt::format(
            "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"black\"/>"
            "<text x=\"{0:.1f}\" y=\"{3:.1f}\">{4}</text>\n",
            px(x), top + plotH, top + plotH + 6, top + plotH + 22, TickLabel(x, xStep));
    svg += "</g>\n<g text-anchor=\"end\">\n";
    for (double y = 0; y <= yMax + yStep * 1e-9; y += yStep)
        svg += fmt::format(
            "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" stroke=\"black\"/>"
            "<text x=\"{3:.1f}\" y=\"{4:.1f}\">{5}</text>\n",
            left - 6, py(y), left, left - 10, py(y) + 4, TickLabel(y, yStep));
    svg += "</g>\n";

    // Axes and their labels.
    svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n", left,
                       top, plotW, plotH);
    svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n", left + plotW / 2,
                       height - 20, axis == Axis::Wavelength ? "Wavelength (nm)" : "Pixel");
    svg += fmt::format(
        "<text x=\"22\" y=\"{0:.1f}\" text-anchor=\"middle\" transform=\"rotate(-90 22 {0:.1f})\">"
        "Intensity (counts)</text>\n",
        top + plotH / 2);

    // The full-scale line, and a warning when raw samples reach it.
    if (s.fullScale > 0) {
        svg += fmt::format(
            "<line class=\"full-scale\" x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{2:.1f}\" y2=\"{1:.1f}\" "
            "stroke=\"#c00000\" stroke-width=\"1\" stroke-dasharray=\"6 4\"/>\n"
            "<text x=\"{2:.1f}\" y=\"{3:.1f}\" text-anchor=\"end\" fill=\"#c00000\">full scale {4} "
            "counts</text>\n",
            left, py(static_cast<double>(s.fullScale)), left + plotW, py(static_cast<double>(s.fullScale)) + 16,
            s.fullScale);
    }
    if (s.Saturated())
        svg += fmt::format(
            "<text class=\"saturation-warning\" x=\"{:.1f}\" y=\"50\" text-anchor=\"middle\" "
            "fill=\"#c00000\" font-weight=\"bold\">WARNING: saturated, {}</text>\n",
            width / 2, XmlEscape(SaturationWarning(s)));

    // The spectrum.
    std::string points;
    // Inside the plot a point takes at most 14 characters, such as "930.00,470.00 ", so 16 per
    // sample avoids repeated growth.
    points.reserve(s.size() * 16);
    for (size_t i = 0; i < s.size(); ++i) points += fmt::format("{:.2f},{:.2f} ", px(xs[i]), py(s.values[i]));
    svg += fmt::format("<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.2\" points=\"{}\"/>\n", points);
    svg += "</svg>\n";
    return svg;
}

json SpectrumJson(const Spectrum& s, Axis wanted, bool samples) {
    const Axis axis = EffectiveAxis(s, wanted);
    const size_t peak = s.PeakIndex();
    json doc{{"serial_number", s.info.serial_number},
             {"time", s.hostTime},
             {"sequence", s.info.sequence},
             {"timestamp_ms", s.info.timestamp_ms},
             {"full_scale", s.fullScale},
             {"saturated", s.Saturated()},
             {"saturated_pixels", s.saturatedPixels},
             {"hardware_triggered", s.info.hardware_triggered != 0},
             {"integration_time_us", s.info.integration_time},
             {"average_times", s.info.average_times},
             {"smoothing_coefficient", s.info.smoothing_coefficient},
             {"black_pixel_corrected", s.blackCorrected},
             {"wavelength_calibrated", s.info.wavelength_calibrated != 0},
             {"axis", axis == Axis::Wavelength ? "wavelength" : "pixel"},
             {"ad_resolution_bits", s.info.ad_resolution},
             {"start_pixel", s.info.start_pixel},
             {"sample_count", s.size()}};
    // PeakIndex returns 0 for an empty spectrum, so the peak is written only when there is a value
    // at that index.
    if (!s.values.empty()) {
        doc["peak"] = {{"pixel", s.Pixel(peak)}, {"value", s.values[peak]}};
        if (axis == Axis::Wavelength) doc["peak"]["wavelength_nm"] = s.x[peak];
    }
    if (samples) {
        doc["raw"] = s.raw;
        doc["values"] = s.values;
        if (axis == Axis::Wavelength) doc["wavelengths_nm"] = s.x;
    }
    return doc;
}

// Replaces an existing file. Binary mode keeps line feeds as they are and lets the same function
// write the bytes of a storage block.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing writes out what is still buffered, so the check has to come after it to notice a
    // full disk. A failed open leaves the stream in a failed state too, and the same check reports
    // it.
    out.close();
    if (!out) FailWith(kExitFailure, fmt::format("cannot write {}", path));
}

}  // namespace corvane::tool

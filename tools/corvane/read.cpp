// corvane read / trigger: one spectrum, shown as a summary and written as CSV and SVG.
#include "commands.hpp"
#include "common.hpp"
#include "spectrum.hpp"

#include <fmt/core.h>

#include <memory>

namespace corvane::tool {

namespace {

// Output options shared by read and trigger.
struct SpectrumOutput {
    // Report compares this with "pixel" and takes any other text as wavelength, so a new axis name
    // needs a branch there as well as an entry in the IsMember list.
    std::string axis = "wavelength";
    std::optional<std::string> csv;
    std::optional<std::string> svg;
    bool samples = false;
};

// The options write straight into `out` when the command line is parsed, so `out` must outlive
// this call; both callers pass a member of the shared options that their callback holds.
void AddOutputOptions(CLI::App* command, SpectrumOutput& out) {
    command->add_option("--axis", out.axis, "x axis of the CSV and SVG: wavelength (nm, when calibrated) or pixel")
        ->check(CLI::IsMember({"wavelength", "pixel"}))
        ->capture_default_str();
    command->add_option("--csv", out.csv, "write the spectrum as CSV (header row with units)");
    command->add_option("--svg", out.svg, "write a plot of the spectrum as SVG");
    command->add_flag("--samples", out.samples, "include every sample in the --json output");
}

// Writes the files first, then reports in one of two forms: with JSON output the document is
// printed and the function returns, so the field list and the saturation warning on stderr belong
// to the text form only.
void Report(const Spectrum& spectrum, const SpectrumOutput& out) {
    const Axis wanted = out.axis == "pixel" ? Axis::Pixel : Axis::Wavelength;
    // The axis used can differ from the one asked for, since a device without wavelength
    // calibration has only pixels to offer. The files, the JSON and the peak line all follow
    // `axis`; `wanted` is kept to explain the difference below.
    const Axis axis = EffectiveAxis(spectrum, wanted);
    if (out.csv) WriteFile(*out.csv, SpectrumCsv(spectrum, axis));
    if (out.svg) WriteFile(*out.svg, SpectrumSvg(spectrum, axis, SpectrumTitle(spectrum)));
    if (JsonOutput()) {
        auto doc = SpectrumJson(spectrum, axis, out.samples);
        if (out.csv) doc["csv"] = *out.csv;
        if (out.svg) doc["svg"] = *out.svg;
        PrintJson(doc);
        return;
    }
    const size_t peak = spectrum.PeakIndex();
    std::vector<std::pair<std::string, std::string>> fields = {
        {"spectrum", SpectrumTitle(spectrum)},
        {"samples", fmt::format("{} ({}-bit)", spectrum.size(), spectrum.info.ad_resolution)},
    };
    if (spectrum.size() > 0) {
        fields.emplace_back(
            "peak", axis == Axis::Wavelength
                        ? fmt::format("{} counts at {:.2f} nm (pixel {})", spectrum.values[peak], spectrum.x[peak],
                                      spectrum.Pixel(peak))
                        : fmt::format("{} counts at pixel {}", spectrum.values[peak], spectrum.Pixel(peak)));
    }
    fields.emplace_back("time", fmt::format("{} (sequence {})", spectrum.hostTime, spectrum.info.sequence));
    fields.emplace_back("full scale", fmt::format("{} counts", spectrum.fullScale));
    fields.emplace_back("saturation", spectrum.Saturated() ? "WARNING: " + SaturationWarning(spectrum)
                                                           : std::string("none (no pixel at full scale)"));
    if (wanted == Axis::Wavelength && axis == Axis::Pixel)
        fields.emplace_back("axis", "pixel (the device has no wavelength calibration)");
    if (out.csv) fields.emplace_back("csv", *out.csv);
    if (out.svg) fields.emplace_back("svg", *out.svg);
    PrintFields(fields);
    if (spectrum.Saturated())
        fmt::print(stderr, "corvane: warning: the spectrum is saturated, {}\n", SaturationWarning(spectrum));
}

struct ReadOptions {
    std::string port;
    AcquisitionOverrides acquisition;
    // Left unset when the option is absent, which PixelWindow tells apart from 0, because pixel 0
    // is a valid start.
    std::optional<int32_t> startPixel;
    std::optional<int32_t> pixelCount;
    bool blackCorrection = false;
    SpectrumOutput out;
};

// The device's pixel window for one command: checked against the sensor, written, and the
// previous window written back when the command ends (also when it fails or is interrupted).
class PixelWindow {
public:
    PixelWindow(int64_t device, std::optional<int32_t> start, std::optional<int32_t> count) : device_(device) {
        // With neither option given, the device is not queried or written and active_ stays false,
        // so the destructor does nothing either.
        if (!start && !count) return;
        const VX640SensorInfo sensor = ReadSensorInfo(device);
        const int32_t pixels = sensor.pixel_count;
        // The old window is read before anything is written, since it supplies both the defaults
        // for a missing option and the values the destructor writes back.
        Check(VX640_GetStartingPixelOfReadSpectrumCommand(device, &savedStart_), "read the starting pixel");
        Check(VX640_GetPixelLengthOfReadSpectrumCommand(device, &savedCount_), "read the pixel count");
        // A missing start keeps the device's present one, so --pixels alone resizes the window in
        // place.
        const int32_t first = start.value_or(savedStart_);
        if (first < 0 || first >= pixels)
            FailWith(kExitUsage, fmt::format("--start-pixel {} is outside the range 0..{} of the sensor {}; give a "
                                             "pixel in that range",
                                             first, pixels - 1, sensor.sensor_name));
        // A missing count keeps the present one, cut to what is left of the sensor. With 2048
        // pixels, a saved count of 2048 and --start-pixel 100, the length is min(2048, 1948) =
        // 1948. A count given by the user is not cut: the check below turns it down if it does not
        // fit.
        const int32_t length = count.value_or(std::min(savedCount_, pixels - first));
        if (length < 1 || length > pixels - first)
            FailWith(kExitUsage,
                     fmt::format("--pixels {} is outside the range 1..{} that fits from pixel {} on the sensor {} "
                                 "({} pixels); give a count in that range",
                                 length, pixels - first, first, sensor.sensor_name, pixels));
        active_ = true;
        Check(VX640_SetStartingPixelOfReadSpectrumCommand(device, first),
              fmt::format("write the starting pixel {} to the VX640 on {}", first, CurrentPort()));
        Check(VX640_SetPixelLengthOfReadSpectrumCommand(device, length),
              fmt::format("write the pixel count {} to the VX640 on {}", length, CurrentPort()));
    }
    ~PixelWindow() {
        if (!active_) return;
        VX640_SetStartingPixelOfReadSpectrumCommand(device_, savedStart_);
        VX640_SetPixelLengthOfReadSpectrumCommand(device_, savedCount_);
    }
    // A copy would write the old window back a second time, when its own lifetime ends.
    PixelWindow(const PixelWindow&) = delete;
    PixelWindow& operator=(const PixelWindow&) = delete;

private:
    int64_t device_;
    bool active_ = false;
    int32_t savedStart_ = 0;
    int32_t savedCount_ = 0;
};

void RunRead(const ReadOptions& o) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    const Parameters parameters = AcquisitionParameters(device.handle(), o.acquisition);

    Cancel cancel;
    Spectrum spectrum;
    {
        // The inner block ends before device.Close(), because the window's destructor still has to
        // write to the open device. Within the block the interrupt scope is destroyed first and
        // the window second.
        PixelWindow window(device.handle(), o.startPixel, o.pixelCount);
        InterruptScope onInterrupt([&] { cancel.Request(); });
        spectrum = o.blackCorrection ? CaptureCorrected(device.handle(), parameters, cancel.handle())
                                     : CaptureOnce(device.handle(), parameters, cancel.handle());
    }
    device.Close();
    // The spectrum is in memory by now, so the files are written and the text printed with the
    // device already closed.
    Report(spectrum, o.out);
}

struct TriggerOptions {
    std::string port;
    std::optional<std::string> pulse;
    int32_t pulseMs = 10;
    SpectrumOutput out;
};

void RunTrigger(const TriggerOptions& o) {
    std::vector<int32_t> lines;
    if (o.pulse) {
        // Checked before the manager and the device are created, so a mistyped pattern fails
        // without touching the instrument.
        if (o.pulse->size() != VX640_USER_OUTPUT_LINE_COUNT || o.pulse->find_first_not_of("01") != std::string::npos)
            FailWith(kExitUsage, "--pulse: give 16 characters 0 or 1, line 15 first");
        for (size_t i = 0; i < VX640_USER_OUTPUT_LINE_COUNT; ++i)
            lines.push_back((*o.pulse)[VX640_USER_OUTPUT_LINE_COUNT - 1 - i] == '1' ? 1 : 0);
    }
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    Cancel cancel;
    Spectrum spectrum;
    if (!JsonOutput())
        fmt::print(stderr, "{}waiting for the trigger input (Ctrl-C to give up)\n",
                   o.pulse ? fmt::format("pulsing the output lines for {} ms, then ", o.pulseMs) : "");
    {
        InterruptScope onInterrupt([&] { cancel.Request(); });
        spectrum = CaptureTriggered(device.handle(), o.pulse ? &lines : nullptr, o.pulseMs, cancel.handle());
    }
    device.Close();
    Report(spectrum, o.out);
}

}  // namespace

void AddReadCommand(CLI::App& app) {
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The callback's copy of the shared pointer keeps them alive until then.
    auto o = std::make_shared<ReadOptions>();
    auto* command = app.add_subcommand("read", "take one spectrum; summary, --csv FILE, --svg FILE, --json");
    AddPortArgument(command, o->port);
    AddAcquisitionOptions(command, o->acquisition);
    command->add_option(
        "--start-pixel", o->startPixel,
        "first pixel of the window, 0..sensor pixels - 1 (for this read; the device's window is put back)");
    command->add_option("--pixels", o->pixelCount,
                        "pixels in the window, 1..what fits from the start pixel (for this read; put back afterwards)");
    command->add_flag("--black-correction", o->blackCorrection, "black-pixel correction of the values");
    AddOutputOptions(command, o->out);
    command->callback([o] { RunRead(*o); });
}

void AddTriggerCommand(CLI::App& app) {
    auto o = std::make_shared<TriggerOptions>();
    auto* command = app.add_subcommand(
        "trigger", "wait for the hardware trigger and take one spectrum (with --pulse: pulse the output lines first)");
    AddPortArgument(command, o->port);
    command->add_option("--pulse", o->pulse, "output line states to pulse, 16 characters 0/1, line 15 first");
    command->add_option("--pulse-ms", o->pulseMs, "pulse duration in milliseconds")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    AddOutputOptions(command, o->out);
    command->callback([o] { RunTrigger(*o); });
}

}  // namespace corvane::tool

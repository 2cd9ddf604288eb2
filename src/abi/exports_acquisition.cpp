// The acquisition exports: single and hardware-triggered shots into the caller's arrays, the
// continuous acquisition with its spectrum callback, stopping, and the acquisition settings.
//
// The four acquisitions are exclusive device operations; the stop and the settings take only a
// lease, so that they work while an acquisition runs.
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "abi/abi.hpp"
#include "abi/device_calls.hpp"
#include "abi/handles.hpp"
#include "corvane/corvane.h"
#include "protocol/spectrum_decoder.hpp"

using namespace corvane;
using namespace corvane::abi;
using controller::CaptureInfo;
using controller::CompletedSpectrum;
using controller::VX640Controller;

namespace {

// Set on the acquisition's worker thread while it is inside the host's spectrum callback, so
// that a stop requested from there does not wait for the acquisition it is part of.
thread_local bool tInsideSpectrumCallback = false;

struct InsideSpectrumCallback {
    InsideSpectrumCallback() { tInsideSpectrumCallback = true; }
    ~InsideSpectrumCallback() { tInsideSpectrumCallback = false; }
    InsideSpectrumCallback(const InsideSpectrumCallback&) = delete;
    InsideSpectrumCallback& operator=(const InsideSpectrumCallback&) = delete;
};

// What a frame description needs besides the capture: the start pixel, the three array lengths
// and the device facts that hold for the whole acquisition.
struct FrameFacts {
    bool wavelengthCalibrated = false;
    int32_t adResolution = 0;
};

FrameFacts FactsOf(const VX640Controller& c) {
    return FrameFacts{c.HasReadCalibration(), c.SensorSpec().SensorADResolution()};
}

// The 184-byte description of one spectrum. The three arrays must be non-empty and of one length
// ("Incomplete spectrum." otherwise); a serial number that does not fit its field fails.
FrameInfo BuildFrameInfo(const FrameFacts& facts, int32_t startPixel, const CaptureInfo& capture,
                         const std::string& serialNumber, std::size_t rawCount, std::size_t valueCount,
                         std::size_t xCount) {
    if (valueCount == 0 || rawCount != valueCount || xCount != valueCount)
        throw InvalidDataError("Incomplete spectrum.");
    FrameInfo image;
    std::memset(&image, 0, sizeof image);
    image.struct_size = sizeof image;
    image.start_pixel = startPixel;
    image.sequence = capture.Sequence;
    image.timestamp_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(capture.CaptureTime.time_since_epoch()).count();
    if (capture.Parameters) {
        image.integration_time = capture.Parameters->IntegrationTime;
        image.average_times = capture.Parameters->AverageTimes;
        image.smoothing_coefficient = capture.Parameters->SmoothingCoefficient;
    }
    image.hardware_triggered = capture.HardwareTriggered ? 1 : 0;
    image.wavelength_calibrated = facts.wavelengthCalibrated ? 1 : 0;
    image.ad_resolution = facts.adResolution;
    image.sample_count = static_cast<int32_t>(valueCount);
    CopyText(serialNumber, image.serial_number, sizeof image.serial_number);
    return image;
}

// One capture into the caller's frame and arrays, as an exclusive operation with the token of
// `cancel`. `acquire` takes the spectrum.
template <class Acquire>
void CaptureInto(int64_t device, int64_t cancel, FrameInfo* info, int32_t* raw, int32_t* values, double* xValues,
                 std::size_t capacity, Acquire&& acquire) {
    OutputStruct(info);
    Exports::WithDevice(device, [&](VX640Controller& c) {
        Handles::WithCancellation(cancel, [&](std::stop_token token) {
            // The largest count a reply can carry, so that a caller without buffers learns a
            // size that always suffices.
            info->sample_count = 65535 / protocol::VX640Protocol::Receiver::GetBytesPerPixel(&c.SensorSpec());
            if (raw == nullptr || values == nullptr || xValues == nullptr || capacity == 0)
                throw AbiError(kBufferError, "Provide all three sample arrays.");

            const CompletedSpectrum result = acquire(c, token);
            const auto& s = result.Spectrum;
            const FrameInfo image = BuildFrameInfo(FactsOf(c), s.pixelOffset, result.Capture, s.serialNumber,
                                                   s.rawPixels.size(), s.pixelValues.size(), s.xValues.size());
            std::memcpy(info, &image, sizeof image);

            const auto count = static_cast<std::size_t>(image.sample_count);
            if (capacity < count) throw AbiError(kBufferError, "Spectrum exceeds capacity. No samples copied.");
            std::memcpy(raw, s.rawPixels.data(), count * sizeof(int32_t));
            std::memcpy(values, s.pixelValues.data(), count * sizeof(int32_t));
            std::memcpy(xValues, s.xValues.data(), count * sizeof(double));
        });
    });
}

// Receives the spectra of one continuous acquisition and hands each to the host's callback.
class SpectrumReceiver {
public:
    SpectrumReceiver(FrameFacts facts, VX640SpectrumCallback callback, void* user)
        : facts_(facts), callback_(callback), user_(user) {}

    // The arguments are this subscriber's own copy: the callback gets their arrays.
    void operator()(VX640Controller& c, controller::SpectraUpdatedEventArgs& args) {
        if (failure_) return;
        controller::SpectrumModels& s = args.Spectrum;
        FrameInfo info;
        try {
            info = BuildFrameInfo(facts_, s.StartPixel, s.Capture.value_or(CaptureInfo{}), s.SerialNumber,
                                  s.RawValues.size(), s.Values.size(), s.XValues.size());
        } catch (...) {
            // Reported as the export's result once the acquisition has ended.
            failure_ = std::current_exception();
            c.StopAsync();
            return;
        }
        InsideSpectrumCallback mark;
        callback_(&info, s.RawValues.data(), s.Values.data(), s.XValues.data(), user_);
    }

    const std::exception_ptr& Failure() const noexcept { return failure_; }

private:
    FrameFacts facts_;
    VX640SpectrumCallback callback_;
    void* user_;
    std::exception_ptr failure_;
};

void WriteParameters(const controller::AcquisitionParameters& p, Parameters* out) {
    out->integration_time = p.IntegrationTime;
    out->average_times = p.AverageTimes;
    out->smoothing_coefficient = p.SmoothingCoefficient;
}

}  // namespace

extern "C" {

CORVANE_EXPORT VX640_ReadSpectra(int64_t device, const Parameters* parameters, int64_t cancel,
                                 VX640SpectrumCallback callback, void* user) {
    return GuardCall([&] {
        if (callback == nullptr) throw ArgumentError("Missing spectrum callback.");
        const Parameters p = *Output(parameters);
        Exports::WithDevice(device, [&](VX640Controller& c) {
            Handles::WithCancellation(cancel, [&](std::stop_token token) {
                // Calibration and sensor cannot change while the acquisition holds the device.
                SpectrumReceiver receiver(FactsOf(c), callback, user);
                const uint64_t subscription = c.SubscribeSpectraUpdated(std::ref(receiver));
                struct Unsubscribe {
                    VX640Controller& c;
                    uint64_t id;
                    ~Unsubscribe() { c.UnsubscribeSpectraUpdated(id); }
                } unsubscribe{c, subscription};
                c.ReadSpectraCore(p.integration_time, p.average_times, p.smoothing_coefficient, token);
                if (receiver.Failure()) std::rethrow_exception(receiver.Failure());
            });
        });
    });
}

CORVANE_EXPORT VX640_ReadSpectraOnce(int64_t device, const Parameters* parameters, int64_t cancel, FrameInfo* info,
                                     int32_t* raw, int32_t* values, double* xValues, size_t capacity) {
    return GuardCall([&] {
        const Parameters p = *Output(parameters);
        CaptureInto(device, cancel, info, raw, values, xValues, capacity, [&](VX640Controller& c, std::stop_token t) {
            return c.ReadSpectraOnceCore(p.integration_time, p.average_times, p.smoothing_coefficient, t);
        });
    });
}

CORVANE_EXPORT VX640_ReadHardwareTriggerSpectra(int64_t device, int64_t cancel, FrameInfo* info, int32_t* raw,
                                                int32_t* values, double* xValues, size_t capacity) {
    return GuardCall([&] {
        CaptureInto(device, cancel, info, raw, values, xValues, capacity,
                    [](VX640Controller& c, std::stop_token t) { return c.ReadHardwareTriggerSpectraCore(t); });
    });
}

CORVANE_EXPORT VX640_ReadHardwareTriggerSpectraWithOutputPulse(int64_t device, const int32_t* portsStatus,
                                                               int32_t pulseDurationMs, int64_t cancel, FrameInfo* info,
                                                               int32_t* raw, int32_t* values, double* xValues,
                                                               size_t capacity) {
    return GuardCall([&] {
        // The pattern is 16 line states; a missing one is reported by the controller.
        std::optional<std::vector<int32_t>> lines;
        if (portsStatus != nullptr) lines = ReadInt32s(portsStatus, 16);
        CaptureInto(device, cancel, info, raw, values, xValues, capacity, [&](VX640Controller& c, std::stop_token t) {
            std::optional<std::span<const int32_t>> pattern;
            if (lines) pattern = std::span<const int32_t>(*lines);
            return c.ReadHardwareTriggerSpectraWithOutputPulse(pattern, pulseDurationMs, t);
        });
    });
}

CORVANE_EXPORT VX640_StopReading(int64_t device) {
    return GuardCall([&] {
        Exports::WithSpectrometerLease(device, [](VX640Controller& c) {
            const auto ended = c.StopAsync();
            // From inside the callback the acquisition cannot end before the callback returns.
            if (!tInsideSpectrumCallback) ended->Wait();
        });
    });
}

CORVANE_EXPORT VX640_SetAcquisitionParameters(int64_t device, Parameters* parameters) {
    return GuardCall([&] {
        const Parameters p = *Output(parameters);
        const auto stored = Exports::WithSpectrometerLease(device, [&](VX640Controller& c) {
            return c.SetAcquisitionParameters(p.integration_time, p.average_times, p.smoothing_coefficient);
        });
        WriteParameters(stored, parameters);
    });
}

CORVANE_EXPORT VX640_GetAcquisitionParameters(int64_t device, Parameters* parameters) {
    return GuardCall([&] {
        Output(parameters);
        const auto stored =
            Exports::WithSpectrometerLease(device, [](VX640Controller& c) { return c.GetAcquisitionParameters(); });
        WriteParameters(stored, parameters);
    });
}

CORVANE_EXPORT VX640_SetImageCorrection(int64_t device, int32_t enabled) {
    return GuardCall([&] {
        Exports::WithSpectrometerLease(device,
                                       [&](VX640Controller& c) { c.SetImageCorrectionEnabled(BooleanValue(enabled)); });
    });
}

CORVANE_EXPORT VX640_SetSpectrumRequestInterval(int64_t device, int32_t milliseconds) {
    return GuardCall([&] {
        Exports::WithSpectrometerLease(
            device, [&](VX640Controller& c) { c.SpectrumRequestIntervalMilliseconds(milliseconds); });
    });
}

CORVANE_EXPORT VX640_GetSpectrumRequestInterval(int64_t device, int32_t* milliseconds) {
    return GuardCall([&] {
        Output(milliseconds);
        *milliseconds = Exports::WithSpectrometerLease(
            device, [](VX640Controller& c) { return c.SpectrumRequestIntervalMilliseconds(); });
    });
}

}  // extern "C"

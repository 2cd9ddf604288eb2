// The acquisition engine of one spectrometer: the acquisition frame that owns the device while
// spectra are taken, single, continuous, hardware-triggered and output-pulse acquisitions,
// request pacing, the completion and publication of captured spectra and the black-pixel
// correction.
//
// An acquisition takes its controller's operation gate through the session runner, sets the
// acquisition source and completion, opens its own port, runs its loop on a worker thread that
// it joins before completing and releasing the gate, and publishes through the controller.
// lock_ guards the acquisition state (source, completion, last error); it ranks below the
// runner's state lock and above the controller's data lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "common/cancellation.hpp"
#include "controller/acquisition_parameters.hpp"
#include "controller/completion_signal.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/spectrometer.hpp"
#include "serial/serial_port.hpp"

namespace corvane::controller {

class VX640Controller;

class AcquisitionEngine {
public:
    explicit AcquisitionEngine(VX640Controller& owner) : owner_(owner) {}
    AcquisitionEngine(const AcquisitionEngine&) = delete;
    AcquisitionEngine& operator=(const AcquisitionEngine&) = delete;

    bool IsAcquiring() const;
    std::optional<std::string> LastError() const;
    void ClearLastError();
    // Requests the running acquisition's cancellation; the signal completes when it has ended.
    std::shared_ptr<CompletionSignal> Stop();

    // One software-triggered spectrum with the given parameters (stored normalised).
    CompletedSpectrum ReadOnce(int64_t integrationTime, int32_t averageTimes, int32_t smoothing,
                               std::stop_token cancellation);
    // Spectra one after the other, each with the parameters stored at its start, each
    // published, until Stop (normal end) or `cancellation` (cancelled) or a failure.
    void ReadContinuously(int64_t integrationTime, int32_t averageTimes, int32_t smoothing,
                          std::stop_token cancellation);
    // One hardware-triggered spectrum with the stored parameters.
    CompletedSpectrum ReadHardwareTriggered(std::stop_token cancellation);
    // Switches the user output lines to `portsStatus` (16 values of 0 or 1) for
    // `pulseDurationMs`, switches them off, waits for the exposure to pass and takes one
    // hardware-triggered spectrum. Lines left on by a failure or a cancellation are switched off
    // again under a fresh 2 s budget before the failure propagates.
    CompletedSpectrum ReadHardwareTriggeredAfterPulse(std::optional<std::span<const int32_t>> portsStatus,
                                                      int32_t pulseDurationMs, std::stop_token cancellation);

    // Smoothing, wavelengths, serial number, sequence number and capture information; the
    // result also becomes the device information's last spectrum.
    CompletedSpectrum CompleteCapture(protocol::VX640Models::Spectrometer spectrum,
                                      const AcquisitionParameters& parameters, bool hardwareTrigger);
    // Publishes a captured spectrum (black-pixel corrected when enabled).
    void Publish(CompletedSpectrum captured);
    // One spectrum of a continuous acquisition: completed, kept as the device information's last
    // spectrum and published, its arrays shared between the two and copied only for the
    // subscribers.
    void CompleteAndPublish(protocol::VX640Models::Spectrometer spectrum, const AcquisitionParameters& parameters);

    // Black-pixel correction of `values`; the stretch factor becomes the black-level factor.
    std::vector<int32_t> ManuallyImageCorrect(std::span<const int32_t> values, int32_t adResolution, double blackA,
                                              double blackB);
    // Every value × gain, truncated, capped at fullScale.
    static std::vector<int32_t> IntensityCorrection(int32_t fullScale, std::vector<int32_t> values, double gain);
    double BlackLevelFactor() const noexcept { return blackLevelFactor_.load(); }

    // The wait, in whole milliseconds rounded up, that leaves `interval` ms between the end of
    // the last request and the next; 0 when the interval is 0 or less or has passed.
    static int32_t CalculateSpectrumRequestDelayMilliseconds(int32_t interval,
                                                             std::chrono::steady_clock::duration elapsed) noexcept;

    bool ImageCorrectionEnabled() const noexcept { return imageCorrectionEnabled_.load(); }
    void SetImageCorrectionEnabled(bool enabled) noexcept { imageCorrectionEnabled_.store(enabled); }
    int32_t RequestIntervalMilliseconds() const noexcept { return requestIntervalMilliseconds_.load(); }
    // 0..10000, else ArgumentOutOfRange "value".
    void SetRequestIntervalMilliseconds(int32_t value);

private:
    // Runs operation(token) as one acquisition: takes the gate without waiting, links a stop
    // source to `cancellation` (Stop cancels it), clears the last error and runs the operation:
    // on a worker thread that it joins when `onWorkerThread` (a continuous acquisition, whose
    // callbacks run there), else on the calling thread. A cancellation that came from Stop ends the acquisition
    // normally with a default result when `stopEndsNormally`; any other failure is recorded as
    // the last error (a time-out or a port failure also clears the identification), reported
    // and propagates.
    template <class F>
    std::invoke_result_t<F&, std::stop_token> Run(F&& operation, std::stop_token cancellation, bool stopEndsNormally,
                                                  bool onWorkerThread = false);
    void RunCore(const std::function<void(std::stop_token)>& operation, std::stop_token cancellation,
                 bool stopEndsNormally, bool onWorkerThread);

    // The identified sensor, then the parameters `parameters` returns, then a port opened for
    // the acquisition (closed again however it ends): body(port, sensor, parameters).
    template <class Parameters, class Body>
    auto OnAcquisitionPort(std::stop_token token, Parameters&& parameters, Body&& body);
    // One spectrum request on `port`, paced by the request interval.
    protocol::VX640Models::Spectrometer Request(const std::shared_ptr<serial::ISerialPort>& port,
                                                const protocol::ISpectrometerSeries& sensor,
                                                const AcquisitionParameters& parameters, bool hardwareTrigger,
                                                std::stop_token cancellation);
    // Request, then CompleteCapture.
    CompletedSpectrum Capture(const std::shared_ptr<serial::ISerialPort>& port,
                              const protocol::ISpectrometerSeries& sensor, const AcquisitionParameters& parameters,
                              bool hardwareTrigger, std::stop_token cancellation);
    // Waits out the request interval, runs `request` and stamps the request time (also when
    // the request fails).
    protocol::VX640Models::Spectrometer ExecuteSpectrumRequest(
        const std::function<protocol::VX640Models::Spectrometer()>& request, std::stop_token cancellation);
    void WaitForRequestInterval(std::stop_token cancellation);
    // The completed record, not yet kept or published.
    KeptSpectrum Complete(protocol::VX640Models::Spectrometer spectrum, const AcquisitionParameters& parameters,
                          bool hardwareTrigger);
    // Makes `captured` the device information's last spectrum; the shared record is returned for
    // publication.
    std::shared_ptr<const KeptSpectrum> Keep(KeptSpectrum captured);
    void Publish(std::shared_ptr<const KeptSpectrum> captured);
    // The wavelengths of `positions` by `coefficients`; the last result is kept, so a stream of
    // spectra over the same window evaluates the polynomial once. CachedXValues gives the kept
    // result when it is for these arguments, else nullptr.
    std::shared_ptr<const std::vector<double>> CalibratedXValues(const std::vector<double>& coefficients,
                                                                 const std::vector<double>& positions);
    std::shared_ptr<const std::vector<double>> CachedXValues(const std::vector<double>& coefficients,
                                                             const std::vector<double>& positions);

    VX640Controller& owner_;

    mutable std::mutex lock_;
    std::optional<std::string> lastError_;
    std::shared_ptr<LinkedStopSource> cancellation_;  // present while acquiring
    std::shared_ptr<CompletionSignal> task_ = CompletionSignal::Completed();

    std::atomic<bool> imageCorrectionEnabled_{false};
    std::atomic<bool> xAxisInPixels_{true};
    std::atomic<int32_t> requestIntervalMilliseconds_{5};
    std::atomic<int64_t> frameSequence_{0};
    std::atomic<int64_t> lastRequestTime_{0};  // steady-clock ticks, 0 = none
    std::atomic<double> blackLevelFactor_{1.1};

    struct WavelengthCache {
        std::vector<double> Coefficients;
        std::vector<double> Positions;
        std::shared_ptr<const std::vector<double>> Wavelengths;
    };
    std::mutex wavelengthCacheMutex_;
    WavelengthCache wavelengthCache_;
};

template <class F>
std::invoke_result_t<F&, std::stop_token> AcquisitionEngine::Run(F&& operation, std::stop_token cancellation,
                                                                 bool stopEndsNormally, bool onWorkerThread) {
    using R = std::invoke_result_t<F&, std::stop_token>;
    if constexpr (std::is_void_v<R>) {
        RunCore([&](std::stop_token token) { operation(token); }, std::move(cancellation), stopEndsNormally,
                onWorkerThread);
    } else {
        std::optional<R> result;
        RunCore([&](std::stop_token token) { result.emplace(operation(token)); }, std::move(cancellation),
                stopEndsNormally, onWorkerThread);
        if (!result) return R{};
        return std::move(*result);
    }
}

}  // namespace corvane::controller

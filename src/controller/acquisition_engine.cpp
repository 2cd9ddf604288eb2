/*
 * Runs spectrum acquisitions from the session gate to the finished or published spectrum. RunCore
 * is the frame: it takes the gate, links the caller's cancellation with Stop, and records and
 * reports failures. Inside it OnAcquisitionPort opens and closes the port, Request paces and
 * performs the exchange, Complete derives values and wavelengths, and Keep stores the result as an
 * immutable shared record. lock_ guards the running state and last error, the wavelength cache has
 * its own mutex, and device data is reached through the controller's WithData.
 */
#include "controller/acquisition_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "common/rounding.hpp"
#include "common/scope_exit.hpp"
#include "common/worker_thread.hpp"
#include "controller/vx640_controller.hpp"
#include "protocol/spectral_math.hpp"
#include "protocol/vx640_protocol_exchange.hpp"

namespace corvane::controller {

namespace {

using protocol::VX640Models::Spectrometer;
using std::chrono::milliseconds;
using PortPtr = std::shared_ptr<serial::ISerialPort>;
namespace Adapter = protocol::VX640ProtocolAdapter;
namespace MathMethod = protocol::VX640Protocol::MathMethod;

constexpr const char* kAcquisitionBusyMessage = "设备正忙；请等待当前操作完成或调用 StopAsync。";
constexpr const char* kIncompleteSpectrumMessage = "未收到完整有效的光谱。";
constexpr const char* kIntervalMessage = "光谱请求间隔必须在 0 到 10000 ms 之间。";
constexpr const char* kPortsStatusMessage = "必须提供 16 个值为 0 或 1 的 IO 状态。";
constexpr const char* kLightOnFailedMessage = "光源 IO 打开失败。";
constexpr const char* kLightOffFailedMessage = "光源 IO 关闭失败。";
constexpr const char* kCleanupUnconfirmedMessage = "光源 IO 清理关闭未确认。";
constexpr const char* kCleanupFailedMessage = "光源 IO 清理关闭失败：";
constexpr const char* kInvalidBlackMessage = "无效的黑像素均值。";
constexpr const char* kSaturatedBlackMessage = "黑像素已饱和，无法执行黑像素校正。";
constexpr const char* kRawPixelsSeries = "原始像素";
constexpr const char* kCalibratedSeries = "校准波长";
constexpr int32_t kUserLines = 16;
constexpr int32_t kDefaultADResolution = 16;
constexpr milliseconds kCleanupBudget{2000};

using Clock = std::chrono::steady_clock;

// A plain tick count that can be held in an atomic; WaitForRequestInterval turns it back into a
// duration. It reads zero there as "no request yet".
int64_t NowTicks() noexcept { return Clock::now().time_since_epoch().count(); }

// A stop source that requests itself after a fixed time. Its timer thread waits without
// spinning and is stopped and joined when the source goes out of scope.
class ExpiringStopSource {
public:
    explicit ExpiringStopSource(Clock::duration after)
        : timer_([this, after](std::stop_token own) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock lock(m);
              // The predicate is constantly false, so a spurious wake-up does not end the wait;
              // only the time limit or a stop of the timer thread does.
              cv.wait_for(lock, own, after, [] { return false; });
              // The thread's own token is requested when the jthread is destroyed. In that case
              // the scope ended in time and the source stays unrequested.
              if (!own.stop_requested()) source_.request_stop();
          }) {}
    ExpiringStopSource(const ExpiringStopSource&) = delete;
    ExpiringStopSource& operator=(const ExpiringStopSource&) = delete;

    std::stop_token Token() const noexcept { return source_.get_token(); }

private:
    std::stop_source source_;  // declared first: outlives the timer thread
    std::jthread timer_;
};

std::string MessageOf(const std::exception_ptr& failure) {
    // Rethrowing is the way to get at the object behind an exception_ptr. Something not derived
    // from std::exception has no text of its own and gets a fixed one.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return kUnknownErrorMessage;
    }
}

// A time-out or a port failure means the device can no longer be trusted to be the one that
// was identified; a device's refusal means it is there and answering.
bool ClearsIdentification(const std::exception_ptr& failure) {
    // The handlers go from special to general: a device's refusal counts as an I/O error, so it
    // has to be caught before IoError or it would clear the identification. Cancellation and
    // invalid data keep the identification as well.
    try {
        std::rethrow_exception(failure);
    } catch (const protocol::VX640DeviceException&) {
        return false;
    } catch (const TimeoutError&) {
        return true;
    } catch (const IoError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Whether two arrays hold the same bit patterns: a cheaper test than comparing doubles one by
// one, and a sound cache key (equal bits give equal results; values that compare equal with other
// bits, such as -0 and 0, only miss the cache).
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) noexcept {
    // The empty case is settled before memcmp, which must not be given null pointers even for a
    // length of zero. The byte comparison also lets a NaN match itself, which == would not.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

// ---- State ---------------------------------------------------------------------------------

bool AcquisitionEngine::IsAcquiring() const {
    // The presence of the stop source is the acquiring flag: RunCore sets it on entering the gate
    // and clears it on leaving.
    std::lock_guard lock(lock_);
    return cancellation_ != nullptr;
}

std::optional<std::string> AcquisitionEngine::LastError() const {
    std::lock_guard lock(lock_);
    return lastError_;
}

void AcquisitionEngine::ClearLastError() {
    std::lock_guard lock(lock_);
    lastError_.reset();
}

// Requests the stop and returns without waiting; the caller waits on the returned signal if it
// needs to. task_ is not cleared at the end of an acquisition, so a later call returns the last
// signal, already completed.
std::shared_ptr<CompletionSignal> AcquisitionEngine::Stop() {
    std::shared_ptr<LinkedStopSource> source;
    std::shared_ptr<CompletionSignal> task;
    {
        std::lock_guard lock(lock_);
        source = cancellation_;
        task = task_;
    }
    // Cancel runs the registered stop callbacks on this thread, so it is called after lock_ is
    // released. The local shared_ptr keeps the source alive if the acquisition ends in the
    // meantime.
    if (source) source->Cancel();
    return task;
}

// ---- Acquisition frame -----------------------------------------------------------------------

void AcquisitionEngine::RunCore(const std::function<void(std::stop_token)>& operation, std::stop_token cancellation,
                                bool stopEndsNormally, bool onWorkerThread) {
    // The signal and the stop source are new for each acquisition, so a late Stop that still holds
    // the previous source cannot cancel the next one.
    auto completion = std::make_shared<CompletionSignal>();
    auto linked = std::make_shared<LinkedStopSource>();
    linked->Link(cancellation);  // before the gate: nothing below may fail once it is taken
    owner_.sessions_.EnterGate(kAcquisitionBusyMessage, cancellation, [&] {
        // Source, error and signal change under one lock, so Stop cannot pair the new source with
        // the signal of the acquisition before.
        std::lock_guard lock(lock_);
        cancellation_ = linked;
        lastError_.reset();
        task_ = completion;
    });

    // Leaves the acquiring state however the acquisition ends; the worker has been joined by
    // then, so waiters of the completion signal see a controller without a running thread.
    const ScopeExit finish([&] {
        owner_.sessions_.ExitGate([this] {
            std::lock_guard lock(lock_);
            cancellation_.reset();
        });
        // Completed only after the gate is released, so a waiter that starts the next acquisition
        // at once is not turned away by this one.
        completion->Complete();
    });

    const std::stop_token token = linked->Token();
    std::exception_ptr failure;
    try {
        const auto run = [&] {
            // A stop that arrives between the gate and this point ends the acquisition before the
            // port is opened.
            ThrowIfCancellationRequested(token);
            operation(token);
        };
        if (onWorkerThread)
            RunOnWorkerThread(run);
        else
            run();
        return;
    } catch (...) {
        failure = std::current_exception();
    }

    // Sorts the failure. A cancellation that was asked for leaves from here without being recorded
    // as an error; everything else falls through to the reporting below, including a
    // CancelledError that nobody requested through the linked source.
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledError&) {
        if (linked->IsCancellationRequested()) {
            // Tells Stop from the caller's token: ReadContinuously returns normally after Stop but
            // throws CancelledError when the caller's token was requested. The single reads pass
            // false and throw in both cases.
            if (stopEndsNormally && !cancellation.stop_requested()) return;
            throw;
        }
    } catch (...) {}

    const std::string message = MessageOf(failure);
    {
        // Stored before the notification goes out, so a handler that asks for LastError finds this
        // message, and the lock is free again by then. The gate is still held while the handler
        // runs.
        std::lock_guard lock(lock_);
        lastError_ = message;
    }
    if (ClearsIdentification(failure)) owner_.ClearIdentification();
    owner_.OnErrorInfosUpdated(message);
    std::rethrow_exception(failure);
}

// ---- Requests and pacing ---------------------------------------------------------------------

int32_t AcquisitionEngine::CalculateSpectrumRequestDelayMilliseconds(int32_t interval,
                                                                     Clock::duration elapsed) noexcept {
    if (interval <= 0) return 0;
    const double elapsedMs = std::chrono::duration<double, std::milli>(elapsed).count();
    const double remaining = static_cast<double>(interval) - elapsedMs;
    if (remaining <= 0.0) return 0;
    // Rounded up so that the pause is not shorter than asked for: an interval of 100 ms with 30.4
    // ms elapsed leaves 69.6 and gives 70.
    const double up = std::ceil(remaining);
    // Converting a double outside the int32 range is undefined, so the result is capped before the
    // cast. A negative `elapsed` could lead here with a large interval.
    if (up >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(up);
}

void AcquisitionEngine::WaitForRequestInterval(std::stop_token cancellation) {
    const int32_t interval = requestIntervalMilliseconds_.load();
    const int64_t last = lastRequestTime_.load();
    // An interval of zero turns pacing off, and the first request has nothing to wait for.
    if (interval <= 0 || last == 0) return;
    Clock::duration elapsed = Clock::now().time_since_epoch() - Clock::duration(last);
    // With the elapsed time held at zero or more, the wait cannot exceed the interval itself.
    if (elapsed < Clock::duration::zero()) elapsed = Clock::duration::zero();
    const int32_t delay = CalculateSpectrumRequestDelayMilliseconds(interval, elapsed);
    if (delay > 0) CancellableSleep(milliseconds(delay), cancellation);
}

Spectrometer AcquisitionEngine::ExecuteSpectrumRequest(const std::function<Spectrometer()>& request,
                                                       std::stop_token cancellation) {
    // The stamp is taken when the scope ends, whether the request succeeded, failed or was
    // cancelled. The interval therefore runs from the end of one request to the start of the next,
    // not from start to start.
    const ScopeExit stamp([this] { lastRequestTime_.store(NowTicks()); });
    WaitForRequestInterval(cancellation);
    return request();
}

void AcquisitionEngine::SetRequestIntervalMilliseconds(int32_t value) {
    if (value < 0 || value > 10000) throw ArgumentOutOfRangeError("value", kIntervalMessage);
    // Applies from the next wait on; a wait already under way has read the old interval and keeps
    // it.
    requestIntervalMilliseconds_.store(value);
}

Spectrometer AcquisitionEngine::Request(const std::shared_ptr<serial::ISerialPort>& port,
                                        const protocol::ISpectrometerSeries& sensor,
                                        const AcquisitionParameters& parameters, bool hardwareTrigger,
                                        std::stop_token cancellation) {
    // Only this one number is copied under the data lock, which is released before the slow
    // exchange with the device begins.
    const int32_t startPixel = owner_.WithData(
        [](const VX640Controller::DeviceData& d) { return d.Readings.StartingPixelOfReadSpectrumCommand; });
    const ExchangeContext link = owner_.sessions_.Context(port, cancellation);
    Spectrometer spectrum = ExecuteSpectrumRequest(
        [&] {
            return hardwareTrigger ? Adapter::SetHardwareTriggerSpectra(link, &sensor, parameters.IntegrationTime,
                                                                        parameters.AverageTimes, startPixel)
                                   : Adapter::GetSpectra(link, &sensor, parameters.IntegrationTime,
                                                         parameters.AverageTimes, startPixel);
        },
        cancellation);
    // A stop requested during the exchange takes effect here, so the reply is dropped before
    // Complete and Keep store anything of it.
    ThrowIfCancellationRequested(cancellation);
    return spectrum;
}

CompletedSpectrum AcquisitionEngine::Capture(const std::shared_ptr<serial::ISerialPort>& port,
                                             const protocol::ISpectrometerSeries& sensor,
                                             const AcquisitionParameters& parameters, bool hardwareTrigger,
                                             std::stop_token cancellation) {
    return CompleteCapture(Request(port, sensor, parameters, hardwareTrigger, cancellation), parameters,
                           hardwareTrigger);
}

// ---- Completion ------------------------------------------------------------------------------

KeptSpectrum AcquisitionEngine::Complete(Spectrometer spectrum, const AcquisitionParameters& parameters,
                                         bool hardwareTrigger) {
    // The decoded samples are the spectrum's values until they are smoothed here.
    if (spectrum.rawPixels.empty() || spectrum.pixelPositions.size() != spectrum.rawPixels.size() ||
        spectrum.sensorName.empty())
        throw InvalidDataError(kIncompleteSpectrumMessage);

    KeptSpectrum kept;
    CompletedSpectrum& result = kept.Completed;
    Spectrometer& s = result.Spectrum;
    s = std::move(spectrum);
    // The calibration is read under the data lock, and the cached wavelengths taken there; the
    // coefficients are copied only when the cache does not hold them.
    std::vector<double> coefficients;
    // CachedXValues takes the cache mutex while the data lock is held. Code holding the cache
    // mutex must therefore not call WithData, or the two locks would be taken in opposite orders.
    const bool calibrated = owner_.WithData([&](const VX640Controller::DeviceData& d) {
        const auto& c = d.Calibration;
        s.serialNumber = d.DeviceInfo.serialNumber;
        const bool apply = c.HasReadCalibration && c.ReadCoefficients && !c.ReadCoefficients->empty();
        if (apply) {
            kept.Wavelengths = CachedXValues(*c.ReadCoefficients, s.pixelPositions);
            if (!kept.Wavelengths) coefficients = *c.ReadCoefficients;
        }
        return apply;
    });
    // Smoothing that leaves the values as they are (coefficient 0) copies nothing.
    kept.ValuesAreRaw = MathMethod::BoxCarHalfWidth(parameters.SmoothingCoefficient, s.rawPixels.size()) == 0;
    // An empty pixelValues together with ValuesAreRaw means that the raw samples are the values.
    // Whoever hands out the bare spectrum has to fill them in, as CompleteCapture does.
    if (kept.ValuesAreRaw)
        s.pixelValues.clear();
    else
        s.pixelValues = MathMethod::SpectraBoxCar(parameters.SmoothingCoefficient, s.rawPixels);
    // The x values are the positions or the cached wavelengths, neither copied.
    s.xValues.clear();
    // Three cases: without a calibration the positions serve as x values; on a cache hit the
    // wavelengths are already set; on a miss they are computed here, outside the data lock, from
    // the copied coefficients.
    if (!calibrated)
        kept.XArePositions = true;
    else if (!kept.Wavelengths)
        kept.Wavelengths = CalibratedXValues(coefficients, s.pixelPositions);

    result.Capture.PortName = owner_._devicePortName();
    result.Capture.SerialNumber = s.serialNumber;
    // A triggered capture does not record the parameters it was requested with; its record only
    // carries the trigger flag.
    if (!hardwareTrigger) result.Capture.Parameters = parameters;
    // fetch_add returns the value before the addition, so a counter at 4 makes this capture number
    // 5. Claiming the number atomically keeps it unique.
    result.Capture.Sequence = frameSequence_.fetch_add(1) + 1;
    result.Capture.HardwareTriggered = hardwareTrigger;
    result.Capture.CaptureTime = std::chrono::system_clock::now();
    return kept;
}

std::shared_ptr<const KeptSpectrum> AcquisitionEngine::Keep(KeptSpectrum captured) {
    // The device information takes the capture's members; the large arrays stay in the shared
    // record, which the device information and what is published from it refer to.
    Spectrometer& s = captured.Completed.Spectrum;
    // The four large arrays are parked here while the rest of the spectrum is copied, so the copy
    // does not duplicate them.
    Spectrometer members;
    std::swap(members.rawPixels, s.rawPixels);
    std::swap(members.pixelPositions, s.pixelPositions);
    std::swap(members.pixelValues, s.pixelValues);
    std::swap(members.xValues, s.xValues);
    Spectrometer info = s;  // everything else: identity, start pixel, the optical-black groups
    // The arrays must be back before the record is made const. An array added to the parking above
    // needs its counterpart here, or the kept spectrum would lose it.
    std::swap(members.rawPixels, s.rawPixels);
    std::swap(members.pixelPositions, s.pixelPositions);
    std::swap(members.pixelValues, s.pixelValues);
    std::swap(members.xValues, s.xValues);

    auto kept = std::make_shared<const KeptSpectrum>(std::move(captured));
    // Device information, last spectrum and last capture change in one step under the lock, so a
    // reader does not see them from different captures.
    owner_.WithData([&](VX640Controller::DeviceData& d) {
        // The device information keeps its identity (the sensor's pixel count, not the number
        // of samples in this window).
        info.pixelCount = d.DeviceInfo.pixelCount;
        d.DeviceInfo = std::move(info);
        d.LastSpectrum = kept;
        d.LastCapture = kept->Completed.Capture;
    });
    return kept;
}

CompletedSpectrum AcquisitionEngine::CompleteCapture(Spectrometer spectrum, const AcquisitionParameters& parameters,
                                                     bool hardwareTrigger) {
    const auto kept = Keep(Complete(std::move(spectrum), parameters, hardwareTrigger));
    // The caller gets a copy that stands on its own: the values and x values that the shared
    // record only refers to are written out in full, and changes to the copy do not reach the
    // record.
    CompletedSpectrum result = kept->Completed;
    if (kept->ValuesAreRaw) result.Spectrum.pixelValues = result.Spectrum.rawPixels;
    result.Spectrum.xValues = kept->XValues();
    return result;
}

void AcquisitionEngine::CompleteAndPublish(Spectrometer spectrum, const AcquisitionParameters& parameters) {
    Publish(Keep(Complete(std::move(spectrum), parameters, false)));
}

std::shared_ptr<const std::vector<double>> AcquisitionEngine::CachedXValues(const std::vector<double>& coefficients,
                                                                            const std::vector<double>& positions) {
    std::lock_guard lock(wavelengthCacheMutex_);
    const WavelengthCache& c = wavelengthCache_;
    // Complete asks only with non-empty coefficients, so a cache that has not been filled yet
    // cannot match. The positions are part of the key because a different pixel window needs other
    // wavelengths under the same coefficients.
    if (!SameBits(c.Coefficients, coefficients) || !SameBits(c.Positions, positions)) return nullptr;
    return c.Wavelengths;
}

std::shared_ptr<const std::vector<double>> AcquisitionEngine::CalibratedXValues(const std::vector<double>& coefficients,
                                                                                const std::vector<double>& positions) {
    // Computed before the mutex is taken, so other threads do not wait for the arithmetic. The
    // cache holds a single entry; replacing it leaves earlier spectra intact, since they share
    // ownership of their wavelengths.
    auto wavelengths =
        std::make_shared<const std::vector<double>>(MathMethod::WavelengthCalibrate(coefficients, positions));
    std::lock_guard lock(wavelengthCacheMutex_);
    wavelengthCache_ = WavelengthCache{coefficients, positions, wavelengths};
    return wavelengths;
}

// ---- Acquisitions ----------------------------------------------------------------------------

template <class Parameters, class Body>
auto AcquisitionEngine::OnAcquisitionPort(std::stop_token token, Parameters&& parameters, Body&& body) {
    // Sensor and parameters are settled before the port is opened, so a failure in either leaves
    // no port to close.
    const auto& sensor = owner_.GetAcquisitionSensor();
    const AcquisitionParameters chosen = parameters();
    const PortPtr port = owner_.OpenAcquisitionPort(token);
    // Closing through the session runner remembers a reply still on its way (a cancelled or
    // stopped exchange), so the next session waits for it instead of reading it as its own.
    const ScopeExit closer([&] { owner_.sessions_.ClosePort(port); });
    try {
        return body(port, sensor, chosen);
    } catch (const std::exception& e) {
        // Runs before `closer` does, so the session runner learns of the failure while the port
        // has not yet been closed by this scope.
        owner_.sessions_.NotePortFailure(e);
        throw;
    }
}

CompletedSpectrum AcquisitionEngine::ReadOnce(int64_t integrationTime, int32_t averageTimes, int32_t smoothing,
                                              std::stop_token cancellation) {
    // The parameters are set inside the frame, after the gate is taken. A call refused because the
    // controller is busy thus leaves the running acquisition's parameters alone.
    return Run(
        [&](std::stop_token token) {
            return OnAcquisitionPort(
                token, [&] { return owner_.SetAcquisitionParameters(integrationTime, averageTimes, smoothing); },
                [&](const PortPtr& port, const auto& sensor, const AcquisitionParameters& parameters) {
                    return Capture(port, sensor, parameters, false, token);
                });
        },
        std::move(cancellation), false);
}

CompletedSpectrum AcquisitionEngine::ReadHardwareTriggered(std::stop_token cancellation) {
    // Takes the parameters already set on the controller and changes none of them.
    return Run(
        [&](std::stop_token token) {
            return OnAcquisitionPort(
                token, [&] { return owner_.GetAcquisitionParameters(); },
                [&](const PortPtr& port, const auto& sensor, const AcquisitionParameters& parameters) {
                    return Capture(port, sensor, parameters, true, token);
                });
        },
        std::move(cancellation), false);
}

void AcquisitionEngine::ReadContinuously(int64_t integrationTime, int32_t averageTimes, int32_t smoothing,
                                         std::stop_token cancellation) {
    // Blocks the caller until the acquisition ends, although the loop runs on a worker thread. The
    // loop has no exit of its own: it ends by an exception, and RunCore turns the one caused by
    // Stop into a normal return.
    Run(
        [&](std::stop_token token) {
            OnAcquisitionPort(
                token, [&] { return owner_.SetAcquisitionParameters(integrationTime, averageTimes, smoothing); },
                [&](const PortPtr& port, const auto& sensor, const AcquisitionParameters&) {
                    for (;;) {
                        ThrowIfCancellationRequested(token);
                        // Read for every spectrum, so a change made meanwhile applies from the next one.
                        const AcquisitionParameters parameters = owner_.GetAcquisitionParameters();
                        Spectrometer spectrum = Request(port, sensor, parameters, false, token);
                        // A spectrum taken while the acquisition is being stopped is the device
                        // information's last one, but it is not published.
                        auto kept = Keep(Complete(std::move(spectrum), parameters, false));
                        // Checked again because smoothing and calibration take time in which a
                        // stop may have arrived.
                        ThrowIfCancellationRequested(token);
                        Publish(std::move(kept));
                    }
                });
        },
        std::move(cancellation), true, /*onWorkerThread=*/true);
}

CompletedSpectrum AcquisitionEngine::ReadHardwareTriggeredAfterPulse(
    std::optional<std::span<const int32_t>> portsStatus, int32_t pulseDurationMs, std::stop_token cancellation) {
    // The arguments are checked before the frame is entered, so a bad call neither takes the gate
    // nor touches the last error.
    if (!portsStatus) throw ArgumentNullError("portsStatus");
    if (portsStatus->size() != static_cast<std::size_t>(kUserLines) ||
        std::any_of(portsStatus->begin(), portsStatus->end(), [](int32_t v) { return v != 0 && v != 1; }))
        throw ArgumentError(kPortsStatusMessage, "portsStatus");
    if (pulseDurationMs < 0) throw ArgumentOutOfRangeError("pulseDurationMs");
    const std::vector<int32_t> lines(portsStatus->begin(), portsStatus->end());

    return Run(
        [&](std::stop_token token) {
            return OnAcquisitionPort(
                token, [&] { return owner_.GetAcquisitionParameters(); },
                [&](const PortPtr& port, const auto& sensor, const AcquisitionParameters& parameters) {
                    const std::vector<int32_t> allOff(kUserLines, 0);
                    // Set before the switch-on command is sent, because a command whose reply
                    // fails or is refused may still have switched lines on. It is cleared only
                    // once the device has confirmed the switch-off.
                    bool lightOnPending = true;
                    try {
                        const ExchangeContext link = owner_.sessions_.Context(port, token);
                        if (!Adapter::SetUserOutputIO(link, lines)) throw IoError(kLightOnFailedMessage);
                        CancellableSleep(milliseconds(pulseDurationMs), token);
                        if (!Adapter::SetUserOutputIO(link, allOff)) throw IoError(kLightOffFailedMessage);
                        lightOnPending = false;

                        // Let the exposure that the pulse lit pass before the trigger is armed.
                        const double wait = std::ceil(static_cast<double>(parameters.IntegrationTime) / 1000.0 *
                                                          static_cast<double>(parameters.AverageTimes) * 2.0 +
                                                      50.0);
                        // An integration time of 100000 with 3 averages gives 100 * 3 * 2 + 50 =
                        // 650 ms. A wait beyond the int32 range is refused instead of being cut
                        // short.
                        if (wait > static_cast<double>(std::numeric_limits<int32_t>::max())) throw OverflowError();
                        CancellableSleep(milliseconds(static_cast<int64_t>(wait)), token);
                        // The lines are confirmed off by now, so a failure from here on skips the
                        // cleanup below.
                        return Capture(port, sensor, parameters, true, token);
                    } catch (...) {
                        if (lightOnPending && port->IsOpen()) {
                            // The acquisition's token may be the reason for the failure: switch the
                            // lines off under a fresh, bounded one.
                            try {
                                ExpiringStopSource budget(kCleanupBudget);
                                // Bytes left over from the interrupted exchange would otherwise be
                                // read as the answer to the switch-off command.
                                port->DiscardInBuffer();
                                if (!Adapter::SetUserOutputIO(owner_.sessions_.Context(port, budget.Token()), allOff))
                                    owner_.OnErrorInfosUpdated(kCleanupUnconfirmedMessage);
                            } catch (const std::exception& e) {
                                owner_.OnErrorInfosUpdated(std::string(kCleanupFailedMessage) + e.what());
                            } catch (...) {
                                owner_.OnErrorInfosUpdated(std::string(kCleanupFailedMessage) + kUnknownErrorMessage);
                            }
                        }
                        // The inner handlers have finished, so this rethrows the acquisition's own
                        // failure. A failed cleanup is only reported and does not replace it.
                        throw;
                    }
                });
        },
        std::move(cancellation), false);
}

// ---- Publication and black-pixel correction --------------------------------------------------

void AcquisitionEngine::Publish(CompletedSpectrum captured) {
    // Wraps a complete capture: both flags are false and no shared wavelengths are set, so the
    // record refers to the arrays the spectrum carries itself.
    Publish(std::make_shared<const KeptSpectrum>(KeptSpectrum{std::move(captured), false, false, nullptr}));
}

void AcquisitionEngine::Publish(std::shared_ptr<const KeptSpectrum> captured) {
    // The record carries the capture's arrays by reference; the controller copies them for each
    // subscriber. Only corrected values are the record's own.
    const Spectrometer& s = captured->Completed.Spectrum;
    SpectrumModels model;
    model.Capture = captured->Completed.Capture;
    model.StartPixel = s.pixelOffset;
    model.SerialNumber = s.serialNumber;
    // Read once, so the values in the model and the flag passed on with them agree even if the
    // setting changes in between.
    const bool corrected = imageCorrectionEnabled_.load();
    if (corrected) {
        const auto* entry = protocol::SpectrometerFactory::GetByName(s.sensorName);
        // A sensor name the factory does not know is treated as having 16-bit samples.
        const int32_t adResolution = entry ? entry->SensorADResolution() : kDefaultADResolution;
        model.Values =
            ManuallyImageCorrect(captured->Values(), adResolution, s.leadingBlackAverage, s.trailingBlackAverage);
    }
    model.SeriesName = model.SerialNumber + (xAxisInPixels_.load() ? kRawPixelsSeries : kCalibratedSeries);
    owner_.RaiseSpectraUpdated(std::move(model), std::move(captured), corrected);
}

std::vector<int32_t> AcquisitionEngine::ManuallyImageCorrect(std::span<const int32_t> values, int32_t adResolution,
                                                             double blackA, double blackB) {
    if (values.empty()) return {};
    // Within these limits full scale fits an int32: 16 bits give 65535 and 24 bits give 16777215.
    if (adResolution < 1 || adResolution > 24) throw ArgumentOutOfRangeError("adResolution");
    if (!std::isfinite(blackA) || !std::isfinite(blackB)) throw InvalidDataError(kInvalidBlackMessage);

    const int32_t fullScale = static_cast<int32_t>((int64_t{1} << adResolution) - 1);
    // The lower of the two black averages is used, limited to the sample range and cut to a whole
    // number: 1000.7 and 1200 give 1000.
    const double black = std::trunc(std::clamp(std::min(blackA, blackB), 0.0, static_cast<double>(fullScale)));
    const double minimum = static_cast<double>(*std::min_element(values.begin(), values.end()));
    // Weights the black level by how close the darkest sample is to it: a minimum of 2000 against
    // a black of 1000 gives 0.5 and an offset of 500. A minimum of zero is handled apart, which
    // avoids 0 / 0 and subtracts nothing.
    const double ratio = minimum == 0.0 ? 0.0 : std::min(minimum, black) / std::max(minimum, black);
    const double offset = ratio * black;
    // The offset reaches full scale only when the black level and the darkest sample are both
    // there; the gain below would then divide by zero.
    if (offset >= static_cast<double>(fullScale)) throw InvalidDataError(kSaturatedBlackMessage);

    // The samples lose the rounded offset, while the gain is computed from the unrounded one.
    // Subtracting in 64 bits cannot overflow, and samples below the offset become 0.
    const int64_t subtract = static_cast<int64_t>(RoundHalfEven(offset));
    std::vector<int32_t> corrected(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        corrected[i] = static_cast<int32_t>(std::max<int64_t>(int64_t{values[i]} - subtract, 0));

    // Stretches the remaining range back to full scale. With 16 bits and an offset of 500 the gain
    // is 65535 / 65035, about 1.00769, so a sample of 2000 becomes 1500 and then 1511.
    const double gain = static_cast<double>(fullScale) / (static_cast<double>(fullScale) - offset);
    blackLevelFactor_.store(gain);
    return IntensityCorrection(fullScale, std::move(corrected), gain);
}

std::vector<int32_t> AcquisitionEngine::IntensityCorrection(int32_t fullScale, std::vector<int32_t> values,
                                                            double gain) {
    const double cap = static_cast<double>(fullScale);
    for (int32_t& v : values) {
        // The limits are applied while the value is still a double, because converting one outside
        // the int32 range is undefined. The negated comparison is deliberate: NaN compares false
        // with everything and so lands in the first branch.
        const double scaled = std::trunc(static_cast<double>(v) * gain);
        if (!(scaled < cap))
            v = fullScale;  // also a NaN gain
        else if (scaled <= static_cast<double>(std::numeric_limits<int32_t>::min()))
            v = std::numeric_limits<int32_t>::min();
        else
            v = static_cast<int32_t>(scaled);
    }
    return values;
}

}  // namespace corvane::controller

// Controller state, the front of the session runner, notifications and the close.
#include "controller/vx640_controller.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>

#include "protocol/vx640_protocol_exchange.hpp"
#include "serial/port_text.hpp"

namespace corvane::controller {

namespace {

using std::chrono::milliseconds;
namespace Adapter = protocol::VX640ProtocolAdapter;

constexpr const char* kNoAcquisitionPortMessage = "请先选择并初始化设备。";
constexpr const char* kNotIdentifiedMessage = "设备尚未初始化或通信已失败，请重新初始化设备。";

// The local time as "yyyy-MM-dd HH:mm:ss".
std::string LocalTimeText() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
#ifdef _WIN32
    // The two platform calls take their arguments in opposite order. Both fill the caller's own
    // struct, so threads raising errors at once don't share the static buffer that std::localtime
    // uses.
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    // The text takes 19 characters plus the terminator, so 32 bytes leave room. strftime returns 0
    // when the result doesn't fit, which would give an empty string here.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

// Entry i holds i as a double, so a count of 3 gives 0.0, 1.0, 2.0. A negative count is raised to
// 0 before the cast, because -1 as size_t would ask for an enormous table.
std::vector<double> PixelIndexTable(int32_t count) {
    std::vector<double> table(static_cast<std::size_t>(std::max(count, 0)));
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i);
    return table;
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------

VX640Controller::VX640Controller(PortFactory portFactory) : VX640Controller(std::string{}, std::move(portFactory)) {}

// Both callbacks capture this before the object is complete. That works because the runner's
// constructor only stores them; the first call comes from a later port change or session.
VX640Controller::VX640Controller(std::string portName, PortFactory portFactory)
    : sensorSpec_(&protocol::SpectrometerFactory::Default()),
      sessions_(
          std::move(portName), std::move(portFactory),
          [this] {
              // Runs with the runner's state lock held, so nothing here may call PortName, IsBusy
              // or another method that takes that non-recursive lock. Another port may mean
              // another device, so the identification lapses with the name.
              identified_.store(false);
              WithData([](DeviceData& d) { d.DeviceInfo.sensorName.clear(); });
          },
          [this] { CheckSameDevice(); }) {
    // The two tables start with equal length: positions 0.0 to 2047.0, and a wavelength of 0.0 for
    // each.
    data_.Calibration.PixelIndexTable = PixelIndexTable(2048);
    data_.Calibration.CalibratedWavelengths.assign(2048, 0.0);
}

// Blocks until acquisition has stopped and the gate is free. Destroying the controller from inside
// one of its own operations would wait forever, since that operation holds the gate.
VX640Controller::~VX640Controller() { CloseManagedAsync(); }

// ---- State queries ---------------------------------------------------------------------------

bool VX640Controller::IsClosed() const { return sessions_.IsClosed(); }

// A momentary answer: another thread can take the gate right after it. Code that needs the gate
// has to rely on EnterGate failing, not on this query.
bool VX640Controller::IsBusy() const { return sessions_.IsBusy(); }

bool VX640Controller::IsAcquiring() const { return acquisition_.IsAcquiring(); }

std::optional<std::string> VX640Controller::LastAcquisitionError() const { return acquisition_.LastError(); }

// Returns a copy whose pixel arrays are overlaid from the last kept spectrum, if there is one;
// otherwise the stored fields go out as they are. The identified flag lives in a separate atomic
// and is read after the copy, so it can be newer than the rest.
protocol::VX640Models::Spectrometer VX640Controller::DeviceInfo() const {
    auto info = WithData([](const DeviceData& d) {
        protocol::VX640Models::Spectrometer copy = d.DeviceInfo;
        if (d.LastSpectrum) {
            const auto& s = d.LastSpectrum->Completed.Spectrum;
            copy.rawPixels = s.rawPixels;
            copy.pixelPositions = s.pixelPositions;
            copy.pixelValues = d.LastSpectrum->Values();
            copy.xValues = d.LastSpectrum->XValues();
        }
        return copy;
    });
    info.identified = identified_.load();
    return info;
}

// Rebuilds the full record from what RaiseSpectraUpdated stored. With a source, raw and x values
// come from it, and Values too unless the publisher supplied its own; without a source the record
// is returned as stored.
SpectrumModels VX640Controller::LastPublishedSpectrum() const {
    return WithData([](const DeviceData& d) {
        SpectrumModels m = d.LastPublished.Record;
        if (const auto& source = d.LastPublished.Source) {
            const auto& s = source->Completed.Spectrum;
            m.RawValues = s.rawPixels;
            m.XValues = source->XValues();
            if (!d.LastPublished.OwnValues) m.Values = source->Values();
        }
        return m;
    });
}

std::string VX640Controller::SerialNumber() const {
    return WithData([](const DeviceData& d) { return d.DeviceInfo.serialNumber; });
}

std::string VX640Controller::FirmwareVersion() const {
    return WithData([](const DeviceData& d) { return d.Readings.FirmwareVersion; });
}

std::string VX640Controller::HardwareVersion() const {
    return WithData([](const DeviceData& d) { return d.Readings.HardwareVersion; });
}

DeviceReadings VX640Controller::Readings() const {
    return WithData([](const DeviceData& d) { return d.Readings; });
}

CalibrationState VX640Controller::Calibration() const {
    return WithData([](const DeviceData& d) { return d.Calibration; });
}

bool VX640Controller::HasReadCalibration() const {
    return WithData([](const DeviceData& d) { return d.Calibration.HasReadCalibration; });
}

// ---- Port selection --------------------------------------------------------------------------

std::string VX640Controller::_devicePortName() const { return sessions_.PortName(); }

// Throws while an operation holds the gate, unless the names differ only in case: "com3" to "COM3"
// passes and keeps address and identification. A truly different name resets both.
void VX640Controller::_devicePortName(const std::optional<std::string>& portName) { sessions_.SetPortName(portName); }

// ---- Serial session --------------------------------------------------------------------------

SerialSession* VX640Controller::CurrentSession() const noexcept { return sessions_.CurrentSession(); }

std::shared_ptr<serial::ISerialPort> VX640Controller::CreateSerialPort(const std::string& portName) const {
    return sessions_.CreatePort(portName);
}

std::vector<uint8_t> VX640Controller::HandleSerialData(std::span<const uint8_t> request, int32_t timeBasis,
                                                       int32_t responseBufferLength, int32_t maxRetries,
                                                       std::stop_token cancellation) {
    // Checked here as well as in the exchange, so that a bad count fails before a session takes
    // the gate and opens the port.
    if (maxRetries <= 0) throw ArgumentOutOfRangeError("maxRetries");
    return sessions_.InSession(
        [&](SerialSession&) {
            // The token is passed again because InSession ignores it when it reuses a running
            // session; the exchange then joins it with that session's own token.
            return sessions_.ExchangeWithRetries(request, timeBasis, responseBufferLength, maxRetries, cancellation);
        },
        cancellation);
}

// Runs synchronously on the calling thread and needs a session already bound to it; unlike
// HandleSerialData it opens none and throws instead.
std::vector<uint8_t> VX640Controller::ExchangeWithRetriesAsync(
    std::span<const uint8_t> request, int32_t timeBasis, int32_t responseBufferLength, int32_t maxRetries,
    std::stop_token cancellation, const std::optional<Adapter::CommunicationTiming>& spectrumTiming) {
    return sessions_.ExchangeWithRetries(request, timeBasis, responseBufferLength, maxRetries, std::move(cancellation),
                                         spectrumTiming);
}

std::shared_ptr<serial::ISerialPort> VX640Controller::OpenAcquisitionPort(std::stop_token cancellation) {
    return sessions_.OpenPort(std::move(cancellation), kNoAcquisitionPortMessage);
}

// An unidentified device and a sensor name the factory doesn't know end in the same error; there
// is no fallback to the default series.
const protocol::ISpectrometerSeries& VX640Controller::GetAcquisitionSensor() const {
    if (identified_.load()) {
        const std::string name = WithData([](const DeviceData& d) { return d.DeviceInfo.sensorName; });
        if (const auto* entry = protocol::SpectrometerFactory::GetByName(name)) return *entry;
    }
    throw InvalidOperationError(kNotIdentifiedMessage);
}

// ---- Lifecycle -------------------------------------------------------------------------------

std::shared_ptr<CompletionSignal> VX640Controller::StopAsync() { return acquisition_.Stop(); }

// The order matters. Marking closed first makes EnterGate refuse new operations, so once the
// acquisition has stopped and the gate is free, none can slip in. The destructor repeats these
// steps after an explicit close, so each must tolerate a second run.
void VX640Controller::CloseManagedAsync() {
    sessions_.MarkClosed();
    StopAsync()->Wait();
    // Cleared only once the gate is free, so an operation still finishing can't set the flag again
    // afterwards.
    sessions_.WaitForGate([this] { identified_.store(false); });
}

// ---- Notifications ---------------------------------------------------------------------------

void VX640Controller::OnErrorInfosUpdated(const std::optional<std::string>& message) {
    const ErrorInfoEventArgs args{message.value_or(kUnknownErrorMessage) + " DeviceSN:" + SerialNumber() + "  " +
                                  LocalTimeText()};
    // The snapshot stays alive and unchanged during the loop: a subscriber removed meanwhile may
    // still be called once, and one added waits for the next notification.
    const auto subscribers = errorInfos_.Get();
    for (const auto& entry : *subscribers) {
        try {
            entry.Callback(*this, args);
        } catch (...) {
            // A failing subscriber must not keep the others from the notification.
        }
    }
}

void VX640Controller::RaiseSpectraUpdated(SpectrumModels spectrum) {
    RaiseSpectraUpdated(std::move(spectrum), nullptr, true);
}

// Stores the spectrum before notifying, so a subscriber that calls LastPublishedSpectrum already
// finds this one. The stored record keeps a reference to the source instead of copies of its
// arrays.
void VX640Controller::RaiseSpectraUpdated(SpectrumModels spectrum, std::shared_ptr<const KeptSpectrum> source,
                                          bool ownValues) {
    // One snapshot serves both the empty test and the loop. Fetching it again could find a new
    // subscriber after the spectrum had been moved into the record.
    const auto subscribers = spectraUpdated_.Get();
    WithData([&](DeviceData& d) {
        // Copied when a subscriber takes the record's own arrays, moved into place otherwise.
        d.LastPublished.Record = subscribers->empty() ? std::move(spectrum) : spectrum;
        d.LastPublished.Source = source;
        d.LastPublished.OwnValues = ownValues;
    });
    // Indexed because the last entry is special: with three subscribers, 0 and 1 get copies and 2
    // gets the original.
    for (std::size_t i = 0; i < subscribers->size(); ++i) {
        const auto& entry = (*subscribers)[i];
        try {
            // Every subscriber gets its own copy; the last one takes the spectrum itself.
            // Moved only for the last subscriber.
            // NOLINTNEXTLINE(bugprone-use-after-move)
            SpectraUpdatedEventArgs args{i + 1 == subscribers->size() ? std::move(spectrum) : spectrum};
            if (source) {
                const auto& s = source->Completed.Spectrum;
                SpectrumModels& m = args.Spectrum;
                m.RawValues.assign(s.rawPixels.begin(), s.rawPixels.end());
                // begin and end come from separate calls, so XValues and Values must return a
                // reference to the same container each time.
                m.XValues.assign(source->XValues().begin(), source->XValues().end());
                if (!ownValues) m.Values.assign(source->Values().begin(), source->Values().end());
            }
            entry.Callback(*this, args);
        } catch (const std::exception& e) {
            // The loop goes on after a failure. OnErrorInfosUpdated swallows what its own
            // subscribers throw, so a failing error handler doesn't end it either.
            OnErrorInfosUpdated(std::string(kSubscriberFailedMessage) + e.what());
        } catch (...) {
            OnErrorInfosUpdated(std::string(kSubscriberFailedMessage) + kUnknownErrorMessage);
        }
    }
}

// ---- Acquisition parameters ------------------------------------------------------------------

AcquisitionParameters VX640Controller::SetAcquisitionParameters(int64_t integrationTime, int32_t averageTimes,
                                                                int32_t smoothing) {
    const auto p = AcquisitionParameters::Normalize(SensorSpec(), integrationTime, averageTimes, smoothing);
    std::lock_guard lock(parameterLock_);
    parameters_ = p;
    return p;
}

// Copy, change and store happen under one lock, so simultaneous setters of different fields don't
// overwrite each other. All three values are normalised together, even when only one changed.
template <class F>
AcquisitionParameters VX640Controller::ChangeParameters(F&& change) {
    const auto& sensor = SensorSpec();
    std::lock_guard lock(parameterLock_);
    AcquisitionParameters p = parameters_;
    change(p);
    parameters_ = AcquisitionParameters::Normalize(sensor, p.IntegrationTime, p.AverageTimes, p.SmoothingCoefficient);
    return parameters_;
}

// Also writes: the empty change normalises the stored values against the present sensor and keeps
// the result.
AcquisitionParameters VX640Controller::GetAcquisitionParameters() {
    return ChangeParameters([](AcquisitionParameters&) {});
}

// Returns the stored value without normalising it again, so after a sensor change it can differ
// from what GetAcquisitionParameters gives.
int64_t VX640Controller::_integrationTime() {
    std::lock_guard lock(parameterLock_);
    return parameters_.IntegrationTime;
}

void VX640Controller::_integrationTime(int64_t value) {
    ChangeParameters([value](AcquisitionParameters& p) { p.IntegrationTime = value; });
}

int32_t VX640Controller::_averageTimes() {
    std::lock_guard lock(parameterLock_);
    return parameters_.AverageTimes;
}

void VX640Controller::_averageTimes(int32_t value) {
    ChangeParameters([value](AcquisitionParameters& p) { p.AverageTimes = value; });
}

}  // namespace corvane::controller

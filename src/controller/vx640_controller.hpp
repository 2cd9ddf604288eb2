// One VX640 spectrometer: its identity, cached readings and acquisition settings, in front of
// three parts with their own state: the session runner (the gate, the port and the retried
// exchange), the acquisition engine and the protected writes.
//
// Locks. The session runner's state lock guards the gate, the closed mark and the port name;
// the acquisition engine's lock its running acquisition and last error; the protected writes'
// lock their stopwatch clock. parameterLock_ guards the acquisition parameters. dataMutex_ guards the
// device data (identity record, cached readings, calibration, last capture and published
// spectrum). Order: runner state lock -> engine lock -> dataMutex_; parameterLock_ is never
// held with another lock. None is held across device I/O, a wait or a subscriber callback. The
// sensor entry and `identified` are atomics, the address lives in the runner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "common/timeout_or.hpp"
#include "controller/acquisition_engine.hpp"
#include "controller/acquisition_parameters.hpp"
#include "controller/completion_signal.hpp"
#include "controller/protected_writes.hpp"
#include "controller/session_runner.hpp"
#include "controller/subscriber_list.hpp"
#include "link/modbus_text_codec.hpp"
#include "protocol/device_readings.hpp"
#include "protocol/func_item.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/spectrometer.hpp"
#include "protocol/vx640_device_exception.hpp"
#include "protocol/vx640_protocol_exchange.hpp"
#include "serial/serial_port.hpp"

namespace corvane::controller {

// The text of a failure that carries no message of its own.
inline constexpr char kUnknownErrorMessage[] = "Unknown Error";
// Starts the error information of a spectrum subscriber that failed.
inline constexpr char kSubscriberFailedMessage[] = "光谱订阅者处理失败：";

using protocol::DeviceReadings;

// The wavelength calibration the device supplied.
struct CalibrationState {
    std::optional<std::vector<double>> ReadCoefficients;  // absent until read
    std::vector<double> PixelIndexTable;                  // 0 .. pixel count − 1
    std::vector<double> CalibratedWavelengths;            // one per pixel, or empty
    bool HasReadCalibration = false;
};

class VX640Controller {
public:
    // The arguments are the subscriber's own copy, which it may take apart.
    using SpectraUpdatedHandler = std::function<void(VX640Controller&, SpectraUpdatedEventArgs&)>;
    using ErrorInfoHandler = std::function<void(VX640Controller&, const ErrorInfoEventArgs&)>;

    explicit VX640Controller(PortFactory portFactory = {});
    // A controller bound to `portName` (the prober's port entry creates it so).
    explicit VX640Controller(std::string portName, PortFactory portFactory = {});
    // Closes the controller (CloseManagedAsync) if that has not happened yet.
    ~VX640Controller();
    VX640Controller(const VX640Controller&) = delete;
    VX640Controller& operator=(const VX640Controller&) = delete;

    // ---- State queries -------------------------------------------------------------------
    bool IsClosed() const;
    bool IsBusy() const;  // the operation gate is taken
    bool IsAcquiring() const;
    std::optional<std::string> LastAcquisitionError() const;
    bool IsIdentified() const noexcept { return identified_.load(); }
    // Clears the identification (the prober and the connection do so when a port disappears or
    // a serial number is blank).
    void ClearIdentification() noexcept { identified_.store(false); }
    uint8_t DeviceAddress() const noexcept { return sessions_.Address(); }
    const protocol::ISpectrometerSeries& SensorSpec() const noexcept { return *sensorSpec_.load(); }
    bool PropagateItemErrors() const noexcept { return propagateItemErrors_.load(); }
    void SetPropagateItemErrors(bool value) noexcept { propagateItemErrors_.store(value); }

    // Copies of the device data (identity record with `identified` filled in, readings,
    // calibration), each taken under the data lock.
    protocol::VX640Models::Spectrometer DeviceInfo() const;
    std::string SerialNumber() const;
    std::string FirmwareVersion() const;
    std::string HardwareVersion() const;
    DeviceReadings Readings() const;
    CalibrationState Calibration() const;
    // The read-calibration flag alone, without copying the calibration's arrays.
    bool HasReadCalibration() const;

    // ---- Port selection ------------------------------------------------------------------
    std::string _devicePortName() const;
    // An absent name is stored as empty text. A different name (ordinal, ignoring case) fails
    // with "通信期间不能切换设备端口。" while the gate is taken, and otherwise clears the
    // identification, the sensor name and returns the address to 1.
    void _devicePortName(const std::optional<std::string>& portName);

    // ---- Serial session ------------------------------------------------------------------
    // Runs `operation` (no argument) as one serial session on `portName`; returns its result.
    // Fails with "请先选择设备端口。" for a blank name, as disposed ("VX640Controller") when
    // closed, as cancelled when `cancellation` already is, and with "设备正忙，请等待当前操作完成。"
    // when another operation holds the gate. The operation's failure passes through unchanged;
    // the gate is released and the port closed on every path.
    template <class F>
    std::invoke_result_t<F&> RunSerialSessionAsync(const std::string& portName, F&& operation,
                                                   std::stop_token cancellation, bool resetIdentity);

    // The request/response entry point of every parameter read and write: inside an operation
    // the exchange shares its session, otherwise it runs as its own session on
    // _devicePortName(). `maxRetries` is the total number of attempts (ArgumentOutOfRange
    // "maxRetries" when ≤ 0, before the port is touched).
    std::vector<uint8_t> HandleSerialData(std::span<const uint8_t> request, int32_t timeBasis,
                                          int32_t responseBufferLength, int32_t maxRetries,
                                          std::stop_token cancellation = {});

    // The retried exchange on the current session's port ("No active serial session." without
    // one). Between attempts: a 100 ms cancellable pause; before every attempt the input buffer
    // is discarded. Only a time-out, an unexpected end of data or invalid data is retried; a
    // device refusal, a cancellation and every other failure propagate at once.
    std::vector<uint8_t> ExchangeWithRetriesAsync(
        std::span<const uint8_t> request, int32_t timeBasis, int32_t responseBufferLength, int32_t maxRetries,
        std::stop_token cancellation,
        const std::optional<protocol::VX640ProtocolAdapter::CommunicationTiming>& spectrumTiming = std::nullopt);

    // An unopened port at 115200 baud 8N1, buffers 32768/4096, read 100 ms, write 1000 ms.
    std::shared_ptr<serial::ISerialPort> CreateSerialPort(const std::string& portName) const;

    // An open port on _devicePortName() bound to the address and `cancellation`, input
    // discarded ("请先选择并初始化设备。" without a port name). The caller closes it.
    std::shared_ptr<serial::ISerialPort> OpenAcquisitionPort(std::stop_token cancellation);

    // The catalogue entry of the identified device's sensor, or "设备尚未初始化或通信已失败，
    // 请重新初始化设备。".
    const protocol::ISpectrometerSeries& GetAcquisitionSensor() const;

    // ---- Lifecycle -----------------------------------------------------------------------
    // Requests the running acquisition's cancellation; the signal completes when it has ended.
    std::shared_ptr<CompletionSignal> StopAsync();
    std::shared_ptr<CompletionSignal> StopReading() { return StopAsync(); }
    // Marks the controller closed, stops and waits for the acquisition, waits for the running
    // operation, clears the identification. Closing twice is harmless.
    void CloseManagedAsync();

    // ---- Notifications -------------------------------------------------------------------
    uint64_t SubscribeSpectraUpdated(SpectraUpdatedHandler handler) { return spectraUpdated_.Add(std::move(handler)); }
    bool UnsubscribeSpectraUpdated(uint64_t id) { return spectraUpdated_.Remove(id); }
    uint64_t SubscribeErrorInfosUpdated(ErrorInfoHandler handler) { return errorInfos_.Add(std::move(handler)); }
    bool UnsubscribeErrorInfosUpdated(uint64_t id) { return errorInfos_.Remove(id); }

    // Builds "<message> DeviceSN:<serial>  yyyy-MM-dd HH:mm:ss" (local time; an absent message
    // reads "Unknown Error") and hands it to every error-information subscriber; a failing
    // subscriber is skipped.
    void OnErrorInfosUpdated(const std::optional<std::string>& message);

    // Stores `spectrum` as the last published spectrum and hands each SpectraUpdated subscriber
    // its own copy, in order. A failing subscriber is reported through OnErrorInfosUpdated
    // ("光谱订阅者处理失败：" + its message) and the rest are still called.
    void RaiseSpectraUpdated(SpectrumModels spectrum);

    // ---- Acquisition parameters ----------------------------------------------------------
    // Normalised against the current sensor and stored.
    AcquisitionParameters SetAcquisitionParameters(int64_t integrationTime, int32_t averageTimes, int32_t smoothing);
    // The stored parameters normalised again against the current sensor (and stored).
    AcquisitionParameters GetAcquisitionParameters();
    int64_t _integrationTime();
    void _integrationTime(int64_t value);
    int32_t _averageTimes();
    void _averageTimes(int32_t value);

    // ---- Identification and initialisation ----------------------------------------------
    // Looks the sensor id up in the catalogue; on a match takes the entry as sensorSpec and
    // fills the sensor name, pixel count, A/D resolution and capability flags. False (nothing
    // changed) for an unknown id.
    bool CheckSensorID(int64_t sensorId);
    // Sensor id (one attempt) and device address (one attempt). False for an unknown sensor.
    bool CheckDeviceCoreAsync();
    // One session on `portName`: identity check, serial number (two attempts) and, when
    // readable, the firmware version. Leaves the controller unidentified.
    bool ProbeAsync(const std::string& portName, std::stop_token cancellation);
    // One session on `portName` (identity reset): identity check and every setting the
    // controller caches; identified on success.
    bool InitializeDeviceConnection(const std::string& portName, std::stop_token cancellation);
    // Runs `read`; a refusal with error code 1 (item not supported) is swallowed.
    template <class F>
    void ReadOptionalAsync(F&& read);

    std::string GetSerialNumberCore(int32_t maxRetries);
    // The session's identity check: the serial number read again must be the identified one,
    // otherwise NotFoundError "Device serial number changed." (nothing else is sent).
    void CheckSameDevice();
    std::string GetFirmwareVersionCore(int32_t maxRetries);
    uint8_t GetDeviceAddressCodeCore(int32_t maxRetries);
    std::string GetHardwareVersion();
    std::string GetTEC0FirmwareVersion();
    std::string GetTEC0HardwareVersion();

    // Reads the coefficient block (item 0x51) and applies it.
    std::vector<double> ReadCalibrationCoefficients();
    // Stores the coefficients; a non-empty, finite, not all-zero array computes the calibrated
    // wavelength table from the pixel index table and sets the read-calibration flag.
    void ApplyReadCalibration(std::vector<double> coefficients);
    // Wavelengths of `pixels` by the read coefficients (missing argument "未获取到波长校准系数"
    // when there are none).
    std::vector<double> CalculateCalibratedWavelengths(std::span<const double> pixels) const;

    // The two port-level reads: "USB"/"RS232" and a baud rate text, "Unknow Response" for a
    // value the table lacks, "Null Response" for an empty reply.
    std::string GetCurrentCommunicationInterface();
    std::string GetRS232BaudRate();
    // Runs reader(context) on the calling operation's session, or as its own session
    // on _devicePortName().
    template <class F>
    std::invoke_result_t<F&, const ExchangeContext&> ReadPortItem(F&& reader);

    // ---- Item reads (one exchange each, three attempts) ------------------------------------
    int64_t GetIntegrationTime();       // within the sensor's exposure range; stored in the parameters
    int32_t GetAverageTimes();          // 1..128; stored in the parameters
    double GetTemperature();            // ÷ 10, time basis 100
    double GetHumidity();               // ÷ 10
    double GetSupplyVoltage();          // ÷ 100
    int32_t GetCCDOutputPixels();       // 1..65535; pixel count and pixel index table
    double GetCMOSSaturationVoltage();  // ÷ 100, 2 decimals
    bool GetSpectrumOutputOrder();      // 2-byte payload, on when byte 1 is 0xAA
    bool GetFilterState();
    bool GetCuterState();
    int64_t GetFixedDelayTriggerTime();
    int32_t GetSensorGainStatus();
    int32_t GetXenonLampTriggerDelay();
    int32_t GetStartingPixelOfReadSpectrumCommand();
    int32_t GetPixelLengthOfReadSpectrumCommand();
    int32_t GetTECChannelCount();
    bool GetTECSwitchStatus();  // 0 off, 1 on, else "无效的 TEC 开关状态。"
    int32_t GetTECStatus();
    double GetTEC0SetTemperature();  // signed ÷ 100
    double GetTECActualTemperature();
    double GetTECHeatSinkTemperature();

    // [major, minor] as "major.minor" with at least two minor digits; anything but two bytes
    // fails with "此寄存器必须返回 2 字节数据。".
    static std::string FormatVersion(std::span<const uint8_t> payload);

    // ---- Parameter access ----------------------------------------------------------------
    // The reads the initialisation does not make (one exchange each, three attempts).
    int32_t GetSmoothingCoefficient();  // not cached: the stored smoothing is the host's
    double GetADReferenceVoltage();     // ÷ 100
    int32_t GetADResolution();          // bits

    // A write on a session's port; returns whether the device acknowledged.
    using PortWrite = std::function<bool(const ExchangeContext&)>;
    // Runs `write` on the port of an authorized session of the calling operation, otherwise as
    // its own serial session on _devicePortName() (busy while another operation holds the
    // gate). A failure propagates when PropagateItemErrors() is set; otherwise its message goes
    // to OnErrorInfosUpdated and the result is false.
    bool ItemWriter(const PortWrite& write);

    // Each clamps as noted, sends through ItemWriter and, when acknowledged, caches the value
    // sent. Unacknowledged writes change nothing.
    bool WriteIntegrationTime(int64_t microseconds);      // sensor's exposure range; parameters
    bool WriteAverageTimes(int32_t averageTimes);         // 1..128; parameters
    bool WriteSmoothingCoefficient(int32_t coefficient);  // 0..256 on the wire; not cached
    bool WriteFilterState(bool on);
    bool WriteCuterState(bool on);
    bool WriteFixedDelayTriggerTime(int64_t delay);
    bool WriteXenonLampTriggerDelay(int32_t delay);
    bool WriteStartingPixelOfReadSpectrumCommand(int32_t startPixel);  // 0..SensorPixel − 1
    bool WritePixelLengthOfReadSpectrumCommand(int32_t pixelLength);   // 1..SensorPixel
    // Protected settings: sent inside an unlocked session.
    bool WriteSensorGainStatus(int32_t gain);
    bool WriteSpectrumOutputOrder(bool reverse);
    bool WriteCMOSSaturationVoltage(double volts);  // rounded to hundredths, ties to even
    // ---- end of Parameter access ---------------------------------------------------------

    // ---- Raw exchange --------------------------------------------------------------------
    // Every operation runs on the calling operation's session, or as its own serial session on
    // _devicePortName(); argument checks come before the port is opened.

    // The most a raw exchange collects: twice the largest frame a VX640 sends (65545 bytes), so
    // that a whole frame with noise around it fits and a device that never stops does not.
    static constexpr std::size_t MaxRawReply = 131072;

    // Writes `request` unchanged and returns every byte received until the line falls silent
    // (first byte and whole reply within `timeoutMilliseconds`, 250 ms between bytes). More than
    // MaxRawReply bytes fail as invalid data.
    std::vector<uint8_t> ExchangeRawBytesAsync(std::span<const uint8_t> request, int32_t timeoutMilliseconds,
                                               std::stop_token cancellation = {});

    struct FrameExchange {
        std::vector<uint8_t> Sent;   // the request as written (controller's address, fresh CRC)
        std::vector<uint8_t> Reply;  // the validated reply; a device error frame is returned
    };
    // One request frame (Modbus-RTU 03/06/10 or a VX640 register frame) and its checked reply.
    FrameExchange ExchangeFrameAsync(std::span<const uint8_t> request, int32_t firstByteTimeoutMilliseconds,
                                     int32_t frameTimeoutMilliseconds, int32_t maximumFrameLength,
                                     std::stop_token cancellation = {});
    // The same, with a reply that never came (or stopped coming) returned as its time-out
    // rather than thrown; every other failure is thrown.
    TimeoutOr<FrameExchange> TryExchangeFrame(std::span<const uint8_t> request, int32_t firstByteTimeoutMilliseconds,
                                              int32_t frameTimeoutMilliseconds, int32_t maximumFrameLength,
                                              std::stop_token cancellation = {});

    // `length` raw (source 0) or dark-corrected (source 1) samples from `startPixel` on.
    std::vector<int32_t> ReadPixelSegment(int32_t startPixel, int32_t length, int32_t source);

    // Payload bytes of the line readings (one attempt); 8 zero bytes when no reply frame came.
    std::vector<uint8_t> GetUserInputIO();
    std::vector<uint8_t> GetUserOutputIO();
    // The 16 output line states (0/1) through ItemWriter.
    bool WriteUserOutputIOStatus(std::span<const int32_t> states);

    // Modbus-RTU text items through ExchangeFrameAsync.
    std::string ReadModbusTextAsync(link::ModbusFuncItem item, int32_t timeoutMilliseconds,
                                    std::stop_token cancellation = {});
    void WriteModbusTextAsync(link::ModbusFuncItem item, std::optional<std::string_view> text,
                              int32_t timeoutMilliseconds, std::stop_token cancellation = {});
    // ---- end of Raw exchange -------------------------------------------------------------

protected:
    // The last published spectrum. A record made from a capture leaves out the arrays it shares
    // with that capture: the raw and x values always, the values unless they were corrected.
    struct PublishedSpectrum {
        SpectrumModels Record;
        std::shared_ptr<const KeptSpectrum> Source;  // the capture it was made from, if any
        bool OwnValues = true;                       // Record.Values are the published values
    };

    // Everything dataMutex_ guards.
    struct DeviceData {
        // `identified` lives in identified_. The samples, positions, values and x values of the
        // last spectrum are LastSpectrum's, shared with what was published from it.
        protocol::VX640Models::Spectrometer DeviceInfo;
        std::shared_ptr<const KeptSpectrum> LastSpectrum;
        DeviceReadings Readings;
        CalibrationState Calibration;
        std::optional<CaptureInfo> LastCapture;  // capture information of DeviceInfo's spectrum
        PublishedSpectrum LastPublished;
    };

    // Publication of a record made from the capture `source`: `spectrum` carries everything but
    // the arrays it takes from `source` (its own values when `ownValues`). The last published
    // spectrum shares the capture's arrays; each subscriber gets its own copy, the last one the
    // record itself.
    void RaiseSpectraUpdated(SpectrumModels spectrum, std::shared_ptr<const KeptSpectrum> source, bool ownValues);
    // The last published spectrum with every array filled in.
    SpectrumModels LastPublishedSpectrum() const;

    // Runs f(data_) under dataMutex_.
    template <class F>
    decltype(auto) WithData(F&& f) const {
        std::lock_guard lock(dataMutex_);
        return std::forward<F>(f)(data_);
    }
    template <class F>
    decltype(auto) WithData(F&& f) {
        std::lock_guard lock(dataMutex_);
        return std::forward<F>(f)(data_);
    }

    // One read of `item` through HandleSerialData at the catalogue's time basis; returns the
    // response frame.
    std::vector<uint8_t> ReadItemFrame(protocol::FuncItem item, int32_t maxRetries = 3,
                                       int32_t responseBufferLength = 64);

    // Leaves a reading as the device gave it.
    struct KeepReading {
        template <class T>
        T operator()(T value) const {
            return value;
        }
    };
    // Applies `change` to a copy of the stored parameters and stores it normalised against the
    // current sensor; returns what it stored.
    template <class F>
    AcquisitionParameters ChangeParameters(F&& change);

    // The one read of an item: one exchange of `maxRetries` attempts, the reading decoded in
    // the catalogue's form and scale, passed through `check` (which may reject or adjust it),
    // cached in the catalogue's reading field and returned.
    template <class T, class Check = KeepReading>
    T ReadItem(protocol::FuncItem item, int32_t maxRetries = 3, Check&& check = Check{});
    // Fills the item's reading field with `value` (nothing when it has none).
    template <class T>
    void CacheReading(protocol::FuncItem item, const T& value);
    // The one write of an integer item: `value` clamped to the catalogue's fixed range, sent
    // through ItemWriter in a field of the catalogue's width and acknowledged by its rule, then
    // cached. The value sent when acknowledged, else nothing.
    std::optional<int64_t> WriteItem(protocol::FuncItem item, int64_t value);

    // Declared before the state its port-change callback touches.
    mutable std::mutex dataMutex_;
    DeviceData data_;
    std::atomic<const protocol::ISpectrometerSeries*> sensorSpec_;
    std::atomic<bool> identified_{false};

    SessionRunner sessions_;
    AcquisitionEngine acquisition_{*this};
    ProtectedWrites protected_{*this};
    friend class AcquisitionEngine;
    friend class ProtectedWrites;
    // Tests reach the running session, the last published spectrum and the stopwatch clock
    // through this (defined in the test support), not through the front.
    friend class VX640ControllerTestAccess;

    // The session of the operation running on the calling thread, or nullptr.
    SerialSession* CurrentSession() const noexcept;

    mutable std::mutex parameterLock_;
    AcquisitionParameters parameters_;

    std::atomic<bool> propagateItemErrors_{false};

    SubscriberList<SpectraUpdatedHandler> spectraUpdated_;
    SubscriberList<ErrorInfoHandler> errorInfos_;

    // ---- Acquisitions (AcquisitionEngine) ----------------------------------------------------
public:
    // One software-triggered spectrum with the given parameters (stored normalised).
    CompletedSpectrum ReadSpectraOnceCore(int64_t integrationTime, int32_t averageTimes, int32_t smoothing,
                                          std::stop_token cancellation) {
        return acquisition_.ReadOnce(integrationTime, averageTimes, smoothing, std::move(cancellation));
    }
    // A continuous acquisition: spectra one after the other, each published through
    // OnSpectraUpdated, until StopAsync (normal end) or `cancellation` (cancelled) or a failure.
    void ReadSpectraCore(int64_t integrationTime, int32_t averageTimes, int32_t smoothing,
                         std::stop_token cancellation) {
        acquisition_.ReadContinuously(integrationTime, averageTimes, smoothing, std::move(cancellation));
    }
    // One hardware-triggered spectrum with the stored parameters.
    CompletedSpectrum ReadHardwareTriggerSpectraCore(std::stop_token cancellation) {
        return acquisition_.ReadHardwareTriggered(std::move(cancellation));
    }
    // Output lines pulsed, then one hardware-triggered spectrum.
    CompletedSpectrum ReadHardwareTriggerSpectraWithOutputPulse(std::optional<std::span<const int32_t>> portsStatus,
                                                                int32_t pulseDurationMs, std::stop_token cancellation) {
        return acquisition_.ReadHardwareTriggeredAfterPulse(portsStatus, pulseDurationMs, std::move(cancellation));
    }
    CompletedSpectrum CompleteCapture(protocol::VX640Models::Spectrometer spectrum,
                                      const AcquisitionParameters& parameters, bool hardwareTrigger) {
        return acquisition_.CompleteCapture(std::move(spectrum), parameters, hardwareTrigger);
    }
    void OnSpectraUpdated(CompletedSpectrum captured) { acquisition_.Publish(std::move(captured)); }
    // What a continuous acquisition does with each spectrum it receives: completion, the device
    // information's last spectrum and publication, with one copy of the arrays for the subscribers.
    void CompleteAndPublish(protocol::VX640Models::Spectrometer spectrum, const AcquisitionParameters& parameters) {
        acquisition_.CompleteAndPublish(std::move(spectrum), parameters);
    }
    std::vector<int32_t> ManuallyImageCorrect(std::span<const int32_t> values, int32_t adResolution, double blackA,
                                              double blackB) {
        return acquisition_.ManuallyImageCorrect(values, adResolution, blackA, blackB);
    }
    double BlackLevelFactor() const noexcept { return acquisition_.BlackLevelFactor(); }
    bool ImageCorrectionEnabled() const noexcept { return acquisition_.ImageCorrectionEnabled(); }
    void SetImageCorrectionEnabled(bool enabled) noexcept { acquisition_.SetImageCorrectionEnabled(enabled); }
    int32_t SpectrumRequestIntervalMilliseconds() const noexcept { return acquisition_.RequestIntervalMilliseconds(); }
    // 0..10000, else ArgumentOutOfRange "value".
    void SpectrumRequestIntervalMilliseconds(int32_t value) { acquisition_.SetRequestIntervalMilliseconds(value); }

    // ---- Protected writes (ProtectedWrites) -------------------------------------------------
public:
    using ProtectedExchange = ProtectedWrites::ProtectedExchange;
    using StopwatchClock = ProtectedWrites::StopwatchClock;
    static constexpr std::chrono::seconds kUnlockWindow = ProtectedWrites::kUnlockWindow;

    template <class F>
    bool WriteAuthorizedAsync(std::optional<std::string_view> password, F&& action) {
        return protected_.WriteAuthorizedAsync(password, std::forward<F>(action));
    }
    bool UnlockAndWriteWavelengthCalibrationAsync(std::span<const double> coefficients,
                                                  std::optional<std::string_view> password,
                                                  std::stop_token cancellation = {}) {
        return protected_.UnlockAndWriteWavelengthCalibrationAsync(coefficients, password, std::move(cancellation));
    }
    std::vector<uint8_t> ReadUserStorageAsync(int32_t block, std::stop_token cancellation = {}) {
        return protected_.ReadUserStorageAsync(block, std::move(cancellation));
    }
    void UnlockAndWriteUserStorageAsync(int32_t block, std::span<const uint8_t> data,
                                        std::optional<std::string_view> password, std::stop_token cancellation = {}) {
        protected_.UnlockAndWriteUserStorageAsync(block, data, password, std::move(cancellation));
    }
    static protocol::FuncItem ValidateUserStorageBlock(int32_t block) {
        return ProtectedWrites::ValidateUserStorageBlock(block);
    }
    static std::vector<uint8_t> ParseUserStorageResponse(std::span<const uint8_t> frame) {
        return ProtectedWrites::ParseUserStorageResponse(frame);
    }
    int32_t ReadWavelengthAsync(int32_t item, std::stop_token cancellation = {}) {
        return protected_.ReadWavelengthAsync(item, std::move(cancellation));
    }
    void WriteWavelengthAsync(int32_t item, int32_t value, std::stop_token cancellation = {}) {
        protected_.WriteWavelengthAsync(item, value, std::move(cancellation));
    }
    bool WriteDeviceAddress(uint8_t address) { return protected_.WriteDeviceAddress(address); }
    bool WriteSerialNumber(std::string_view serialNumber) { return protected_.WriteSerialNumber(serialNumber); }
    bool SetMasterMode(std::optional<std::string_view> password) { return protected_.SetMasterMode(password); }
    void SetDeviceAddressAuthorized(int32_t address, std::optional<std::string_view> password) {
        protected_.SetDeviceAddressAuthorized(address, password);
    }
    void SetSerialNumberAuthorized(std::string_view serialNumber, std::optional<std::string_view> password) {
        protected_.SetSerialNumberAuthorized(serialNumber, password);
    }
    void SetWavelengthAuthorized(int32_t item, int32_t value, std::optional<std::string_view> password) {
        protected_.SetWavelengthAuthorized(item, value, password);
    }
};

// ---- Template members ------------------------------------------------------------------------

template <class F>
std::invoke_result_t<F&> VX640Controller::RunSerialSessionAsync(const std::string& portName, F&& operation,
                                                                std::stop_token cancellation, bool resetIdentity) {
    return sessions_.Run(
        portName, std::forward<F>(operation), std::move(cancellation),
        resetIdentity ? std::function<void()>([this] { identified_.store(false); }) : std::function<void()>{});
}

template <class F>
void VX640Controller::ReadOptionalAsync(F&& read) {
    try {
        read();
    } catch (const protocol::VX640DeviceException& e) {
        if (e.ErrorCode() != 1) throw;
    }
}

template <class F>
std::invoke_result_t<F&, const ExchangeContext&> VX640Controller::ReadPortItem(F&& reader) {
    return sessions_.InSession([&](SerialSession& session) { return reader(session.Context()); });
}

}  // namespace corvane::controller

// Identification, probe and initialisation, the identity reads, the item reads the
// initialisation caches, the wavelength calibration and the two port-level reads.
#include <cmath>
#include <string>

#include "common/rounding.hpp"
#include "controller/vx640_controller.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sender.hpp"
#include "protocol/spectral_math.hpp"

namespace corvane::controller {

namespace {

using protocol::FuncItem;
namespace Sender = protocol::VX640Protocol::Sender;
namespace Receiver = protocol::VX640Protocol::Receiver;
namespace Adapter = protocol::VX640ProtocolAdapter;

constexpr const char* kTwoBytesMessage = "此寄存器必须返回 2 字节数据。";
constexpr const char* kPixelCountMessage = "设备返回了无效的像素数量。";
constexpr const char* kIntegrationTimeMessage = "设备返回了超出传感器范围的积分时间。";
constexpr const char* kAverageTimesMessage = "设备返回了无效的平均次数。";
constexpr const char* kTecSwitchMessage = "无效的 TEC 开关状态。";
constexpr const char* kAddressMessage = "获取设备地址错误";
constexpr const char* kNoCoefficientsMessage = "未获取到波长校准系数";
constexpr const char* kNullResponse = "Null Response";
constexpr const char* kUnknownResponse = "Unknow Response";

constexpr int32_t kReadBasis = 50;
constexpr int32_t kSlowReadBasis = 100;  // serial number and temperature
constexpr int32_t kReplyLimit = 64;
constexpr int32_t kCoefficientReplyLimit = 5120;
constexpr int32_t kAttempts = 3;

bool AllFinite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

bool AnyNonZero(const std::vector<double>& values) {
    for (double v : values)
        if (v != 0.0) return true;
    return false;
}

// The on/off reading of a read reply: on when the reply is a data reply and its second payload
// byte is 0xAA; any other reply reads as off.
bool OnOffReading(const std::vector<uint8_t>& frame) {
    return frame.size() > 9 && frame[1] == 0xA5 && frame[9] == 0xAA;
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

std::string VX640Controller::FormatVersion(std::span<const uint8_t> payload) {
    if (payload.size() != 2) throw InvalidDataError(kTwoBytesMessage);
    const std::string minor = std::to_string(payload[1]);
    return std::to_string(payload[0]) + "." + (minor.size() < 2 ? "0" + minor : minor);
}

std::vector<uint8_t> VX640Controller::ReadItemFrame(FuncItem item, int32_t timeBasis, int32_t maxRetries,
                                                    int32_t responseBufferLength) {
    const std::vector<uint8_t> request = Sender::GetReadCommand(item);
    return HandleSerialData(request, timeBasis, responseBufferLength, maxRetries);
}

double VX640Controller::ReadScaledItem(FuncItem item, int32_t timeBasis, int32_t maxRetries) {
    const auto* info = protocol::FuncItemCatalogue::Find(item);
    const std::vector<uint8_t> frame = ReadItemFrame(item, timeBasis, maxRetries);
    double value = 0.0;
    switch (info->Read) {
        case protocol::ValueForm::Int16: value = Receiver::ReadInfo<int16_t>(frame); break;
        case protocol::ValueForm::Int32: value = Receiver::ReadInfo<int32_t>(frame); break;
        case protocol::ValueForm::Int64: value = static_cast<double>(Receiver::ReadInfo<int64_t>(frame)); break;
        default: value = Receiver::ReadInfo<double>(frame); break;
    }
    return value / info->ReadScale;
}

// ---- Identity ------------------------------------------------------------------------------

bool VX640Controller::CheckSensorID(int64_t sensorId) {
    if (sensorId < INT32_MIN || sensorId > INT32_MAX) return false;
    const auto* entry = protocol::SpectrometerFactory::GetById(static_cast<int32_t>(sensorId));
    if (entry == nullptr) return false;
    sensorSpec_.store(entry);
    WithData([&](DeviceData& d) {
        d.DeviceInfo.sensorName = std::string(entry->SensorName());
        d.DeviceInfo.pixelCount = entry->SensorPixel();
        d.DeviceInfo.adResolution = entry->SensorADResolution();
        d.Readings.ADResolution = entry->SensorADResolution();
        d.Readings.AdjustableSaturationVoltage = entry->IsAdjustableSaturationVoltage();
        d.Readings.AdjustableGain = entry->IsAdjustableGain();
        d.Readings.HasTEC = entry->IsTEC();
    });
    return true;
}

bool VX640Controller::CheckDeviceCoreAsync() {
    const std::vector<uint8_t> frame = ReadItemFrame(FuncItem::ProductID, kReadBasis, 1);
    const int32_t id = Receiver::ReadInfo<int32_t>(frame);
    if (!CheckSensorID(id)) return false;
    GetDeviceAddressCodeCore(1);
    return true;
}

uint8_t VX640Controller::GetDeviceAddressCodeCore(int32_t maxRetries) {
    const auto payload = Receiver::ReadInfo<std::vector<uint8_t>>(ReadItemFrame(FuncItem::DeviceAddressCode, kReadBasis, maxRetries));
    if (payload.size() != 2 || payload[0] != 0) throw ArgumentNullError(kAddressMessage);
    sessions_.SetAddress(payload[1]);
    return payload[1];
}

std::string VX640Controller::GetSerialNumberCore(int32_t maxRetries) {
    std::string serial = Receiver::ReadInfo<std::string>(ReadItemFrame(FuncItem::SerialNumber, kSlowReadBasis, maxRetries));
    WithData([&](DeviceData& d) { d.DeviceInfo.serialNumber = serial; });
    return serial;
}

std::string VX640Controller::GetFirmwareVersionCore(int32_t maxRetries) {
    const auto payload = Receiver::ReadInfo<std::vector<uint8_t>>(ReadItemFrame(FuncItem::FirmwareVersion, kReadBasis, maxRetries));
    std::string version = FormatVersion(payload);
    WithData([&](DeviceData& d) { d.Readings.FirmwareVersion = version; });
    return version;
}

std::string VX640Controller::GetHardwareVersion() {
    const auto payload = Receiver::ReadInfo<std::vector<uint8_t>>(ReadItemFrame(FuncItem::HardwareVersion));
    std::string version = FormatVersion(payload);
    WithData([&](DeviceData& d) { d.Readings.HardwareVersion = version; });
    return version;
}

std::string VX640Controller::GetTEC0FirmwareVersion() {
    const auto payload = Receiver::ReadInfo<std::vector<uint8_t>>(ReadItemFrame(FuncItem::TEC0FrimwareVersion));
    std::string version = FormatVersion(payload);
    WithData([&](DeviceData& d) { d.Readings.TECFirmwareVersion = version; });
    return version;
}

std::string VX640Controller::GetTEC0HardwareVersion() {
    const auto payload = Receiver::ReadInfo<std::vector<uint8_t>>(ReadItemFrame(FuncItem::TEC0HardwareVersion));
    std::string version = FormatVersion(payload);
    WithData([&](DeviceData& d) { d.Readings.TECHardwareVersion = version; });
    return version;
}

// ---- Probe and initialisation ------------------------------------------------------------

bool VX640Controller::ProbeAsync(const std::string& portName, std::stop_token cancellation) {
    return RunSerialSessionAsync(
        portName,
        [&] {
            identified_.store(false);
            WithData([](DeviceData& d) { d.Readings.FirmwareVersion.clear(); });
            if (!CheckDeviceCoreAsync()) return false;
            GetSerialNumberCore(2);
            try {
                GetFirmwareVersionCore(1);
            } catch (const IoError&) {  // device refusals included
            } catch (const InvalidDataError&) {
            } catch (const TimeoutError&) {
            }
            ThrowIfCancellationRequested(cancellation);
            return true;
        },
        cancellation, false);
}

bool VX640Controller::InitializeDeviceConnection(const std::string& portName, std::stop_token cancellation) {
    return RunSerialSessionAsync(
        portName,
        [&] {
            identified_.store(false);
            WithData([](DeviceData& d) {
                d.Calibration.HasReadCalibration = false;
                d.Calibration.ReadCoefficients.reset();
                d.Calibration.CalibratedWavelengths.clear();
                d.DeviceInfo.rawPixels.clear();
                d.DeviceInfo.pixelValues.clear();
                d.DeviceInfo.pixelPositions.clear();
                d.DeviceInfo.xValues.clear();
            });
            if (!CheckDeviceCoreAsync()) return false;

            const DeviceReadings caps = Readings();  // capability flags set by CheckSensorID
            GetSerialNumberCore(kAttempts);                                      // 1
            GetCCDOutputPixels();                                                // 2
            ReadOptionalAsync([&] { ReadCalibrationCoefficients(); });           // 3
            GetIntegrationTime();                                                // 4
            GetAverageTimes();                                                   // 5
            ReadOptionalAsync([&] { GetHumidity(); });                           // 6
            ReadOptionalAsync([&] { GetTemperature(); });                        // 7
            ReadOptionalAsync([&] { GetFirmwareVersionCore(kAttempts); });       // 8
            ReadOptionalAsync([&] { GetHardwareVersion(); });                    // 9
            ReadOptionalAsync([&] { GetSupplyVoltage(); });                      // 10
            ReadOptionalAsync([&] { GetSpectrumOutputOrder(); });                // 11
            ReadOptionalAsync([&] {                                              // 12
                const uint8_t on = GetFilterState() ? 1 : 0;
                WithData([&](DeviceData& d) { d.Readings.FilterState = on; });
            });
            ReadOptionalAsync([&] {                                              // 13
                const uint8_t on = GetCuterState() ? 1 : 0;
                WithData([&](DeviceData& d) { d.Readings.CutterState = on; });
            });
            if (caps.AdjustableSaturationVoltage) ReadOptionalAsync([&] { GetCMOSSaturationVoltage(); });  // 14
            if (caps.AdjustableGain) ReadOptionalAsync([&] { GetSensorGainStatus(); });                    // 15
            if (caps.HasTEC) {
                ReadOptionalAsync([&] { GetTECChannelCount(); });         // 16
                ReadOptionalAsync([&] { GetTECSwitchStatus(); });         // 17
                ReadOptionalAsync([&] { GetTECStatus(); });               // 18
                ReadOptionalAsync([&] { GetTEC0SetTemperature(); });      // 19
                ReadOptionalAsync([&] { GetTECActualTemperature(); });    // 20
                ReadOptionalAsync([&] { GetTECHeatSinkTemperature(); });  // 21
                ReadOptionalAsync([&] { GetTEC0FirmwareVersion(); });     // 22
                ReadOptionalAsync([&] { GetTEC0HardwareVersion(); });     // 23
            }
            ReadOptionalAsync([&] { GetFixedDelayTriggerTime(); });                 // 24
            ReadOptionalAsync([&] { GetXenonLampTriggerDelay(); });                 // 25
            ReadOptionalAsync([&] { GetPixelLengthOfReadSpectrumCommand(); });      // 26
            ReadOptionalAsync([&] { GetStartingPixelOfReadSpectrumCommand(); });    // 27

            ThrowIfCancellationRequested(cancellation);
            identified_.store(true);
            {
                std::lock_guard lock(acquisitionLock_);
                lastAcquisitionError_.reset();
            }
            return true;
        },
        cancellation, true);
}

// ---- Wavelength calibration --------------------------------------------------------------

std::vector<double> VX640Controller::ReadCalibrationCoefficients() {
    auto coefficients = Receiver::ReadInfo<std::vector<double>>(
        ReadItemFrame(FuncItem::CalibrationCoefficientA0, kReadBasis, kAttempts, kCoefficientReplyLimit));
    ApplyReadCalibration(coefficients);
    return coefficients;
}

void VX640Controller::ApplyReadCalibration(std::vector<double> coefficients) {
    // The table is computed outside the lock, from the pixel index table as it stands now.
    std::vector<double> wavelengths;
    const bool apply = !coefficients.empty() && AllFinite(coefficients) && AnyNonZero(coefficients);
    if (apply) {
        const std::vector<double> pixels = WithData([](const DeviceData& d) { return d.Calibration.PixelIndexTable; });
        wavelengths = protocol::VX640Protocol::MathMethod::WavelengthCalibrate(coefficients, pixels);
    }
    WithData([&](DeviceData& d) {
        d.Calibration.ReadCoefficients = std::move(coefficients);
        d.Calibration.HasReadCalibration = apply;
        d.Calibration.CalibratedWavelengths = std::move(wavelengths);
    });
}

std::vector<double> VX640Controller::CalculateCalibratedWavelengths(std::span<const double> pixels) const {
    const auto coefficients = WithData([](const DeviceData& d) { return d.Calibration.ReadCoefficients; });
    if (!coefficients) throw ArgumentNullError(kNoCoefficientsMessage);
    return protocol::VX640Protocol::MathMethod::WavelengthCalibrate(*coefficients, pixels);
}

// ---- Port-level reads ----------------------------------------------------------------------

namespace {

// One read of `item` on `port`, one attempt; the byte at offset 9 (the low byte of the value).
std::optional<uint8_t> PortItemByte(const std::shared_ptr<serial::ISerialPort>& port, FuncItem item) {
    const std::vector<uint8_t> reply = Adapter::SendNReadData(port, Sender::GetReadCommand(item), kReadBasis, kReplyLimit);
    if (reply.empty()) return std::nullopt;
    if (reply.size() < 10) throw InvalidDataError("响应帧长度不足。");
    return reply[9];
}

}  // namespace

std::string VX640Controller::GetCurrentCommunicationInterface() {
    return ReadPortItem([](const std::shared_ptr<serial::ISerialPort>& port) -> std::string {
        const auto value = PortItemByte(port, FuncItem::CurrentCommunicationInterface);
        if (!value) return kNullResponse;
        switch (*value) {
            case 1: return "USB";
            case 2: return "RS232";
            default: return kUnknownResponse;
        }
    });
}

std::string VX640Controller::GetRS232BaudRate() {
    return ReadPortItem([](const std::shared_ptr<serial::ISerialPort>& port) -> std::string {
        static constexpr const char* kRates[] = {"2400", "4800", "9600", "19200", "38400", "57600", "115200"};
        const auto value = PortItemByte(port, FuncItem::RS232BaudRate);
        if (!value) return kNullResponse;
        if (*value < std::size(kRates)) return kRates[*value];
        return kUnknownResponse;
    });
}

// ---- Item reads ----------------------------------------------------------------------------

int64_t VX640Controller::GetIntegrationTime() {
    const int64_t value = Receiver::ReadInfo<int64_t>(ReadItemFrame(FuncItem::IntegrationTime));
    const auto& sensor = SensorSpec();
    if (value < sensor.MiniExposureTime() || value > sensor.MaxExposureTime())
        throw InvalidDataError(kIntegrationTimeMessage);
    _integrationTime(value);
    return value;
}

int32_t VX640Controller::GetAverageTimes() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::AverageTimes));
    if (value < 1 || value > 128) throw InvalidDataError(kAverageTimesMessage);
    _averageTimes(value);
    return value;
}

double VX640Controller::GetTemperature() {
    const double value = ReadScaledItem(FuncItem::Temperature, kSlowReadBasis);
    WithData([&](DeviceData& d) { d.Readings.Temperature = value; });
    return value;
}

double VX640Controller::GetHumidity() {
    const double value = ReadScaledItem(FuncItem::Humidity);
    WithData([&](DeviceData& d) { d.Readings.Humidity = value; });
    return value;
}

double VX640Controller::GetSupplyVoltage() {
    const double value = ReadScaledItem(FuncItem::SupplyVoltage);
    WithData([&](DeviceData& d) { d.Readings.SupplyVoltage = value; });
    return value;
}

int32_t VX640Controller::GetCCDOutputPixels() {
    const int32_t count = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::CCDOutputPixels));
    if (count < 1 || count > 65535) throw InvalidDataError(kPixelCountMessage);
    std::vector<double> table(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i);
    WithData([&](DeviceData& d) {
        d.DeviceInfo.pixelCount = count;
        d.Calibration.PixelIndexTable = std::move(table);
    });
    return count;
}

double VX640Controller::GetCMOSSaturationVoltage() {
    const double value = RoundHalfEven(ReadScaledItem(FuncItem::CMOSSaturationVoltage) * 100.0) / 100.0;
    WithData([&](DeviceData& d) { d.Readings.CMOSSaturationVoltage = value; });
    return value;
}

bool VX640Controller::GetSpectrumOutputOrder() {
    const auto payload = Receiver::ReadInfo<std::vector<uint8_t>>(ReadItemFrame(FuncItem::SpectralDataSequentialMode));
    if (payload.size() != 2) throw InvalidDataError(kTwoBytesMessage);
    const bool reverse = payload[1] == 0xAA;
    WithData([&](DeviceData& d) { d.Readings.SpectrumOutputOrder = reverse ? "Reverse" : "Normal"; });
    return reverse;
}

bool VX640Controller::GetFilterState() {
    return OnOffReading(ReadItemFrame(FuncItem::FilterState));
}

bool VX640Controller::GetCuterState() {
    return OnOffReading(ReadItemFrame(FuncItem::CuterState));
}

int64_t VX640Controller::GetFixedDelayTriggerTime() {
    const int64_t value = Receiver::ReadInfo<int64_t>(ReadItemFrame(FuncItem::FixedDelayTriggerTime));
    WithData([&](DeviceData& d) { d.Readings.FixedDelayTriggerTime = value; });
    return value;
}

int32_t VX640Controller::GetSensorGainStatus() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::GainGear));
    WithData([&](DeviceData& d) { d.Readings.SensorGainStatus = value; });
    return value;
}

int32_t VX640Controller::GetXenonLampTriggerDelay() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::XenonLampTriggerDelay));
    WithData([&](DeviceData& d) { d.Readings.XenonLampTriggerDelay = value; });
    return value;
}

int32_t VX640Controller::GetStartingPixelOfReadSpectrumCommand() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::StartingPixelOfReadSpectrumCommand));
    WithData([&](DeviceData& d) { d.Readings.StartingPixelOfReadSpectrumCommand = value; });
    return value;
}

int32_t VX640Controller::GetPixelLengthOfReadSpectrumCommand() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::PixelLengthOfReadSpectrumCommand));
    WithData([&](DeviceData& d) { d.Readings.PixelLengthOfReadSpectrumCommand = value; });
    return value;
}

int32_t VX640Controller::GetTECChannelCount() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::TECChannelCount));
    WithData([&](DeviceData& d) { d.Readings.TECChannelCount = value; });
    return value;
}

bool VX640Controller::GetTECSwitchStatus() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::TEC0SwitchStatus));
    if (value != 0 && value != 1) throw InvalidDataError(kTecSwitchMessage);
    WithData([&](DeviceData& d) { d.Readings.TECSwitchStatus = static_cast<uint8_t>(value); });
    return value == 1;
}

int32_t VX640Controller::GetTECStatus() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::TEC0Status));
    WithData([&](DeviceData& d) { d.Readings.TECStatus = value; });
    return value;
}

double VX640Controller::GetTEC0SetTemperature() {
    const double value = ReadScaledItem(FuncItem::TEC0SetTemperature);
    WithData([&](DeviceData& d) { d.Readings.TECSetTemperature = value; });
    return value;
}

double VX640Controller::GetTECActualTemperature() {
    const double value = ReadScaledItem(FuncItem::TEC0ActualTemperature);
    WithData([&](DeviceData& d) { d.Readings.TECActualTemperature = value; });
    return value;
}

double VX640Controller::GetTECHeatSinkTemperature() {
    const double value = ReadScaledItem(FuncItem::TEC0HeatSinkTemperature);
    WithData([&](DeviceData& d) { d.Readings.TECHeatSinkTemperature = value; });
    return value;
}

}  // namespace corvane::controller

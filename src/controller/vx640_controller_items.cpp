// Item access driven by the item catalogue: the one read (read, decode, cache, return) and the
// one write (normalise, send, acknowledge, cache) of every plain item, the named getters and
// writers over them, the items whose rules are their own, and ItemWriter.
#include <algorithm>
#include <exception>
#include <string>
#include <type_traits>
#include <variant>

#include "common/errors.hpp"
#include "common/rounding.hpp"
#include "controller/vx640_controller.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sender.hpp"
#include "serial/port_text.hpp"

namespace corvane::controller {

namespace {

using protocol::FuncItem;
using protocol::FuncItemCatalogue;
using protocol::FuncItemInfo;
using protocol::ValueForm;
namespace Sender = protocol::VX640Protocol::Sender;
namespace Receiver = protocol::VX640Protocol::Receiver;
namespace Adapter = protocol::VX640ProtocolAdapter;

constexpr const char* kTwoBytesMessage = "此寄存器必须返回 2 字节数据。";
constexpr const char* kPixelCountMessage = "设备返回了无效的像素数量。";
constexpr const char* kIntegrationTimeMessage = "设备返回了超出传感器范围的积分时间。";
constexpr const char* kAverageTimesMessage = "设备返回了无效的平均次数。";
constexpr const char* kTecSwitchMessage = "无效的 TEC 开关状态。";
constexpr const char* kAddressMessage = "获取设备地址错误";
constexpr const char* kSerialNumberChangedMessage = "Device serial number changed.";
constexpr const char* kReverseOrder = "Reverse";
constexpr const char* kNormalOrder = "Normal";

constexpr int32_t kAttempts = 3;
constexpr int32_t kReplyLimit = 64;
constexpr uint8_t kOn = 0xAA;  // the low byte of an on/off value that is on

// A reading in the item's form: the on/off forms by their low byte, numbers divided by the
// catalogue's scale, anything else as the receiver decodes it.
template <class T>
T Decode(const FuncItemInfo& info, std::span<const uint8_t> frame) {
    if constexpr (std::is_same_v<T, bool>) {
        // Any reply but a data reply whose low value byte is on reads as off.
        return frame.size() > 9 && frame[1] == 0xA5 && frame[9] == kOn;
    } else if constexpr (std::is_same_v<T, double>) {
        double value = 0.0;
        switch (info.Read) {
            case ValueForm::Int16: value = Receiver::ReadInfo<int16_t>(frame); break;
            case ValueForm::Int32: value = Receiver::ReadInfo<int32_t>(frame); break;
            case ValueForm::Int64: value = static_cast<double>(Receiver::ReadInfo<int64_t>(frame)); break;
            default: value = Receiver::ReadInfo<double>(frame); break;
        }
        return value / info.ReadScale;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Text items read as text; the byte items read as text are versions.
        if (info.Read == ValueForm::Bytes)
            return VX640Controller::FormatVersion(Receiver::ReadInfo<std::vector<uint8_t>>(frame));
        return Receiver::ReadInfo<std::string>(frame);
    } else {
        return Receiver::ReadInfo<T>(frame);
    }
}

// The value of an on/off write.
int64_t OnOffValue(bool on) { return on ? kOn : 0; }

}  // namespace

// ---- The one read and the one write ----------------------------------------------------------

std::vector<uint8_t> VX640Controller::ReadItemFrame(FuncItem item, int32_t maxRetries, int32_t responseBufferLength) {
    const int32_t basis = FuncItemCatalogue::Get(item).ReadBasis;
    return HandleSerialData(Sender::GetReadCommand(item), basis, responseBufferLength, maxRetries);
}

template <class T>
void VX640Controller::CacheReading(FuncItem item, const T& value) {
    std::visit(
        [&](auto field) {
            if constexpr (!std::is_same_v<decltype(field), std::monostate>) {
                using Member = std::remove_reference_t<decltype(std::declval<DeviceReadings&>().*field)>;
                if constexpr (std::is_constructible_v<Member, const T&>)
                    WithData([&](DeviceData& d) { d.Readings.*field = static_cast<Member>(value); });
            }
        },
        FuncItemCatalogue::Get(item).Cache);
}

template <class T, class Check>
T VX640Controller::ReadItem(FuncItem item, int32_t maxRetries, Check&& check) {
    T value = check(Decode<T>(FuncItemCatalogue::Get(item), ReadItemFrame(item, maxRetries, kReplyLimit)));
    CacheReading(item, value);
    return value;
}

std::optional<int64_t> VX640Controller::WriteItem(FuncItem item, int64_t value) {
    const FuncItemInfo& info = FuncItemCatalogue::Get(item);
    const int64_t sent = info.Range.Clamp(value);
    if (!ItemWriter([&](const ExchangeContext& link) { return Adapter::WriteItem(link, item, sent); }))
        return std::nullopt;
    if (info.Write == ValueForm::OnOff)
        CacheReading(item, (sent & 0xFF) == kOn);
    else if (info.ReadScale != 1)
        CacheReading(item, static_cast<double>(sent) / info.ReadScale);
    else
        CacheReading(item, sent);
    return sent;
}

// ---- Plain reads -----------------------------------------------------------------------------

double VX640Controller::GetTemperature() { return ReadItem<double>(FuncItem::Temperature); }
double VX640Controller::GetHumidity() { return ReadItem<double>(FuncItem::Humidity); }
double VX640Controller::GetSupplyVoltage() { return ReadItem<double>(FuncItem::SupplyVoltage); }
double VX640Controller::GetADReferenceVoltage() { return ReadItem<double>(FuncItem::ADReferenceVoltage); }
int32_t VX640Controller::GetADResolution() { return ReadItem<int32_t>(FuncItem::ADResolution); }
// Not cached: the stored smoothing is the host's.
int32_t VX640Controller::GetSmoothingCoefficient() { return ReadItem<int32_t>(FuncItem::SmoothingCoefficient); }
bool VX640Controller::GetFilterState() { return ReadItem<bool>(FuncItem::FilterState); }
bool VX640Controller::GetCuterState() { return ReadItem<bool>(FuncItem::CuterState); }
int64_t VX640Controller::GetFixedDelayTriggerTime() { return ReadItem<int64_t>(FuncItem::FixedDelayTriggerTime); }
int32_t VX640Controller::GetSensorGainStatus() { return ReadItem<int32_t>(FuncItem::GainGear); }
int32_t VX640Controller::GetXenonLampTriggerDelay() { return ReadItem<int32_t>(FuncItem::XenonLampTriggerDelay); }
int32_t VX640Controller::GetStartingPixelOfReadSpectrumCommand() {
    return ReadItem<int32_t>(FuncItem::StartingPixelOfReadSpectrumCommand);
}
int32_t VX640Controller::GetPixelLengthOfReadSpectrumCommand() {
    return ReadItem<int32_t>(FuncItem::PixelLengthOfReadSpectrumCommand);
}
int32_t VX640Controller::GetTECChannelCount() { return ReadItem<int32_t>(FuncItem::TECChannelCount); }
int32_t VX640Controller::GetTECStatus() { return ReadItem<int32_t>(FuncItem::TEC0Status); }
double VX640Controller::GetTEC0SetTemperature() { return ReadItem<double>(FuncItem::TEC0SetTemperature); }
double VX640Controller::GetTECActualTemperature() { return ReadItem<double>(FuncItem::TEC0ActualTemperature); }
double VX640Controller::GetTECHeatSinkTemperature() { return ReadItem<double>(FuncItem::TEC0HeatSinkTemperature); }
std::string VX640Controller::GetHardwareVersion() { return ReadItem<std::string>(FuncItem::HardwareVersion); }
std::string VX640Controller::GetTEC0FirmwareVersion() { return ReadItem<std::string>(FuncItem::TEC0FrimwareVersion); }
std::string VX640Controller::GetTEC0HardwareVersion() { return ReadItem<std::string>(FuncItem::TEC0HardwareVersion); }

// ---- Identity reads ------------------------------------------------------------------------

bool VX640Controller::CheckDeviceCoreAsync() {
    if (!CheckSensorID(ReadItem<int32_t>(FuncItem::ProductID, 1))) return false;
    GetDeviceAddressCodeCore(1);
    return true;
}

// The address is the runner's: every later request goes out with it.
uint8_t VX640Controller::GetDeviceAddressCodeCore(int32_t maxRetries) {
    const auto payload = ReadItem<std::vector<uint8_t>>(FuncItem::DeviceAddressCode, maxRetries);
    if (payload.size() != 2 || payload[0] != 0) throw ArgumentNullError(kAddressMessage);
    sessions_.SetAddress(payload[1]);
    return payload[1];
}

// The serial number belongs to the identity record, not the readings.
std::string VX640Controller::GetSerialNumberCore(int32_t maxRetries) {
    std::string serial = ReadItem<std::string>(FuncItem::SerialNumber, maxRetries);
    WithData([&](DeviceData& d) { d.DeviceInfo.serialNumber = serial; });
    return serial;
}

// Only the serial number is read, and nothing is cached: the device that answers may be another.
void VX640Controller::CheckSameDevice() {
    const std::string expected = SerialNumber();
    if (serial::IsBlank(expected)) return;  // never identified: nothing to compare with
    const FuncItem item = FuncItem::SerialNumber;
    const auto current = Decode<std::string>(FuncItemCatalogue::Get(item), ReadItemFrame(item, 2, kReplyLimit));
    if (current != expected) throw NotFoundError(kSerialNumberChangedMessage);
}

std::string VX640Controller::GetFirmwareVersionCore(int32_t maxRetries) {
    return ReadItem<std::string>(FuncItem::FirmwareVersion, maxRetries);
}

// ---- Reads with rules of their own -------------------------------------------------------------

std::string VX640Controller::FormatVersion(std::span<const uint8_t> payload) {
    if (payload.size() != 2) throw InvalidDataError(kTwoBytesMessage);
    const std::string minor = std::to_string(payload[1]);
    return std::to_string(payload[0]) + "." + (minor.size() < 2 ? "0" + minor : minor);
}

// Valid only within the sensor's exposure range, and stored in the parameters.
int64_t VX640Controller::GetIntegrationTime() {
    const auto& sensor = SensorSpec();
    const int64_t value = ReadItem<int64_t>(FuncItem::IntegrationTime, kAttempts, [&](int64_t v) {
        if (v < sensor.MiniExposureTime() || v > sensor.MaxExposureTime())
            throw InvalidDataError(kIntegrationTimeMessage);
        return v;
    });
    _integrationTime(value);
    return value;
}

// Valid only within the item's range, and stored in the parameters.
int32_t VX640Controller::GetAverageTimes() {
    const int32_t value = ReadItem<int32_t>(FuncItem::AverageTimes, kAttempts, [](int32_t v) {
        if (!FuncItemCatalogue::Get(FuncItem::AverageTimes).Range.Contains(v))
            throw InvalidDataError(kAverageTimesMessage);
        return v;
    });
    _averageTimes(value);
    return value;
}

// Only 0 and 1 are states.
bool VX640Controller::GetTECSwitchStatus() {
    return ReadItem<int32_t>(FuncItem::TEC0SwitchStatus, kAttempts, [](int32_t v) {
               if (v != 0 && v != 1) throw InvalidDataError(kTecSwitchMessage);
               return v;
           }) == 1;
}

// Rounded to hundredths (ties to even), as the write sends it.
double VX640Controller::GetCMOSSaturationVoltage() {
    return ReadItem<double>(FuncItem::CMOSSaturationVoltage, kAttempts,
                            [](double v) { return RoundHalfEven(v * 100.0) / 100.0; });
}

// The pixel count belongs to the identity record and sizes the pixel index table.
int32_t VX640Controller::GetCCDOutputPixels() {
    const int32_t count = ReadItem<int32_t>(FuncItem::CCDOutputPixels);
    if (count < 1 || count > 65535) throw InvalidDataError(kPixelCountMessage);
    std::vector<double> table(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i);
    WithData([&](DeviceData& d) {
        d.DeviceInfo.pixelCount = count;
        d.Calibration.PixelIndexTable = std::move(table);
    });
    return count;
}

// Two payload bytes, cached as text.
bool VX640Controller::GetSpectrumOutputOrder() {
    const auto payload = ReadItem<std::vector<uint8_t>>(FuncItem::SpectralDataSequentialMode);
    if (payload.size() != 2) throw InvalidDataError(kTwoBytesMessage);
    const bool reverse = payload[1] == kOn;
    CacheReading(FuncItem::SpectralDataSequentialMode, std::string(reverse ? kReverseOrder : kNormalOrder));
    return reverse;
}

// ---- ItemWriter ------------------------------------------------------------------------------

bool VX640Controller::ItemWriter(const PortWrite& write) {
    try {
        // Stale bytes left on the line would be read as the acknowledgement.
        SerialSession* session = CurrentSession();
        if (session != nullptr && session->Authorized) {
            session->Port->DiscardInBuffer();
            return write(session->Context());
        }
        return RunSerialSessionAsync(
            _devicePortName(),
            [&] {
                const SerialSession& session = *CurrentSession();
                session.Port->DiscardInBuffer();
                return write(session.Context());
            },
            std::stop_token{}, false);
    } catch (const std::exception& e) {
        if (PropagateItemErrors()) throw;
        OnErrorInfosUpdated(std::string(e.what()));
        return false;
    }
}

// ---- Plain writes ----------------------------------------------------------------------------

bool VX640Controller::WriteSmoothingCoefficient(int32_t coefficient) {
    return WriteItem(FuncItem::SmoothingCoefficient, coefficient).has_value();
}
bool VX640Controller::WriteFilterState(bool on) { return WriteItem(FuncItem::FilterState, OnOffValue(on)).has_value(); }
bool VX640Controller::WriteCuterState(bool on) { return WriteItem(FuncItem::CuterState, OnOffValue(on)).has_value(); }
bool VX640Controller::WriteFixedDelayTriggerTime(int64_t delay) {
    return WriteItem(FuncItem::FixedDelayTriggerTime, delay).has_value();
}
bool VX640Controller::WriteXenonLampTriggerDelay(int32_t delay) {
    return WriteItem(FuncItem::XenonLampTriggerDelay, delay).has_value();
}
bool VX640Controller::WriteSensorGainStatus(int32_t gain) { return WriteItem(FuncItem::GainGear, gain).has_value(); }
bool VX640Controller::WriteCMOSSaturationVoltage(double volts) {
    return WriteItem(FuncItem::CMOSSaturationVoltage, Adapter::SaturationVoltageToWire(volts)).has_value();
}

// ---- Writes with rules of their own ------------------------------------------------------------

// Within the sensor's exposure range first; stored in the parameters.
bool VX640Controller::WriteIntegrationTime(int64_t microseconds) {
    const auto sent =
        WriteItem(FuncItem::IntegrationTime, AcquisitionParameters::ClampIntegrationTime(SensorSpec(), microseconds));
    if (sent) _integrationTime(*sent);
    return sent.has_value();
}

// Stored in the parameters.
bool VX640Controller::WriteAverageTimes(int32_t averageTimes) {
    const auto sent = WriteItem(FuncItem::AverageTimes, averageTimes);
    if (sent) _averageTimes(static_cast<int32_t>(*sent));
    return sent.has_value();
}

// The window must lie on the sensor.
bool VX640Controller::WriteStartingPixelOfReadSpectrumCommand(int32_t startPixel) {
    const int32_t pixels = SensorSpec().SensorPixel();
    return WriteItem(FuncItem::StartingPixelOfReadSpectrumCommand, std::clamp(startPixel, 0, std::max(pixels - 1, 0)))
        .has_value();
}

// At least one pixel, at most the sensor's.
bool VX640Controller::WritePixelLengthOfReadSpectrumCommand(int32_t pixelLength) {
    const int32_t pixels = SensorSpec().SensorPixel();
    return WriteItem(FuncItem::PixelLengthOfReadSpectrumCommand, std::clamp(pixelLength, 1, std::max(pixels, 1)))
        .has_value();
}

// Cached as text.
bool VX640Controller::WriteSpectrumOutputOrder(bool reverse) {
    const bool acknowledged = WriteItem(FuncItem::SpectralDataSequentialMode, OnOffValue(reverse)).has_value();
    if (acknowledged)
        CacheReading(FuncItem::SpectralDataSequentialMode, std::string(reverse ? kReverseOrder : kNormalOrder));
    return acknowledged;
}

}  // namespace corvane::controller

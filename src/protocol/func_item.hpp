// The VX640 item codes and, for each, everything its plain reads and writes need: the read form
// and scale, the time basis of a read, the write form and data width, the fixed range a written
// value is clamped to, the rule that sends and acknowledges a write, and the cached reading the
// item fills. Every code goes on the wire as 00 followed by the code (bytes 2, 3).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "protocol/device_readings.hpp"

namespace corvane::protocol {

enum class FuncItem : uint8_t {
    IntegrationTime = 0x00,
    AverageTimes = 0x01,
    SmoothingCoefficient = 0x02,
    Temperature = 0x03,
    Humidity = 0x04,
    SupplyVoltage = 0x05,
    Heartbeat = 0x06,
    UserOutputIO = 0x07,
    UserInputIO = 0x08,
    SerialNumber = 0x09,
    SoftwareAcquireSpectra = 0x0A,
    HardWareTriggeredSpectra = 0x0B,
    SpectralState = 0x0C,
    AverageOffsetEnable = 0x0D,
    ADReferenceVoltage = 0x0E,
    ADResolution = 0x0F,
    CCDOutputParameters = 0x10,
    CCDOutputPixels = 0x11,
    ProductID = 0x12,
    FirmwareVersion = 0x13,
    HardwareVersion = 0x14,
    AD9826HardwareBias = 0x15,
    AD9826REDChannelBias = 0x16,
    AD9826REDChannelGain = 0x17,
    CurrentCommunicationInterface = 0x18,
    RS232BaudRate = 0x19,
    StopSoftwareObtainSpectra = 0x1A,
    CCDEffectivePixels = 0x1B,
    DeviceAddressCode = 0x1C,
    SoftwareContinuouslyAcquiresSpectra = 0x1D,
    SoftwareContinuouslyAcquiresSpectralFrameIntervals = 0x1E,
    UnlockMasterMode = 0x1F,
    HardwareTriggerSpectrumTransmissionDataMode = 0x20,
    S_IO3Frequency = 0x21,
    S_IO3DutyCycle = 0x22,
    S_IO3PulseNumber = 0x23,
    SpectralDataSequentialMode = 0x24,
    CMOSSaturationVoltage = 0x25,
    FilterState = 0x26,
    FilterThreshold = 0x27,
    FilterMagnification = 0x28,
    StartingWavelength = 0x29,
    EndWavelength = 0x2A,
    ShutterPhase = 0x2B,
    ShutterSwitchStatus = 0x2C,
    StartingImageThreshold = 0x2D,
    SpectrometerTriggerMode = 0x2E,
    FixedDelayTriggerTime = 0x2F,
    IntegrationTimeLinearFilterState = 0x30,
    CuterState = 0x31,
    CuterReferencePixels = 0x32,
    CuterThreshold = 0x33,
    HardwareVersionArchive = 0x36,
    ExternalPowerSupplyVoltage = 0x37,
    GainGear = 0x38,
    XenonLampTriggerDelay = 0x39,
    StartingPixelOfReadSpectrumCommand = 0x4D,
    PixelLengthOfReadSpectrumCommand = 0x4E,
    SignalOfSpecifiedPixelSegment = 0x4F,
    CustomStorageArea = 0x50,
    CalibrationCoefficientA0 = 0x51,
    IntensityCalibrationConstantA = 0x52,
    IntensityCalibrationConstantB = 0x53,
    IntensityCalibrationConstantC = 0x54,
    IntensityCalibrationConstantD = 0x55,
    IntensityCalibrationConstantE = 0x56,
    IntensityCalibrationConstantF = 0x57,
    IntensityCalibrationConstantG = 0x58,
    IntensityCalibrationConstantH = 0x59,
    TECChannelCount = 0xC0,
    TEC0SwitchStatus = 0xC1,
    TEC0ChannelReopened = 0xC2,
    TEC0Status = 0xC3,
    TEC0SetTemperature = 0xC4,
    TEC0ActualTemperature = 0xC5,
    TEC0HeatSinkTemperature = 0xC6,
    TEC0Voltage = 0xC7,
    TEC0Current = 0xC8,
    TEC0PowerVoltage = 0xC9,
    TEC0FrimwareVersion = 0xD3,
    TEC0HardwareVersion = 0xD4,
};

constexpr uint8_t ToCode(FuncItem item) noexcept { return static_cast<uint8_t>(item); }

// How a value travels in a payload.
enum class ValueForm : uint8_t {
    None,                // no dedicated operation (the toolkit can still send the code)
    Int16,               // exactly 2 bytes, big-endian, two's complement
    Int32,               // 1..4 bytes, big-endian, unsigned, at most 2^31 - 1
    Int64,               // 1..8 bytes, big-endian, unsigned, at most 2^63 - 1
    Double,              // 1..8 bytes read as an unsigned integer, then divided by ReadScale
    Text,                // ASCII, trailing NULs removed
    Bytes,               // the payload unchanged; the controller interprets it
    Doubles,             // consecutive IEEE 754 binary64 values, big-endian
    OnOff,               // 00 AA on, 00 00 off
    LineMask,            // 16-bit output-line mask, big-endian
    UnlockFrame,         // 17-byte pass-phrase field
    AcquisitionRequest,  // a read request carrying acquisition parameters
    SegmentRequest,      // a read request carrying a pixel segment
};

constexpr std::string_view ValueFormName(ValueForm form) noexcept {
    switch (form) {
        case ValueForm::None: return "None";
        case ValueForm::Int16: return "Int16";
        case ValueForm::Int32: return "Int32";
        case ValueForm::Int64: return "Int64";
        case ValueForm::Double: return "Double";
        case ValueForm::Text: return "Text";
        case ValueForm::Bytes: return "Bytes";
        case ValueForm::Doubles: return "Doubles";
        case ValueForm::OnOff: return "OnOff";
        case ValueForm::LineMask: return "LineMask";
        case ValueForm::UnlockFrame: return "UnlockFrame";
        case ValueForm::AcquisitionRequest: return "AcquisitionRequest";
        case ValueForm::SegmentRequest: return "SegmentRequest";
    }
    return "Unknown";
}

// How a write goes out and what acknowledges it.
enum class WriteRule : uint8_t {
    None,       // no plain write
    Setting,    // time basis 50, reply limit 64; exactly 4 bytes, A6 and an intact CRC
    Parameter,  // time basis 50, reply limit 64; byte 1 of the reply is A6
    Control,    // time basis 40, reply limit 128; byte 1 of the reply is A6
};

// The fixed range a written value is clamped to; empty when there is none (or it depends on the
// sensor).
struct ValueRange {
    int64_t Min = 0;
    int64_t Max = -1;

    constexpr bool IsFixed() const noexcept { return Min <= Max; }
    constexpr bool Contains(int64_t value) const noexcept { return !IsFixed() || (value >= Min && value <= Max); }
    constexpr int64_t Clamp(int64_t value) const noexcept {
        if (!IsFixed()) return value;
        return value < Min ? Min : value > Max ? Max : value;
    }
};

// The cached reading an item's reads and acknowledged writes fill (none: nothing is cached, or
// the item fills something other than a reading).
using ReadingField = std::variant<std::monostate, double DeviceReadings::*, int32_t DeviceReadings::*,
                                  int64_t DeviceReadings::*, uint8_t DeviceReadings::*, std::string DeviceReadings::*>;

struct FuncItemInfo {
    FuncItem Item;
    std::string_view Name;
    ValueForm Read;
    int32_t ReadScale;  // divisor applied to a numeric reading (1 when the value is used as read)
    ValueForm Write;
    int32_t WriteWidth;  // data bytes of a write; 0 when there is no write or its width varies
    WriteRule Rule = WriteRule::None;
    ValueRange Range{};
    ReadingField Cache{};
    int32_t ReadBasis = 50;  // time basis of a read, ms
};

namespace detail {
using F = FuncItem;
using V = ValueForm;
using R = WriteRule;
using D = DeviceReadings;
inline constexpr FuncItemInfo kFuncItems[] = {
    {F::IntegrationTime, "IntegrationTime", V::Int64, 1, V::Int64, 4, R::Setting, {1, 65535000}},
    {F::AverageTimes, "AverageTimes", V::Int32, 1, V::Int32, 2, R::Setting, {1, 128}},
    {F::SmoothingCoefficient, "SmoothingCoefficient", V::Int32, 1, V::Int32, 2, R::Setting, {0, 256}},
    {F::Temperature, "Temperature", V::Double, 10, V::None, 0, R::None, {}, &D::Temperature, 100},
    {F::Humidity, "Humidity", V::Double, 10, V::None, 0, R::None, {}, &D::Humidity},
    {F::SupplyVoltage, "SupplyVoltage", V::Double, 100, V::None, 0, R::None, {}, &D::SupplyVoltage},
    {F::Heartbeat, "Heartbeat", V::None, 1, V::None, 0},
    {F::UserOutputIO, "UserOutputIO", V::Bytes, 1, V::LineMask, 2, R::Control},
    {F::UserInputIO, "UserInputIO", V::Bytes, 1, V::None, 0},
    {F::SerialNumber, "SerialNumber", V::Text, 1, V::Text, 0, R::Parameter, {}, {}, 100},  // width = character count
    {F::SoftwareAcquireSpectra, "SoftwareAcquireSpectra", V::AcquisitionRequest, 1, V::None, 0},
    {F::HardWareTriggeredSpectra, "HardWareTriggeredSpectra", V::AcquisitionRequest, 1, V::None, 0},
    {F::SpectralState, "SpectralState", V::None, 1, V::None, 0},
    {F::AverageOffsetEnable, "AverageOffsetEnable", V::None, 1, V::None, 0},
    {F::ADReferenceVoltage, "ADReferenceVoltage", V::Double, 100, V::None, 0, R::None, {}, &D::ADReferenceVoltage},
    {F::ADResolution, "ADResolution", V::Int32, 1, V::None, 0, R::None, {}, &D::ADResolution},
    {F::CCDOutputParameters, "CCDOutputParameters", V::None, 1, V::None, 0},
    {F::CCDOutputPixels, "CCDOutputPixels", V::Int32, 1, V::None, 0},
    {F::ProductID, "ProductID", V::Int32, 1, V::None, 0},
    {F::FirmwareVersion, "FirmwareVersion", V::Bytes, 1, V::None, 0, R::None, {}, &D::FirmwareVersion},
    {F::HardwareVersion, "HardwareVersion", V::Bytes, 1, V::None, 0, R::None, {}, &D::HardwareVersion},
    {F::AD9826HardwareBias, "AD9826HardwareBias", V::None, 1, V::None, 0},
    {F::AD9826REDChannelBias, "AD9826REDChannelBias", V::None, 1, V::None, 0},
    {F::AD9826REDChannelGain, "AD9826REDChannelGain", V::None, 1, V::None, 0},
    {F::CurrentCommunicationInterface, "CurrentCommunicationInterface", V::Bytes, 1, V::None, 0},
    {F::RS232BaudRate, "RS232BaudRate", V::Bytes, 1, V::None, 0},
    {F::StopSoftwareObtainSpectra, "StopSoftwareObtainSpectra", V::None, 1, V::None, 0},
    {F::CCDEffectivePixels, "CCDEffectivePixels", V::None, 1, V::None, 0},
    {F::DeviceAddressCode,
     "DeviceAddressCode",
     V::Bytes,
     1,
     V::Bytes,
     2,
     R::Parameter,
     {0, 255}},  // written as 00, address
    {F::SoftwareContinuouslyAcquiresSpectra, "SoftwareContinuouslyAcquiresSpectra", V::None, 1, V::None, 0},
    {F::SoftwareContinuouslyAcquiresSpectralFrameIntervals, "SoftwareContinuouslyAcquiresSpectralFrameIntervals",
     V::None, 1, V::None, 0},
    {F::UnlockMasterMode, "UnlockMasterMode", V::None, 1, V::UnlockFrame, 17, R::Control},
    {F::HardwareTriggerSpectrumTransmissionDataMode, "HardwareTriggerSpectrumTransmissionDataMode", V::None, 1, V::None,
     0},
    {F::S_IO3Frequency, "S_IO3Frequency", V::None, 1, V::None, 0},
    {F::S_IO3DutyCycle, "S_IO3DutyCycle", V::None, 1, V::None, 0},
    {F::S_IO3PulseNumber, "S_IO3PulseNumber", V::None, 1, V::None, 0},
    {F::SpectralDataSequentialMode,
     "SpectralDataSequentialMode",
     V::Bytes,
     1,
     V::OnOff,
     2,
     R::Control,
     {},
     &D::SpectrumOutputOrder},
    {F::CMOSSaturationVoltage,
     "CMOSSaturationVoltage",
     V::Double,
     100,
     V::Int32,
     2,
     R::Parameter,
     {},
     &D::CMOSSaturationVoltage},
    {F::FilterState, "FilterState", V::OnOff, 1, V::OnOff, 2, R::Control, {}, &D::FilterState},
    {F::FilterThreshold, "FilterThreshold", V::None, 1, V::None, 0},
    {F::FilterMagnification, "FilterMagnification", V::None, 1, V::None, 0},
    {F::StartingWavelength, "StartingWavelength", V::Int32, 1, V::Int32, 2},
    {F::EndWavelength, "EndWavelength", V::Int32, 1, V::Int32, 2},
    {F::ShutterPhase, "ShutterPhase", V::None, 1, V::None, 0},
    {F::ShutterSwitchStatus, "ShutterSwitchStatus", V::None, 1, V::None, 0},
    {F::StartingImageThreshold, "StartingImageThreshold", V::None, 1, V::None, 0},
    {F::SpectrometerTriggerMode, "SpectrometerTriggerMode", V::None, 1, V::None, 0},
    {F::FixedDelayTriggerTime,
     "FixedDelayTriggerTime",
     V::Int64,
     1,
     V::Int64,
     4,
     R::Control,
     {},
     &D::FixedDelayTriggerTime},
    {F::IntegrationTimeLinearFilterState, "IntegrationTimeLinearFilterState", V::None, 1, V::None, 0},
    {F::CuterState, "CuterState", V::OnOff, 1, V::OnOff, 2, R::Control, {}, &D::CutterState},
    {F::CuterReferencePixels, "CuterReferencePixels", V::None, 1, V::None, 0},
    {F::CuterThreshold, "CuterThreshold", V::None, 1, V::None, 0},
    {F::HardwareVersionArchive, "HardwareVersionArchive", V::None, 1, V::None, 0},
    {F::ExternalPowerSupplyVoltage, "ExternalPowerSupplyVoltage", V::None, 1, V::None, 0},
    {F::GainGear, "GainGear", V::Int32, 1, V::Int32, 2, R::Control, {}, &D::SensorGainStatus},
    {F::XenonLampTriggerDelay,
     "XenonLampTriggerDelay",
     V::Int32,
     1,
     V::Int32,
     2,
     R::Control,
     {},
     &D::XenonLampTriggerDelay},
    {F::StartingPixelOfReadSpectrumCommand,
     "StartingPixelOfReadSpectrumCommand",
     V::Int32,
     1,
     V::Int32,
     2,
     R::Control,
     {},
     &D::StartingPixelOfReadSpectrumCommand},
    {F::PixelLengthOfReadSpectrumCommand,
     "PixelLengthOfReadSpectrumCommand",
     V::Int32,
     1,
     V::Int32,
     2,
     R::Control,
     {},
     &D::PixelLengthOfReadSpectrumCommand},
    {F::SignalOfSpecifiedPixelSegment, "SignalOfSpecifiedPixelSegment", V::SegmentRequest, 1, V::None, 0},
    {F::CustomStorageArea, "CustomStorageArea", V::None, 1, V::None, 0},
    {F::CalibrationCoefficientA0, "CalibrationCoefficientA0", V::Doubles, 1, V::Doubles, 64},
    {F::IntensityCalibrationConstantA, "IntensityCalibrationConstantA", V::Bytes, 1, V::Bytes, 2048},
    {F::IntensityCalibrationConstantB, "IntensityCalibrationConstantB", V::Bytes, 1, V::Bytes, 2048},
    {F::IntensityCalibrationConstantC, "IntensityCalibrationConstantC", V::Bytes, 1, V::Bytes, 2048},
    {F::IntensityCalibrationConstantD, "IntensityCalibrationConstantD", V::Bytes, 1, V::Bytes, 2048},
    {F::IntensityCalibrationConstantE, "IntensityCalibrationConstantE", V::Bytes, 1, V::Bytes, 2048},
    {F::IntensityCalibrationConstantF, "IntensityCalibrationConstantF", V::Bytes, 1, V::Bytes, 2048},
    {F::IntensityCalibrationConstantG, "IntensityCalibrationConstantG", V::Bytes, 1, V::Bytes, 2048},
    {F::IntensityCalibrationConstantH, "IntensityCalibrationConstantH", V::Bytes, 1, V::Bytes, 2048},
    {F::TECChannelCount, "TECChannelCount", V::Int32, 1, V::None, 0, R::None, {}, &D::TECChannelCount},
    {F::TEC0SwitchStatus, "TEC0SwitchStatus", V::Int32, 1, V::None, 0, R::None, {}, &D::TECSwitchStatus},
    {F::TEC0ChannelReopened, "TEC0ChannelReopened", V::None, 1, V::None, 0},
    {F::TEC0Status, "TEC0Status", V::Int32, 1, V::None, 0, R::None, {}, &D::TECStatus},
    {F::TEC0SetTemperature, "TEC0SetTemperature", V::Int16, 100, V::None, 0, R::None, {}, &D::TECSetTemperature},
    {F::TEC0ActualTemperature,
     "TEC0ActualTemperature",
     V::Int16,
     100,
     V::None,
     0,
     R::None,
     {},
     &D::TECActualTemperature},
    {F::TEC0HeatSinkTemperature,
     "TEC0HeatSinkTemperature",
     V::Int16,
     100,
     V::None,
     0,
     R::None,
     {},
     &D::TECHeatSinkTemperature},
    {F::TEC0Voltage, "TEC0Voltage", V::None, 1, V::None, 0},
    {F::TEC0Current, "TEC0Current", V::None, 1, V::None, 0},
    {F::TEC0PowerVoltage, "TEC0PowerVoltage", V::None, 1, V::None, 0},
    {F::TEC0FrimwareVersion, "TEC0FrimwareVersion", V::Bytes, 1, V::None, 0, R::None, {}, &D::TECFirmwareVersion},
    {F::TEC0HardwareVersion, "TEC0HardwareVersion", V::Bytes, 1, V::None, 0, R::None, {}, &D::TECHardwareVersion},
};
}  // namespace detail

struct FuncItemCatalogue {
    // Every defined item, in code order.
    static constexpr std::span<const FuncItemInfo> All() noexcept { return detail::kFuncItems; }

    // The entry for a code, or nullptr when the code is not a defined item.
    static constexpr const FuncItemInfo* Find(uint8_t code) noexcept {
        for (const auto& info : detail::kFuncItems)
            if (ToCode(info.Item) == code) return &info;
        return nullptr;
    }
    static constexpr const FuncItemInfo* Find(FuncItem item) noexcept { return Find(ToCode(item)); }

    static constexpr bool IsDefined(uint8_t code) noexcept { return Find(code) != nullptr; }

    // The entry of a defined item (every FuncItem value has one).
    static constexpr const FuncItemInfo& Get(FuncItem item) noexcept { return *Find(item); }
};

}  // namespace corvane::protocol

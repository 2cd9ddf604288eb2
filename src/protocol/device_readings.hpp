// The values a controller caches from a VX640: the item catalogue names, for each item, the
// member its reads and acknowledged writes fill.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::protocol {

// Values cached from the device.
struct DeviceReadings {
    double Temperature = -1.0;
    double Humidity = -1.0;
    double SupplyVoltage = -1.0;
    double ADReferenceVoltage = -1.0;
    double CMOSSaturationVoltage = 2.0;
    int64_t FixedDelayTriggerTime = 0;
    double TECActualTemperature = 0.0;
    double TECSetTemperature = 0.0;
    double TECHeatSinkTemperature = 0.0;
    int32_t ADResolution = -1;
    int32_t SensorGainStatus = -1;
    int32_t StartingPixelOfReadSpectrumCommand = 0;
    int32_t PixelLengthOfReadSpectrumCommand = 2048;
    int32_t XenonLampTriggerDelay = 0;
    int32_t TECChannelCount = 0;
    int32_t TECStatus = 0;
    uint8_t TECSwitchStatus = 0;
    uint8_t CutterState = 0;  // 1 on, 0 off
    uint8_t FilterState = 0;  // 1 on, 0 off
    std::string FirmwareVersion;
    std::string HardwareVersion;
    std::string SpectrumOutputOrder;  // "Reverse" or "Normal" once read
    std::string TECFirmwareVersion;
    std::string TECHardwareVersion;
    // Capabilities of the identified sensor.
    bool AdjustableSaturationVoltage = false;
    bool AdjustableGain = false;
    bool HasTEC = false;
};

}  // namespace corvane::protocol

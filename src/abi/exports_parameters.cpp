// Parameter exports: the typed getters and the unprotected setters of a spectrometer. Every one
// is an exclusive device call; setters fail with kNotAcknowledgedMessage when the device did not
// acknowledge.
#include "abi/device_exports.hpp"
#include "abi/sensor_info.hpp"
#include "corvane/corvane.h"

using namespace corvane;
using abi::DeviceExports::Get;
using abi::DeviceExports::GetText;
using abi::DeviceExports::Set;
using controller::VX640Controller;

// ---- Getters ---------------------------------------------------------------------------------

CORVANE_EXPORT VX640_GetADReferenceVoltage(int64_t device, double* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetADReferenceVoltage(); });
}

CORVANE_EXPORT VX640_GetADResolution(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetADResolution(); });
}

CORVANE_EXPORT VX640_GetAverageTimes(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetAverageTimes(); });
}

CORVANE_EXPORT VX640_GetCCDOutputPixels(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetCCDOutputPixels(); });
}

CORVANE_EXPORT VX640_GetCMOSSaturationVoltage(int64_t device, double* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetCMOSSaturationVoltage(); });
}

CORVANE_EXPORT VX640_GetCuterState(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetCuterState() ? 1 : 0; });
}

CORVANE_EXPORT VX640_GetDeviceAddressCode(int64_t device, uint8_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetDeviceAddressCodeCore(3); });
}

CORVANE_EXPORT VX640_GetFilterState(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetFilterState() ? 1 : 0; });
}

CORVANE_EXPORT VX640_GetFixedDelayTriggerTime(int64_t device, int64_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetFixedDelayTriggerTime(); });
}

CORVANE_EXPORT VX640_GetHumidity(int64_t device, double* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetHumidity(); });
}

CORVANE_EXPORT VX640_GetIntegrationTime(int64_t device, int64_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetIntegrationTime(); });
}

CORVANE_EXPORT VX640_GetPixelLengthOfReadSpectrumCommand(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetPixelLengthOfReadSpectrumCommand(); });
}

CORVANE_EXPORT VX640_GetSensorGainStatus(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetSensorGainStatus(); });
}

CORVANE_EXPORT VX640_GetSmoothingCoefficient(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetSmoothingCoefficient(); });
}

CORVANE_EXPORT VX640_GetSpectrumOutputOrder(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetSpectrumOutputOrder() ? 1 : 0; });
}

CORVANE_EXPORT VX640_GetStartingPixelOfReadSpectrumCommand(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetStartingPixelOfReadSpectrumCommand(); });
}

CORVANE_EXPORT VX640_GetSupplyVoltage(int64_t device, double* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetSupplyVoltage(); });
}

CORVANE_EXPORT VX640_GetTEC0SetTemperature(int64_t device, double* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetTEC0SetTemperature(); });
}

CORVANE_EXPORT VX640_GetTECActualTemperature(int64_t device, double* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetTECActualTemperature(); });
}

CORVANE_EXPORT VX640_GetTECChannelCount(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetTECChannelCount(); });
}

CORVANE_EXPORT VX640_GetTECHeatSinkTemperature(int64_t device, double* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetTECHeatSinkTemperature(); });
}

CORVANE_EXPORT VX640_GetTECStatus(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetTECStatus(); });
}

CORVANE_EXPORT VX640_GetTECSwitchStatus(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetTECSwitchStatus() ? 1 : 0; });
}

CORVANE_EXPORT VX640_GetTemperature(int64_t device, double* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetTemperature(); });
}

CORVANE_EXPORT VX640_GetXenonLampTriggerDelay(int64_t device, int32_t* value) {
    return Get(device, value, [](VX640Controller& c) { return c.GetXenonLampTriggerDelay(); });
}

CORVANE_EXPORT VX640_GetFirmwareVersion(int64_t device, char* buffer, size_t capacity, size_t* required) {
    return GetText(device, buffer, capacity, required, [](VX640Controller& c) { return c.GetFirmwareVersionCore(3); });
}

CORVANE_EXPORT VX640_GetHardwareVersion(int64_t device, char* buffer, size_t capacity, size_t* required) {
    return GetText(device, buffer, capacity, required, [](VX640Controller& c) { return c.GetHardwareVersion(); });
}

CORVANE_EXPORT VX640_GetSerialNumber(int64_t device, char* buffer, size_t capacity, size_t* required) {
    return GetText(device, buffer, capacity, required, [](VX640Controller& c) { return c.GetSerialNumberCore(3); });
}

CORVANE_EXPORT VX640_GetTEC0FirmwareVersion(int64_t device, char* buffer, size_t capacity, size_t* required) {
    return GetText(device, buffer, capacity, required, [](VX640Controller& c) { return c.GetTEC0FirmwareVersion(); });
}

CORVANE_EXPORT VX640_GetTEC0HardwareVersion(int64_t device, char* buffer, size_t capacity, size_t* required) {
    return GetText(device, buffer, capacity, required, [](VX640Controller& c) { return c.GetTEC0HardwareVersion(); });
}

// The catalogue entry of the device's current sensor; no device exchange.
CORVANE_EXPORT VX640_GetSensorInfo(int64_t device, VX640SensorInfo* info) {
    return abi::GuardCall([&] {
        abi::OutputStruct(info);
        abi::Exports::WithDevice(device, [&](VX640Controller& c) { abi::FillSensorInfo(&c.SensorSpec(), info); });
    });
}

// ---- Setters ---------------------------------------------------------------------------------

CORVANE_EXPORT VX640_SetAverageTimes(int64_t device, int32_t value) {
    return Set(device, [&](VX640Controller& c) { return c.WriteAverageTimes(value); });
}

CORVANE_EXPORT VX640_SetFixedDelayTriggerTime(int64_t device, int64_t value) {
    return Set(device, [&](VX640Controller& c) { return c.WriteFixedDelayTriggerTime(value); });
}

CORVANE_EXPORT VX640_SetIntegrationTime(int64_t device, int64_t value) {
    return Set(device, [&](VX640Controller& c) { return c.WriteIntegrationTime(value); });
}

CORVANE_EXPORT VX640_SetPixelLengthOfReadSpectrumCommand(int64_t device, int32_t value) {
    return Set(device, [&](VX640Controller& c) { return c.WritePixelLengthOfReadSpectrumCommand(value); });
}

CORVANE_EXPORT VX640_SetSmoothingCoefficient(int64_t device, int32_t value) {
    return Set(device, [&](VX640Controller& c) { return c.WriteSmoothingCoefficient(value); });
}

CORVANE_EXPORT VX640_SetStartingPixelOfReadSpectrumCommand(int64_t device, int32_t value) {
    return Set(device, [&](VX640Controller& c) { return c.WriteStartingPixelOfReadSpectrumCommand(value); });
}

CORVANE_EXPORT VX640_SetXenonLampTriggerDelay(int64_t device, int32_t value) {
    return Set(device, [&](VX640Controller& c) { return c.WriteXenonLampTriggerDelay(value); });
}

CORVANE_EXPORT VX640_SetCuterState(int64_t device, int32_t value) {
    return Set(
        device, [&] { return abi::BooleanValue(value); },
        [](VX640Controller& c, bool on) { return c.WriteCuterState(on); });
}

CORVANE_EXPORT VX640_SetFilterState(int64_t device, int32_t value) {
    return Set(
        device, [&] { return abi::BooleanValue(value); },
        [](VX640Controller& c, bool on) { return c.WriteFilterState(on); });
}

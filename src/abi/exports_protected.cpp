// Protected settings behind an unlock, the wavelength range and calibration, and user storage.
// Every export is one exclusive device operation. A null pass phrase reaches the controller as
// an absent one, so it fails with the controller's own "missing" message.
#include <cstring>
#include <optional>
#include <string>

#include "abi/abi.hpp"
#include "abi/device_calls.hpp"
#include "abi/device_exports.hpp"
#include "corvane/corvane.h"

using namespace corvane;
using namespace corvane::abi;
using corvane::controller::VX640Controller;

namespace {

constexpr std::size_t kUserStorageBytes = 2048;

std::optional<std::string> Password(const char* password) {
    if (password == nullptr) return std::nullopt;
    return ReadText(password);
}

std::optional<std::string_view> View(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Wipes a pass phrase copy when the export returns.
struct PasswordCopy {
    std::optional<std::string> text;
    explicit PasswordCopy(const char* password) : text(Password(password)) {}
    ~PasswordCopy() {
        if (text) {
            volatile char* p = text->data();
            for (std::size_t i = 0; i < text->size(); ++i) p[i] = 0;
        }
    }
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;
    std::optional<std::string_view> view() const { return View(text); }
};

int32_t SetWavelength(int64_t device, int32_t item, int32_t value, const char* password) {
    return GuardCall([&] {
        const PasswordCopy pass(password);
        Exports::WithDevice(device, [&](VX640Controller& c) { c.SetWavelengthAuthorized(item, value, pass.view()); });
    });
}

int32_t GetWavelength(int64_t device, int32_t item, int32_t* value) {
    return GuardCall([&] {
        Output(value);
        *value = Exports::WithDevice(device, [&](VX640Controller& c) { return c.ReadWavelengthAsync(item); });
    });
}

}  // namespace

extern "C" {

CORVANE_EXPORT VX640_SetSensorGainStatus(int64_t device, int32_t value, const char* password) {
    return GuardCall([&] {
        const PasswordCopy pass(password);
        Exports::WithDevice(device, [&](VX640Controller& c) {
            c.WriteAuthorizedAsync(pass.view(), [&] { return c.WriteSensorGainStatus(value); });
        });
    });
}

CORVANE_EXPORT VX640_SetCMOSSaturationVoltage(int64_t device, double value, const char* password) {
    return GuardCall([&] {
        const PasswordCopy pass(password);
        Exports::WithDevice(device, [&](VX640Controller& c) {
            c.WriteAuthorizedAsync(pass.view(), [&] { return c.WriteCMOSSaturationVoltage(value); });
        });
    });
}

CORVANE_EXPORT VX640_SetSpectrumOutputOrder(int64_t device, int32_t value, const char* password) {
    return GuardCall([&] {
        const PasswordCopy pass(password);
        Exports::WithDevice(device, [&](VX640Controller& c) {
            const bool reverse = BooleanValue(value);
            c.WriteAuthorizedAsync(pass.view(), [&] { return c.WriteSpectrumOutputOrder(reverse); });
        });
    });
}

CORVANE_EXPORT VX640_SetDeviceAddress(int64_t device, int32_t address, const char* password) {
    return GuardCall([&] {
        const PasswordCopy pass(password);
        Exports::WithDevice(device, [&](VX640Controller& c) { c.SetDeviceAddressAuthorized(address, pass.view()); });
    });
}

CORVANE_EXPORT VX640_SetSerialNumber(int64_t device, const char* serial, const char* password) {
    return GuardCall([&] {
        const std::string text = ReadText(serial);
        const PasswordCopy pass(password);
        Exports::WithDevice(device, [&](VX640Controller& c) { c.SetSerialNumberAuthorized(text, pass.view()); });
    });
}

CORVANE_EXPORT VX640_SetStartingWavelength(int64_t device, int32_t value, const char* password) {
    return SetWavelength(device, VX640_ITEM_STARTING_WAVELENGTH, value, password);
}

CORVANE_EXPORT VX640_SetEndWavelength(int64_t device, int32_t value, const char* password) {
    return SetWavelength(device, VX640_ITEM_END_WAVELENGTH, value, password);
}

CORVANE_EXPORT VX640_GetStartingWavelength(int64_t device, int32_t* value) {
    return GetWavelength(device, VX640_ITEM_STARTING_WAVELENGTH, value);
}

CORVANE_EXPORT VX640_GetEndWavelength(int64_t device, int32_t* value) {
    return GetWavelength(device, VX640_ITEM_END_WAVELENGTH, value);
}

CORVANE_EXPORT VX640_SetWavelengthCalibration(int64_t device, const double* coefficients, size_t count,
                                              const char* password) {
    return GuardCall([&] {
        const std::vector<double> values = ReadDoubles(coefficients, count);
        const PasswordCopy pass(password);
        Exports::WithDevice(
            device, [&](VX640Controller& c) { c.UnlockAndWriteWavelengthCalibrationAsync(values, pass.view()); });
    });
}

CORVANE_EXPORT VX640_GetWavelengthCalibration(int64_t device, double* buffer, size_t capacity, size_t* count) {
    return GuardCall([&] {
        *Output(count) = 0;
        const std::vector<double> coefficients =
            Exports::WithDevice(device, [&](VX640Controller& c) { return c.ReadCalibrationCoefficients(); });
        WriteDoubles(coefficients, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_GetWavelengths(int64_t device, double* buffer, size_t capacity, size_t* count) {
    return GuardCall([&] {
        *Output(count) = 0;
        const std::vector<double> wavelengths = Exports::WithDevice(device, [&](VX640Controller& c) {
            return c.CalculateCalibratedWavelengths(c.Calibration().PixelIndexTable);
        });
        WriteDoubles(wavelengths, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_ReadUserStorage(int64_t device, int32_t block, uint8_t* buffer, size_t capacity,
                                     size_t* required) {
    return GuardCall([&] {
        Output(required);
        const std::vector<uint8_t> data = Exports::WithDevice(device, [&](VX640Controller& c) {
            VX640Controller::ValidateUserStorageBlock(block);
            *required = kUserStorageBytes;
            if (buffer == nullptr || capacity < kUserStorageBytes) throw AbiError(kBufferError, "Expected 2048 bytes.");
            return c.ReadUserStorageAsync(block);
        });
        std::memcpy(buffer, data.data(), kUserStorageBytes);
    });
}

CORVANE_EXPORT VX640_WriteUserStorage(int64_t device, int32_t block, const uint8_t* data, size_t length,
                                      const char* password) {
    return GuardCall([&] {
        const std::vector<uint8_t> bytes = ReadBytes(data, length);
        const PasswordCopy pass(password);
        Exports::WithDevice(device,
                            [&](VX640Controller& c) { c.UnlockAndWriteUserStorageAsync(block, bytes, pass.view()); });
    });
}

CORVANE_EXPORT VX640_SetMasterMode(int64_t device, const char* password) {
    return DeviceExports::Set(
        device, [&] { return PasswordCopy(password); },
        [](VX640Controller& c, const PasswordCopy& pass) { return c.SetMasterMode(pass.view()); });
}

}  // extern "C"

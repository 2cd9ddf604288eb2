// The protected writes of one spectrometer: settings the device accepts only after an unlock
// with a caller-supplied pass phrase. The library stores no pass phrase, and none appears in
// any message it raises. No write request goes out once 10 s have passed since the unlock frame
// was sent.
//
// Pass phrases come from the caller and go only into the unlock frame. They are never copied
// into a message: every failure carries a fixed text, a device's refusal (address, function and
// error code) or a time-out text of the frame reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "protocol/func_item.hpp"

namespace corvane::controller {

class VX640Controller;

class ProtectedWrites {
public:
    using ProtectedExchange = std::function<std::vector<uint8_t>(std::span<const uint8_t> request)>;
    using StopwatchClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds kUnlockWindow{10};

    explicit ProtectedWrites(VX640Controller& owner) : owner_(owner) {}
    ProtectedWrites(const ProtectedWrites&) = delete;
    ProtectedWrites& operator=(const ProtectedWrites&) = delete;

    // The action form: unlock, then run `action` (returning nothing) inside the authorized
    // session; the acknowledged-write form: `action` returns the acknowledgement and false fails
    // with kNotAcknowledgedMessage (IoError). Both return true. A missing or
    // empty pass phrase is ArgumentError "Missing password." naming `password`; an unlock that
    // is not acknowledged is InvalidDataError, one acknowledged too late TimeoutError.
    template <class F>
    bool WriteAuthorizedAsync(std::optional<std::string_view> password, F&& action) {
        if constexpr (std::is_same_v<std::invoke_result_t<F&>, bool>) {
            bool acknowledged = false;
            RunAuthorizedSession(password, [&] { acknowledged = action(); });
            if (!acknowledged) throw IoError(kNotAcknowledgedMessage);
        } else {
            RunAuthorizedSession(password, [&] { action(); });
        }
        return true;
    }

    // Writes up to 8 coefficients (the rest are dropped) after checking that the device behind
    // the port carries the identified serial number, reads them back, compares them and applies
    // them as the read calibration. Unusable coefficients fail before any device traffic.
    bool UnlockAndWriteWavelengthCalibrationAsync(std::span<const double> coefficients,
                                                  std::optional<std::string_view> password,
                                                  std::stop_token cancellation);

    // User storage blocks are the items 0x52..0x59, 2048 bytes each.
    std::vector<uint8_t> ReadUserStorageAsync(int32_t block, std::stop_token cancellation);
    void UnlockAndWriteUserStorageAsync(int32_t block, std::span<const uint8_t> data,
                                        std::optional<std::string_view> password, std::stop_token cancellation);
    static protocol::FuncItem ValidateUserStorageBlock(int32_t block);
    static std::vector<uint8_t> ParseUserStorageResponse(std::span<const uint8_t> frame);

    // Starting (0x29) and end (0x2A) wavelength, 0..65535. A write inside an authorized
    // session goes out once on its port; outside one it is a plain frame exchange of its own.
    int32_t ReadWavelengthAsync(int32_t item, std::stop_token cancellation);
    void WriteWavelengthAsync(int32_t item, int32_t value, std::stop_token cancellation);

    // Item writes behind the unlock (inside an authorized session they use its port). An
    // acknowledged address becomes the address of every later request.
    bool WriteDeviceAddress(uint8_t address);
    bool WriteSerialNumber(std::string_view serialNumber);
    // Sends only the unlock frame; whether the device acknowledged it.
    bool SetMasterMode(std::optional<std::string_view> password);

    // The sequences behind the exports. Arguments are checked before the unlock is sent.
    // Address 0..255 (ArgumentOutOfRange "address").
    void SetDeviceAddressAuthorized(int32_t address, std::optional<std::string_view> password);
    // 1 to 40 ASCII characters ("Expected 1–40 ASCII characters."), written behind the unlock
    // and read back ("Serial number verification failed." when it differs).
    void SetSerialNumberAuthorized(std::string_view serialNumber, std::optional<std::string_view> password);
    void SetWavelengthAuthorized(int32_t item, int32_t value, std::optional<std::string_view> password);

    // The clock of the unlock stopwatch (steady clock by default); a simulated device's test can
    // make time pass faster. Set it while the controller is idle.
    void SetStopwatchClock(StopwatchClock clock);

private:
    // The unlocked session of both WriteAuthorizedAsync forms.
    void RunAuthorizedSession(std::optional<std::string_view> password, const std::function<void()>& action);
    std::chrono::steady_clock::time_point StopwatchNow() const;

    // The calibration sequence on `exchange`: serial check, unlock, write of item 0x51,
    // read-back and comparison with the written values padded with zeros to 8; returns the
    // values read back.
    std::vector<double> ExecuteCalibrationWriteAsync(const std::string& expectedSerial,
                                                     std::span<const double> coefficients, std::string_view password,
                                                     const ProtectedExchange& exchange, std::stop_token cancellation);
    void WriteUserStorageCoreAsync(std::span<const uint8_t> command, std::string_view password,
                                   std::stop_token cancellation);
    void ExecuteStorageWriteAsync(std::string_view password, const ProtectedExchange& exchange,
                                  std::span<const uint8_t> command, std::stop_token cancellation);
    static std::vector<uint8_t> CreateUserStorageWriteCommand(int32_t block, std::span<const uint8_t> data);
    int32_t ReadWavelengthCoreAsync(protocol::FuncItem item, std::stop_token cancellation);
    void WriteWavelengthCoreAsync(protocol::FuncItem item, int32_t value, std::stop_token cancellation);
    static protocol::FuncItem ValidateWavelengthItem(int32_t item);
    static int32_t ValidateWavelengthValue(int32_t value);

    VX640Controller& owner_;
    mutable std::mutex stopwatchMutex_;
    StopwatchClock stopwatchClock_;
};

}  // namespace corvane::controller

// Identification, probe and initialisation, the wavelength calibration and the two port-level
// reads.
#include <cmath>
#include <string>

#include "controller/vx640_controller.hpp"
#include "link/frame_messages.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sender.hpp"
#include "protocol/spectral_math.hpp"

namespace corvane::controller {

namespace {

using protocol::FuncItem;
namespace Sender = protocol::VX640Protocol::Sender;
namespace Receiver = protocol::VX640Protocol::Receiver;
namespace Adapter = protocol::VX640ProtocolAdapter;

constexpr const char* kNoCoefficientsMessage = "未获取到波长校准系数";
constexpr const char* kNullResponse = "Null Response";
constexpr const char* kUnknownResponse = "Unknow Response";

constexpr int32_t kReadBasis = 50;
// Passed to SendNReadData as the reply length limit for the single-value port reads, whose value
// sits within the first ten bytes.
constexpr int32_t kReplyLimit = 64;
// The coefficient reply carries a list of doubles, so it gets a far larger limit than the 64 bytes
// of the single-value reads.
constexpr int32_t kCoefficientReplyLimit = 5120;
constexpr int32_t kAttempts = 3;

// NaN and both infinities fail the test. An empty list passes, which is why ApplyReadCalibration
// checks for emptiness separately.
bool AllFinite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// An empty list gives false, and -0.0 counts as zero. NaN compares unequal to 0.0 and so counts as
// non-zero; ApplyReadCalibration runs AllFinite first to exclude it.
bool AnyNonZero(const std::vector<double>& values) {
    for (double v : values)
        if (v != 0.0) return true;
    return false;
}

}  // namespace

// ---- Identity ------------------------------------------------------------------------------

bool VX640Controller::CheckSensorID(int64_t sensorId) {
    // The range test has to precede the narrowing cast: 4294967297 would otherwise become 1 and
    // could match the entry of a different sensor.
    if (sensorId < INT32_MIN || sensorId > INT32_MAX) return false;
    const auto* entry = protocol::SpectrometerFactory::GetById(static_cast<int32_t>(sensorId));
    if (entry == nullptr) return false;
    // The unknown id has already returned, so a failed check leaves the earlier sensor entry and
    // device data untouched.
    sensorSpec_.store(entry);
    WithData([&](DeviceData& d) {
        d.DeviceInfo.sensorName = std::string(entry->SensorName());
        // This is the catalogue's count. GetCCDOutputPixels later replaces it with the count the
        // device itself reports.
        d.DeviceInfo.pixelCount = entry->SensorPixel();
        d.DeviceInfo.adResolution = entry->SensorADResolution();
        d.Readings.ADResolution = entry->SensorADResolution();
        d.Readings.AdjustableSaturationVoltage = entry->IsAdjustableSaturationVoltage();
        d.Readings.AdjustableGain = entry->IsAdjustableGain();
        d.Readings.HasTEC = entry->IsTEC();
    });
    return true;
}

// ---- Probe and initialisation ------------------------------------------------------------

bool VX640Controller::ProbeAsync(const std::string& portName, std::stop_token cancellation) {
    sessions_.ForgetNode();  // this operation identifies the device itself
    return RunSerialSessionAsync(
        portName,
        [&] {
            // A probe leaves this false even when it succeeds; InitializeDeviceConnection sets it
            // after its complete series of reads.
            identified_.store(false);
            // The firmware read below may fail without failing the probe, so the old text is
            // cleared first; otherwise the version of an earlier device would remain.
            WithData([](DeviceData& d) { d.Readings.FirmwareVersion.clear(); });
            // This must be the first exchange: it reads the product id, selects the sensor entry
            // and sets the device address that the later requests carry.
            if (!CheckDeviceCoreAsync()) return false;
            GetSerialNumberCore(2);
            // The firmware version is optional here: these three kinds of error leave it empty and
            // the probe still succeeds. The serial number is read outside the try, so its failure
            // ends the probe.
            try {
                GetFirmwareVersionCore(1);
            } catch (const IoError&) {  // device refusals included
            } catch (const InvalidDataError&) {
            } catch (const TimeoutError&) {}
            // A cancellation that arrives during the last read is caught here instead of being
            // returned as a successful probe.
            ThrowIfCancellationRequested(cancellation);
            return true;
        },
        cancellation, false);
}

bool VX640Controller::InitializeDeviceConnection(const std::string& portName, std::stop_token cancellation) {
    sessions_.ForgetNode();  // this operation identifies the device itself
    return RunSerialSessionAsync(
        portName,
        [&] {
            // Stays false until the end of the sequence, so an exception in any required read
            // leaves the device unidentified.
            identified_.store(false);
            // These values depend on the device that was connected before. The coefficient read
            // below is optional, so without this reset a failure there would leave the old
            // calibration in place.
            WithData([](DeviceData& d) {
                d.Calibration.HasReadCalibration = false;
                d.Calibration.ReadCoefficients.reset();
                d.Calibration.CalibratedWavelengths.clear();
                d.LastSpectrum.reset();
            });
            if (!CheckDeviceCoreAsync()) return false;

            // The copy has to be taken after the check above, because until then the flags may
            // still describe an earlier sensor.
            const DeviceReadings caps = Readings();                         // capability flags set by CheckSensorID
            // Reads called directly, like this one, are required: their exceptions leave the
            // lambda and end the initialisation. The others go through ReadOptionalAsync.
            GetSerialNumberCore(kAttempts);                                 // 1
            // Must precede the coefficient read, which computes wavelengths over the pixel index
            // table built here. A count of 2048 gives the indices 0 to 2047.
            GetCCDOutputPixels();                                           // 2
            ReadOptionalAsync([&] { ReadCalibrationCoefficients(); });      // 3
            // The reply is checked against the exposure range of the sensor entry, so this relies
            // on CheckSensorID having chosen the right one.
            GetIntegrationTime();                                           // 4
            GetAverageTimes();                                              // 5
            ReadOptionalAsync([&] { GetHumidity(); });                      // 6
            ReadOptionalAsync([&] { GetTemperature(); });                   // 7
            ReadOptionalAsync([&] { GetFirmwareVersionCore(kAttempts); });  // 8
            ReadOptionalAsync([&] { GetHardwareVersion(); });               // 9
            ReadOptionalAsync([&] { GetSupplyVoltage(); });                 // 10
            ReadOptionalAsync([&] { GetSpectrumOutputOrder(); });           // 11
            ReadOptionalAsync([&] { GetFilterState(); });                   // 12
            ReadOptionalAsync([&] { GetCuterState(); });                    // 13
            // Items that depend on a capability are requested only when the catalogue entry says
            // the sensor has it.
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
            ReadOptionalAsync([&] { GetFixedDelayTriggerTime(); });               // 24
            ReadOptionalAsync([&] { GetXenonLampTriggerDelay(); });               // 25
            ReadOptionalAsync([&] { GetPixelLengthOfReadSpectrumCommand(); });    // 26
            ReadOptionalAsync([&] { GetStartingPixelOfReadSpectrumCommand(); });  // 27

            // Checked before identified_ is set, so a cancelled initialisation does not count as
            // an identified device.
            ThrowIfCancellationRequested(cancellation);
            identified_.store(true);
            acquisition_.ClearLastError();
            return true;
        },
        cancellation, true);
}

// ---- Wavelength calibration --------------------------------------------------------------

std::vector<double> VX640Controller::ReadCalibrationCoefficients() {
    // One request for the A0 item is decoded as the whole coefficient list.
    auto coefficients = Receiver::ReadInfo<std::vector<double>>(
        ReadItemFrame(FuncItem::CalibrationCoefficientA0, kAttempts, kCoefficientReplyLimit));
    // The list is passed by value, so the moves inside ApplyReadCalibration do not empty the one
    // returned to the caller.
    ApplyReadCalibration(coefficients);
    return coefficients;
}

// Stores the coefficients whether or not they are usable, and HasReadCalibration records the
// verdict. A list of 0, 0, 0, 0 is kept in ReadCoefficients, but the flag is false and the
// wavelength table is empty.
void VX640Controller::ApplyReadCalibration(std::vector<double> coefficients) {
    // The table is computed outside the lock, from the pixel index table as it stands now.
    std::vector<double> wavelengths;
    const bool apply = !coefficients.empty() && AllFinite(coefficients) && AnyNonZero(coefficients);
    if (apply) {
        // The lambda returns a copy of the table, so the calculation does not hold a reference
        // into the shared data.
        const std::vector<double> pixels = WithData([](const DeviceData& d) { return d.Calibration.PixelIndexTable; });
        wavelengths = protocol::VX640Protocol::MathMethod::WavelengthCalibrate(coefficients, pixels);
    }
    // All three fields change in one step under the lock, so a reader cannot pair new coefficients
    // with the old wavelengths.
    WithData([&](DeviceData& d) {
        d.Calibration.ReadCoefficients = std::move(coefficients);
        d.Calibration.HasReadCalibration = apply;
        d.Calibration.CalibratedWavelengths = std::move(wavelengths);
    });
}

// Works on the caller's pixels and stores nothing. It needs only a stored coefficient list and
// does not consult HasReadCalibration.
std::vector<double> VX640Controller::CalculateCalibratedWavelengths(std::span<const double> pixels) const {
    const auto coefficients = WithData([](const DeviceData& d) { return d.Calibration.ReadCoefficients; });
    // The optional is without a value after initialisation resets it and until a coefficient read
    // succeeds; an empty list that was read does not throw here.
    if (!coefficients) throw ArgumentNullError(kNoCoefficientsMessage);
    return protocol::VX640Protocol::MathMethod::WavelengthCalibrate(*coefficients, pixels);
}

// ---- Port-level reads ----------------------------------------------------------------------

namespace {

// One read of `item` on `port`, one attempt; the byte at offset 9 (the low byte of the value).
std::optional<uint8_t> PortItemByte(const ExchangeContext& link, FuncItem item) {
    const std::vector<uint8_t> reply =
        Adapter::SendNReadData(link, Sender::GetReadCommand(item), kReadBasis, kReplyLimit);
    // No reply at all is kept apart from a short one: the callers turn it into the null response
    // text, while a short reply throws.
    if (reply.empty()) return std::nullopt;
    // Offset 9 is the tenth byte, so a reply of 9 bytes is refused before the index below could
    // run past its end.
    if (reply.size() < 10) throw InvalidDataError(link::messages::kResponseTooShort);
    return reply[9];
}

}  // namespace

std::string VX640Controller::GetCurrentCommunicationInterface() {
    return ReadPortItem([](const ExchangeContext& link) -> std::string {
        const auto value = PortItemByte(link, FuncItem::CurrentCommunicationInterface);
        if (!value) return kNullResponse;
        // Only the codes 1 and 2 have names; any other value, 0 included, gives the unknown
        // response text.
        switch (*value) {
            case 1: return "USB";
            case 2: return "RS232";
            default: return kUnknownResponse;
        }
    });
}

std::string VX640Controller::GetRS232BaudRate() {
    return ReadPortItem([](const ExchangeContext& link) -> std::string {
        // The device's code is the index into this table, so the order matters: 0 is 2400, 3 is
        // 19200 and 6 is 115200.
        static constexpr const char* kRates[] = {"2400", "4800", "9600", "19200", "38400", "57600", "115200"};
        const auto value = PortItemByte(link, FuncItem::RS232BaudRate);
        if (!value) return kNullResponse;
        // The byte is unsigned, so the upper bound is enough. Code 7 is the first one past the
        // table and falls through to the unknown text.
        if (*value < std::size(kRates)) return kRates[*value];
        return kUnknownResponse;
    });
}

}  // namespace corvane::controller

// Parameter access: the reads the initialisation does not make, ItemWriter and the write family.
#include <algorithm>
#include <exception>
#include <string>

#include "controller/vx640_controller.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sender.hpp"

namespace corvane::controller {

namespace {

using protocol::FuncItem;
using PortPtr = std::shared_ptr<serial::ISerialPort>;
namespace Receiver = protocol::VX640Protocol::Receiver;
namespace Adapter = protocol::VX640ProtocolAdapter;

// The widest integration time the 4-byte field of the write request carries.
constexpr int64_t kWireIntegrationTimeMin = 1;
constexpr int64_t kWireIntegrationTimeMax = 65535000;

}  // namespace

// ---- Reads -----------------------------------------------------------------------------------

int32_t VX640Controller::GetSmoothingCoefficient() {
    // The decoded value goes straight to the caller without touching the stored readings.
    return Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::SmoothingCoefficient));
}

double VX640Controller::GetADReferenceVoltage() {
    const double value = ReadScaledItem(FuncItem::ADReferenceVoltage);
    // Reached only when the read has succeeded, so an exception leaves the previous reading in
    // place.
    WithData([&](DeviceData& d) { d.Readings.ADReferenceVoltage = value; });
    return value;
}

int32_t VX640Controller::GetADResolution() {
    const int32_t value = Receiver::ReadInfo<int32_t>(ReadItemFrame(FuncItem::ADResolution));
    // Replaces the resolution that CheckSensorID took from the sensor catalogue with the one the
    // device reports.
    WithData([&](DeviceData& d) { d.Readings.ADResolution = value; });
    return value;
}

// ---- ItemWriter ------------------------------------------------------------------------------

bool VX640Controller::ItemWriter(const PortWrite& write) {
    // The try covers both routes, so a failure to open a session is handled in the same way as a
    // failure of the write itself.
    try {
        // Stale bytes left on the line would be read as the acknowledgement.
        SerialSession* session = CurrentSession();
        // Inside an authorised session the write uses that session's port. Otherwise a session is
        // run on the device's port for this one write.
        if (session != nullptr && session->Authorized) {
            session->Port->DiscardInBuffer();
            return write(session->Port);
        }
        return RunSerialSessionAsync(
            _devicePortName(),
            [&] {
                // The session has to be looked up again: the pointer above was fetched before
                // RunSerialSessionAsync started this one, and was null or not authorised.
                const PortPtr& port = CurrentSession()->Port;
                port->DiscardInBuffer();
                return write(port);
            },
            std::stop_token{}, false);
    } catch (const std::exception& e) {
        // The bare throw passes on the original exception with its type intact, for callers that
        // need to tell the errors apart.
        if (PropagateItemErrors()) throw;
        // Here the error becomes a message and a false result, so false can mean either a write
        // that returned false or an exception already reported.
        OnErrorInfosUpdated(std::string(e.what()));
        return false;
    }
}

// ---- Writes ----------------------------------------------------------------------------------

bool VX640Controller::WriteIntegrationTime(int64_t microseconds) {
    const auto& sensor = SensorSpec();
    const int64_t inRange = std::clamp<int64_t>(microseconds, sensor.MiniExposureTime(), sensor.MaxExposureTime());
    // The wire limit is applied last so that it holds whatever the sensor allows: with a sensor
    // maximum of 100000000, a request for 70000000 is sent as 65535000.
    const int64_t sent = std::clamp(inRange, kWireIntegrationTimeMin, kWireIntegrationTimeMax);
    const bool acknowledged = ItemWriter([&](const PortPtr& port) { return Adapter::SetIntegrationTime(port, sent); });
    // Stores the clamped value rather than the requested one, and only after the acknowledgement,
    // so the parameters follow what the device accepted.
    if (acknowledged) _integrationTime(sent);
    return acknowledged;
}

bool VX640Controller::WriteAverageTimes(int32_t averageTimes) {
    // Out-of-range requests are adjusted, not refused: 0 is sent as 1 and 500 as 128.
    const int32_t sent = std::clamp(averageTimes, 1, 128);
    const bool acknowledged = ItemWriter([&](const PortPtr& port) { return Adapter::SetAverageTimes(port, sent); });
    if (acknowledged) _averageTimes(sent);
    return acknowledged;
}

bool VX640Controller::WriteSmoothingCoefficient(int32_t coefficient) {
    // The coefficient is handed on as given, and the result reports only the acknowledgement; no
    // reading is updated.
    return ItemWriter([&](const PortPtr& port) { return Adapter::SetSmoothingCoefficient(port, coefficient); });
}

bool VX640Controller::WriteFilterState(bool on) {
    return ItemWriter([&](const PortPtr& port) { return Adapter::SetFilterState(port, on); });
}

bool VX640Controller::WriteCuterState(bool on) {
    return ItemWriter([&](const PortPtr& port) { return Adapter::SetCuterState(port, on); });
}

bool VX640Controller::WriteFixedDelayTriggerTime(int64_t delay) {
    return ItemWriter([&](const PortPtr& port) { return Adapter::SetFixedDelayTriggerTime(port, delay); });
}

bool VX640Controller::WriteXenonLampTriggerDelay(int32_t delay) {
    return ItemWriter([&](const PortPtr& port) { return Adapter::SetXenonLampTriggerDelay(port, delay); });
}

bool VX640Controller::WriteStartingPixelOfReadSpectrumCommand(int32_t startPixel) {
    const protocol::ISpectrometerSeries* sensor = &SensorSpec();
    // Start pixels count from 0, so a sensor of 2048 pixels allows up to 2047. The inner max keeps
    // the upper bound at 0 for a pixel count of 0, because std::clamp is undefined when the upper
    // bound is below the lower.
    const int32_t sent = std::clamp(startPixel, 0, std::max(sensor->SensorPixel() - 1, 0));
    const bool acknowledged = ItemWriter(
        [&](const PortPtr& port) { return Adapter::SetStartingPixelOfReadSpectrumCommand(port, sensor, sent); });
    if (acknowledged) WithData([&](DeviceData& d) { d.Readings.StartingPixelOfReadSpectrumCommand = sent; });
    return acknowledged;
}

bool VX640Controller::WritePixelLengthOfReadSpectrumCommand(int32_t pixelLength) {
    const protocol::ISpectrometerSeries* sensor = &SensorSpec();
    // A length counts pixels, so its range is 1 to the full pixel count, not one less. The inner
    // max again keeps the bounds in order for a count of 0.
    const int32_t sent = std::clamp(pixelLength, 1, std::max(sensor->SensorPixel(), 1));
    const bool acknowledged = ItemWriter(
        [&](const PortPtr& port) { return Adapter::SetPixelLengthOfReadSpectrumCommand(port, sensor, sent); });
    if (acknowledged) WithData([&](DeviceData& d) { d.Readings.PixelLengthOfReadSpectrumCommand = sent; });
    return acknowledged;
}

bool VX640Controller::WriteSensorGainStatus(int32_t gain) {
    const bool acknowledged = ItemWriter([&](const PortPtr& port) { return Adapter::SetSensorGainStatus(port, gain); });
    // No clamping is done here, so the reading takes the gain exactly as the caller passed it.
    if (acknowledged) WithData([&](DeviceData& d) { d.Readings.SensorGainStatus = gain; });
    return acknowledged;
}

bool VX640Controller::WriteSpectrumOutputOrder(bool reverse) {
    const bool acknowledged =
        ItemWriter([&](const PortPtr& port) { return Adapter::SetSpectrumOutputOrder(port, reverse); });
    // The reading holds the order as text, while callers pass and receive it as a bool.
    if (acknowledged) WithData([&](DeviceData& d) { d.Readings.SpectrumOutputOrder = reverse ? "Reverse" : "Normal"; });
    return acknowledged;
}

bool VX640Controller::WriteCMOSSaturationVoltage(double volts) {
    const bool acknowledged =
        ItemWriter([&](const PortPtr& port) { return Adapter::SetCMOSSaturationVoltage(port, volts); });
    if (acknowledged) {
        // The stored voltage is worked back from the wire value, so it shows what was sent and not
        // the finer value requested: a wire value of 250 is stored as 2.5.
        const double sent = Adapter::SaturationVoltageToWire(volts) / 100.0;
        WithData([&](DeviceData& d) { d.Readings.CMOSSaturationVoltage = sent; });
    }
    return acknowledged;
}

}  // namespace corvane::controller

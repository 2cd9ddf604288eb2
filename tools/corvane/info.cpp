// corvane info: a spectrometer's identity, sensor, acquisition settings and every readable
// parameter.
#include "commands.hpp"
#include "common.hpp"
#include "parameters.hpp"
#include "spectrum.hpp"

#include <fmt/core.h>

namespace corvane::tool {

namespace {

using json = nlohmann::json;

// Reads everything first, closes the device, then prints from the copies, as one JSON document or
// as text.
void RunInfo(const std::string& port) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, port);
    const VX640NetDeviceInfo identity = device.Info();
    const VX640SensorInfo sensor = ReadSensorInfo(device.handle());
    Parameters acquisition{};
    Check(VX640_GetAcquisitionParameters(device.handle(), &acquisition), "read the acquisition parameters");
    const std::vector<double> wavelengths = ReadWavelengths(device.handle());

    // Items the sensor does not have by its catalogue entry (a cooler, adjustable gain) are left out.
    json values = json::object();
    // Maps the key of a parameter whose read failed to the reason, so that one failure does not
    // end the listing. Each readable parameter ends up in exactly one of these three collections.
    json unavailable = json::object();
    json notFitted = json::array();
    for (const auto& p : ParameterTable()) {
        // Entries without a getter cannot be read and appear in neither output.
        if (!p.get) continue;
        if (!SensorHas(sensor, p.feature)) {
            notFitted.push_back(JsonKey(p.name));
            continue;
        }
        json value;
        if (auto failure = Attempt([&] { value = p.get(device.handle()); }))
            unavailable[JsonKey(p.name)] = *failure;
        else
            values[JsonKey(p.name)] = value;
    }
    // Nothing below needs the device, so the port is not held while the output is written.
    device.Close();

    // An uncalibrated device has no wavelengths and gets null for the range; otherwise the range
    // is the first and last value of the list, in the device's order.
    json document{{"port", identity.port},
                  {"kind", "spectrometer"},
                  {"protocol", ProtocolName(identity.protocol)},
                  {"serial_number", identity.serial_number},
                  {"firmware_version", identity.firmware_version},
                  {"sensor", SensorJson(sensor)},
                  {"acquisition",
                   {{"integration_time_us", acquisition.integration_time},
                    {"average_times", acquisition.average_times},
                    {"smoothing_coefficient", acquisition.smoothing_coefficient}}},
                  {"wavelength_range_nm",
                   wavelengths.empty() ? json(nullptr) : json::array({wavelengths.front(), wavelengths.back()})},
                  {"parameters", values},
                  {"unavailable", unavailable},
                  {"not_supported_by_sensor", notFitted}};
    if (JsonOutput()) {
        PrintJson(document);
        return;
    }
    // The sensor id is padded to four hexadecimal digits, so 26 shows as 0x001A.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"port", identity.port},
        {"device", ProtocolName(identity.protocol)},
        {"serial number", identity.serial_number},
        {"firmware", identity.firmware_version},
        {"sensor",
         fmt::format("{} (id 0x{:04X}), {} pixels, {}-bit, exposure {}..{} us", sensor.sensor_name, sensor.sensor_id,
                     sensor.pixel_count, sensor.ad_resolution, sensor.min_exposure_us, sensor.max_exposure_us)},
        {"product class", sensor.product_class},
        {"acquisition", fmt::format("{} us x {} averaged, smoothing {}", acquisition.integration_time,
                                    acquisition.average_times, acquisition.smoothing_coefficient)},
        {"wavelengths", wavelengths.empty()
                            ? std::string("not calibrated")
                            : fmt::format("{:.2f} .. {:.2f} nm", wavelengths.front(), wavelengths.back())},
    };
    PrintFields(fields);
    fmt::print("\nParameters:\n");
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : ParameterTable()) {
        // The same two conditions as in the reading loop, and they must stay alike: a parameter
        // skipped there but not here would be in neither map, and turning its missing reason into
        // a string would throw.
        if (!p.get || !SensorHas(sensor, p.feature)) continue;
        const std::string key = JsonKey(p.name);
        if (values.contains(key))
            rows.push_back({p.name, FormatValue(values[key]), p.unit});
        else
            rows.push_back({p.name, "n/a", unavailable[key].get<std::string>()});
    }
    PrintTable({"NAME", "VALUE", "UNIT OR NOTE"}, rows);
    // The text gives just the number of these items; the JSON document lists their keys.
    if (!notFitted.empty())
        fmt::print("Not shown: {} item(s) this sensor does not have (cooler, adjustable gain or saturation voltage).\n",
                   notFitted.size());
}

}  // namespace

void AddInfoCommand(CLI::App& app) {
    // Shared because the callback runs during parsing, after this function has returned; its copy
    // of the pointer keeps the string alive until then.
    auto port = std::make_shared<std::string>();
    auto* command = app.add_subcommand(
        "info", "show a spectrometer's identity, firmware, sensor and parameters (boards: corvane board info)");
    AddPortArgument(command, *port);
    command->callback([port] { RunInfo(*port); });
}

}  // namespace corvane::tool

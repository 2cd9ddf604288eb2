// corvane get / set: every readable and writable spectrometer parameter, by name.
#include "parameters.hpp"

#include "commands.hpp"
#include "common.hpp"
#include "spectrum.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace corvane::tool {

namespace {

using json = nlohmann::json;

// ---- readers and writers of the export shapes ----

template <typename T>
std::function<json(int64_t)> Read(int32_t (*getter)(int64_t, T*), const char* what) {
    return [getter, what](int64_t device) -> json {
        T value{};
        Check(getter(device, &value), fmt::format("read {}", what));
        if constexpr (std::is_same_v<T, uint8_t>)
            return static_cast<int>(value);
        else
            return value;
    };
}

std::function<json(int64_t)> ReadSwitch(int32_t (*getter)(int64_t, int32_t*), const char* what) {
    return [getter, what](int64_t device) -> json {
        int32_t value = 0;
        Check(getter(device, &value), fmt::format("read {}", what));
        return value != 0;
    };
}

std::function<json(int64_t)> ReadText(int32_t (*getter)(int64_t, char*, size_t, size_t*), const char* what) {
    return
        [getter, what](int64_t device) -> json { return ReadDeviceText(fmt::format("read {}", what), getter, device); };
}

std::function<json(int64_t)> ReadModbus(int32_t item, const char* what) {
    return [item, what](int64_t device) -> json {
        return corvane::tool::ReadText(fmt::format("read {}", what),
                                       [&](char* buffer, size_t capacity, size_t* required) {
                                           return VX640_ReadModbusText(device, item, buffer, capacity, required);
                                       });
    };
}

std::function<json(int64_t)> ReadLines(int32_t (*getter)(int64_t, uint8_t*, size_t, size_t*), const char* what) {
    return [getter, what](int64_t device) -> json {
        std::array<uint8_t, 64> bytes{};
        size_t count = 0;
        Check(getter(device, bytes.data(), bytes.size(), &count), fmt::format("read {}", what));
        std::string hex;
        for (size_t i = 0; i < count; ++i) hex += fmt::format("{:02X}", bytes[i]);
        return hex;
    };
}

using Setter = std::function<void(int64_t, const std::string&, const std::string&)>;

// "write average-times = 500 to the VX640 on PORT"
std::string WriteWhat(const char* what, const std::string& text) {
    return fmt::format("write {} = {} to the VX640 on {}", what, text, CurrentPort());
}

using RangeOf = std::function<std::pair<int64_t, int64_t>(int64_t device)>;

RangeOf Fixed(int64_t min, int64_t max) {
    return [=](int64_t) { return std::pair{min, max}; };
}

// The sensor's exposure range and pixel window, from its catalogue entry.
RangeOf ExposureRange() {
    return [](int64_t device) {
        const VX640SensorInfo sensor = ReadSensorInfo(device);
        return std::pair<int64_t, int64_t>{sensor.min_exposure_us, sensor.max_exposure_us};
    };
}

RangeOf PixelRange(int64_t first, int64_t lastFromEnd) {
    return [=](int64_t device) {
        const VX640SensorInfo sensor = ReadSensorInfo(device);
        return std::pair<int64_t, int64_t>{first, sensor.pixel_count + lastFromEnd};
    };
}

Setter WriteInt32(int32_t (*setter)(int64_t, int32_t), const char* what, const RangeOf& range) {
    return [=](int64_t device, const std::string& text, const std::string&) {
        const auto [min, max] = range(device);
        Check(setter(device, static_cast<int32_t>(ParseInteger(text, what, min, max))), WriteWhat(what, text));
    };
}

Setter WriteInt64(int32_t (*setter)(int64_t, int64_t), const char* what, const RangeOf& range) {
    return [=](int64_t device, const std::string& text, const std::string&) {
        const auto [min, max] = range(device);
        Check(setter(device, ParseInteger(text, what, min, max)), WriteWhat(what, text));
    };
}

Setter WriteSwitch(int32_t (*setter)(int64_t, int32_t), const char* what) {
    return [=](int64_t device, const std::string& text, const std::string&) {
        Check(setter(device, ParseSwitch(text, what) ? 1 : 0), WriteWhat(what, text));
    };
}

Setter WriteModbus(int32_t item, const char* what) {
    return [=](int64_t device, const std::string& text, const std::string&) {
        Check(VX640_WriteModbusText(device, item, text.c_str()), WriteWhat(what, text));
    };
}

Setter WriteProtectedInt32(int32_t (*setter)(int64_t, int32_t, const char*), const char* what, int64_t min,
                           int64_t max) {
    return [=](int64_t device, const std::string& text, const std::string& passPhrase) {
        CheckProtected(setter(device, static_cast<int32_t>(ParseInteger(text, what, min, max)), passPhrase.c_str()),
                       device, passPhrase, WriteWhat(what, text));
    };
}

Setter WriteProtectedSwitch(int32_t (*setter)(int64_t, int32_t, const char*), const char* what) {
    return [=](int64_t device, const std::string& text, const std::string& passPhrase) {
        CheckProtected(setter(device, ParseSwitch(text, what) ? 1 : 0, passPhrase.c_str()), device, passPhrase,
                       WriteWhat(what, text));
    };
}

Setter WriteProtectedDouble(int32_t (*setter)(int64_t, double, const char*), const char* what, double min, double max) {
    return [=](int64_t device, const std::string& text, const std::string& passPhrase) {
        const double value = ParseNumber(text, what);
        if (value < min || value > max)
            FailWith(kExitUsage, fmt::format("{}: {} is outside the range {}..{} the device accepts; give a value in "
                                             "that range",
                                             what, text, min, max));
        CheckProtected(setter(device, value, passPhrase.c_str()), device, passPhrase, WriteWhat(what, text));
    };
}

Setter WriteProtectedText(int32_t (*setter)(int64_t, const char*, const char*), const char* what) {
    return [=](int64_t device, const std::string& text, const std::string& passPhrase) {
        CheckProtected(setter(device, text.c_str(), passPhrase.c_str()), device, passPhrase, WriteWhat(what, text));
    };
}

// The 16 user output lines as a text of 16 characters 0/1, line 15 first (as the mask reads).
Setter WriteOutputLines() {
    return [](int64_t device, const std::string& text, const std::string&) {
        if (text.size() != VX640_USER_OUTPUT_LINE_COUNT || text.find_first_not_of("01") != std::string::npos)
            FailWith(kExitUsage, "user-output-io: give 16 characters 0 or 1, line 15 first");
        std::array<int32_t, VX640_USER_OUTPUT_LINE_COUNT> states{};
        for (size_t i = 0; i < states.size(); ++i) states[i] = text[states.size() - 1 - i] == '1' ? 1 : 0;
        Check(VX640_SetUserOutputIO(device, states.data()), WriteWhat("user-output-io", text));
    };
}

std::function<json(int64_t)> ReadRequestInterval() {
    return [](int64_t device) -> json {
        int32_t value = 0;
        Check(VX640_GetSpectrumRequestInterval(device, &value), "read spectrum-request-interval");
        return value;
    };
}

const std::vector<Parameter>& Table() {
    static const std::vector<Parameter> table = {
        {"integration-time", "us", "integration (exposure) time", Read(VX640_GetIntegrationTime, "integration-time"),
         WriteInt64(VX640_SetIntegrationTime, "integration-time", ExposureRange()), false, Feature::None,
         "the sensor's exposure range (corvane info)"},
        {"average-times", "", "spectra averaged by the device", Read(VX640_GetAverageTimes, "average-times"),
         WriteInt32(VX640_SetAverageTimes, "average-times", Fixed(1, 128)), false, Feature::None, "1..128"},
        {"smoothing", "", "device smoothing coefficient", Read(VX640_GetSmoothingCoefficient, "smoothing"),
         WriteInt32(VX640_SetSmoothingCoefficient, "smoothing", Fixed(0, 256)), false, Feature::None, "0..256"},
        {"starting-pixel", "", "first pixel of the read-spectrum command",
         Read(VX640_GetStartingPixelOfReadSpectrumCommand, "starting-pixel"),
         WriteInt32(VX640_SetStartingPixelOfReadSpectrumCommand, "starting-pixel", PixelRange(0, -1)), false,
         Feature::None, "0..sensor pixels - 1"},
        {"pixel-length", "", "pixels of the read-spectrum command",
         Read(VX640_GetPixelLengthOfReadSpectrumCommand, "pixel-length"),
         WriteInt32(VX640_SetPixelLengthOfReadSpectrumCommand, "pixel-length", PixelRange(1, 0)), false, Feature::None,
         "1..sensor pixels"},
        {"spectrum-request-interval", "ms", "minimum spacing of spectrum requests (kept by the library)",
         ReadRequestInterval(),
         WriteInt32(VX640_SetSpectrumRequestInterval, "spectrum-request-interval", Fixed(0, 10000)), false,
         Feature::None, "0..10000"},
        {"temperature", "degC", "device temperature", Read(VX640_GetTemperature, "temperature"), {}},
        {"humidity", "%", "relative humidity", Read(VX640_GetHumidity, "humidity"), {}},
        {"supply-voltage", "V", "supply voltage", Read(VX640_GetSupplyVoltage, "supply-voltage"), {}},
        {"ad-reference-voltage",
         "V",
         "A/D reference voltage",
         Read(VX640_GetADReferenceVoltage, "ad-reference-voltage"),
         {}},
        {"ad-resolution", "bit", "A/D resolution", Read(VX640_GetADResolution, "ad-resolution"), {}},
        {"ccd-output-pixels", "", "pixels the sensor outputs", Read(VX640_GetCCDOutputPixels, "ccd-output-pixels"), {}},
        {"filter-state", "", "filter on (1) or off (0)", ReadSwitch(VX640_GetFilterState, "filter-state"),
         WriteSwitch(VX640_SetFilterState, "filter-state")},
        {"cuter-state", "", "cutter on (1) or off (0)", ReadSwitch(VX640_GetCuterState, "cuter-state"),
         WriteSwitch(VX640_SetCuterState, "cuter-state")},
        {"fixed-delay-trigger-time", "device units",
         "fixed delay of the hardware trigger, in the device's own time unit (see its manual)",
         Read(VX640_GetFixedDelayTriggerTime, "fixed-delay-trigger-time"),
         WriteInt64(VX640_SetFixedDelayTriggerTime, "fixed-delay-trigger-time", Fixed(0, 0xFFFFFFFFll)), false,
         Feature::None, "0..4294967295"},
        {"xenon-lamp-trigger-delay", "device units",
         "xenon lamp trigger delay, in the device's own time unit (see its manual)",
         Read(VX640_GetXenonLampTriggerDelay, "xenon-lamp-trigger-delay"),
         WriteInt32(VX640_SetXenonLampTriggerDelay, "xenon-lamp-trigger-delay", Fixed(0, 65535)), false, Feature::None,
         "0..65535"},
        {"cmos-saturation-voltage", "V", "CMOS saturation voltage (protected; stored to 0.01 V)",
         Read(VX640_GetCMOSSaturationVoltage, "cmos-saturation-voltage"),
         WriteProtectedDouble(VX640_SetCMOSSaturationVoltage, "cmos-saturation-voltage", 0, 655.35), true,
         Feature::SaturationVoltage, "0..655.35"},
        {"sensor-gain-status", "", "sensor gain (protected)", Read(VX640_GetSensorGainStatus, "sensor-gain-status"),
         WriteProtectedInt32(VX640_SetSensorGainStatus, "sensor-gain-status", 0, 65535), true, Feature::Gain,
         "0..65535"},
        {"spectrum-output-order", "", "1 reverse, 0 normal (protected)",
         ReadSwitch(VX640_GetSpectrumOutputOrder, "spectrum-output-order"),
         WriteProtectedSwitch(VX640_SetSpectrumOutputOrder, "spectrum-output-order"), true, Feature::None, "0 or 1"},
        {"serial-number", "", "serial number, 1 to 40 ASCII characters (protected)",
         ReadText(VX640_GetSerialNumber, "serial-number"), WriteProtectedText(VX640_SetSerialNumber, "serial-number"),
         true, Feature::None, "1 to 40 ASCII characters"},
        {"device-address", "", "device address (protected; later requests use it)",
         Read(VX640_GetDeviceAddressCode, "device-address"),
         WriteProtectedInt32(VX640_SetDeviceAddress, "device-address", 1, 255), true, Feature::None, "1..255"},
        {"starting-wavelength", "nm", "starting wavelength (protected)",
         Read(VX640_GetStartingWavelength, "starting-wavelength"),
         WriteProtectedInt32(VX640_SetStartingWavelength, "starting-wavelength", 0, 65535), true, Feature::None,
         "0..65535"},
        {"end-wavelength", "nm", "end wavelength (protected)", Read(VX640_GetEndWavelength, "end-wavelength"),
         WriteProtectedInt32(VX640_SetEndWavelength, "end-wavelength", 0, 65535), true, Feature::None, "0..65535"},
        {"firmware-version", "", "firmware version", ReadText(VX640_GetFirmwareVersion, "firmware-version"), {}},
        {"hardware-version", "", "hardware version", ReadText(VX640_GetHardwareVersion, "hardware-version"), {}},
        {"communication-interface",
         "",
         "interface the device is connected through",
         ReadText(VX640_GetCurrentCommunicationInterface, "communication-interface"),
         {}},
        {"rs232-baud-rate", "", "RS-232 baud rate", ReadText(VX640_GetRS232BaudRate, "rs232-baud-rate"), {}},
        {"user-input-io",
         "",
         "user input line state bytes (hex)",
         ReadLines(VX640_GetUserInputIO, "user-input-io"),
         {}},
        {"user-output-io", "", "user output line state bytes (hex); set: 16 characters 0/1, line 15 first",
         ReadLines(VX640_GetUserOutputIO, "user-output-io"), WriteOutputLines()},
        {"product-class", "", "text item", ReadModbus(VX640_MODBUS_ITEM_PRODUCT_CLASS, "product-class"),
         WriteModbus(VX640_MODBUS_ITEM_PRODUCT_CLASS, "product-class")},
        {"customer-name", "", "text item", ReadModbus(VX640_MODBUS_ITEM_CUSTOMER_NAME, "customer-name"),
         WriteModbus(VX640_MODBUS_ITEM_CUSTOMER_NAME, "customer-name")},
        {"grating", "", "text item", ReadModbus(VX640_MODBUS_ITEM_GRATING, "grating"),
         WriteModbus(VX640_MODBUS_ITEM_GRATING, "grating")},
        {"slit", "", "text item", ReadModbus(VX640_MODBUS_ITEM_SLIT, "slit"),
         WriteModbus(VX640_MODBUS_ITEM_SLIT, "slit")},
        {"cylindrical-lens", "", "text item", ReadModbus(VX640_MODBUS_ITEM_CYLINDRICAL_LENS, "cylindrical-lens"),
         WriteModbus(VX640_MODBUS_ITEM_CYLINDRICAL_LENS, "cylindrical-lens")},
        {"optical-filter", "", "text item", ReadModbus(VX640_MODBUS_ITEM_OPTICAL_FILTER, "optical-filter"),
         WriteModbus(VX640_MODBUS_ITEM_OPTICAL_FILTER, "optical-filter")},
        {"tec-channel-count",
         "",
         "cooler channels",
         Read(VX640_GetTECChannelCount, "tec-channel-count"),
         {},
         false,
         Feature::Cooler},
        {"tec-switch-status",
         "",
         "cooler on (1) or off (0)",
         ReadSwitch(VX640_GetTECSwitchStatus, "tec-switch-status"),
         {},
         false,
         Feature::Cooler},
        {"tec-status", "", "cooler status", Read(VX640_GetTECStatus, "tec-status"), {}, false, Feature::Cooler},
        {"tec-set-temperature",
         "degC",
         "cooler set temperature",
         Read(VX640_GetTEC0SetTemperature, "tec-set-temperature"),
         {},
         false,
         Feature::Cooler},
        {"tec-actual-temperature",
         "degC",
         "cooler actual temperature",
         Read(VX640_GetTECActualTemperature, "tec-actual-temperature"),
         {},
         false,
         Feature::Cooler},
        {"tec-heat-sink-temperature",
         "degC",
         "cooler heat-sink temperature",
         Read(VX640_GetTECHeatSinkTemperature, "tec-heat-sink-temperature"),
         {},
         false,
         Feature::Cooler},
        {"tec-firmware-version",
         "",
         "cooler controller firmware version",
         ReadText(VX640_GetTEC0FirmwareVersion, "tec-firmware-version"),
         {},
         false,
         Feature::Cooler},
        {"tec-hardware-version",
         "",
         "cooler controller hardware version",
         ReadText(VX640_GetTEC0HardwareVersion, "tec-hardware-version"),
         {},
         false,
         Feature::Cooler},
    };
    return table;
}

}  // namespace

std::span<const Parameter> ParameterTable() { return Table(); }

std::string JsonKey(const std::string& name) {
    std::string key = name;
    std::replace(key.begin(), key.end(), '-', '_');
    return key;
}

bool SensorHas(const VX640SensorInfo& sensor, Feature feature) {
    switch (feature) {
        case Feature::Cooler: return sensor.has_tec != 0;
        case Feature::Gain: return sensor.adjustable_gain != 0;
        case Feature::SaturationVoltage: return sensor.adjustable_saturation_voltage != 0;
        case Feature::None: return true;
    }
    return true;
}

const Parameter* FindParameter(const std::string& name) {
    for (const auto& p : Table())
        if (name == p.name) return &p;
    return nullptr;
}

std::string FormatValue(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_float()) return fmt::format("{}", value.get<double>());
    return value.dump();
}

int64_t ParseInteger(const std::string& text, const std::string& what, int64_t min, int64_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    int64_t value = 0;
    auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (text.empty() || error != std::errc() || end != last)
        FailWith(kExitUsage, fmt::format("{}: '{}' is not a whole number", what, text));
    if (value < min || value > max)
        FailWith(kExitUsage, fmt::format("{}: {} is outside the range {}..{} that the device allows; give a value in "
                                         "that range",
                                         what, value, min, max));
    return value;
}

double ParseNumber(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value))
        FailWith(kExitUsage, fmt::format("{}: '{}' is not a number", what, text));
    return value;
}

bool ParseSwitch(const std::string& text, const std::string& what) {
    if (text == "1" || text == "on" || text == "true") return true;
    if (text == "0" || text == "off" || text == "false") return false;
    FailWith(kExitUsage, fmt::format("{}: give 1/on or 0/off, not '{}'", what, text));
}

namespace {

struct GetOptions {
    bool list = false;
    std::string port;
    std::vector<std::string> names;
};

void PrintList() {
    if (JsonOutput()) {
        json list = json::array();
        for (const auto& p : ParameterTable())
            list.push_back({{"name", p.name},
                            {"key", JsonKey(p.name)},
                            {"unit", p.unit},
                            {"range", p.set ? json(p.range) : json(nullptr)},
                            {"description", p.description},
                            {"readable", static_cast<bool>(p.get)},
                            {"writable", static_cast<bool>(p.set)},
                            {"protected", p.protectedWrite}});
        PrintJson(list);
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : ParameterTable()) {
        std::string access = std::string(p.get ? "r" : "-") + (p.set ? (p.protectedWrite ? "P" : "w") : "-");
        rows.push_back({p.name, access, p.unit, *p.range ? p.range : (p.set ? "" : "-"), p.description});
    }
    PrintTable({"NAME", "ACCESS", "UNIT", "RANGE", "DESCRIPTION"}, rows);
    fmt::print("ACCESS: r readable, w writable, P writable with the unlock pass phrase.\n");
}

const Parameter& Lookup(const std::string& name) {
    const Parameter* p = FindParameter(name);
    if (p == nullptr) FailWith(kExitNotFound, fmt::format("unknown parameter '{}' (corvane get --list)", name));
    return *p;
}

void PrintValues(const std::vector<std::pair<const Parameter*, json>>& values) {
    if (JsonOutput()) {
        json object = json::object();
        for (const auto& [p, v] : values) object[JsonKey(p->name)] = v;
        PrintJson(object);
        return;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [p, v] : values)
        fields.emplace_back(p->name, *p->unit ? FormatValue(v) + " " + p->unit : FormatValue(v));
    PrintFields(fields);
}

// A parameter the sensor lacks by its catalogue entry is refused before the device is asked.
void RefuseMissingFeatures(int64_t device, const std::vector<const Parameter*>& wanted) {
    bool needsSensor = false;
    for (const Parameter* p : wanted) needsSensor = needsSensor || p->feature != Feature::None;
    if (!needsSensor) return;
    const VX640SensorInfo sensor = ReadSensorInfo(device);
    for (const Parameter* p : wanted)
        if (!SensorHas(sensor, p->feature))
            FailWith(kExitNotFound,
                     fmt::format("{}: not supported by this sensor ({} has no {}); `corvane info {}` lists what it has",
                                 p->name, sensor.sensor_name,
                                 p->feature == Feature::Cooler ? "cooler"
                                 : p->feature == Feature::Gain ? "adjustable gain"
                                                               : "adjustable saturation voltage",
                                 CurrentPort()),
                     "not_supported");
}

void RunGet(const GetOptions& options) {
    if (options.list) {
        PrintList();
        return;
    }
    if (options.port.empty() || options.names.empty())
        FailWith(kExitUsage, "give PORT and one or more parameter names (or --list)");
    std::vector<const Parameter*> wanted;
    for (const auto& name : options.names) {
        const Parameter& p = Lookup(name);
        if (!p.get) FailWith(kExitUsage, fmt::format("{} is write-only", name));
        wanted.push_back(&p);
    }
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, options.port);
    RefuseMissingFeatures(device.handle(), wanted);
    std::vector<std::pair<const Parameter*, json>> values;
    for (const Parameter* p : wanted) values.emplace_back(p, p->get(device.handle()));
    device.Close();
    PrintValues(values);
}

struct SetOptions {
    std::string port;
    std::string name;
    std::string value;
    std::optional<std::string> passPhraseFile;
};

// How a stored value relates to the one asked for: "" when equal, else a note for the user.
std::string StoredNote(const Parameter& p, const std::string& requested, const json& stored) {
    if (!stored.is_number()) return {};
    const double asked = std::strtod(requested.c_str(), nullptr);
    const bool hex = requested.size() > 2 && requested[0] == '0' && (requested[1] == 'x' || requested[1] == 'X');
    const double wanted = hex ? static_cast<double>(std::strtoll(requested.c_str(), nullptr, 16)) : asked;
    const double value = stored.get<double>();
    if (value == wanted) return {};
    std::string note =
        fmt::format("stored {}{}{} (asked for {}", FormatValue(stored), *p.unit ? " " : "", p.unit, requested);
    // A fixed range "MIN..MAX" tells whether the device kept to one of its ends.
    const std::string range = p.range;
    const size_t dots = range.find("..");
    if (dots != std::string::npos) {
        char* end = nullptr;
        const double min = std::strtod(range.c_str(), &end);
        const bool numeric = end == range.c_str() + dots;
        const double max = std::strtod(range.c_str() + dots + 2, nullptr);
        if (numeric && value == max) return note + "; the maximum the device stores)";
        if (numeric && value == min) return note + "; the minimum the device stores)";
    }
    return note + "; the device rounds or limits it)";
}

void RunSet(const SetOptions& options) {
    const Parameter& p = Lookup(options.name);
    if (!p.set) FailWith(kExitUsage, fmt::format("{} is read-only", options.name));
    std::string passPhrase;
    if (p.protectedWrite) passPhrase = ReadPassPhrase(options.passPhraseFile);
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, options.port);
    RefuseMissingFeatures(device.handle(), {&p});
    p.set(device.handle(), options.value, passPhrase);
    std::optional<json> stored;
    if (p.get) stored = p.get(device.handle());
    device.Close();
    const std::string note = stored ? StoredNote(p, options.value, *stored) : std::string();
    if (JsonOutput()) {
        json doc{{JsonKey(options.name), stored ? *stored : json(options.value)},
                 {"requested", options.value},
                 {"adjusted_by_device", !note.empty()}};
        PrintJson(doc);
        return;
    }
    if (!stored) {
        fmt::print("{} written\n", options.name);
        return;
    }
    PrintValues({{&p, *stored}});
    if (!note.empty()) fmt::print("{}: {}\n", options.name, note);
}

}  // namespace

void AddGetCommand(CLI::App& app) {
    auto options = std::make_shared<GetOptions>();
    auto* command = app.add_subcommand("get", "read spectrometer parameters by name (corvane get --list)");
    command->add_flag("--list", options->list, "list every parameter with its unit and access");
    command->add_option("PORT", options->port, "serial port of the spectrometer");
    command->add_option("NAME", options->names, "parameter names");
    command->callback([options] { RunGet(*options); });
}

void AddSetCommand(CLI::App& app) {
    auto options = std::make_shared<SetOptions>();
    auto* command = app.add_subcommand(
        "set", "write a spectrometer parameter and read it back; protected ones ask for the pass phrase");
    AddPortArgument(command, options->port);
    command->add_option("NAME", options->name, "parameter name (corvane get --list)")->required();
    command->add_option("VALUE", options->value, "new value")->required();
    AddPassPhraseOption(command, options->passPhraseFile);
    command->callback([options] { RunSet(*options); });
}

}  // namespace corvane::tool

// corvane calibration get / set: the wavelength calibration coefficients.
#include "commands.hpp"
#include "common.hpp"
#include "parameters.hpp"
#include "spectrum.hpp"

#include <fmt/core.h>

#include <memory>

namespace corvane::tool {

namespace {

// Reads or writes the wavelength coefficients of one spectrometer over a serial port. Both
// commands end the same way: with the device open they fetch the coefficients and the wavelengths,
// close it, and only then print. Setting first checks its arguments and obtains the pass phrase,
// so a wrong count fails before the port is touched. Failures leave as exceptions, and the
// device's destructor then releases the port.
std::vector<double> ReadCoefficients(int64_t device) {
    std::vector<double> coefficients(16);
    size_t count = 0;
    Check(VX640_GetWavelengthCalibration(device, coefficients.data(), coefficients.size(), &count),
          "read the wavelength calibration");
    coefficients.resize(count);
    return coefficients;
}

void Print(const std::string& port, const std::vector<double>& coefficients, const std::vector<double>& wavelengths) {
    if (JsonOutput()) {
        nlohmann::json doc{{"port", port}, {"coefficients", coefficients}};
        // The range is the first and last element, not a computed minimum and maximum: if
        // wavelengths fall with the pixel, the larger one comes first.
        doc["wavelength_range_nm"] = wavelengths.empty()
                                         ? nlohmann::json(nullptr)
                                         : nlohmann::json::array({wavelengths.front(), wavelengths.back()});
        PrintJson(doc);
        return;
    }
    std::vector<std::vector<std::string>> rows;
    // The table rounds to 10 significant digits, so 0.12345678901 shows as 0.123456789; the JSON
    // branch passes the doubles on unrounded.
    for (size_t i = 0; i < coefficients.size(); ++i)
        rows.push_back({fmt::format("a{}", i), fmt::format("{:.10g}", coefficients[i])});
    PrintTable({"COEFFICIENT", "VALUE"}, rows);
    if (wavelengths.empty())
        fmt::print("not calibrated (every coefficient is zero)\n");
    else
        fmt::print("wavelength(pixel) = a0 + a1*p + a2*p^2 + ...: {:.2f} .. {:.2f} nm\n", wavelengths.front(),
                   wavelengths.back());
}

struct CalibrationOptions {
    std::string port;
    std::vector<std::string> coefficients;
    // Unset means the phrase is asked for on the terminal; reading never uses it.
    std::optional<std::string> passPhraseFile;
};

void RunGet(const CalibrationOptions& o) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    const auto coefficients = ReadCoefficients(device.handle());
    const auto wavelengths = ReadWavelengths(device.handle());
    // Closing explicitly reports a failed close, which the destructor would ignore, and frees the
    // port before any output.
    device.Close();
    Print(o.port, coefficients, wavelengths);
}

void RunSet(const CalibrationOptions& o) {
    if (o.coefficients.empty() || o.coefficients.size() > 8) FailWith(kExitUsage, "give 1 to 8 coefficients, a0 first");
    std::vector<double> values;
    // Position decides the power: 400 0.5 gives a0 = 400 and a1 = 0.5, which puts pixel 100 at 450
    // nm.
    for (size_t i = 0; i < o.coefficients.size(); ++i)
        values.push_back(ParseNumber(o.coefficients[i], fmt::format("a{}", i)));
    // Asked before connecting, so the port is not held while the user types.
    const std::string passPhrase = ReadPassPhrase(o.passPhraseFile);
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    // After some refusals CheckProtected tries the unlock alone on this handle, so the device must
    // still be open here.
    CheckProtected(VX640_SetWavelengthCalibration(device.handle(), values.data(), values.size(), passPhrase.c_str()),
                   device.handle(), passPhrase,
                   fmt::format("write the wavelength calibration of the VX640 on {}", o.port));
    // Read back from the device, so the output shows what it reports after the write, not the
    // numbers typed.
    const auto coefficients = ReadCoefficients(device.handle());
    const auto wavelengths = ReadWavelengths(device.handle());
    device.Close();
    Print(o.port, coefficients, wavelengths);
}

}  // namespace

void AddCalibrationCommand(CLI::App& app) {
    auto* calibration = app.add_subcommand("calibration", "wavelength calibration coefficients of a spectrometer");
    calibration->require_subcommand(1);
    // The options bind to these fields by reference and are filled after this function returns;
    // the callback's copy of the pointer keeps them alive.
    auto getOptions = std::make_shared<CalibrationOptions>();
    auto* get = calibration->add_subcommand("get", "read the coefficients and the wavelength range");
    AddPortArgument(get, getOptions->port);
    get->callback([getOptions] { RunGet(*getOptions); });

    auto setOptions = std::make_shared<CalibrationOptions>();
    auto* set = calibration->add_subcommand(
        "set", "write 1 to 8 coefficients (a0 first, ascending powers of the pixel) behind the unlock");
    AddPortArgument(set, setOptions->port);
    set->add_option("COEFFICIENT", setOptions->coefficients, "coefficients a0 a1 ...")->required();
    AddPassPhraseOption(set, setOptions->passPhraseFile);
    set->callback([setOptions] { RunSet(*setOptions); });
}

}  // namespace corvane::tool

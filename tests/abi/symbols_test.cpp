// The shared library exports exactly the functions the public header declares, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> DeclaredExports() {
    std::ifstream in(CORVANE_HEADER_PATH);
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    static const std::regex decl(R"(CORVANE_API\s+int32_t\s+CORVANE_CALL\s+(\w+)\s*\()");
    std::set<std::string> names;
    for (std::sregex_iterator it(header.begin(), header.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
    return names;
}

std::set<std::string> DynamicSymbols() {
    const std::string cmd = std::string("nm -D --defined-only --format=posix '") + CORVANE_LIBRARY_PATH + "'";
    std::set<std::string> names;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream row(line);
        std::string name, type;
        row >> name >> type;
        if (type == "T" || type == "D" || type == "B" || type == "R" || type == "W" || type == "i") names.insert(name);
    }
    pclose(p);
    return names;
}

// Families whose exports are not built yet. Empty once the whole interface exists.
bool Pending(const std::string& name) {
    static const char* const prefixes[] = {
        "DBUpdate_",
    };
    static const std::set<std::string> built = {"DBUpdate_Crc32", "DBUpdate_MakePacket", "DBUpdate_Crc16Xmodem",
                                                 "DBUpdate_EnumeratePorts"};
    if (built.count(name)) return false;
    for (const char* p : prefixes)
        if (name.rfind(p, 0) == 0) return true;
    // Device exports of the VX640_ family (everything that takes a device handle).
    static const std::set<std::string> deviceFree = {
        "VX640_GetSensorCount", "VX640_GetSensorAt", "VX640_GetSensorById", "VX640_GetSensorByName",
        "VX640_CalculateWavelengths", "VX640_SmoothSpectrum",
    };
    if (name.rfind("VX640_Protocol", 0) == 0 || deviceFree.count(name)) return false;
    // Device exports already built: identification reads and acquisition.
    static const std::set<std::string> deviceBuilt = {
        "VX640_GetCurrentCommunicationInterface", "VX640_GetRS232BaudRate", "VX640_ReadSpectra",
        "VX640_ReadSpectraOnce", "VX640_ReadHardwareTriggerSpectra", "VX640_ReadHardwareTriggerSpectraWithOutputPulse",
        "VX640_StopReading", "VX640_SetAcquisitionParameters", "VX640_GetAcquisitionParameters",
        "VX640_SetImageCorrection", "VX640_SetSpectrumRequestInterval", "VX640_GetSpectrumRequestInterval",
    };
    if (deviceBuilt.count(name)) return false;
    return name.rfind("VX640_", 0) == 0;
}

TEST(Symbols, HeaderDeclaresTheWholeCatalogue) {
    const auto declared = DeclaredExports();
    EXPECT_EQ(declared.size(), 137u);
}

TEST(Symbols, LibraryExportsExactlyTheBuiltDeclaredFunctions) {
    const auto declared = DeclaredExports();
    const auto exported = DynamicSymbols();
    ASSERT_FALSE(exported.empty()) << "nm found no dynamic symbols in " << CORVANE_LIBRARY_PATH;
    for (const auto& name : exported) EXPECT_TRUE(declared.count(name)) << "exported but not declared: " << name;
    for (const auto& name : declared) {
        if (Pending(name)) {
            EXPECT_FALSE(exported.count(name)) << "now built; drop it from the pending list: " << name;
        } else {
            EXPECT_TRUE(exported.count(name)) << "declared but not exported: " << name;
        }
    }
}

}  // namespace

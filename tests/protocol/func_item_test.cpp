// The item catalogue: which codes exist and how each value travels.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/func_item.hpp"

using namespace corvane::protocol;

namespace {

bool InRange(unsigned code, unsigned low, unsigned high) { return code >= low && code <= high; }

TEST(FuncItemCatalogue, DefinedCodesAreExactlyTheKnownRanges) {
    for (unsigned code = 0; code < 256; ++code) {
        const bool undefined = InRange(code, 0x34, 0x35) || InRange(code, 0x3A, 0x4C) || InRange(code, 0x5A, 0xBF) ||
                               InRange(code, 0xCA, 0xD2) || InRange(code, 0xD5, 0xFF);
        EXPECT_EQ(FuncItemCatalogue::IsDefined(static_cast<uint8_t>(code)), !undefined) << "code " << code;
        if (const auto* info = FuncItemCatalogue::Find(static_cast<uint8_t>(code))) {
            EXPECT_EQ(ToCode(info->Item), code);
        }
    }
    // Ascending codes and distinct names.
    std::set<std::string_view> names;
    int previous = -1;
    for (const auto& info : FuncItemCatalogue::All()) {
        EXPECT_GT(static_cast<int>(ToCode(info.Item)), previous) << info.Name;
        previous = ToCode(info.Item);
        EXPECT_TRUE(names.insert(info.Name).second) << info.Name;
    }
    EXPECT_EQ(FuncItemCatalogue::All().size(), 81u);
}

TEST(FuncItemCatalogue, ValueForms) {
    using V = ValueForm;
    struct Row {
        uint8_t code;
        const char* name;
        V read;
        int32_t scale;
        V write;
        int32_t width;
    };
    // Every item with a dedicated operation.
    const Row rows[] = {
        {0x00, "IntegrationTime", V::Int64, 1, V::Int64, 4},
        {0x01, "AverageTimes", V::Int32, 1, V::Int32, 2},
        {0x02, "SmoothingCoefficient", V::Int32, 1, V::Int32, 2},
        {0x03, "Temperature", V::Double, 10, V::None, 0},
        {0x04, "Humidity", V::Double, 10, V::None, 0},
        {0x05, "SupplyVoltage", V::Double, 100, V::None, 0},
        {0x07, "UserOutputIO", V::Bytes, 1, V::LineMask, 2},
        {0x08, "UserInputIO", V::Bytes, 1, V::None, 0},
        {0x09, "SerialNumber", V::Text, 1, V::Text, 0},
        {0x0A, "SoftwareAcquireSpectra", V::AcquisitionRequest, 1, V::None, 0},
        {0x0B, "HardWareTriggeredSpectra", V::AcquisitionRequest, 1, V::None, 0},
        {0x0E, "ADReferenceVoltage", V::Double, 100, V::None, 0},
        {0x0F, "ADResolution", V::Int32, 1, V::None, 0},
        {0x11, "CCDOutputPixels", V::Int32, 1, V::None, 0},
        {0x12, "ProductID", V::Int32, 1, V::None, 0},
        {0x13, "FirmwareVersion", V::Bytes, 1, V::None, 0},
        {0x14, "HardwareVersion", V::Bytes, 1, V::None, 0},
        {0x18, "CurrentCommunicationInterface", V::Bytes, 1, V::None, 0},
        {0x19, "RS232BaudRate", V::Bytes, 1, V::None, 0},
        {0x1C, "DeviceAddressCode", V::Bytes, 1, V::Bytes, 2},
        {0x1F, "UnlockMasterMode", V::None, 1, V::UnlockFrame, 17},
        {0x24, "SpectralDataSequentialMode", V::Bytes, 1, V::OnOff, 2},
        {0x25, "CMOSSaturationVoltage", V::Double, 100, V::Int32, 2},
        {0x26, "FilterState", V::OnOff, 1, V::OnOff, 2},
        {0x29, "StartingWavelength", V::Int32, 1, V::Int32, 2},
        {0x2A, "EndWavelength", V::Int32, 1, V::Int32, 2},
        {0x2F, "FixedDelayTriggerTime", V::Int64, 1, V::Int64, 4},
        {0x31, "CuterState", V::OnOff, 1, V::OnOff, 2},
        {0x38, "GainGear", V::Int32, 1, V::Int32, 2},
        {0x39, "XenonLampTriggerDelay", V::Int32, 1, V::Int32, 2},
        {0x4D, "StartingPixelOfReadSpectrumCommand", V::Int32, 1, V::Int32, 2},
        {0x4E, "PixelLengthOfReadSpectrumCommand", V::Int32, 1, V::Int32, 2},
        {0x4F, "SignalOfSpecifiedPixelSegment", V::SegmentRequest, 1, V::None, 0},
        {0x51, "CalibrationCoefficientA0", V::Doubles, 1, V::Doubles, 64},
        {0x52, "IntensityCalibrationConstantA", V::Bytes, 1, V::Bytes, 2048},
        {0x59, "IntensityCalibrationConstantH", V::Bytes, 1, V::Bytes, 2048},
        {0xC0, "TECChannelCount", V::Int32, 1, V::None, 0},
        {0xC1, "TEC0SwitchStatus", V::Int32, 1, V::None, 0},
        {0xC3, "TEC0Status", V::Int32, 1, V::None, 0},
        {0xC4, "TEC0SetTemperature", V::Int16, 100, V::None, 0},
        {0xC5, "TEC0ActualTemperature", V::Int16, 100, V::None, 0},
        {0xC6, "TEC0HeatSinkTemperature", V::Int16, 100, V::None, 0},
        {0xD3, "TEC0FrimwareVersion", V::Bytes, 1, V::None, 0},
        {0xD4, "TEC0HardwareVersion", V::Bytes, 1, V::None, 0},
    };
    std::set<uint8_t> listed;
    for (const auto& row : rows) {
        listed.insert(row.code);
        const auto* info = FuncItemCatalogue::Find(row.code);
        ASSERT_NE(info, nullptr) << row.name;
        EXPECT_EQ(info->Name, row.name);
        EXPECT_EQ(info->Read, row.read) << row.name;
        EXPECT_EQ(info->ReadScale, row.scale) << row.name;
        EXPECT_EQ(info->Write, row.write) << row.name;
        EXPECT_EQ(info->WriteWidth, row.width) << row.name;
    }
    // The eight user storage blocks share one form; the remaining items have none.
    for (uint8_t code = 0x52; code <= 0x59; ++code) {
        const auto* info = FuncItemCatalogue::Find(code);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->Name, std::string("IntensityCalibrationConstant") + static_cast<char>('A' + code - 0x52));
        EXPECT_EQ(info->WriteWidth, 2048);
        listed.insert(code);
    }
    for (const auto& info : FuncItemCatalogue::All()) {
        if (listed.count(ToCode(info.Item))) continue;
        EXPECT_EQ(info.Read, V::None) << info.Name;
        EXPECT_EQ(info.Write, V::None) << info.Name;
    }
}

}  // namespace

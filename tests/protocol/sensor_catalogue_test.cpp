// The sensor catalogue: every entry's twelve properties, the build order, the two look-up tables
// and the list ordered by id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/sensor_catalogue.hpp"

using namespace corvane::protocol;

namespace {

// Rows are filled by position. Six integers and three flags stand side by side, so swapping two
// neighbours still compiles; keep the rows in this field order.
struct Expected {
    int32_t id;
    const char* name;
    const char* productClass;
    int32_t bits, pixels, minUs, maxUs, dataBytes, black;
    bool satV, gain, tec;
};

// Build order.
const Expected kCatalogue[] = {
    {21761, "S11639-01", "TV8/TV6/Nano", 16, 2048, 108, 65535000, 4096, 10, true, false, false},
    {24321, "S13496", "TV8P", 16, 4096, 108, 65535000, 8192, 20, true, false, false},
    {23297, "S10420-11XX", "TS8P", 24, 2048, 7000, 65535000, 6144, 10, false, false, false},
    {22785, "S703X-100X", "TP8", 24, 1024, 5000, 65535000, 3072, 5, false, false, true},
    {22273, "G9494-256D", "KV8", 16, 256, 10, 65535000, 512, 3, false, true, false},
    {23809, "G11478-256WB", "KW8", 24, 256, 20, 65535000, 768, 3, false, true, true},
    {24833, "G11476-256WB", "KP8", 24, 256, 20, 65535000, 768, 3, false, true, true},
    {25345, "G11135-512DE", "KV8P", 16, 512, 14, 65535000, 1024, 5, false, true, false},
    {26881, "GLR1205BSI-S", "GLR1205", 16, 512, 30, 65535000, 1024, 5, true, false, false},
    {39321, "L972150M1-B", "CertifiedDead", 16, 256, 20, 65535000, 512, 3, false, true, true},
};

// Compares one entry with its row and then checks the entry against itself. The data length must
// follow from pixels and resolution: 2048 pixels at 16 bits give 2048 x 2 = 4096 bytes, at 24 bits
// 2048 x 3 = 6144. A wrong length copied into both table and catalogue would still fail there.
void ExpectEntry(const ISpectrometerSeries& s, const Expected& e) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(s.SensorID(), e.id);
    EXPECT_EQ(s.SensorName(), e.name);
    EXPECT_EQ(s.ProductClass(), e.productClass);
    EXPECT_EQ(s.SensorADResolution(), e.bits);
    EXPECT_EQ(s.SensorPixel(), e.pixels);
    EXPECT_EQ(s.MiniExposureTime(), e.minUs);
    EXPECT_EQ(s.MaxExposureTime(), e.maxUs);
    EXPECT_EQ(s.SpectralDataLength(), e.dataBytes);
    EXPECT_EQ(s.OpticalBlackCount(), e.black);
    EXPECT_EQ(s.IsAdjustableSaturationVoltage(), e.satV);
    EXPECT_EQ(s.IsAdjustableGain(), e.gain);
    EXPECT_EQ(s.IsTEC(), e.tec);
    // A full payload is pixels x bytes per sample (2 up to 16 bits, 3 above).
    EXPECT_EQ(s.SpectralDataLength(), s.SensorPixel() * (s.SensorADResolution() <= 16 ? 2 : 3));
}

// Position matters here: a new sensor needs its row at the same place as in the catalogue. The
// size is asserted first because the loop indexes both lists together.
TEST(SensorCatalogue, EntriesInBuildOrderWithAllProperties) {
    const auto entries = SpectrometerFactory::Entries();
    ASSERT_EQ(entries.size(), std::size(kCatalogue));
    for (std::size_t i = 0; i < entries.size(); ++i) ExpectEntry(*entries[i], kCatalogue[i]);
}

// Only the entry found by id is compared in full. The one found by name must be the same object,
// so the pointer comparison covers it.
TEST(SensorCatalogue, LooksUpEveryEntryByIdAndByName) {
    for (const auto& e : kCatalogue) {
        const auto* byId = SpectrometerFactory::GetById(e.id);
        const auto* byName = SpectrometerFactory::GetByName(e.name);
        ASSERT_NE(byId, nullptr) << e.name;
        EXPECT_EQ(byId, byName) << "one shared entry per sensor";
        ExpectEntry(*byId, e);
    }
}

TEST(SensorCatalogue, UnknownKeysFindNothing) {
    // 0x5501 is 21761, the first id, so 0x5500 and 0x5502 are its neighbours, and 0x9998 is one
    // below the last id, 39321. 0x10000 + 0x5501 has the same low 16 bits as the first id and
    // would match if the key were narrowed to 16 bits.
    for (int32_t id : {0, -1, 0x5500, 0x5502, 0x9998, 0x10000 + 0x5501, INT32_MIN, INT32_MAX})
        EXPECT_EQ(SpectrometerFactory::GetById(id), nullptr) << id;
    // Exact, case-sensitive names: no prefix, no padding, no case folding.
    for (const char* name : {"", "s11639-01", "S11639", "S11639-01 ", " S11639-01", "S13496\n", "S1349"})
        EXPECT_EQ(SpectrometerFactory::GetByName(name), nullptr) << '"' << name << '"';
    // The explicit length of 8 keeps the NUL and the x. A comparison that stops at the NUL would
    // wrongly find S13496.
    EXPECT_EQ(SpectrometerFactory::GetByName(std::string("S13496\0x", 8)), nullptr) << "embedded NUL";
}

TEST(SensorCatalogue, ExportedListIsOrderedByAscendingId) {
    const std::vector<int32_t> expectedIds = {21761, 22273, 22785, 23297, 23809, 24321, 24833, 25345, 26881, 39321};
    const auto list = SpectrometerFactory::SortedById();
    ASSERT_EQ(list.size(), expectedIds.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]->SensorID(), expectedIds[i]) << "index " << i;
        // The sorted list must point to the same shared entries as the look-up, not to copies.
        EXPECT_EQ(list[i], SpectrometerFactory::GetById(expectedIds[i]));
    }
    // The second entry built is S13496 with id 24321, while the second smallest id is 22273. An
    // index into one order must not be used with the other.
    EXPECT_EQ(list[1]->SensorName(), "G9494-256D") << "index 1 is not the second entry of the build order";
}

// The addresses are compared, so the default has to be the catalogue's own entry for id 21761, not
// an equal copy.
TEST(SensorCatalogue, DefaultEntryIsS11639) {
    EXPECT_EQ(&SpectrometerFactory::Default(), SpectrometerFactory::GetById(0x5501));
}

}  // namespace

// Sensor catalogue, spectral math and spectrum decoding through the public header only: values,
// structure layout, result codes, messages, null pointers and absurd sizes.
#include <gtest/gtest.h>

#if defined(__unix__)
#  include <dlfcn.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "abi_support.hpp"

using abitest::Hex;
using abitest::LastError;

namespace {

// A structure larger than the library's, pre-filled so that untouched bytes can be seen.
struct alignas(8) BigInfo {
    // The library's structure takes 172 bytes, so 28 filler bytes remain behind it to reveal a
    // write past its end.
    unsigned char bytes[200];
    BigInfo() { std::memset(bytes, 0xCC, sizeof bytes); }
    VX640SensorInfo* info() { return reinterpret_cast<VX640SensorInfo*>(bytes); }
    // Overwrites only the first four bytes, where struct_size lies, and so can claim any size,
    // even one larger than the buffer.
    void SetSize(uint32_t size) { std::memcpy(bytes, &size, sizeof size); }
    // Scans from the offset to the end of the buffer. A stray write of 0xCC itself would go
    // unnoticed, and an offset of 200 or more gives true because nothing is left to compare.
    bool UntouchedFrom(std::size_t offset) const {
        for (std::size_t i = offset; i < sizeof bytes; ++i)
            if (bytes[i] != 0xCC) return false;
        return true;
    }
};

// The filler makes a field the library forgot stand out, since an untouched int32_t reads as
// -858993460. The size must be set after the fill, or the call would see 0xCCCCCCCC as
// struct_size. Equal starting bytes also allow whole structures to be compared with memcmp.
VX640SensorInfo Fresh() {
    VX640SensorInfo info;
    std::memset(&info, 0xCC, sizeof info);
    info.struct_size = sizeof info;
    return info;
}

// An empty range counts as a match.
bool AllBytes(const void* p, std::size_t n, unsigned char value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

// A text field: the text, its NUL, and zeros to the end.
void ExpectField(const char (&field)[64], const char* text) {
    EXPECT_STREQ(field, text);
    // The zero check starts at the terminator itself: for "KP8" it covers bytes 3 to 63. The text
    // must be shorter than 64 characters, otherwise the unsigned subtraction below wraps around.
    const std::size_t n = std::strlen(text);
    EXPECT_TRUE(AllBytes(field + n, sizeof field - n, 0)) << text << ": rest of the field is zero";
}

// One expected catalogue row. The last three numbers, satV, gain and tec, are flags of 0 or 1.
struct Entry {
    int32_t id;
    const char* name;
    const char* productClass;
    // In each row dataBytes equals pixels times bits / 8, for example 1024 pixels at 24 bits give
    // 3072 bytes. Keep the three in step when a row changes.
    int32_t bits, pixels, minUs, maxUs, dataBytes, black, satV, gain, tec;
};

// The exported list: ascending id.
const Entry kById[] = {
    {21761, "S11639-01", "TV8/TV6/Nano", 16, 2048, 108, 65535000, 4096, 10, 1, 0, 0},
    {22273, "G9494-256D", "KV8", 16, 256, 10, 65535000, 512, 3, 0, 1, 0},
    {22785, "S703X-100X", "TP8", 24, 1024, 5000, 65535000, 3072, 5, 0, 0, 1},
    {23297, "S10420-11XX", "TS8P", 24, 2048, 7000, 65535000, 6144, 10, 0, 0, 0},
    {23809, "G11478-256WB", "KW8", 24, 256, 20, 65535000, 768, 3, 0, 1, 1},
    {24321, "S13496", "TV8P", 16, 4096, 108, 65535000, 8192, 20, 1, 0, 0},
    {24833, "G11476-256WB", "KP8", 24, 256, 20, 65535000, 768, 3, 0, 1, 1},
    {25345, "G11135-512DE", "KV8P", 16, 512, 14, 65535000, 1024, 5, 0, 1, 0},
    {26881, "GLR1205BSI-S", "GLR1205", 16, 512, 30, 65535000, 1024, 5, 1, 0, 0},
    {39321, "L972150M1-B", "CertifiedDead", 16, 256, 20, 65535000, 512, 3, 0, 1, 1},
};

// Compares all fields with non-fatal checks, so one run shows every mismatch of a row, and the
// trace adds the sensor name to each message.
void ExpectInfo(const VX640SensorInfo& info, const Entry& e) {
    SCOPED_TRACE(e.name);
    // The size is eleven 4-byte integers plus two 64-byte text fields: 44 + 128 = 172.
    EXPECT_EQ(info.struct_size, 172u);
    EXPECT_EQ(info.sensor_id, e.id);
    EXPECT_EQ(info.ad_resolution, e.bits);
    EXPECT_EQ(info.pixel_count, e.pixels);
    EXPECT_EQ(info.min_exposure_us, e.minUs);
    EXPECT_EQ(info.max_exposure_us, e.maxUs);
    EXPECT_EQ(info.spectral_data_length, e.dataBytes);
    EXPECT_EQ(info.optical_black_count, e.black);
    EXPECT_EQ(info.adjustable_saturation_voltage, e.satV);
    EXPECT_EQ(info.adjustable_gain, e.gain);
    EXPECT_EQ(info.has_tec, e.tec);
    ExpectField(info.sensor_name, e.name);
    ExpectField(info.product_class, e.productClass);
}

// ---- sensor catalogue ----

TEST(SensorExports, Count) {
    // Starts at a value that differs from the expected one, so a call that returned OK without
    // storing anything would be caught.
    size_t count = 99;
    ASSERT_EQ(VX640_GetSensorCount(&count), VX640NET_OK);
    EXPECT_EQ(count, 10u);
    // A successful call leaves an empty message, so text from an earlier failure does not linger.
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(VX640_GetSensorCount(nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
}

TEST(SensorExports, EveryIndexByIdAndByName) {
    // The index is also the position in kById, so this loop pins the library's order as well as
    // its values. A new sensor has to be inserted at its place by id, and the count of 10 adjusted
    // with it.
    for (size_t i = 0; i < std::size(kById); ++i) {
        const Entry& e = kById[i];
        auto at = Fresh(), byId = Fresh(), byName = Fresh();
        ASSERT_EQ(VX640_GetSensorAt(i, &at), VX640NET_OK) << i;
        ASSERT_EQ(VX640_GetSensorById(e.id, &byId), VX640NET_OK) << e.id;
        ASSERT_EQ(VX640_GetSensorByName(e.name, &byName), VX640NET_OK) << e.name;
        ExpectInfo(at, e);
        // All three structures began with the same filler, so a byte comparison shows that the
        // three look-ups write identical results, down to the unused ends of the text fields.
        EXPECT_EQ(std::memcmp(&at, &byId, sizeof at), 0);
        EXPECT_EQ(std::memcmp(&at, &byName, sizeof at), 0);
    }
}

TEST(SensorExports, NamedExamples) {
    // One structure serves all the calls. This works because each success leaves struct_size at
    // 172, which the next call accepts.
    auto info = Fresh();
    ASSERT_EQ(VX640_GetSensorAt(0, &info), VX640NET_OK);
    EXPECT_EQ(info.sensor_id, 21761);
    EXPECT_STREQ(info.sensor_name, "S11639-01");
    ASSERT_EQ(VX640_GetSensorAt(1, &info), VX640NET_OK);
    EXPECT_EQ(info.sensor_id, 22273);
    EXPECT_STREQ(info.sensor_name, "G9494-256D");
    ASSERT_EQ(VX640_GetSensorAt(9, &info), VX640NET_OK);
    EXPECT_EQ(info.sensor_id, 39321);
    EXPECT_EQ(info.pixel_count, 256);
    EXPECT_STREQ(info.product_class, "CertifiedDead");
    ASSERT_EQ(VX640_GetSensorById(26881, &info), VX640NET_OK);
    EXPECT_STREQ(info.sensor_name, "GLR1205BSI-S");
    EXPECT_EQ(info.adjustable_saturation_voltage, 1);
    ASSERT_EQ(VX640_GetSensorByName("S13496", &info), VX640NET_OK);
    EXPECT_EQ(info.pixel_count, 4096);
    EXPECT_EQ(info.optical_black_count, 20);
}

TEST(SensorExports, UnknownSensorsWriteNothing) {
    // Lambdas without captures convert to plain function pointers, which lets three exports with
    // different key types share one loop. The id 0x5502 is 21762, one above an existing sensor, so
    // a nearest match would be noticed.
    struct Case {
        const char* name;
        int32_t (*call)(VX640SensorInfo*);
    } cases[] = {
        {"index 10", [](VX640SensorInfo* i) { return VX640_GetSensorAt(10, i); }},
        {"index SIZE_MAX", [](VX640SensorInfo* i) { return VX640_GetSensorAt(SIZE_MAX, i); }},
        {"id 0", [](VX640SensorInfo* i) { return VX640_GetSensorById(0, i); }},
        {"id -1", [](VX640SensorInfo* i) { return VX640_GetSensorById(-1, i); }},
        {"id 0x5502", [](VX640SensorInfo* i) { return VX640_GetSensorById(0x5502, i); }},
        {"lower-case name", [](VX640SensorInfo* i) { return VX640_GetSensorByName("s11639-01", i); }},
        {"empty name", [](VX640SensorInfo* i) { return VX640_GetSensorByName("", i); }},
        {"padded name", [](VX640SensorInfo* i) { return VX640_GetSensorByName("S13496 ", i); }},
    };
    for (const auto& c : cases) {
        auto info = Fresh();
        // The copy is taken after struct_size was set, so the comparison below also proves that a
        // failed look-up does not rewrite the size.
        const auto before = info;
        EXPECT_EQ(c.call(&info), VX640NET_NOT_FOUND) << c.name;
        EXPECT_EQ(LastError(), "Unknown sensor.") << c.name;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << c.name << ": nothing written";
    }
}

TEST(SensorExports, StructureChecksComeFirst) {
    // Null structure, then a too-small one, both before the look-up (valid or not).
    struct Case {
        const char* name;
        int32_t (*call)(VX640SensorInfo*);
    } cases[] = {
        {"valid index", [](VX640SensorInfo* i) { return VX640_GetSensorAt(0, i); }},
        {"invalid index", [](VX640SensorInfo* i) { return VX640_GetSensorAt(10, i); }},
        {"valid id", [](VX640SensorInfo* i) { return VX640_GetSensorById(21761, i); }},
        {"invalid id", [](VX640SensorInfo* i) { return VX640_GetSensorById(0, i); }},
        {"valid name", [](VX640SensorInfo* i) { return VX640_GetSensorByName("S13496", i); }},
        {"invalid name", [](VX640SensorInfo* i) { return VX640_GetSensorByName("nope", i); }},
        {"null name", [](VX640SensorInfo* i) { return VX640_GetSensorByName(nullptr, i); }},
    };
    // Each look-up runs with a good key and a bad one. Getting the same answer for both shows that
    // the structure is judged before the key, and a null name is likewise outranked by a bad
    // structure.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(nullptr), VX640NET_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(LastError(), "Missing output pointer.") << c.name;

        // 171 is the boundary, one byte short of the full structure.
        for (uint32_t size : {0u, 1u, 171u}) {
            auto info = Fresh();
            info.struct_size = size;
            const auto before = info;
            EXPECT_EQ(c.call(&info), VX640NET_INVALID_ARGUMENT) << c.name << ", struct_size " << size;
            EXPECT_EQ(LastError(), "Initialize struct_size with sizeof(struct).") << c.name;
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << c.name << ": nothing written";
        }
    }
}

TEST(SensorExports, LargerStructureKeepsItsTail) {
    // 173 is just above the library's size, 200 is the true size of the buffer, and 0xFFFFFFFF
    // claims far more than exists. The last one shows that the size is compared as unsigned and
    // that the library does not clear or fill as many bytes as the caller claims.
    for (uint32_t size : {173u, 200u, 0xFFFFFFFFu}) {
        BigInfo big;
        big.SetSize(size);
        ASSERT_EQ(VX640_GetSensorAt(0, big.info()), VX640NET_OK) << size;
        // The library replaces the caller's size with its own, which tells the caller how many
        // bytes are valid.
        EXPECT_EQ(big.info()->struct_size, 172u);
        ExpectInfo(*big.info(), kById[0]);
        EXPECT_TRUE(big.UntouchedFrom(172)) << "bytes past 172 are the caller's";
    }
}

TEST(SensorExports, FieldOffsetsAsPublished) {
    // The structure as raw little-endian bytes: offsets of the layout, independent of the header.
    BigInfo big;
    // Exactly 172 is the smallest size accepted.
    big.SetSize(172);
    ASSERT_EQ(VX640_GetSensorById(24321, big.info()), VX640NET_OK);  // S13496
    // Copies the four bytes out instead of casting the pointer, which avoids aliasing trouble. The
    // value is read in the host's byte order.
    auto i32 = [&](std::size_t offset) {
        int32_t v;
        std::memcpy(&v, big.bytes + offset, 4);
        return v;
    };
    EXPECT_EQ(i32(0), 172);
    EXPECT_EQ(i32(4), 24321);
    EXPECT_EQ(i32(8), 16);
    EXPECT_EQ(i32(12), 4096);
    EXPECT_EQ(i32(16), 108);
    EXPECT_EQ(i32(20), 65535000);
    EXPECT_EQ(i32(24), 8192);
    EXPECT_EQ(i32(28), 20);
    EXPECT_EQ(i32(32), 1);
    EXPECT_EQ(i32(36), 0);
    EXPECT_EQ(i32(40), 0);
    // The first text field follows the eleven integers at 44, and the second starts 64 bytes later
    // at 108.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.bytes + 44)), "S13496");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.bytes + 108)), "TV8P");
    // Offset 171 is the last byte of the second text field (108 + 64 - 1), so the zero padding
    // reaches the very end of the structure.
    EXPECT_EQ(big.bytes[171], 0);
    EXPECT_TRUE(big.UntouchedFrom(172));
}

TEST(SensorExports, NameArgument) {
    auto info = Fresh();
    // The structure is valid here, so the complaint is now about the name.
    EXPECT_EQ(VX640_GetSensorByName(nullptr, &info), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing UTF-8 string.");
    // The byte 0xFF cannot occur in UTF-8, and 0xC3 in the next check opens a two-byte sequence
    // that the terminator cuts short. Both are argument errors, unlike a well-formed but unknown
    // name, which gives NOT_FOUND.
    EXPECT_EQ(VX640_GetSensorByName("S13496\xFF", &info), VX640NET_INVALID_ARGUMENT) << "invalid UTF-8";
    EXPECT_EQ(VX640_GetSensorByName("S1\xC3", &info), VX640NET_INVALID_ARGUMENT) << "truncated sequence";
    // Text ends at the first NUL.
    const char withNul[] = "S13496\0junk";
    ASSERT_EQ(VX640_GetSensorByName(withNul, &info), VX640NET_OK);
    EXPECT_EQ(info.sensor_id, 24321);
}

// ---- wavelengths ----

TEST(WavelengthExports, Values) {
    // Coefficients run from the constant term upwards: pixel 2047 gives 500 + 0.5 * 2047 = 1523.5.
    // With a single coefficient every pixel gets that constant, and a negative pixel is accepted.
    struct Case {
        std::vector<double> c, x, expected;
    } cases[] = {
        {{500, 0.5}, {0, 1, 2047}, {500, 500.5, 1523.5}},
        {{400}, {0, 1, 2047, -5}, {400, 400, 400, 400}},
    };
    for (const auto& c : cases) {
        // Two spare elements hold a marker, and the full size is passed as capacity, so the
        // library is free to write there but must not.
        std::vector<double> out(c.x.size() + 2, -7.0);
        size_t count = 99;
        ASSERT_EQ(
            VX640_CalculateWavelengths(c.c.data(), c.c.size(), c.x.data(), c.x.size(), out.data(), out.size(), &count),
            VX640NET_OK);
        // Fatal on purpose, because the count bounds the range and the index used next.
        ASSERT_EQ(count, c.x.size());
        EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + count), c.expected);
        EXPECT_EQ(out[count], -7.0) << "elements past the count are not touched";
    }
}

TEST(WavelengthExports, EmptyPixelsGiveAnEmptyResult) {
    const double c[] = {500, 0.5};
    // With a count of zero a null input is valid, and no output buffer is needed either. The count
    // is still stored.
    size_t count = 99;
    EXPECT_EQ(VX640_CalculateWavelengths(c, 2, nullptr, 0, nullptr, 0, &count), VX640NET_OK);
    EXPECT_EQ(count, 0u);
}

TEST(WavelengthExports, Errors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double good[] = {500, 0.5};
    // Both coefficients are finite and pass the input checks, but 1e308 + 1e308 * 10 exceeds the
    // range of a double, so the failure appears only in the result. That is why it is INVALID_DATA
    // and not INVALID_ARGUMENT.
    const double huge[] = {1e308, 1e308};
    const double withNaN[] = {500, nan};
    const double pixel10[] = {10};
    const double pixels[] = {0, 1, 2047};
    const double badPixels[] = {0, inf};
    double out[8];
    size_t count = 99;
    // Pointer and count are separate so that they can disagree. The count 268435456 times 8 bytes
    // is 2147483648, one more than the largest int32_t. The arrays behind the absurd counts are
    // tiny, so the library has to refuse before it reads any element.
    struct Case {
        const char* name;
        const double* c;
        size_t cn;
        const double* x;
        size_t xn;
        int32_t code;
        const char* message;
    } cases[] = {
        {"overflow", huge, 2, pixel10, 1, VX640NET_INVALID_DATA, "Wavelength calibration overflowed."},
        {"no coefficients, no pixels", nullptr, 0, nullptr, 0, VX640NET_INVALID_ARGUMENT,
         "Calibration coefficients must be nonempty and finite. (Parameter 'coefficient')"},
        {"no coefficients", good, 0, pixels, 3, VX640NET_INVALID_ARGUMENT,
         "Calibration coefficients must be nonempty and finite. (Parameter 'coefficient')"},
        {"NaN coefficient", withNaN, 2, pixels, 3, VX640NET_INVALID_ARGUMENT,
         "Calibration coefficients must be nonempty and finite. (Parameter 'coefficient')"},
        {"infinite pixel", good, 2, badPixels, 2, VX640NET_INVALID_ARGUMENT,
         "Pixel coordinates must be finite. (Parameter 'wavelength')"},
        {"null coefficients with a count", nullptr, 1, pixels, 3, VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"null pixels with a count", good, 2, nullptr, 1, VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"absurd coefficient count", good, 268435456u, pixels, 3, VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"absurd pixel count", good, 2, pixels, 268435456u, VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
        {"SIZE_MAX pixels", good, 2, pixels, SIZE_MAX, VX640NET_INVALID_ARGUMENT, "Invalid input buffer."},
    };
    for (const auto& c : cases) {
        // Both markers are set anew for each case, so a write made by one case cannot hide or
        // imitate a write by another.
        std::fill(std::begin(out), std::end(out), -7.0);
        count = 99;
        EXPECT_EQ(VX640_CalculateWavelengths(c.c, c.cn, c.x, c.xn, out, 8, &count), c.code) << c.name;
        EXPECT_EQ(LastError(), c.message) << c.name;
        EXPECT_EQ(count, 99u) << c.name << ": a failed computation stores no count";
        EXPECT_EQ(out[0], -7.0) << c.name;
    }
    // A computation failure is reported before a missing count.
    EXPECT_EQ(VX640_CalculateWavelengths(huge, 2, pixel10, 1, out, 8, nullptr), VX640NET_INVALID_DATA);
}

TEST(WavelengthExports, OutputRules) {
    const double c[] = {500, 0.5};
    const double x[] = {0, 1, 2047};
    double out[3] = {-7, -7, -7};
    size_t count = 99;
    // The array has three elements but only two are declared, so a library that ignored the
    // capacity would still stay inside the array and be caught by the marker.
    EXPECT_EQ(VX640_CalculateWavelengths(c, 2, x, 3, out, 2, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(LastError(), "Insufficient output buffer.");
    EXPECT_EQ(count, 3u) << "the required count is stored";
    EXPECT_EQ(out[0], -7) << "a too-small buffer is not touched";
    count = 99;
    // A null buffer counts as too small whatever capacity is claimed. It reports the required
    // count, so it also works as a size query.
    EXPECT_EQ(VX640_CalculateWavelengths(c, 2, x, 3, nullptr, 3, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 3u);
    // The count pointer is required even when the buffer is large enough, and in the next call
    // even when the result is empty. Neither call can change count, so it keeps the 3 from the
    // size query for the last call.
    EXPECT_EQ(VX640_CalculateWavelengths(c, 2, x, 3, out, 3, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    EXPECT_EQ(VX640_CalculateWavelengths(c, 2, nullptr, 0, nullptr, 0, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    // Second call of the two-call pattern.
    ASSERT_EQ(VX640_CalculateWavelengths(c, 2, x, 3, out, count, &count), VX640NET_OK);
    EXPECT_EQ(out[2], 1523.5);
}

// ---- smoothing ----

TEST(SmoothingExports, Values) {
    // Each sample becomes the mean of its neighbours up to h away: 9 / 3 = 3 around the peak. At
    // the ends only existing samples are averaged, so {1, 2, 3, 4} with h = 1 starts with 1.5,
    // rounded to 2, and ends with 3.5, rounded to 4. A coefficient of zero or below returns the
    // input unchanged.
    struct Case {
        const char* name;
        int32_t coefficient;
        std::vector<int32_t> values, expected;
    } cases[] = {
        {"n = 5, h = 1", 1, {0, 0, 9, 0, 0}, {0, 3, 3, 3, 0}},
        {"h limited to 0", 10, {1, 2}, {1, 2}},
        {"coefficient 0", 0, {0, 0, 9, 0, 0}, {0, 0, 9, 0, 0}},
        {"coefficient -1", -1, {0, 0, 9, 0, 0}, {0, 0, 9, 0, 0}},
        {"h0 = 3 limited to 1, ties to even", 5, {1, 2, 3, 4}, {2, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // One marker element lies past the result and inside the declared capacity.
        std::vector<int32_t> out(c.values.size() + 1, -7);
        size_t count = 99;
        ASSERT_EQ(VX640_SmoothSpectrum(c.coefficient, c.values.data(), c.values.size(), out.data(), out.size(), &count),
                  VX640NET_OK)
            << c.name;
        ASSERT_EQ(count, c.values.size()) << c.name;
        EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + count), c.expected) << c.name;
        EXPECT_EQ(out.back(), -7) << c.name << ": elements past the count are not touched";
    }
}

TEST(SmoothingExports, EmptyInput) {
    // The coefficient does not matter when there is nothing to smooth, and null is accepted for
    // both arrays.
    size_t count = 99;
    EXPECT_EQ(VX640_SmoothSpectrum(10, nullptr, 0, nullptr, 0, &count), VX640NET_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LastError(), "");
}

TEST(SmoothingExports, InputAndOutputErrors) {
    const int32_t values[] = {1, 2, 3, 4};
    int32_t out[4] = {-7, -7, -7, -7};
    size_t count = 99;
    // The count 536870912 times 4 bytes is again 2147483648, half as many elements as would
    // overflow a 32-bit unsigned byte count. Only four values exist, so the refusal has to come
    // before any read.
    struct Case {
        const char* name;
        const int32_t* values;
        size_t n;
    } bad[] = {{"null with a count", nullptr, 1}, {"absurd count", values, 536870912u}, {"SIZE_MAX", values, SIZE_MAX}};
    for (const auto& c : bad) {
        EXPECT_EQ(VX640_SmoothSpectrum(5, c.values, c.n, out, 4, &count), VX640NET_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(LastError(), "Invalid input buffer.") << c.name;
        // Rejected input stores no count, whereas the short buffer below does store the required
        // one.
        EXPECT_EQ(count, 99u) << c.name;
    }
    EXPECT_EQ(VX640_SmoothSpectrum(5, values, 4, out, 3, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(LastError(), "Insufficient output buffer.");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(out[0], -7);
    EXPECT_EQ(VX640_SmoothSpectrum(5, values, 4, nullptr, 4, &count), VX640NET_BUFFER_ERROR);
    // Without a count pointer the samples are withheld too, as the unchanged marker below
    // confirms.
    EXPECT_EQ(VX640_SmoothSpectrum(5, values, 4, out, 4, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    EXPECT_EQ(out[0], -7);
}

// ---- spectrum decoding (the reply-parsing export) ----

using ParseSpectrumFn = decltype(&VX640_ProtocolParseSpectrum);

// On POSIX the export is looked up at run time, so that this suite also builds against a library
// that does not carry it yet; those tests are then skipped.
ParseSpectrumFn ParseSpectrum() {
#if defined(__unix__)
    // Searches the libraries already loaded and gives null when the symbol is absent, so callers
    // must test the result before calling through it.
    return reinterpret_cast<ParseSpectrumFn>(dlsym(RTLD_DEFAULT, "VX640_ProtocolParseSpectrum"));
#else
    // Here the address is taken directly, so the export has to be present at link time.
    return &VX640_ProtocolParseSpectrum;
#endif
}

// A read response carrying `payload`: 01 A5 00 0A 00 00 len, payload, CRC low byte first.
std::vector<uint8_t> ReadResponse(const std::vector<uint8_t>& payload) {
    // Holds header and payload only. The checksum is computed over exactly these bytes and
    // appended afterwards, so the two steps must not change places. The length is stored high byte
    // first: a payload of four bytes gives 00 04.
    std::vector<uint8_t> f(8 + payload.size());
    const uint8_t header[8] = {0x01,
                               0xA5,
                               0x00,
                               0x0A,
                               0x00,
                               0x00,
                               static_cast<uint8_t>(payload.size() >> 8),
                               static_cast<uint8_t>(payload.size())};
    std::memcpy(f.data(), header, 8);
    // An empty vector may return a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (!payload.empty()) std::memcpy(f.data() + 8, payload.data(), payload.size());
    uint16_t crc = 0;
    // A fatal assertion returns without a value and would not compile in a function that returns a
    // vector.
    EXPECT_EQ(VX640Net_Crc16Modbus(f.data(), f.size(), &crc), VX640NET_OK);
    // The low byte goes first, opposite to the length field: a checksum of 0x1234 is sent as 34
    // 12.
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

TEST(SpectrumExports, DecodesSamples) {
    const auto parse = ParseSpectrum();
    if (parse == nullptr) GTEST_SKIP() << "VX640_ProtocolParseSpectrum is not in this build";
    // 0x5501 is sensor 21761 with 16 bits and 0x5B01 is sensor 23297 with 24 bits, so the sensor
    // decides how many bytes form a sample. The high byte comes first: 01 02 is 258 and 01 02 03
    // is 66051. Full-scale samples stay positive instead of turning into -1.
    struct Case {
        const char* name;
        int32_t sensor;
        std::vector<uint8_t> payload;
        std::vector<int32_t> samples;
    } cases[] = {
        {"16-bit", 0x5501, Hex("01 02 FF FF"), {258, 65535}},
        {"24-bit", 0x5B01, Hex("01 02 03 FF FF FF"), {66051, 16777215}},
    };
    for (const auto& c : cases) {
        const auto frame = ReadResponse(c.payload);
        int32_t out[4] = {-7, -7, -7, -7};
        size_t count = 99;
        ASSERT_EQ(parse(frame.data(), frame.size(), c.sensor, 0, out, 4, &count), VX640NET_OK) << c.name;
        ASSERT_EQ(count, c.samples.size());
        EXPECT_EQ(std::vector<int32_t>(out, out + count), c.samples) << c.name;
        EXPECT_EQ(out[count], -7);
    }
}

TEST(SpectrumExports, Errors) {
    const auto parse = ParseSpectrum();
    if (parse == nullptr) GTEST_SKIP() << "VX640_ProtocolParseSpectrum is not in this build";
    // Four bytes make two whole 16-bit samples, but for a 24-bit sensor they leave one byte over,
    // which is why the next frame fails there.
    const auto ok = ReadResponse(Hex("01 02 FF FF"));
    const auto fourBytes = ReadResponse(Hex("01 02 03 04"));
    const auto empty = ReadResponse({});
    // 01 85 00 03 and its CRC: the device refused a read.
    std::vector<uint8_t> refusal = Hex("01 85 00 03");
    // The refusal gets its checksum by hand because it is shorter than a read response and has no
    // length field. With a wrong checksum the case would not test the device error.
    uint16_t crc = 0;
    ASSERT_EQ(VX640Net_Crc16Modbus(refusal.data(), refusal.size(), &crc), VX640NET_OK);
    refusal.push_back(static_cast<uint8_t>(crc));
    refusal.push_back(static_cast<uint8_t>(crc >> 8));
    // This byte alone produces its own error, as the last case shows. When it is paired with a bad
    // sensor or offset, the different message proves that those arguments are checked before the
    // frame.
    const std::vector<uint8_t> garbage = {0x42};
    const std::string incomplete = "Spectrum payload must contain complete ADC samples.";
    const std::string outOfRange = "Specified argument was out of the range of valid values. (Parameter 'pixeloffset')";
    struct Case {
        const char* name;
        const std::vector<uint8_t>* frame;
        int32_t sensor, offset, code;
        std::string message;
    } cases[] = {
        {"24-bit, 4 bytes", &fourBytes, 0x5B01, 0, VX640NET_INVALID_DATA, incomplete},
        {"16-bit, empty", &empty, 0x5501, 0, VX640NET_INVALID_DATA, incomplete},
        {"24-bit, empty", &empty, 0x5B01, 0, VX640NET_INVALID_DATA, incomplete},
        {"unknown sensor before the frame", &garbage, 0, 0, VX640NET_NOT_FOUND, "Unknown sensor."},
        {"offset 65536 before the frame", &garbage, 0x5501, 65536, VX640NET_INVALID_ARGUMENT, outOfRange},
        {"offset -1 before the frame", &garbage, 0x5501, -1, VX640NET_INVALID_ARGUMENT, outOfRange},
        {"device error frame", &refusal, 0x5501, 0, VX640NET_DEVICE_ERROR,
         "VX640 设备 0x01 拒绝命令：功能码 0x85，错误码 0x0003。"},
        {"garbage", &garbage, 0x5501, 0, VX640NET_INVALID_DATA, "Expected a complete read response."},
    };
    for (const auto& c : cases) {
        int32_t out[4] = {-7, -7, -7, -7};
        size_t count = 99;
        // The expected message repeats bytes of the refusal: address 01, function 85, and the code
        // 00 03 read high byte first as 0x0003.
        EXPECT_EQ(parse(c.frame->data(), c.frame->size(), c.sensor, c.offset, out, 4, &count), c.code) << c.name;
        EXPECT_EQ(LastError(), c.message) << c.name;
        EXPECT_EQ(out[0], -7) << c.name;
    }
    size_t count = 99;
    int32_t out[1];
    // The frame holds two samples and there is room for one, so nothing is delivered and the count
    // tells how much space to provide.
    EXPECT_EQ(parse(ok.data(), ok.size(), 0x5501, 0, out, 1, &count), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(parse(nullptr, 1, 0x5501, 0, out, 1, &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
    // The frame itself is valid and only its length is absurd, so it has to be refused before the
    // checksum or any byte is read.
    EXPECT_EQ(parse(ok.data(), SIZE_MAX, 0x5501, 0, out, 1, &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid input buffer.");
}

}  // namespace

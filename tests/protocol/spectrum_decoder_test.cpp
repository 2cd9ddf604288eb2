// Spectrum and pixel-segment replies: sample widths, the payload checks and their order, the
// optically black pixels of a window, and the record's members.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "protocol/spectrum_decoder.hpp"
#include "protocol/vx640_device_exception.hpp"
#include "support/message_of.hpp"
#include "support/read_response.hpp"

using namespace corvane;
using namespace corvane::protocol;
using namespace corvane::protocol::VX640Protocol::Receiver;
using corvane::testsupport::EncodeSamples;
using corvane::testsupport::MakeDeviceErrorFrame;
using corvane::testsupport::MakeReadResponse;

namespace {

// EXPECT_NE records a failure but does not stop the test, so an id missing from the catalogue
// still returns null and the caller carries on with it.
const ISpectrometerSeries* Sensor(int32_t id) {
    const auto* s = SpectrometerFactory::GetById(id);
    EXPECT_NE(s, nullptr);
    return s;
}
const ISpectrometerSeries* S11639() { return Sensor(0x5501); }  // 16 bit, 2048 px, 10 black
const ISpectrometerSeries* S10420() { return Sensor(0x5B01); }  // 24 bit, 2048 px, 10 black
const ISpectrometerSeries* G9494() { return Sensor(0x5701); }   // 16 bit, 256 px, 3 black

// A sensor with arbitrary values, for resolutions and black counts the catalogue does not have.
class FakeSensor final : public FixedSpectrometerSeries {
public:
    // Only the resolution, pixel count and black count vary. The pixel count is also passed on
    // doubled, so it has to stay below half the int32_t range.
    FakeSensor(int32_t bits, int32_t pixels, int32_t black)
        : FixedSpectrometerSeries({1, "fake", "fake", bits, pixels, 1, 2, pixels * 2, black, false, false, false}) {}
};

// Samples 0, 1, 2, ...: a black group then shows which window samples it took.
std::vector<int32_t> Ramp(std::size_t n, int32_t first = 0) {
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<int32_t> Range(int32_t from, int32_t to) {  // [from, to)
    // An empty or reversed range gives an empty vector. Without the check, a negative difference
    // would turn into a huge std::size_t and the allocation would fail.
    return to > from ? Ramp(static_cast<std::size_t>(to - from), from) : std::vector<int32_t>{};
}

using testkit::MessageOf;

// Expected values follow from the byte order: 01 02 is 1 * 256 + 2 = 258, and 01 02 03 is 1 *
// 65536 + 2 * 256 + 3 = 66051. The rows with only the top bit set would come out negative if the
// decoder sign-extended.
TEST(SpectrumDecoder, DecodesBigEndianUnsignedSamplesOfTheSensorsWidth) {
    struct Case {
        const char* name;
        const ISpectrometerSeries* sensor;
        std::vector<uint8_t> payload;
        std::vector<int32_t> samples;
    } cases[] = {
        {"16-bit", S11639(), {0x01, 0x02, 0xFF, 0xFF}, {258, 65535}},
        {"24-bit", S10420(), {0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF}, {66051, 16777215}},
        {"16-bit high bit is not a sign", S11639(), {0x80, 0x00}, {32768}},
        {"24-bit high bit is not a sign", S10420(), {0x80, 0x00, 0x00}, {8388608}},
        {"one sample", G9494(), {0x00, 0x00}, {0}},
    };
    for (const auto& c : cases) {
        // Payloads here are far shorter than the sensors' full readouts and are still accepted:
        // pixelCount follows the samples received, not the sensor's nominal pixel count.
        const auto s = ReadSpectrum(MakeReadResponse(c.payload), c.sensor, 0);
        EXPECT_EQ(s.rawPixels, c.samples) << c.name;
        EXPECT_EQ(s.pixelCount, static_cast<int32_t>(c.samples.size())) << c.name;
    }
}

// Each size is either empty or leaves a remainder: 4 and 8 bytes leave 1 and 2 at three bytes per
// sample, 3 and 4097 leave 1 at two. Zero divides evenly by both widths, so the decoder needs a
// separate condition for it, though the message is the same.
TEST(SpectrumDecoder, RejectsPayloadsWithoutWholeSamples) {
    const std::string expected = "Spectrum payload must contain complete ADC samples.";
    struct Case {
        const ISpectrometerSeries* sensor;
        std::size_t payloadBytes;
    } cases[] = {{S10420(), 4}, {S10420(), 0}, {S11639(), 0}, {S11639(), 3}, {S10420(), 8}, {S11639(), 4097}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> payload(c.payloadBytes, 0x11);
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { ReadSpectrum(MakeReadResponse(payload), c.sensor, 0); }), expected)
            << c.sensor->SensorName() << " with " << c.payloadBytes << " bytes";
    }
}

TEST(SpectrumDecoder, ArgumentsAreCheckedBeforeTheFrame) {
    // One byte cannot be a complete reply, so a frame check run first would raise
    // InvalidDataError. Getting the argument errors instead proves the order.
    const std::vector<uint8_t> garbage = {0x00};
    EXPECT_EQ(MessageOf<ArgumentNullError>([&] { ReadSpectrum(garbage, nullptr, 0); }),
              "Value cannot be null. (Parameter 'sensor')");
    // 65536 is the first value above the accepted range and -1 the first below it; the two INT32
    // limits cover the extremes.
    for (int32_t offset : {65536, -1, INT32_MIN, INT32_MAX}) {
        try {
            ReadSpectrum(garbage, S11639(), offset);
            ADD_FAILURE() << offset << " accepted";
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), "pixeloffset") << offset;
        }
    }
    // The largest offset is accepted.
    const auto s = ReadSpectrum(MakeReadResponse({0x00, 0x07}), S11639(), 65535);
    // The offset is not held against the sensor: 65535 lies far beyond the 2048 pixels of this one
    // and still passes. The position of the first sample equals the offset.
    EXPECT_EQ(s.pixelOffset, 65535);
    EXPECT_EQ(s.pixelPositions, std::vector<double>{65535.0});
}

TEST(SpectrumDecoder, DeviceErrorsAndMalformedFramesComeFromTheReadResponseCheck) {
    // Both sample widths must report the same refusal, so the device error has to be recognised
    // before the payload is split into samples.
    const auto refusal = MakeDeviceErrorFrame(0x85, 0x0003);
    for (auto* sensor : {S11639(), S10420()}) {
        try {
            ReadSpectrum(refusal, sensor, 0);
            ADD_FAILURE() << "device error frame accepted";
        } catch (const VX640DeviceException& e) {
            EXPECT_EQ(e.FunctionCode(), 0x85);
            EXPECT_EQ(e.ErrorCode(), 3);
        }
    }
    auto badCrc = MakeReadResponse({0x01, 0x02});
    // The last byte belongs to the CRC, so flipping one bit there leaves header and payload intact
    // and only the CRC check can fail.
    badCrc.back() ^= 0x01;
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { ReadSpectrum(badCrc, S11639(), 0); }), "Response CRC is invalid.");
    auto shortened = MakeReadResponse({0x01, 0x02, 0x03, 0x04});
    // The payload starts at index 8, so this drops its second byte while the header still
    // announces four. The old CRC stays at the end, yet the length message is expected, which puts
    // the length check ahead of the CRC check.
    shortened.erase(shortened.begin() + 9);
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { ReadSpectrum(shortened, S11639(), 0); }),
              "Response payload length does not match its header.");
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { ReadSpectrum(std::vector<uint8_t>{}, S11639(), 0); }),
              "Expected a complete read response.");
}

// The leading group is sensor pixels [0, black) and the trailing one [pixels - black, pixels).
// Each is cut to the window and shifted by its offset. With 256 pixels, 3 black and offset 250,
// trailing pixels 253 to 255 become window samples 3 to 5, hence Range(3, 6). A window starting at
// 2040 on the 2048-pixel sensor has already passed pixels 2038 and 2039, so 8 of the 10 trailing
// ones remain.
TEST(SpectrumDecoder, BlackPixelsOfTheWindow) {
    struct Case {
        const char* name;
        const ISpectrometerSeries* sensor;
        int32_t offset;
        std::size_t samples;
        std::vector<int32_t> leading;  // window sample indices
        std::vector<int32_t> trailing;
    } cases[] = {
        {"full S11639", S11639(), 0, 2048, Range(0, 10), Range(2038, 2048)},
        {"window in the middle", S11639(), 1000, 100, {}, {}},
        {"window at the end", S11639(), 2040, 20, {}, Range(0, 8)},
        {"window from pixel 100", S11639(), 100, 1948, {}, Range(1938, 1948)},
        {"window inside the leading group", S11639(), 4, 3, Range(0, 3), {}},
        {"window cutting the leading group", S11639(), 5, 10, Range(0, 5), {}},
        {"window past the sensor", G9494(), 300, 10, {}, {}},
        {"window running over the end", G9494(), 250, 20, {}, Range(3, 6)},
        {"small sensor, both groups", G9494(), 0, 256, Range(0, 3), Range(253, 256)},
        {"short read from 0", G9494(), 0, 2, Range(0, 2), {}},
        {"full S13496", Sensor(0x5F01), 0, 4096, Range(0, 20), Range(4076, 4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoding width comes from the sensor under test, so a table row needs no width of
        // its own. The largest ramp value, 4095, fits in two bytes.
        const int bytes = GetBytesPerPixel(c.sensor);
        const auto samples = Ramp(c.samples);
        const auto s = ReadSpectrum(MakeReadResponse(EncodeSamples(samples, bytes)), c.sensor, c.offset);
        EXPECT_EQ(s.rawPixels, samples);
        EXPECT_EQ(s.leadingBlackPixels, c.leading);
        EXPECT_EQ(s.trailingBlackPixels, c.trailing);
    }
}

TEST(SpectrumDecoder, RecordMembers) {
    const std::vector<int32_t> samples = {1, 2, 7, 9, 9, 9, 9, 100, 4, 5};
    // A 10-pixel sensor with 2 black pixels at each end.
    const FakeSensor sensor(12, 10, 2);
    // A 12-bit sensor still sends two bytes per sample, hence the width of 2 in the encoding.
    const auto s = ReadSpectrum(MakeReadResponse(EncodeSamples(samples, 2)), &sensor, 0);
    EXPECT_TRUE(s.identified);
    EXPECT_EQ(s.sensorName, "fake");
    EXPECT_EQ(s.adResolution, 12);
    EXPECT_EQ(s.pixelCount, 10);
    EXPECT_EQ(s.pixelOffset, 0);
    EXPECT_EQ(s.rawPixels, samples);
    EXPECT_EQ(s.pixelPositions, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(s.leadingBlackPixels, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(s.trailingBlackPixels, (std::vector<int32_t>{4, 5}));
    // The averages keep their fraction: (1 + 2) / 2 = 1.5 and (4 + 5) / 2 = 4.5. Integer division
    // would give 1 and 4.
    EXPECT_EQ(s.leadingBlackAverage, 1.5);
    EXPECT_EQ(s.trailingBlackAverage, 4.5);
    // Decoding leaves these members empty; a frame and a sensor alone do not fill them.
    EXPECT_TRUE(s.serialNumber.empty());
    EXPECT_TRUE(s.pixelValues.empty());
    EXPECT_TRUE(s.xValues.empty());

    // CreateSpectrum takes samples that are already decoded, so no frame is involved. Pixels 3 to
    // 5 lie between the black pixels 0, 1 and 8, 9; both groups are empty and their averages must
    // be 0.0 instead of the NaN that 0.0 / 0 would give.
    const auto window = CreateSpectrum(&sensor, 3, std::vector<int32_t>{5, 6, 7});
    EXPECT_EQ(window.pixelPositions, (std::vector<double>{3, 4, 5}));
    EXPECT_EQ(window.leadingBlackAverage, 0.0) << "empty group";
    EXPECT_EQ(window.trailingBlackAverage, 0.0) << "empty group";
}

TEST(SpectrumDecoder, BlackCountIsLimitedToZeroAndThePixelCount) {
    const std::vector<int32_t> samples = {10, 20, 30, 40};
    const FakeSensor negative(16, 4, -3);
    // A count of -3 is treated as 0, which leaves both groups empty.
    auto s = CreateSpectrum(&negative, 0, samples);
    EXPECT_TRUE(s.leadingBlackPixels.empty());
    EXPECT_TRUE(s.trailingBlackPixels.empty());
    // Black count 9 on a 4-pixel sensor counts as 4: every pixel is in both groups.
    const FakeSensor oversized(16, 4, 9);
    s = CreateSpectrum(&oversized, 0, samples);
    EXPECT_EQ(s.leadingBlackPixels, samples);
    EXPECT_EQ(s.trailingBlackPixels, samples);
    // All four samples count: (10 + 20 + 30 + 40) / 4 = 25.
    EXPECT_EQ(s.leadingBlackAverage, 25.0);
    EXPECT_THROW(CreateSpectrum(nullptr, 0, samples), ArgumentNullError);
}

// The rows sit on both sides of each limit: 1 to 16 bits take two bytes, 17 to 24 take three, and
// zero, negative or larger resolutions are refused. Even a 1-bit sensor uses two bytes.
TEST(SpectrumDecoder, BytesPerPixelFollowsTheResolution) {
    struct Case {
        int32_t bits;
        int32_t bytes;  // 0: not supported
    } cases[] = {{0, 0}, {-16, 0}, {1, 2}, {12, 2}, {16, 2}, {17, 3}, {24, 3}, {25, 0}, {32, 0}};
    for (const auto& c : cases) {
        const FakeSensor sensor(c.bits, 8, 0);
        if (c.bytes == 0) {
            EXPECT_EQ(MessageOf<NotSupportedError>([&] { GetBytesPerPixel(&sensor); }), "Unsupported ADC resolution.")
                << c.bits;
            // The frame is checked first, then the resolution.
            EXPECT_THROW(ReadSpectrum(MakeReadResponse({0, 1}), &sensor, 0), NotSupportedError) << c.bits;
            EXPECT_THROW(ReadSpectrum(std::vector<uint8_t>{1}, &sensor, 0), InvalidDataError) << c.bits;
        } else {
            EXPECT_EQ(GetBytesPerPixel(&sensor), c.bytes) << c.bits;
        }
    }
    EXPECT_THROW(GetBytesPerPixel(nullptr), ArgumentNullError);
}

TEST(SpectrumDecoder, DecodePixelsStaysInsideTheFrame) {
    // Eight header bytes come first, so the payload occupies indices 8 to 13 and the CRC 14 and
    // 15. DecodePixels takes the frame, the sample count and the bytes per sample, in that order.
    const auto frame = MakeReadResponse({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});  // 16 bytes
    EXPECT_EQ(DecodePixels(frame, 3, 2), (std::vector<int32_t>{0x0102, 0x0304, 0x0506}));
    EXPECT_EQ(DecodePixels(frame, 2, 3), (std::vector<int32_t>{0x010203, 0x040506}));
    // Four two-byte samples use indices 8 to 15 and end exactly at the frame's end. The limit is
    // the frame's size, not the payload length; keeping the CRC out of the samples is up to the
    // caller.
    EXPECT_EQ(DecodePixels(frame, 4, 2).back(), (frame[14] << 8) | frame[15]) << "the CRC bytes are in the frame";
    // One byte per sample is valid here, although GetBytesPerPixel never asks for it.
    EXPECT_EQ(DecodePixels(frame, 4, 1), (std::vector<int32_t>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_TRUE(DecodePixels(frame, 0, 2).empty());
    // Bytes with the top bit set stay unsigned at every width.
    const auto high = MakeReadResponse({0xFF, 0xFE, 0x80, 0x01, 0xC0, 0x7F});
    EXPECT_EQ(DecodePixels(high, 3, 2), (std::vector<int32_t>{0xFFFE, 0x8001, 0xC07F}));
    EXPECT_EQ(DecodePixels(high, 2, 3), (std::vector<int32_t>{0xFFFE80, 0x01C07F}));
    EXPECT_EQ(DecodePixels(high, 3, 1), (std::vector<int32_t>{0xFF, 0xFE, 0x80}));
    // Five two-byte samples need 10 bytes, but only 8 follow the header.
    EXPECT_THROW(DecodePixels(frame, 5, 2), ArgumentOutOfRangeError);
    EXPECT_THROW(DecodePixels(frame, -1, 2), ArgumentOutOfRangeError);
    // INT32_MAX * 3 does not fit in 32 bits, so the size check must not depend on an int32_t
    // product.
    EXPECT_THROW(DecodePixels(frame, INT32_MAX, 3), ArgumentOutOfRangeError);
    EXPECT_THROW(DecodePixels(frame, 1, 0), ArgumentOutOfRangeError);
    EXPECT_THROW(DecodePixels(frame, 1, 4), ArgumentOutOfRangeError);
}

// Every sample at every width and at lengths around the decoder's blocks of 16: big-endian,
// read from the payload's own bytes.
TEST(SpectrumDecoder, DecodePixelsReadsEverySampleAtEveryLength) {
    for (const int32_t width : {1, 2, 3}) {
        // 15 and 17 surround one block, 31 and 33 surround two, and 1 never fills a block, so both
        // block code and remainder handling are exercised.
        for (const int32_t count : {1, 15, 16, 17, 31, 33, 2048}) {
            std::vector<uint8_t> payload(static_cast<std::size_t>(count * width));
            // 151 is odd, so the pattern repeats only after 256 bytes and a read from a
            // neighbouring position shows. It starts 89, 240, 135; at width 2 the first sample is
            // 89 * 256 + 240 = 23024.
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 151 + 89);
            const auto frame = MakeReadResponse(payload);
            const auto samples = DecodePixels(frame, count, width);
            // Must be an ASSERT: the loop below indexes samples up to count.
            ASSERT_EQ(samples.size(), static_cast<std::size_t>(count));
            for (int32_t i = 0; i < count; ++i) {
                // The expected value is built one byte at a time from the payload, independently
                // of the decoder's block handling.
                int32_t expected = 0;
                for (int32_t b = 0; b < width; ++b)
                    expected = expected * 256 + payload[static_cast<std::size_t>(i * width + b)];
                ASSERT_EQ(samples[static_cast<std::size_t>(i)], expected)
                    << "width " << width << ", count " << count << ", sample " << i;
            }
        }
    }
}

// No sensor is passed, so the width is the payload size divided by the requested length: 6 bytes
// are three 16-bit samples or two 24-bit ones.
TEST(PixelSegment, SampleWidthComesFromThePayload) {
    const auto frame = MakeReadResponse({0x00, 0x01, 0x00, 0x02, 0x00, 0x03});
    EXPECT_EQ(ReadSignalOfSpecifiedPixelSegment(frame, 3), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(ReadSignalOfSpecifiedPixelSegment(frame, 2), (std::vector<int32_t>{0x000100, 0x020003}));
    const std::string expected = "Pixel segment must contain exactly the requested 16-bit or 24-bit samples.";
    // None of these lengths fits 6 bytes: 4 samples need 8 or 12, 1 needs 2 or 3, and 6 would mean
    // one byte each, which is not accepted.
    for (int32_t length : {4, 1, 6, INT32_MAX}) {
        EXPECT_EQ(MessageOf<InvalidDataError>([&] { ReadSignalOfSpecifiedPixelSegment(frame, length); }), expected)
            << length;
    }
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { ReadSignalOfSpecifiedPixelSegment(MakeReadResponse({}), 1); }),
              expected);
}

TEST(PixelSegment, LengthIsCheckedBeforeTheFrame) {
    for (int32_t length : {0, -1, INT32_MIN}) {
        try {
            // An empty frame would fail with InvalidDataError, so the length error shows which
            // check runs first.
            ReadSignalOfSpecifiedPixelSegment(std::vector<uint8_t>{}, length);
            ADD_FAILURE() << length << " accepted";
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), "length");
        }
    }
    // With a valid length the frame is examined, and the refusal surfaces as a device exception,
    // not as a payload size error.
    EXPECT_THROW(ReadSignalOfSpecifiedPixelSegment(MakeDeviceErrorFrame(0x85, 0x0102), 3), VX640DeviceException);
}

}  // namespace

// The public header's structures, seen by C++ and by a C99 translation unit, against the
// documented sizes and offsets; and one export called from C.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>

#include "abi_support.hpp"
#include "header_c99_test.h"

namespace {

// Each macro produces one map element: the name as key, then the value this C++ compiler computes
// paired with the documented number. The key must match the text that the C file's macro of the
// same name generates, or the lookup in the test fails.
#define SIZE(type, expected)                        \
  {                                                 \
    "sizeof(" #type ")", { sizeof(type), expected } \
  }
// Type and field are joined with a dot by literal concatenation, giving keys such as
// FrameInfo.sequence.
#define OFFSET(type, field, expected)                         \
  {                                                           \
#    type "." #    field, { offsetof(type, field), expected } \
  }
// The cast lets the result codes share the size_t pair with sizes and offsets.
#define CODE(constant, expected)                           \
  {                                                        \
#    constant, { static_cast<size_t>(constant), expected } \
  }

// name -> {value in C++, documented value}
const std::map<std::string, std::pair<size_t, size_t>>& Documented() {
    // The table is built on the first call and shared by later ones. The documented numbers can be
    // checked against each other: in VX640NetDeviceInfo port begins at 8 and serial_number at 520,
    // leaving 512 bytes for port; the next two fields take 128 bytes each, so 520 + 128 = 648 and
    // 648 + 128 = 776, the full size.
    static const std::map<std::string, std::pair<size_t, size_t>> table = {
        SIZE(VX640NetDeviceInfo, 776),
        OFFSET(VX640NetDeviceInfo, struct_size, 0),
        OFFSET(VX640NetDeviceInfo, protocol, 4),
        OFFSET(VX640NetDeviceInfo, port, 8),
        OFFSET(VX640NetDeviceInfo, serial_number, 520),
        OFFSET(VX640NetDeviceInfo, firmware_version, 648),
        SIZE(VX640SensorInfo, 172),
        OFFSET(VX640SensorInfo, sensor_id, 4),
        OFFSET(VX640SensorInfo, ad_resolution, 8),
        OFFSET(VX640SensorInfo, pixel_count, 12),
        OFFSET(VX640SensorInfo, min_exposure_us, 16),
        OFFSET(VX640SensorInfo, max_exposure_us, 20),
        OFFSET(VX640SensorInfo, spectral_data_length, 24),
        OFFSET(VX640SensorInfo, optical_black_count, 28),
        OFFSET(VX640SensorInfo, adjustable_saturation_voltage, 32),
        OFFSET(VX640SensorInfo, adjustable_gain, 36),
        OFFSET(VX640SensorInfo, has_tec, 40),
        OFFSET(VX640SensorInfo, sensor_name, 44),
        OFFSET(VX640SensorInfo, product_class, 108),
        SIZE(Parameters, 16),
        OFFSET(Parameters, integration_time, 0),
        OFFSET(Parameters, average_times, 8),
        OFFSET(Parameters, smoothing_coefficient, 12),
        SIZE(FrameInfo, 184),
        OFFSET(FrameInfo, start_pixel, 4),
        OFFSET(FrameInfo, sequence, 8),
        OFFSET(FrameInfo, timestamp_ms, 16),
        OFFSET(FrameInfo, integration_time, 24),
        OFFSET(FrameInfo, average_times, 32),
        OFFSET(FrameInfo, smoothing_coefficient, 36),
        OFFSET(FrameInfo, hardware_triggered, 40),
        OFFSET(FrameInfo, wavelength_calibrated, 44),
        OFFSET(FrameInfo, ad_resolution, 48),
        OFFSET(FrameInfo, sample_count, 52),
        OFFSET(FrameInfo, serial_number, 56),
        SIZE(DBUpdatePackageInfo, 20),
        OFFSET(DBUpdatePackageInfo, raw_size, 4),
        OFFSET(DBUpdatePackageInfo, package_size, 8),
        OFFSET(DBUpdatePackageInfo, header_crc, 12),
        OFFSET(DBUpdatePackageInfo, body_crc, 16),
        SIZE(DBUpdateOptions, 36),
        OFFSET(DBUpdateOptions, terminator, 4),
        OFFSET(DBUpdateOptions, query_timeout_ms, 8),
        OFFSET(DBUpdateOptions, idle_timeout_ms, 12),
        OFFSET(DBUpdateOptions, start_timeout_ms, 16),
        OFFSET(DBUpdateOptions, ack_timeout_ms, 20),
        OFFSET(DBUpdateOptions, max_retries, 24),
        OFFSET(DBUpdateOptions, data_block_size, 28),
        OFFSET(DBUpdateOptions, device_wait_ms, 32),
        SIZE(DBUpdateResultInfo, 32),
        OFFSET(DBUpdateResultInfo, status, 4),
        OFFSET(DBUpdateResultInfo, stage, 8),
        OFFSET(DBUpdateResultInfo, operation, 12),
        OFFSET(DBUpdateResultInfo, transfer_confirmed, 16),
        OFFSET(DBUpdateResultInfo, device_accepted, 20),
        OFFSET(DBUpdateResultInfo, manual_verification, 24),
        OFFSET(DBUpdateResultInfo, diagnostic_count, 28),
        CODE(VX640NET_OK, 0),
        CODE(VX640NET_INVALID_ARGUMENT, 1),
        CODE(VX640NET_INVALID_HANDLE, 2),
        CODE(VX640NET_BUFFER_ERROR, 3),
        CODE(VX640NET_NOT_FOUND, 4),
        CODE(VX640NET_BUSY, 5),
        CODE(VX640NET_CANCELLED, 6),
        CODE(VX640NET_TIMEOUT, 7),
        CODE(VX640NET_IO_ERROR, 8),
        CODE(VX640NET_INVALID_DATA, 9),
        CODE(VX640NET_DEVICE_ERROR, 10),
        CODE(VX640NET_INVALID_STATE, 11),
        CODE(VX640NET_INTERNAL_ERROR, 12),
    };
    return table;
}

// The loop walks the C entries and looks each one up by name. A name missing from the C side would
// not show up in the loop, which is why the counts are compared first: with equal counts, distinct
// names and every lookup successful, both sets are the same.
TEST(Header, LayoutInCppAndC99MatchesTheDocumentation) {
    size_t count = 0;
    const C99LayoutEntry* entries = c99_layout(&count);
    ASSERT_EQ(count, Documented().size()) << "both views list the same entries";
    for (size_t i = 0; i < count; ++i) {
        // The trace puts the entry's name into any failure, since the comparisons below print only
        // numbers.
        SCOPED_TRACE(entries[i].name);
        const auto found = Documented().find(entries[i].name);
        // This has to be fatal, because the next line dereferences the iterator and the end
        // iterator must not be dereferenced.
        ASSERT_NE(found, Documented().end());
        const auto [cpp, documented] = found->second;
        // The two compilers are checked separately against the documented number, so a failure
        // tells which of them disagrees instead of only that they differ.
        EXPECT_EQ(cpp, documented) << "C++";
        EXPECT_EQ(entries[i].value, documented) << "C99";
    }
}

TEST(Header, CallableFromC) {
    EXPECT_EQ(c99_callbacks_assignable(), 1);
    // Eight bytes are an exact fit for the 7-character version and its NUL.
    char buf[8];
    size_t required = 0;
    ASSERT_EQ(c99_get_version(buf, sizeof buf, &required), VX640NET_OK);
    EXPECT_STREQ(buf, "2.0.3.3");
    // Capacity 3 is too small, but the size needed is still stored for the caller.
    EXPECT_EQ(c99_get_version(buf, 3, &required), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(required, 8u);
    // The failure happened in a call made from C, yet its message is read from C++: both run on
    // the same thread and so use the same slot.
    EXPECT_EQ(abitest::LastError(), "Insufficient UTF-8 buffer.");
}

}  // namespace

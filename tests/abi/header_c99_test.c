/* The public header seen by a C99 compiler: it compiles on its own (with -pedantic-errors), its
 * layout assertions hold in C, the callback types take functions of the documented signatures,
 * and an export can be called from C. The C++ side (header_layout_test.cpp) compares the values
 * below with its own view of the same header. */
#include "corvane/corvane.h"

#include <stddef.h>

#include "header_c99_test.h"

/* Compile-time checks independent of the header's own. */
typedef char c99_device_info_size[sizeof(VX640NetDeviceInfo) == 776 ? 1 : -1];
/* A wrong size turns the array length into -1, which a C compiler must reject, so the build stops
   here. C99 has no _Static_assert that could do this. */
typedef char c99_sensor_info_size[sizeof(VX640SensorInfo) == 172 ? 1 : -1];
/* The 16 bytes are an 8-byte integration_time followed by two 4-byte fields at 8 and 12. */
typedef char c99_parameters_size[sizeof(Parameters) == 16 ? 1 : -1];
/* serial_number starts at 56 and takes the remaining 128 bytes, and 184 is a multiple of 8, so an
   array of these keeps its 64-bit fields aligned. */
typedef char c99_frame_info_size[sizeof(FrameInfo) == 184 ? 1 : -1];
typedef char c99_package_info_size[sizeof(DBUpdatePackageInfo) == 20 ? 1 : -1];
typedef char c99_options_size[sizeof(DBUpdateOptions) == 36 ? 1 : -1];
typedef char c99_result_info_size[sizeof(DBUpdateResultInfo) == 32 ? 1 : -1];

/* Functions with the documented callback signatures; assigning them to the callback types is a
 * constraint violation (an error under -pedantic-errors) if a typedef disagrees. */
static void CORVANE_CALL OnSpectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* xValues, void* user) {
    (void)info;
    (void)raw;
    (void)values;
    (void)xValues;
    (void)user;
}
/* These functions are never run; only their addresses are taken. The void casts keep the unused
   parameters from causing warnings. */
static void CORVANE_CALL OnProgress(int32_t stage, int64_t bytesDone, int64_t bytesTotal, int32_t canCancel,
                                    const char* message, void* user) {
    (void)stage;
    (void)bytesDone;
    (void)bytesTotal;
    (void)canCancel;
    (void)message;
    (void)user;
}
static void CORVANE_CALL OnPort(const char* name, const char* description, void* user) {
    (void)name;
    (void)description;
    (void)user;
}

/* The check happens at compile time in the three initialisations. At run time a function's address
   is never null, so the result is 1, and the C++ test calls this mainly to prove that the C object
   links and runs. */
int c99_callbacks_assignable(void) {
    VX640SpectrumCallback spectrum = OnSpectrum;
    DBUpdateProgressCallback progress = OnProgress;
    DBUpdatePortCallback port = OnPort;
    return spectrum != NULL && progress != NULL && port != NULL;
}

/* The cast brings sizes, offsets and result codes to one type, so a single table and a single
   comparison serve them all. */
#define ENTRY(name, value) \
  { name, (size_t)(value) }
/* The # operator spells the argument as written, giving names such as sizeof(FrameInfo). The C++
   table builds its keys the same way and the two are matched by this text, so a change of format
   must be made on both sides. */
#define SIZE(type) ENTRY("sizeof(" #type ")", sizeof(type))
#define OFFSET(type, field) ENTRY(#type "." #field, offsetof(type, field))
/* An operand of # is not macro-expanded, so the name stays readable even if the constant is a
   macro, while the second use yields its value. */
#define CODE(constant) ENTRY(#constant, constant)

/* This list and the C++ table must name the same entries. One that is added on one side only makes
   the count comparison fail, and so does a name listed twice here, because the map on the other
   side keeps each key once. */
static const C99LayoutEntry kEntries[] = {
    SIZE(VX640NetDeviceInfo),
    OFFSET(VX640NetDeviceInfo, struct_size),
    OFFSET(VX640NetDeviceInfo, protocol),
    OFFSET(VX640NetDeviceInfo, port),
    OFFSET(VX640NetDeviceInfo, serial_number),
    OFFSET(VX640NetDeviceInfo, firmware_version),
    SIZE(VX640SensorInfo),
    OFFSET(VX640SensorInfo, sensor_id),
    OFFSET(VX640SensorInfo, ad_resolution),
    OFFSET(VX640SensorInfo, pixel_count),
    OFFSET(VX640SensorInfo, min_exposure_us),
    OFFSET(VX640SensorInfo, max_exposure_us),
    OFFSET(VX640SensorInfo, spectral_data_length),
    OFFSET(VX640SensorInfo, optical_black_count),
    OFFSET(VX640SensorInfo, adjustable_saturation_voltage),
    OFFSET(VX640SensorInfo, adjustable_gain),
    OFFSET(VX640SensorInfo, has_tec),
    OFFSET(VX640SensorInfo, sensor_name),
    OFFSET(VX640SensorInfo, product_class),
    SIZE(Parameters),
    OFFSET(Parameters, integration_time),
    OFFSET(Parameters, average_times),
    OFFSET(Parameters, smoothing_coefficient),
    SIZE(FrameInfo),
    OFFSET(FrameInfo, start_pixel),
    OFFSET(FrameInfo, sequence),
    OFFSET(FrameInfo, timestamp_ms),
    OFFSET(FrameInfo, integration_time),
    OFFSET(FrameInfo, average_times),
    OFFSET(FrameInfo, smoothing_coefficient),
    OFFSET(FrameInfo, hardware_triggered),
    OFFSET(FrameInfo, wavelength_calibrated),
    OFFSET(FrameInfo, ad_resolution),
    OFFSET(FrameInfo, sample_count),
    OFFSET(FrameInfo, serial_number),
    SIZE(DBUpdatePackageInfo),
    OFFSET(DBUpdatePackageInfo, raw_size),
    OFFSET(DBUpdatePackageInfo, package_size),
    OFFSET(DBUpdatePackageInfo, header_crc),
    OFFSET(DBUpdatePackageInfo, body_crc),
    SIZE(DBUpdateOptions),
    OFFSET(DBUpdateOptions, terminator),
    OFFSET(DBUpdateOptions, query_timeout_ms),
    OFFSET(DBUpdateOptions, idle_timeout_ms),
    OFFSET(DBUpdateOptions, start_timeout_ms),
    OFFSET(DBUpdateOptions, ack_timeout_ms),
    OFFSET(DBUpdateOptions, max_retries),
    OFFSET(DBUpdateOptions, data_block_size),
    OFFSET(DBUpdateOptions, device_wait_ms),
    SIZE(DBUpdateResultInfo),
    OFFSET(DBUpdateResultInfo, status),
    OFFSET(DBUpdateResultInfo, stage),
    OFFSET(DBUpdateResultInfo, operation),
    OFFSET(DBUpdateResultInfo, transfer_confirmed),
    OFFSET(DBUpdateResultInfo, device_accepted),
    OFFSET(DBUpdateResultInfo, manual_verification),
    OFFSET(DBUpdateResultInfo, diagnostic_count),
    CODE(VX640NET_OK),
    CODE(VX640NET_INVALID_ARGUMENT),
    CODE(VX640NET_INVALID_HANDLE),
    CODE(VX640NET_BUFFER_ERROR),
    CODE(VX640NET_NOT_FOUND),
    CODE(VX640NET_BUSY),
    CODE(VX640NET_CANCELLED),
    CODE(VX640NET_TIMEOUT),
    CODE(VX640NET_IO_ERROR),
    CODE(VX640NET_INVALID_DATA),
    CODE(VX640NET_DEVICE_ERROR),
    CODE(VX640NET_INVALID_STATE),
    CODE(VX640NET_INTERNAL_ERROR),
};

/* The returned pointer refers to static storage: it stays valid for the whole run and must not be
   freed. The count is written without a check, so the argument must not be null. */
const C99LayoutEntry* c99_layout(size_t* count) {
    *count = sizeof kEntries / sizeof kEntries[0];
    return kEntries;
}

/* Arguments and result pass through unchanged, so the buffer rules of the export apply here too,
   including the size stored when the buffer is too small. */
int32_t c99_get_version(char* buffer, size_t capacity, size_t* required) {
    return VX640Net_GetVersion(buffer, capacity, required);
}

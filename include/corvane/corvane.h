/*
 * Corvane: the C interface for VX640 spectrometers and QB730 LED boards on serial ports.
 *
 * Every function returns an int32_t result code (VX640NET_OK on success); all other results travel
 * through caller-supplied pointers. After a failure, VX640Net_GetLastError gives the message of the
 * calling thread's last failed call as UTF-8 text.
 *
 * Conventions shared by all functions:
 *  - Texts are NUL-terminated UTF-8. A text output takes (char* buffer, size_t capacity,
 *    size_t* required): the required size, NUL included, is stored before the capacity is checked,
 *    so a call with a NULL buffer returns VX640NET_BUFFER_ERROR and tells the size to allocate.
 *  - Array outputs take (T* buffer, size_t capacity, size_t* count) with capacity and count in
 *    elements; the count is stored before the capacity is checked.
 *  - Handles are int64_t values, never reused; 0 means none (an optional cancellation handle).
 *  - Structures that start with struct_size are versioned: set struct_size to sizeof(struct)
 *    before the call; the library writes back its own size.
 *  - The library never keeps a caller's pointer after a call returns; pointers handed to a
 *    callback are valid only during that callback.
 *  - Exported structures use the platform's byte order (little-endian on every supported target).
 *  - "Exclusive" calls run one at a time per device: a second one fails at once with VX640NET_BUSY.
 *    Every call may also return VX640NET_INTERNAL_ERROR for a failure of no other kind.
 *  - Each function's comment lists its arguments and the result codes particular to it, with the
 *    usual cause of each; the message from VX640Net_GetLastError says more.
 *
 * Device-call results. A call whose comment says it returns "a device-call result" exchanges
 * frames with a spectrometer or a board and may also return each of these:
 *   VX640NET_INVALID_HANDLE  device is not an open device handle, or names a device of the other
 *                            kind ("Expected VX640." or "Expected QB730.");
 *   VX640NET_BUSY            another exclusive call is running on the device ("Device in use.");
 *   VX640NET_TIMEOUT         no reply in time;
 *   VX640NET_IO_ERROR        the port cannot be opened, failed or went away;
 *   VX640NET_INVALID_DATA    a malformed, truncated or corrupt reply;
 *   VX640NET_DEVICE_ERROR    the device answered with an error.
 *
 * The header compiles as C99, C11 and later, and C++.
 */
#ifndef CORVANE_CORVANE_H
#define CORVANE_CORVANE_H

#include <stddef.h>
#include <stdint.h>

/* Version of this header and of the library it belongs to (VX640Net_GetVersion reports the
 * library actually loaded). A host built against 2.x runs with any 2.y library, y >= x. */
#define CORVANE_VERSION_MAJOR 2
#define CORVANE_VERSION_MINOR 0
#define CORVANE_VERSION_PATCH 3

/* ---------------------------------------------------------------------------------------------
 * Linkage and calling convention
 * ------------------------------------------------------------------------------------------- */

#ifndef CORVANE_API
#  if defined(_WIN32) || defined(__CYGWIN__)
#    if defined(CORVANE_BUILDING_LIBRARY)
#      define CORVANE_API __declspec(dllexport)
#    else
#      define CORVANE_API __declspec(dllimport)
#    endif
#  elif defined(__GNUC__) && __GNUC__ >= 4
#    define CORVANE_API __attribute__((visibility("default")))
#  else
#    define CORVANE_API
#  endif
#endif

#ifndef CORVANE_CALL
#  if defined(_WIN32) || defined(__CYGWIN__)
#    define CORVANE_CALL __cdecl
#  else
#    define CORVANE_CALL
#  endif
#endif

/* Compile-time layout checks. C++11 and C11 have a keyword for it; C99 gets a typedef of an
 * array whose size turns negative when the condition fails. */
#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#  define CORVANE_STATIC_ASSERT(condition, message) static_assert(condition, message)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define CORVANE_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#else
#  define CORVANE_STATIC_ASSERT(condition, message) \
    typedef char CORVANE_CONCAT(corvane_layout_check_, __LINE__)[(condition) ? 1 : -1]
#endif
#define CORVANE_ASSERT_SIZE(type, size) \
  CORVANE_STATIC_ASSERT(sizeof(type) == (size), "sizeof(" #type ") must be " #size)
#define CORVANE_ASSERT_OFFSET(type, field, offset) \
  CORVANE_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " must be at offset " #offset)

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------------------------------- */

#define VX640NET_OK 0               /* the call completed */
#define VX640NET_INVALID_ARGUMENT 1 /* a missing, out-of-range or malformed argument */
#define VX640NET_INVALID_HANDLE 2   /* unknown, closed or wrong-kind handle, or wrong device kind */
#define VX640NET_BUFFER_ERROR 3     /* an output buffer is missing, too small or of the wrong size */
#define VX640NET_NOT_FOUND 4        /* an unknown item, or a device whose identity does not match */
#define VX640NET_BUSY 5             /* the device, handle, port or manager is in use */
#define VX640NET_CANCELLED 6        /* the operation was cancelled */
#define VX640NET_TIMEOUT 7          /* the device did not answer in time */
#define VX640NET_IO_ERROR 8         /* a port or I/O failure, or a port that cannot be opened */
#define VX640NET_INVALID_DATA 9     /* a malformed, truncated or corrupt reply or package; overflow */
#define VX640NET_DEVICE_ERROR 10    /* the device answered with an error */
#define VX640NET_INVALID_STATE 11   /* the object is closed or not ready for this operation */
#define VX640NET_INTERNAL_ERROR 12  /* any other failure */

/* ---------------------------------------------------------------------------------------------
 * Numeric constants of the interface
 * ------------------------------------------------------------------------------------------- */

/* Device protocol codes (VX640NetDeviceInfo.protocol, VX640Net_ManagerDiscover, _ManagerConnect). */
#define VX640NET_PROTOCOL_ANY 0   /* both device kinds; accepted by VX640Net_ManagerDiscover only */
#define VX640NET_PROTOCOL_VX640 1 /* VX640 spectrometer */
#define VX640NET_PROTOCOL_QB730 2 /* QB730 LED board */

/* VX640 item codes, for the request-building exports (item argument). */
#define VX640_ITEM_INTEGRATION_TIME 0x00
#define VX640_ITEM_AVERAGE_TIMES 0x01
#define VX640_ITEM_SMOOTHING_COEFFICIENT 0x02
#define VX640_ITEM_TEMPERATURE 0x03
#define VX640_ITEM_HUMIDITY 0x04
#define VX640_ITEM_SUPPLY_VOLTAGE 0x05
#define VX640_ITEM_HEARTBEAT 0x06
#define VX640_ITEM_USER_OUTPUT_IO 0x07
#define VX640_ITEM_USER_INPUT_IO 0x08
#define VX640_ITEM_SERIAL_NUMBER 0x09
#define VX640_ITEM_SOFTWARE_ACQUIRE_SPECTRA 0x0A
#define VX640_ITEM_HARDWARE_TRIGGERED_SPECTRA 0x0B
#define VX640_ITEM_SPECTRAL_STATE 0x0C
#define VX640_ITEM_AVERAGE_OFFSET_ENABLE 0x0D
#define VX640_ITEM_AD_REFERENCE_VOLTAGE 0x0E
#define VX640_ITEM_AD_RESOLUTION 0x0F
#define VX640_ITEM_CCD_OUTPUT_PARAMETERS 0x10
#define VX640_ITEM_CCD_OUTPUT_PIXELS 0x11
#define VX640_ITEM_PRODUCT_ID 0x12
#define VX640_ITEM_FIRMWARE_VERSION 0x13
#define VX640_ITEM_HARDWARE_VERSION 0x14
#define VX640_ITEM_AD9826_HARDWARE_BIAS 0x15
#define VX640_ITEM_AD9826_RED_CHANNEL_BIAS 0x16
#define VX640_ITEM_AD9826_RED_CHANNEL_GAIN 0x17
#define VX640_ITEM_CURRENT_COMMUNICATION_INTERFACE 0x18
#define VX640_ITEM_RS232_BAUD_RATE 0x19
#define VX640_ITEM_STOP_SOFTWARE_OBTAIN_SPECTRA 0x1A
#define VX640_ITEM_CCD_EFFECTIVE_PIXELS 0x1B
#define VX640_ITEM_DEVICE_ADDRESS_CODE 0x1C
#define VX640_ITEM_SOFTWARE_CONTINUOUSLY_ACQUIRES_SPECTRA 0x1D
#define VX640_ITEM_SOFTWARE_CONTINUOUSLY_ACQUIRES_SPECTRAL_FRAME_INTERVALS 0x1E
#define VX640_ITEM_UNLOCK_MASTER_MODE 0x1F
#define VX640_ITEM_HARDWARE_TRIGGER_SPECTRUM_TRANSMISSION_DATA_MODE 0x20
#define VX640_ITEM_S_IO3_FREQUENCY 0x21
#define VX640_ITEM_S_IO3_DUTY_CYCLE 0x22
#define VX640_ITEM_S_IO3_PULSE_NUMBER 0x23
#define VX640_ITEM_SPECTRAL_DATA_SEQUENTIAL_MODE 0x24
#define VX640_ITEM_CMOS_SATURATION_VOLTAGE 0x25
#define VX640_ITEM_FILTER_STATE 0x26
#define VX640_ITEM_FILTER_THRESHOLD 0x27
#define VX640_ITEM_FILTER_MAGNIFICATION 0x28
#define VX640_ITEM_STARTING_WAVELENGTH 0x29
#define VX640_ITEM_END_WAVELENGTH 0x2A
#define VX640_ITEM_SHUTTER_PHASE 0x2B
#define VX640_ITEM_SHUTTER_SWITCH_STATUS 0x2C
#define VX640_ITEM_STARTING_IMAGE_THRESHOLD 0x2D
#define VX640_ITEM_SPECTROMETER_TRIGGER_MODE 0x2E
#define VX640_ITEM_FIXED_DELAY_TRIGGER_TIME 0x2F
#define VX640_ITEM_INTEGRATION_TIME_LINEAR_FILTER_STATE 0x30
#define VX640_ITEM_CUTER_STATE 0x31
#define VX640_ITEM_CUTER_REFERENCE_PIXELS 0x32
#define VX640_ITEM_CUTER_THRESHOLD 0x33
#define VX640_ITEM_HARDWARE_VERSION_ARCHIVE 0x36
#define VX640_ITEM_EXTERNAL_POWER_SUPPLY_VOLTAGE 0x37
#define VX640_ITEM_GAIN_GEAR 0x38
#define VX640_ITEM_XENON_LAMP_TRIGGER_DELAY 0x39
#define VX640_ITEM_STARTING_PIXEL_OF_READ_SPECTRUM_COMMAND 0x4D
#define VX640_ITEM_PIXEL_LENGTH_OF_READ_SPECTRUM_COMMAND 0x4E
#define VX640_ITEM_SIGNAL_OF_SPECIFIED_PIXEL_SEGMENT 0x4F
#define VX640_ITEM_CUSTOM_STORAGE_AREA 0x50
#define VX640_ITEM_CALIBRATION_COEFFICIENT_A0 0x51
#define VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_A 0x52 /* user storage block 0x52 .. 0x59 */
#define VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_B 0x53
#define VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_C 0x54
#define VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_D 0x55
#define VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_E 0x56
#define VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_F 0x57
#define VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_G 0x58
#define VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_H 0x59
#define VX640_ITEM_TEC_CHANNEL_COUNT 0xC0
#define VX640_ITEM_TEC0_SWITCH_STATUS 0xC1
#define VX640_ITEM_TEC0_CHANNEL_REOPENED 0xC2
#define VX640_ITEM_TEC0_STATUS 0xC3
#define VX640_ITEM_TEC0_SET_TEMPERATURE 0xC4
#define VX640_ITEM_TEC0_ACTUAL_TEMPERATURE 0xC5
#define VX640_ITEM_TEC0_HEAT_SINK_TEMPERATURE 0xC6
#define VX640_ITEM_TEC0_VOLTAGE 0xC7
#define VX640_ITEM_TEC0_CURRENT 0xC8
#define VX640_ITEM_TEC0_POWER_VOLTAGE 0xC9
#define VX640_ITEM_TEC0_FRIMWARE_VERSION 0xD3
#define VX640_ITEM_TEC0_HARDWARE_VERSION 0xD4

/* Text items of VX640_ReadModbusText / VX640_WriteModbusText (first holding register; 20 ASCII bytes). */
#define VX640_MODBUS_ITEM_PRODUCT_CLASS 0x00
#define VX640_MODBUS_ITEM_CUSTOMER_NAME 0x0A
#define VX640_MODBUS_ITEM_GRATING 0x14
#define VX640_MODBUS_ITEM_SLIT 0x1E
#define VX640_MODBUS_ITEM_CYLINDRICAL_LENS 0x28
#define VX640_MODBUS_ITEM_OPTICAL_FILTER 0x32

/* Sizes fixed by the device. */
#define VX640_USER_STORAGE_BLOCK_SIZE 2048 /* bytes of one user storage block */
#define VX640_USER_OUTPUT_LINE_COUNT 16    /* user I/O line states read by the output-line exports */
#define QB730_LED_CHANNEL_COUNT 4          /* LED channels of a board */
#define QB730_LED_DUTY_MAX 1000            /* largest LED duty value */

/* Firmware update stage (DBUpdateResultInfo.stage, progress callback). */
#define DBUPDATE_STAGE_QUERYING 0
#define DBUPDATE_STAGE_ENTERING_UPDATE 1
#define DBUPDATE_STAGE_TRANSFERRING 2
#define DBUPDATE_STAGE_FINISHING_TRANSFER 3
#define DBUPDATE_STAGE_WAITING_FOR_DEVICE 4
#define DBUPDATE_STAGE_RECONNECTING 5
#define DBUPDATE_STAGE_VERIFYING 6
#define DBUPDATE_STAGE_COMPLETED 7
#define DBUPDATE_STAGE_AWAITING_MANUAL_VERIFICATION 8

/* Firmware update status (DBUpdateResultInfo.status). */
#define DBUPDATE_STATUS_SUCCEEDED 0
#define DBUPDATE_STATUS_BUSY 1
#define DBUPDATE_STATUS_PORT_UNAVAILABLE 2
#define DBUPDATE_STATUS_QUERY_TIMEOUT 3
#define DBUPDATE_STATUS_UNRECOGNIZED_REPLY 4
#define DBUPDATE_STATUS_HANDSHAKE_TIMEOUT 5
#define DBUPDATE_STATUS_DEVICE_CANCELLED 6
#define DBUPDATE_STATUS_DEVICE_REJECTED 7
#define DBUPDATE_STATUS_TRANSFER_FAILED 8
#define DBUPDATE_STATUS_RECONNECT_FAILED 9
#define DBUPDATE_STATUS_VERIFICATION_FAILED 10
#define DBUPDATE_STATUS_RESULT_UNCONFIRMED 11
#define DBUPDATE_STATUS_CANCELLED 12
#define DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION 13

/* Nature of a firmware change (DBUpdate_CompareVersions, DBUpdateResultInfo.operation). */
#define DBUPDATE_OPERATION_UNKNOWN 0
#define DBUPDATE_OPERATION_UPGRADE 1
#define DBUPDATE_OPERATION_DOWNGRADE 2
#define DBUPDATE_OPERATION_REFLASH 3

/* Console command terminator (DBUpdateOptions.terminator). */
#define DBUPDATE_TERMINATOR_NONE 0
#define DBUPDATE_TERMINATOR_CR 1
#define DBUPDATE_TERMINATOR_LF 2
#define DBUPDATE_TERMINATOR_CRLF 3

/* Text selectors of DBUpdate_GetPackageText. */
#define DBUPDATE_PACKAGE_FIELD_VERSION 0
#define DBUPDATE_PACKAGE_FIELD_NAME 1
#define DBUPDATE_PACKAGE_FIELD_FILE_NAME 2
#define DBUPDATE_PACKAGE_FIELD_BUILD_TIME 3 /* round-trip date, e.g. 2024-05-01T08:30:00.0000000+00:00 */

/* Text selectors of DBUpdate_GetResultText. */
#define DBUPDATE_RESULT_FIELD_MESSAGE 0
#define DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION 1
#define DBUPDATE_RESULT_FIELD_HARDWARE_VERSION 2
#define DBUPDATE_RESULT_FIELD_BOARD 3
#define DBUPDATE_RESULT_FIELD_AD_CHIP 4
#define DBUPDATE_RESULT_FIELD_INTERRUPTION 5

/* ---------------------------------------------------------------------------------------------
 * Structures
 * ------------------------------------------------------------------------------------------- */

/* A discovered or connected device (776 bytes, versioned). */
typedef struct VX640NetDeviceInfo {
    uint32_t struct_size;       /* in: at least 776; out: 776 */
    int32_t protocol;           /* VX640NET_PROTOCOL_VX640 or VX640NET_PROTOCOL_QB730 */
    char port[512];             /* port name */
    char serial_number[128];    /* device serial number */
    char firmware_version[128]; /* firmware version of a spectrometer; empty for a board */
} VX640NetDeviceInfo;

/* One entry of the image-sensor catalogue (172 bytes, versioned). */
typedef struct VX640SensorInfo {
    uint32_t struct_size;                  /* in: at least 172; out: 172 */
    int32_t sensor_id;                     /* id reported by the device */
    int32_t ad_resolution;                 /* bits per sample */
    int32_t pixel_count;                   /* pixels per spectrum */
    int32_t min_exposure_us;               /* shortest integration time, microseconds */
    int32_t max_exposure_us;               /* longest integration time, microseconds */
    int32_t spectral_data_length;          /* bytes of a full spectrum payload */
    int32_t optical_black_count;           /* optically black pixels at each end of the sensor */
    int32_t adjustable_saturation_voltage; /* 1 or 0 */
    int32_t adjustable_gain;               /* 1 or 0 */
    int32_t has_tec;                       /* 1 when the instrument has a thermo-electric cooler */
    char sensor_name[64];                  /* sensor name */
    char product_class[64];                /* product class */
} VX640SensorInfo;

/* Acquisition parameters (16 bytes, not versioned). */
typedef struct Parameters {
    int64_t integration_time;      /* microseconds */
    int32_t average_times;         /* spectra averaged by the device, 1..128 */
    int32_t smoothing_coefficient; /* boxcar smoothing half-width coefficient, 0..10 */
} Parameters;

/* Description of one captured spectrum (184 bytes, versioned). */
typedef struct FrameInfo {
    uint32_t struct_size;          /* in: at least 184; out: 184 */
    int32_t start_pixel;           /* index of the first pixel of the spectrum */
    int64_t sequence;              /* capture number on this device connection, from 1 */
    int64_t timestamp_ms;          /* capture time, milliseconds since 1970-01-01 UTC */
    int64_t integration_time;      /* microseconds; 0 for a hardware-triggered spectrum */
    int32_t average_times;         /* 0 for a hardware-triggered spectrum */
    int32_t smoothing_coefficient; /* 0 for a hardware-triggered spectrum */
    int32_t hardware_triggered;    /* 1 or 0 */
    int32_t wavelength_calibrated; /* 1 when the x values are wavelengths, 0 when pixel positions */
    int32_t ad_resolution;         /* bits per sample */
    int32_t sample_count;          /* elements in each of the three sample arrays */
    char serial_number[128];       /* device serial number */
} FrameInfo;

/* Header values of a firmware package (20 bytes, versioned). */
typedef struct DBUpdatePackageInfo {
    uint32_t struct_size;  /* in: at least 20; out: 20 */
    uint32_t raw_size;     /* unpacked size */
    uint32_t package_size; /* payload size */
    uint32_t header_crc;   /* CRC-32 of the header */
    uint32_t body_crc;     /* CRC-32 of the payload */
} DBUpdatePackageInfo;

/* Options of a firmware query or update (36 bytes, versioned); durations in milliseconds. */
typedef struct DBUpdateOptions {
    uint32_t struct_size;     /* at least 36 */
    int32_t terminator;       /* DBUPDATE_TERMINATOR_* appended to console commands */
    int32_t query_timeout_ms; /* total time of the version query */
    int32_t idle_timeout_ms;  /* silence that ends the version reply */
    int32_t start_timeout_ms; /* wait for the board to start the transfer */
    int32_t ack_timeout_ms;   /* wait for the answer to each packet */
    int32_t max_retries;      /* re-sends per packet, at most 100 */
    int32_t data_block_size;  /* transfer packet size, 128 or 1024 */
    int32_t device_wait_ms;   /* time spent listening to the board after the transfer */
} DBUpdateOptions;

/* Summary of a query or update report (32 bytes, versioned). */
typedef struct DBUpdateResultInfo {
    uint32_t struct_size;        /* in: at least 32; out: 32 */
    int32_t status;              /* DBUPDATE_STATUS_* */
    int32_t stage;               /* DBUPDATE_STAGE_* at the end of an update; 0 for a query */
    int32_t operation;           /* DBUPDATE_OPERATION_* of an update; 0 for a query */
    int32_t transfer_confirmed;  /* 1 when the end of the transfer was acknowledged */
    int32_t device_accepted;     /* 1 when the board reported that it accepted the firmware */
    int32_t manual_verification; /* 1 when the new version must be checked by hand */
    int32_t diagnostic_count;    /* number of diagnostic lines in the report */
} DBUpdateResultInfo;

CORVANE_ASSERT_SIZE(VX640NetDeviceInfo, 776);
CORVANE_ASSERT_OFFSET(VX640NetDeviceInfo, struct_size, 0);
CORVANE_ASSERT_OFFSET(VX640NetDeviceInfo, protocol, 4);
CORVANE_ASSERT_OFFSET(VX640NetDeviceInfo, port, 8);
CORVANE_ASSERT_OFFSET(VX640NetDeviceInfo, serial_number, 520);
CORVANE_ASSERT_OFFSET(VX640NetDeviceInfo, firmware_version, 648);

CORVANE_ASSERT_SIZE(VX640SensorInfo, 172);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, struct_size, 0);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, sensor_id, 4);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, ad_resolution, 8);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, pixel_count, 12);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, min_exposure_us, 16);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, max_exposure_us, 20);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, spectral_data_length, 24);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, optical_black_count, 28);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, adjustable_saturation_voltage, 32);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, adjustable_gain, 36);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, has_tec, 40);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, sensor_name, 44);
CORVANE_ASSERT_OFFSET(VX640SensorInfo, product_class, 108);

CORVANE_ASSERT_SIZE(Parameters, 16);
CORVANE_ASSERT_OFFSET(Parameters, integration_time, 0);
CORVANE_ASSERT_OFFSET(Parameters, average_times, 8);
CORVANE_ASSERT_OFFSET(Parameters, smoothing_coefficient, 12);

CORVANE_ASSERT_SIZE(FrameInfo, 184);
CORVANE_ASSERT_OFFSET(FrameInfo, struct_size, 0);
CORVANE_ASSERT_OFFSET(FrameInfo, start_pixel, 4);
CORVANE_ASSERT_OFFSET(FrameInfo, sequence, 8);
CORVANE_ASSERT_OFFSET(FrameInfo, timestamp_ms, 16);
CORVANE_ASSERT_OFFSET(FrameInfo, integration_time, 24);
CORVANE_ASSERT_OFFSET(FrameInfo, average_times, 32);
CORVANE_ASSERT_OFFSET(FrameInfo, smoothing_coefficient, 36);
CORVANE_ASSERT_OFFSET(FrameInfo, hardware_triggered, 40);
CORVANE_ASSERT_OFFSET(FrameInfo, wavelength_calibrated, 44);
CORVANE_ASSERT_OFFSET(FrameInfo, ad_resolution, 48);
CORVANE_ASSERT_OFFSET(FrameInfo, sample_count, 52);
CORVANE_ASSERT_OFFSET(FrameInfo, serial_number, 56);

CORVANE_ASSERT_SIZE(DBUpdatePackageInfo, 20);
CORVANE_ASSERT_OFFSET(DBUpdatePackageInfo, struct_size, 0);
CORVANE_ASSERT_OFFSET(DBUpdatePackageInfo, raw_size, 4);
CORVANE_ASSERT_OFFSET(DBUpdatePackageInfo, package_size, 8);
CORVANE_ASSERT_OFFSET(DBUpdatePackageInfo, header_crc, 12);
CORVANE_ASSERT_OFFSET(DBUpdatePackageInfo, body_crc, 16);

CORVANE_ASSERT_SIZE(DBUpdateOptions, 36);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, struct_size, 0);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, terminator, 4);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, query_timeout_ms, 8);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, idle_timeout_ms, 12);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, start_timeout_ms, 16);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, ack_timeout_ms, 20);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, max_retries, 24);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, data_block_size, 28);
CORVANE_ASSERT_OFFSET(DBUpdateOptions, device_wait_ms, 32);

CORVANE_ASSERT_SIZE(DBUpdateResultInfo, 32);
CORVANE_ASSERT_OFFSET(DBUpdateResultInfo, struct_size, 0);
CORVANE_ASSERT_OFFSET(DBUpdateResultInfo, status, 4);
CORVANE_ASSERT_OFFSET(DBUpdateResultInfo, stage, 8);
CORVANE_ASSERT_OFFSET(DBUpdateResultInfo, operation, 12);
CORVANE_ASSERT_OFFSET(DBUpdateResultInfo, transfer_confirmed, 16);
CORVANE_ASSERT_OFFSET(DBUpdateResultInfo, device_accepted, 20);
CORVANE_ASSERT_OFFSET(DBUpdateResultInfo, manual_verification, 24);
CORVANE_ASSERT_OFFSET(DBUpdateResultInfo, diagnostic_count, 28);

/* ---------------------------------------------------------------------------------------------
 * Callbacks
 * ------------------------------------------------------------------------------------------- */

/* One spectrum of a continuous acquisition, called on the acquisition's thread; each array holds
 * info->sample_count elements. May call VX640_StopReading. */
typedef void(CORVANE_CALL* VX640SpectrumCallback)(const FrameInfo* info, int32_t* raw, int32_t* values, double* xValues,
                                                  void* user);

/* Progress of a firmware update, called on the updating thread before DBUpdate_Update returns;
 * stage is a DBUPDATE_STAGE_* value, canCancel 1 while a cancellation still has an effect. */
typedef void(CORVANE_CALL* DBUpdateProgressCallback)(int32_t stage, int64_t bytesDone, int64_t bytesTotal,
                                                     int32_t canCancel, const char* message, void* user);

/* One serial port; description is the empty text (never NULL) when none is known. */
typedef void(CORVANE_CALL* DBUpdatePortCallback)(const char* name, const char* description, void* user);

/* ---------------------------------------------------------------------------------------------
 * Last error and version
 * ------------------------------------------------------------------------------------------- */

/* Copies the message of the calling thread's last failed call (empty after a successful call). It
 *   leaves the message in place, so it can be read again or with a bigger buffer.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer
 *   is NULL or smaller than *required). */
CORVANE_API int32_t CORVANE_CALL VX640Net_GetLastError(char* buffer, size_t capacity, size_t* required);

/* Writes the library version as major.minor.build.revision ("2.0.3.3").
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer
 *   is NULL or smaller than *required). */
CORVANE_API int32_t CORVANE_CALL VX640Net_GetVersion(char* buffer, size_t capacity, size_t* required);

/* ---------------------------------------------------------------------------------------------
 * Cancellation
 * ------------------------------------------------------------------------------------------- */

/* Creates a cancellation handle for the calls that take a cancel argument. A handle cancels once;
 *   make a new one for the next operation.
 * cancel: receives the new handle.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (cancel is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640Net_CancelCreate(int64_t* cancel);

/* Requests cancellation; may be called from any thread while an operation uses the handle. A second
 *   request does nothing and succeeds.
 * cancel: a cancellation handle.
 * Returns VX640NET_OK; VX640NET_INVALID_HANDLE (cancel is not a cancellation handle, or is 0). */
CORVANE_API int32_t CORVANE_CALL VX640Net_CancelRequest(int64_t cancel);

/* Destroys a cancellation handle.
 * cancel: a cancellation handle that no running operation uses.
 * Returns VX640NET_OK; VX640NET_INVALID_HANDLE (not a cancellation handle); VX640NET_BUSY (an
 *   operation still uses it: "Handle is in use."). */
CORVANE_API int32_t CORVANE_CALL VX640Net_CancelDestroy(int64_t cancel);

/* ---------------------------------------------------------------------------------------------
 * Manager, discovery and connections
 * ------------------------------------------------------------------------------------------- */

/* Creates a device manager (empty device list; boards at 115200 baud, address 0x51).
 * manager: receives the manager handle.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (manager is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerCreate(int64_t* manager);

/* Destroys a manager and closes every device handle it owns.
 * manager: a manager handle.
 * Returns VX640NET_OK; VX640NET_INVALID_HANDLE (not a manager handle); VX640NET_BUSY (a call on the
 *   manager or one of its devices is running: "Stop active calls before closing the manager."). */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerDestroy(int64_t manager);

/* Sets the baud rate and device address at which the manager looks for and connects boards; applies
 *   to the next discovery and board connect, not to existing connections.
 * manager: a manager handle. baudRate: above 0. address: the board's address, not 0.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (baudRate <= 0 or address 0);
 *   VX640NET_INVALID_HANDLE (not a manager handle). */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerSetQB730Options(int64_t manager, int32_t baudRate, uint8_t address);

/* Discovers devices on all serial ports that are neither connected nor reserved (all probed in
 *   parallel, about 2.5 s per port at most), adds the devices already connected, and stores the
 *   list, ordered by port name, in the manager. One discovery runs in the process at a time.
 * manager: a manager handle. protocol: VX640NET_PROTOCOL_ANY, _VX640 or _QB730. cancel: a
 *   cancellation handle (VX640Net_CancelCreate), or 0 for none.
 * count: receives the number of devices found (0 on failure).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or an unknown protocol);
 *   VX640NET_INVALID_HANDLE (not a manager handle); VX640NET_BUSY (another discovery is running:
 *   "Discovery in progress."); VX640NET_CANCELLED (cancel was requested); VX640NET_INVALID_HANDLE
 *   also when cancel is not 0 and not a cancellation handle; VX640NET_INVALID_STATE (the discovery
 *   was shut down). A failed discovery keeps the manager's previous list. */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerDiscover(int64_t manager, int32_t protocol, int64_t cancel,
                                                          size_t* count);

/* Fills the information of one entry of the manager's last discovery.
 * manager: a manager handle. index: 0 to count - 1 of the last VX640Net_ManagerDiscover. info:
 *   receives the entry (set info->struct_size = sizeof(VX640NetDeviceInfo) first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small, or index
 *   out of range: "Invalid device index."); VX640NET_INVALID_HANDLE (not a manager handle). */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerGetDevice(int64_t manager, size_t index, VX640NetDeviceInfo* info);

/* Connects the device on a port and returns a device handle. A spectrometer is identified and
 *   initialised; a board is reached with the manager's board settings. Handles to the same port and
 *   device share one connection.
 * manager: a manager handle. protocol: VX640NET_PROTOCOL_VX640 or VX640NET_PROTOCOL_QB730. port:
 *   the port name (UTF-8), e.g. /dev/ttyUSB0. serialNumber: the serial number the device must have,
 *   or NULL for any. cancel: a cancellation handle (VX640Net_CancelCreate), or 0 for none.
 * device: receives the device handle (0 on failure).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (device or port NULL, blank port, unknown
 *   protocol); VX640NET_INVALID_HANDLE (not a manager handle); VX640NET_NOT_FOUND (the device's
 *   serial number is not serialNumber: "Device serial number changed."); VX640NET_BUSY (the port is
 *   reserved or used by a discovery or an update, holds a different device, or the manager already
 *   holds another board); VX640NET_CANCELLED (cancel was requested); VX640NET_INVALID_HANDLE also
 *   when cancel is not 0 and not a cancellation handle; VX640NET_INVALID_STATE (the device did not
 *   initialise); VX640NET_TIMEOUT (no reply in time), VX640NET_IO_ERROR (the port cannot be opened,
 *   failed or went away), VX640NET_INVALID_DATA (a malformed, truncated or corrupt reply),
 *   VX640NET_DEVICE_ERROR (the device answered with an error). */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerConnect(int64_t manager, int32_t protocol, const char* port,
                                                         const char* serialNumber, int64_t cancel, int64_t* device);

/* Fills the current information of a connected device (works while the device is busy).
 * device: a device handle. info: receives it (set info->struct_size = sizeof(VX640NetDeviceInfo)
 *   first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small);
 *   VX640NET_INVALID_HANDLE (not a device handle). */
CORVANE_API int32_t CORVANE_CALL VX640Net_DeviceGetInfo(int64_t device, VX640NetDeviceInfo* info);

/* Closes a device handle; the device is shut down when no other handle shares its connection.
 * device: a device handle.
 * Returns VX640NET_OK; VX640NET_INVALID_HANDLE (not a device handle, or already closed);
 *   VX640NET_BUSY (a call on the device is running: "Handle is in use."; stop it first). */
CORVANE_API int32_t CORVANE_CALL VX640Net_DeviceClose(int64_t device);

/* ---------------------------------------------------------------------------------------------
 * Checksums
 * ------------------------------------------------------------------------------------------- */

/* Computes the CRC-16/MODBUS of a byte range.
 * data, length: the bytes (data may be NULL when length is 0). crc: receives the CRC.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (crc NULL, or data NULL with a non-zero length). */
CORVANE_API int32_t CORVANE_CALL VX640Net_Crc16Modbus(const uint8_t* data, size_t length, uint16_t* crc);

/* ---------------------------------------------------------------------------------------------
 * Sensor catalogue (no device needed)
 * ------------------------------------------------------------------------------------------- */

/* Stores the number of sensors in the catalogue.
 * count: receives it.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorCount(size_t* count);

/* Fills catalogue entry index, entries ordered by ascending sensor id.
 * index: 0 to the count - 1. info: receives the entry (set info->struct_size =
 *   sizeof(VX640SensorInfo) first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small);
 *   VX640NET_NOT_FOUND (no such entry: "Unknown sensor."; nothing written). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorAt(size_t index, VX640SensorInfo* info);

/* Fills the catalogue entry of a sensor id.
 * id: the sensor id a device reports. info: receives the entry (set info->struct_size =
 *   sizeof(VX640SensorInfo) first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small);
 *   VX640NET_NOT_FOUND (no such entry: "Unknown sensor."; nothing written). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorById(int32_t id, VX640SensorInfo* info);

/* Fills the catalogue entry of a sensor name (exact, case-sensitive match).
 * name: the sensor name (UTF-8). info: receives the entry (set info->struct_size =
 *   sizeof(VX640SensorInfo) first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small, or name
 *   NULL); VX640NET_NOT_FOUND (no such entry: "Unknown sensor."; nothing written). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorByName(const char* name, VX640SensorInfo* info);

/* ---------------------------------------------------------------------------------------------
 * Spectral math (no device needed)
 * ------------------------------------------------------------------------------------------- */

/* Maps pixel positions to wavelengths with a calibration polynomial.
 * coefficients, coefficient_count: the coefficients in ascending powers. pixels, position_count:
 *   the pixel positions.
 * wavelengths, capacity: the output array and its size in elements. count: receives the number of
 *   wavelengths (position_count).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count NULL, an input array NULL with a non-zero
 *   count, no coefficients, or a coefficient or position that is NaN or infinite);
 *   VX640NET_BUFFER_ERROR (wavelengths is NULL or capacity is below *count);
 *   VX640NET_INVALID_DATA (a wavelength overflows to infinity). */
CORVANE_API int32_t CORVANE_CALL VX640_CalculateWavelengths(const double* coefficients, size_t coefficient_count,
                                                            const double* pixels, size_t position_count,
                                                            double* wavelengths, size_t capacity, size_t* count);

/* Smooths a spectrum with the boxcar average of the given coefficient.
 * coefficient: the smoothing coefficient; 0 or less leaves the spectrum unchanged, above 10 counts
 *   as 10. values, value_count: the spectrum.
 * smoothed, capacity: the output array and its size in elements. count: receives value_count.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count NULL, values NULL with a non-zero count);
 *   VX640NET_BUFFER_ERROR (smoothed is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_SmoothSpectrum(int32_t coefficient, const int32_t* values, size_t value_count,
                                                      int32_t* smoothed, size_t capacity, size_t* count);

/* ---------------------------------------------------------------------------------------------
 * Request frames (no device needed); each frame carries the given address and its CRC
 * ------------------------------------------------------------------------------------------- */

/* Builds the read request of an item; no device needed.
 * address: the device address. item: a VX640_ITEM_* code.
 * buffer, capacity: the output array and its size in bytes. count: receives the frame length,
 *   before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or a value does not fit the
 *   frame); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolRead(uint8_t address, uint8_t item, uint8_t* buffer, size_t capacity,
                                                    size_t* count);

/* Builds a write request whose data field is the first width bytes of data; no device needed.
 * address: the device address. item: a VX640_ITEM_* code. width: data field width in bytes. data,
 *   data_length: the bytes (at least width).
 * buffer, capacity: the output array and its size in bytes. count: receives the frame length,
 *   before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or a value does not fit the
 *   frame); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteBytes(uint8_t address, uint8_t item, uint16_t width,
                                                          const uint8_t* data, size_t data_length, uint8_t* buffer,
                                                          size_t capacity, size_t* count);

/* Builds a write request carrying a 32-bit integer big-endian in width bytes; no device needed.
 * address: the device address. item: a VX640_ITEM_* code. width: data field width in bytes. value:
 *   the integer; it must fit width bytes.
 * buffer, capacity: the output array and its size in bytes. count: receives the frame length,
 *   before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or a value does not fit the
 *   frame); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteInt32(uint8_t address, uint8_t item, uint16_t width, int32_t value,
                                                          uint8_t* buffer, size_t capacity, size_t* count);

/* Builds a write request carrying a 64-bit integer big-endian in width bytes; no device needed.
 * address: the device address. item: a VX640_ITEM_* code. width: data field width in bytes. value:
 *   the integer; it must fit width bytes.
 * buffer, capacity: the output array and its size in bytes. count: receives the frame length,
 *   before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or a value does not fit the
 *   frame); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteInt64(uint8_t address, uint8_t item, uint16_t width, int64_t value,
                                                          uint8_t* buffer, size_t capacity, size_t* count);

/* Builds a write request carrying a text in width bytes; no device needed.
 * address: the device address. item: a VX640_ITEM_* code. width: data field width in bytes. text:
 *   the text (UTF-8, not NULL); it must fit width bytes.
 * buffer, capacity: the output array and its size in bytes. count: receives the frame length,
 *   before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or a value does not fit the
 *   frame); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteString(uint8_t address, uint8_t item, uint16_t width,
                                                           const char* text, uint8_t* buffer, size_t capacity,
                                                           size_t* count);

/* Builds a write request carrying an array of doubles in width bytes; no device needed.
 * address: the device address. item: a VX640_ITEM_* code. width: data field width in bytes. values,
 *   value_count: the doubles.
 * buffer, capacity: the output array and its size in bytes. count: receives the frame length,
 *   before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or a value does not fit the
 *   frame); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteDoubles(uint8_t address, uint8_t item, uint16_t width,
                                                            const double* values, size_t value_count, uint8_t* buffer,
                                                            size_t capacity, size_t* count);

/* Builds the 27-byte unlock frame carrying a pass phrase; no device needed.
 * address: the device address. pass_phrase: the pass phrase (UTF-8, not NULL, at most 17 bytes
 *   encoded).
 * buffer, capacity: the output array and its size in bytes. count: receives the frame length,
 *   before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or a value does not fit the
 *   frame); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolUnlock(uint8_t address, const char* pass_phrase, uint8_t* buffer,
                                                      size_t capacity, size_t* count);

/* Builds the 14-byte software-triggered acquisition request; no device needed.
 * address: the device address. integration_time: microseconds. average_times: spectra to average.
 * buffer, capacity: the output array and its size in bytes. count: receives the frame length,
 *   before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL, or a value does not fit the
 *   frame); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolAcquire(uint8_t address, int64_t integration_time, int32_t average_times,
                                                       uint8_t* buffer, size_t capacity, size_t* count);

/* ---------------------------------------------------------------------------------------------
 * Reply frames (no device needed)
 * ------------------------------------------------------------------------------------------- */

/* Checks that a response is a valid reply to a request: address, function code, length and CRC; no
 *   device needed.
 * request, request_length: the request frame. response, response_length: the reply frame.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an array NULL with a non-zero length);
 *   VX640NET_INVALID_DATA (the reply is malformed, does not match the request, or its CRC fails);
 *   VX640NET_DEVICE_ERROR (a valid device error reply; the message carries the device's error). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolValidate(const uint8_t* request, size_t request_length,
                                                        const uint8_t* response, size_t response_length);

/* Decodes a read reply as a signed 16-bit value; no device needed.
 * frame, frame_length: the reply frame bytes.
 * value: receives the value.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output pointer is NULL, or frame is NULL with
 *   a non-zero length); VX640NET_INVALID_DATA (the frame is malformed, too short, or its CRC
 *   fails). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseInt16(const uint8_t* frame, size_t frame_length, int16_t* value);

/* Decodes a read reply as a 32-bit integer; no device needed.
 * frame, frame_length: the reply frame bytes.
 * value: receives the value.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output pointer is NULL, or frame is NULL with
 *   a non-zero length); VX640NET_INVALID_DATA (the frame is malformed, too short, or its CRC
 *   fails). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseInt32(const uint8_t* frame, size_t frame_length, int32_t* value);

/* Decodes a read reply as a 64-bit integer; no device needed.
 * frame, frame_length: the reply frame bytes.
 * value: receives the value.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output pointer is NULL, or frame is NULL with
 *   a non-zero length); VX640NET_INVALID_DATA (the frame is malformed, too short, or its CRC
 *   fails). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseInt64(const uint8_t* frame, size_t frame_length, int64_t* value);

/* Decodes a read reply as an unsigned integer reading converted to double; no device needed.
 * frame, frame_length: the reply frame bytes.
 * value: receives the value.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output pointer is NULL, or frame is NULL with
 *   a non-zero length); VX640NET_INVALID_DATA (the frame is malformed, too short, or its CRC
 *   fails). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseDouble(const uint8_t* frame, size_t frame_length, double* value);

/* Decodes a read reply as text; no device needed.
 * frame, frame_length: the reply frame bytes.
 * text, capacity: the text buffer and its size in bytes. required: receives the size the text
 *   needs, NUL included.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output pointer is NULL, or frame is NULL with
 *   a non-zero length); VX640NET_BUFFER_ERROR (text is NULL or smaller than *required);
 *   VX640NET_INVALID_DATA (the frame is malformed, too short, or its CRC fails). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseString(const uint8_t* frame, size_t frame_length, char* text,
                                                           size_t capacity, size_t* required);

/* Decodes the payload bytes of a read reply; no device needed.
 * frame, frame_length: the reply frame bytes.
 * buffer, capacity: the output array and its size in elements (NULL and 0 to ask for the count).
 * count: receives the number of elements, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output pointer is NULL, or frame is NULL with
 *   a non-zero length); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is below *count);
 *   VX640NET_INVALID_DATA (the frame is malformed, too short, or its CRC fails). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseBytes(const uint8_t* frame, size_t frame_length, uint8_t* buffer,
                                                          size_t capacity, size_t* count);

/* Decodes a read reply as an array of doubles (calibration coefficients); no device needed.
 * frame, frame_length: the reply frame bytes.
 * values, capacity: the output array and its size in elements. count: receives the number of
 *   values.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output pointer is NULL, or frame is NULL with
 *   a non-zero length); VX640NET_BUFFER_ERROR (values is NULL or capacity is below *count);
 *   VX640NET_INVALID_DATA (the frame is malformed, too short, or its CRC fails). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseDoubles(const uint8_t* frame, size_t frame_length, double* values,
                                                            size_t capacity, size_t* count);

/* Decodes the samples of a spectrum reply; no device needed.
 * frame, frame_length: the reply frame bytes.
 * sensor_id: the sensor whose sample format applies. pixel_offset: the pixel of the first sample.
 * samples, capacity: the output array and its size in elements. count: receives the number of
 *   samples.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output pointer is NULL, or frame is NULL with
 *   a non-zero length); VX640NET_NOT_FOUND (unknown sensor_id: "Unknown sensor.", before the frame
 *   is read); VX640NET_BUFFER_ERROR (samples is NULL or capacity is below *count);
 *   VX640NET_INVALID_DATA (the frame is malformed, too short, or its CRC fails). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseSpectrum(const uint8_t* frame, size_t frame_length,
                                                             int32_t sensor_id, int32_t pixel_offset, int32_t* samples,
                                                             size_t capacity, size_t* count);

/* Extracts address, function code and error code of a device error frame; no device needed.
 * frame, frame_length: the frame. address, function_code, error_code: receive the three fields.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (an output is NULL: "Missing error outputs.");
 *   VX640NET_INVALID_DATA (a malformed error frame, or not an error frame: "Expected a device error
 *   frame."). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseError(const uint8_t* frame, size_t frame_length, uint8_t* address,
                                                          uint8_t* function_code, uint16_t* error_code);

/* ---------------------------------------------------------------------------------------------
 * VX640 device identification
 * ------------------------------------------------------------------------------------------- */

/* Reads the interface the device is connected through ("USB", "RS232", ...) from the device (one
 *   exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or smaller
 *   than *required). */
CORVANE_API int32_t CORVANE_CALL VX640_GetCurrentCommunicationInterface(int64_t device, char* buffer, size_t capacity,
                                                                        size_t* required);

/* Reads the device's RS-232 baud rate as text from the device (one exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or smaller
 *   than *required). */
CORVANE_API int32_t CORVANE_CALL VX640_GetRS232BaudRate(int64_t device, char* buffer, size_t capacity,
                                                        size_t* required);

/* ---------------------------------------------------------------------------------------------
 * VX640 acquisition
 * ------------------------------------------------------------------------------------------- */

/* Runs a continuous acquisition: calls callback once per spectrum, on the acquisition's thread,
 *   until VX640_StopReading or cancel ends it; returns then. Exclusive for its whole run.
 * device: a spectrometer handle. parameters: the acquisition parameters (read; later changes
 *   through VX640_SetAcquisitionParameters apply from the next spectrum). cancel: a cancellation
 *   handle (VX640Net_CancelCreate), or 0 for none.
 * callback: called per spectrum with pointers valid only during the call; it may call
 *   VX640_StopReading. user: passed to callback unchanged.
 * Returns VX640NET_OK (stopped by VX640_StopReading), a device-call result (see the top of this
 *   header), or VX640NET_INVALID_ARGUMENT (parameters or callback NULL); VX640NET_CANCELLED (cancel
 *   was requested); VX640NET_INVALID_HANDLE also when cancel is not 0 and not a cancellation
 *   handle. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadSpectra(int64_t device, const Parameters* parameters, int64_t cancel,
                                                   VX640SpectrumCallback callback, void* user);

/* Takes one software-triggered spectrum with the given parameters (exclusive).
 * device: a spectrometer handle. parameters: the acquisition parameters (read). cancel: a
 *   cancellation handle (VX640Net_CancelCreate), or 0 for none.
 * info: receives the frame information (set info->struct_size = sizeof(FrameInfo) first); it is
 *   written even when the arrays are too small, so info->sample_count tells the size to allocate.
 * raw, values, xValues: arrays of capacity elements that receive the raw samples, the processed
 *   pixel values and the x values (wavelengths when info->wavelength_calibrated is 1, else pixel
 *   positions).
 * capacity: elements in each of the three arrays.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small, or a bad argument);
 *   VX640NET_BUFFER_ERROR (an array is NULL, capacity is 0 or below info->sample_count: nothing
 *   copied); VX640NET_CANCELLED (cancel was requested); VX640NET_INVALID_HANDLE also when cancel is
 *   not 0 and not a cancellation handle. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadSpectraOnce(int64_t device, const Parameters* parameters, int64_t cancel,
                                                       FrameInfo* info, int32_t* raw, int32_t* values, double* xValues,
                                                       size_t capacity);

/* Waits for the trigger input and takes one hardware-triggered spectrum with the stored parameters
 *   (exclusive).
 * device: a spectrometer handle. cancel: a cancellation handle (VX640Net_CancelCreate), or 0 for
 *   none.
 * info: receives the frame information (set info->struct_size = sizeof(FrameInfo) first); it is
 *   written even when the arrays are too small, so info->sample_count tells the size to allocate.
 * raw, values, xValues: arrays of capacity elements that receive the raw samples, the processed
 *   pixel values and the x values (wavelengths when info->wavelength_calibrated is 1, else pixel
 *   positions).
 * capacity: elements in each of the three arrays.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small, or a bad argument);
 *   VX640NET_BUFFER_ERROR (an array is NULL, capacity is 0 or below info->sample_count: nothing
 *   copied); VX640NET_CANCELLED (cancel was requested); VX640NET_INVALID_HANDLE also when cancel is
 *   not 0 and not a cancellation handle. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadHardwareTriggerSpectra(int64_t device, int64_t cancel, FrameInfo* info,
                                                                  int32_t* raw, int32_t* values, double* xValues,
                                                                  size_t capacity);

/* Sets the 16 user output lines, holds them for pulseDurationMs, then takes one hardware-triggered
 *   spectrum (exclusive).
 * device: a spectrometer handle. portsStatus: 16 values of 0 or 1, the output line states of the
 *   pulse. pulseDurationMs: the pulse length in milliseconds. cancel: a cancellation handle
 *   (VX640Net_CancelCreate), or 0 for none.
 * info: receives the frame information (set info->struct_size = sizeof(FrameInfo) first); it is
 *   written even when the arrays are too small, so info->sample_count tells the size to allocate.
 * raw, values, xValues: arrays of capacity elements that receive the raw samples, the processed
 *   pixel values and the x values (wavelengths when info->wavelength_calibrated is 1, else pixel
 *   positions).
 * capacity: elements in each of the three arrays.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small, or a bad argument);
 *   VX640NET_BUFFER_ERROR (an array is NULL, capacity is 0 or below info->sample_count: nothing
 *   copied); VX640NET_CANCELLED (cancel was requested); VX640NET_INVALID_HANDLE also when cancel is
 *   not 0 and not a cancellation handle. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadHardwareTriggerSpectraWithOutputPulse(
    int64_t device, const int32_t* portsStatus, int32_t pulseDurationMs, int64_t cancel, FrameInfo* info, int32_t* raw,
    int32_t* values, double* xValues, size_t capacity);

/* Stops a running continuous acquisition (not exclusive: it works while VX640_ReadSpectra runs).
 *   From another thread it waits until the acquisition has ended; from inside the spectrum callback
 *   it returns at once.
 * device: a spectrometer handle.
 * Returns VX640NET_OK (also when nothing runs); VX640NET_INVALID_HANDLE (device is not an open
 *   device handle, or names a board: "Expected VX640."). */
CORVANE_API int32_t CORVANE_CALL VX640_StopReading(int64_t device);

/* Stores the acquisition parameters, clamped to the sensor's ranges, and writes the stored values
 *   back; no device exchange, works during an acquisition.
 * device: a spectrometer handle. parameters: read, then overwritten with the values stored.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (parameters is NULL); VX640NET_INVALID_HANDLE
 *   (device is not an open device handle, or names a board: "Expected VX640."). */
CORVANE_API int32_t CORVANE_CALL VX640_SetAcquisitionParameters(int64_t device, Parameters* parameters);

/* Reads the stored acquisition parameters; no device exchange.
 * device: a spectrometer handle. parameters: receives them.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (parameters is NULL); VX640NET_INVALID_HANDLE
 *   (device is not an open device handle, or names a board: "Expected VX640."). */
CORVANE_API int32_t CORVANE_CALL VX640_GetAcquisitionParameters(int64_t device, Parameters* parameters);

/* Switches black-pixel correction of continuously published spectra on or off; no device exchange.
 * device: a spectrometer handle. enabled: 1 on, 0 off.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (enabled not 0 or 1: "Expected 0 or 1.");
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."). */
CORVANE_API int32_t CORVANE_CALL VX640_SetImageCorrection(int64_t device, int32_t enabled);

/* Sets the minimum spacing between spectrum requests; no device exchange.
 * device: a spectrometer handle. milliseconds: 0 to 10000.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (milliseconds out of range);
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."). */
CORVANE_API int32_t CORVANE_CALL VX640_SetSpectrumRequestInterval(int64_t device, int32_t milliseconds);

/* Reads the minimum spacing between spectrum requests; no device exchange.
 * device: a spectrometer handle. milliseconds: receives it.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (milliseconds is NULL); VX640NET_INVALID_HANDLE
 *   (device is not an open device handle, or names a board: "Expected VX640."). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSpectrumRequestInterval(int64_t device, int32_t* milliseconds);

/* ---------------------------------------------------------------------------------------------
 * VX640 parameters
 * ------------------------------------------------------------------------------------------- */

/* Reads the A/D reference voltage from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives volts.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetADReferenceVoltage(int64_t device, double* value);

/* Reads the A/D resolution from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives bits per sample.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetADResolution(int64_t device, int32_t* value);

/* Reads the number of spectra the device averages from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the count.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetAverageTimes(int64_t device, int32_t* value);

/* Reads the number of pixels the sensor outputs from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the count.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetCCDOutputPixels(int64_t device, int32_t* value);

/* Reads the CMOS saturation voltage from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives volts.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetCMOSSaturationVoltage(int64_t device, double* value);

/* Reads the cutter state from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives 1 on, 0 off.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetCuterState(int64_t device, int32_t* value);

/* Reads the device address from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the address.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetDeviceAddressCode(int64_t device, uint8_t* value);

/* Reads the filter state from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives 1 on, 0 off.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetFilterState(int64_t device, int32_t* value);

/* Reads the firmware version text from the device (one exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or smaller
 *   than *required). */
CORVANE_API int32_t CORVANE_CALL VX640_GetFirmwareVersion(int64_t device, char* buffer, size_t capacity,
                                                          size_t* required);

/* Reads the fixed delay trigger time from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the delay.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetFixedDelayTriggerTime(int64_t device, int64_t* value);

/* Reads the hardware version text from the device (one exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or smaller
 *   than *required). */
CORVANE_API int32_t CORVANE_CALL VX640_GetHardwareVersion(int64_t device, char* buffer, size_t capacity,
                                                          size_t* required);

/* Reads the relative humidity from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives percent.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetHumidity(int64_t device, double* value);

/* Reads the integration time from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives microseconds.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetIntegrationTime(int64_t device, int64_t* value);

/* Reads the pixel length of the read-spectrum command from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives pixels.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetPixelLengthOfReadSpectrumCommand(int64_t device, int32_t* value);

/* Reads the sensor gain status from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the status.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorGainStatus(int64_t device, int32_t* value);

/* Fills the catalogue entry of the device's sensor; no device exchange.
 * device: a spectrometer handle. info: receives it (set info->struct_size = sizeof(VX640SensorInfo)
 *   first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small);
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."); VX640NET_BUSY (another exclusive call is running on the device: "Device in use."). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorInfo(int64_t device, VX640SensorInfo* info);

/* Reads the serial number from the device (one exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or smaller
 *   than *required). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSerialNumber(int64_t device, char* buffer, size_t capacity, size_t* required);

/* Reads the device's smoothing coefficient from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the coefficient.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSmoothingCoefficient(int64_t device, int32_t* value);

/* Reads the spectrum output order from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives 1 reverse, 0 normal.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSpectrumOutputOrder(int64_t device, int32_t* value);

/* Reads the starting pixel of the read-spectrum command from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the pixel.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetStartingPixelOfReadSpectrumCommand(int64_t device, int32_t* value);

/* Reads the supply voltage from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives volts.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSupplyVoltage(int64_t device, double* value);

/* Reads the cooler controller's firmware version text from the device (one exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or smaller
 *   than *required). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTEC0FirmwareVersion(int64_t device, char* buffer, size_t capacity,
                                                              size_t* required);

/* Reads the cooler controller's hardware version text from the device (one exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or smaller
 *   than *required). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTEC0HardwareVersion(int64_t device, char* buffer, size_t capacity,
                                                              size_t* required);

/* Reads the cooler's set temperature from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives degrees Celsius.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTEC0SetTemperature(int64_t device, double* value);

/* Reads the cooler's actual temperature from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives degrees Celsius.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECActualTemperature(int64_t device, double* value);

/* Reads the number of cooler channels from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the count.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECChannelCount(int64_t device, int32_t* value);

/* Reads the cooler's heat-sink temperature from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives degrees Celsius.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECHeatSinkTemperature(int64_t device, double* value);

/* Reads the cooler status from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the status.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECStatus(int64_t device, int32_t* value);

/* Reads whether the cooler is switched on from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives 1 on, 0 off.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECSwitchStatus(int64_t device, int32_t* value);

/* Reads the device temperature from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives degrees Celsius.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTemperature(int64_t device, double* value);

/* Reads the xenon lamp trigger delay from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the delay.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetXenonLampTriggerDelay(int64_t device, int32_t* value);

/* Writes the number of spectra the device averages to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: clamped to 1..128.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write. */
CORVANE_API int32_t CORVANE_CALL VX640_SetAverageTimes(int64_t device, int32_t value);

/* Writes the cutter state to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: 1 on, 0 off.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write; VX640NET_INVALID_ARGUMENT (value not 0 or 1). */
CORVANE_API int32_t CORVANE_CALL VX640_SetCuterState(int64_t device, int32_t value);

/* Writes the filter state to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: 1 on, 0 off.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write; VX640NET_INVALID_ARGUMENT (value not 0 or 1). */
CORVANE_API int32_t CORVANE_CALL VX640_SetFilterState(int64_t device, int32_t value);

/* Writes the fixed delay trigger time to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: the delay.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write. */
CORVANE_API int32_t CORVANE_CALL VX640_SetFixedDelayTriggerTime(int64_t device, int64_t value);

/* Writes the integration time to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: microseconds, clamped to the sensor's range; the
 *   acquisition parameters take the value sent.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write. */
CORVANE_API int32_t CORVANE_CALL VX640_SetIntegrationTime(int64_t device, int64_t value);

/* Writes the pixel length of the read-spectrum command to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: pixels, clamped to the sensor's pixels.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write. */
CORVANE_API int32_t CORVANE_CALL VX640_SetPixelLengthOfReadSpectrumCommand(int64_t device, int32_t value);

/* Writes the device's smoothing coefficient to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: the coefficient.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write. */
CORVANE_API int32_t CORVANE_CALL VX640_SetSmoothingCoefficient(int64_t device, int32_t value);

/* Writes the starting pixel of the read-spectrum command to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: the pixel, clamped to the sensor's pixels.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write. */
CORVANE_API int32_t CORVANE_CALL VX640_SetStartingPixelOfReadSpectrumCommand(int64_t device, int32_t value);

/* Writes the xenon lamp trigger delay to the device (one exchange; exclusive).
 * device: a spectrometer handle. value: the delay.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or VX640NET_IO_ERROR also
 *   when the device does not acknowledge the write. */
CORVANE_API int32_t CORVANE_CALL VX640_SetXenonLampTriggerDelay(int64_t device, int32_t value);

/* ---------------------------------------------------------------------------------------------
 * VX640 protected settings (password: the unlock pass phrase)
 * ------------------------------------------------------------------------------------------- */

/* Writes the sensor gain status behind an unlock: sends the unlock frame with password, then the
 *   write, within 10 s of the unlock (exclusive).
 * device: a spectrometer handle. value: the gain status. password: the unlock pass phrase (UTF-8,
 *   not empty); it is never stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty); VX640NET_INVALID_HANDLE
 *   (device is not an open device handle, or names a board: "Expected VX640."); VX640NET_BUSY
 *   (another exclusive call is running on the device: "Device in use."); VX640NET_INVALID_DATA (the
 *   unlock was not acknowledged); VX640NET_TIMEOUT (10 s passed before the write, or no reply);
 *   VX640NET_IO_ERROR (the write was not acknowledged, or a port failure); VX640NET_DEVICE_ERROR
 *   (the device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_SetSensorGainStatus(int64_t device, int32_t value, const char* password);

/* Writes the CMOS saturation voltage behind an unlock: sends the unlock frame with password, then
 *   the write, within 10 s of the unlock (exclusive).
 * device: a spectrometer handle. value: volts. password: the unlock pass phrase (UTF-8, not empty);
 *   it is never stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty); VX640NET_INVALID_HANDLE
 *   (device is not an open device handle, or names a board: "Expected VX640."); VX640NET_BUSY
 *   (another exclusive call is running on the device: "Device in use."); VX640NET_INVALID_DATA (the
 *   unlock was not acknowledged); VX640NET_TIMEOUT (10 s passed before the write, or no reply);
 *   VX640NET_IO_ERROR (the write was not acknowledged, or a port failure); VX640NET_DEVICE_ERROR
 *   (the device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_SetCMOSSaturationVoltage(int64_t device, double value, const char* password);

/* Writes the spectrum output order behind an unlock: sends the unlock frame with password, then the
 *   write, within 10 s of the unlock (exclusive).
 * device: a spectrometer handle. value: 1 reverse, 0 normal. password: the unlock pass phrase
 *   (UTF-8, not empty); it is never stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty, value not 0 or 1);
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."); VX640NET_BUSY (another exclusive call is running on the device: "Device in use.");
 *   VX640NET_INVALID_DATA (the unlock was not acknowledged); VX640NET_TIMEOUT (10 s passed before
 *   the write, or no reply); VX640NET_IO_ERROR (the write was not acknowledged, or a port failure);
 *   VX640NET_DEVICE_ERROR (the device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_SetSpectrumOutputOrder(int64_t device, int32_t value, const char* password);

/* Writes a new device address (later requests use it) behind an unlock: sends the unlock frame with
 *   password, then the write, within 10 s of the unlock (exclusive).
 * device: a spectrometer handle. address: the new address. password: the unlock pass phrase (UTF-8,
 *   not empty); it is never stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty, address out of range);
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."); VX640NET_BUSY (another exclusive call is running on the device: "Device in use.");
 *   VX640NET_INVALID_DATA (the unlock was not acknowledged); VX640NET_TIMEOUT (10 s passed before
 *   the write, or no reply); VX640NET_IO_ERROR (the write was not acknowledged, or a port failure);
 *   VX640NET_DEVICE_ERROR (the device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_SetDeviceAddress(int64_t device, int32_t address, const char* password);

/* Writes the serial number and reads it back to verify it behind an unlock: sends the unlock frame
 *   with password, then the write, within 10 s of the unlock (exclusive).
 * device: a spectrometer handle. serial: 1 to 40 ASCII characters. password: the unlock pass phrase
 *   (UTF-8, not empty); it is never stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty, serial NULL or not 1 to
 *   40 ASCII characters); VX640NET_INVALID_HANDLE (device is not an open device handle, or names a
 *   board: "Expected VX640."); VX640NET_BUSY (another exclusive call is running on the device:
 *   "Device in use."); VX640NET_INVALID_DATA (the unlock was not acknowledged, or the read-back
 *   differs); VX640NET_TIMEOUT (10 s passed before the write, or no reply); VX640NET_IO_ERROR (the
 *   write was not acknowledged, or a port failure); VX640NET_DEVICE_ERROR (the device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_SetSerialNumber(int64_t device, const char* serial, const char* password);

/* Writes the starting wavelength behind an unlock: sends the unlock frame with password, then the
 *   write, within 10 s of the unlock (exclusive).
 * device: a spectrometer handle. value: 0..65535. password: the unlock pass phrase (UTF-8, not
 *   empty); it is never stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty, value out of range);
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."); VX640NET_BUSY (another exclusive call is running on the device: "Device in use.");
 *   VX640NET_INVALID_DATA (the unlock was not acknowledged); VX640NET_TIMEOUT (10 s passed before
 *   the write, or no reply); VX640NET_IO_ERROR (the write was not acknowledged, or a port failure);
 *   VX640NET_DEVICE_ERROR (the device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_SetStartingWavelength(int64_t device, int32_t value, const char* password);

/* Reads the starting wavelength from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the value, 0..65535.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetStartingWavelength(int64_t device, int32_t* value);

/* Writes the end wavelength behind an unlock: sends the unlock frame with password, then the write,
 *   within 10 s of the unlock (exclusive).
 * device: a spectrometer handle. value: 0..65535. password: the unlock pass phrase (UTF-8, not
 *   empty); it is never stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty, value out of range);
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."); VX640NET_BUSY (another exclusive call is running on the device: "Device in use.");
 *   VX640NET_INVALID_DATA (the unlock was not acknowledged); VX640NET_TIMEOUT (10 s passed before
 *   the write, or no reply); VX640NET_IO_ERROR (the write was not acknowledged, or a port failure);
 *   VX640NET_DEVICE_ERROR (the device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_SetEndWavelength(int64_t device, int32_t value, const char* password);

/* Reads the end wavelength from the device (one exchange; exclusive).
 * device: a spectrometer handle. value: receives the value, 0..65535.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (value is NULL). */
CORVANE_API int32_t CORVANE_CALL VX640_GetEndWavelength(int64_t device, int32_t* value);

/* Writes up to 8 wavelength calibration coefficients, reads them back to verify them and applies
 *   them behind an unlock: sends the unlock frame with password, then the write, within 10 s of the
 *   unlock (exclusive).
 * device: a spectrometer handle. coefficients, count: the coefficients in ascending powers, count
 *   1..8. password: the unlock pass phrase (UTF-8, not empty); it is never stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty, coefficients NULL, count
 *   out of range); VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board:
 *   "Expected VX640."); VX640NET_BUSY (another exclusive call is running on the device: "Device in
 *   use."); VX640NET_INVALID_DATA (the unlock was not acknowledged); VX640NET_TIMEOUT (10 s passed
 *   before the write, or no reply); VX640NET_IO_ERROR (the unlock or the write was not
 *   acknowledged, the read-back failed or differs, or a port failure); VX640NET_DEVICE_ERROR (the
 *   device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_SetWavelengthCalibration(int64_t device, const double* coefficients,
                                                                size_t count, const char* password);

/* Reads the wavelength calibration coefficients from the device and applies them (one exchange;
 *   exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the output array and its size in elements (NULL and 0 to ask for the count).
 * count: receives the number of elements, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (count is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is
 *   below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_GetWavelengthCalibration(int64_t device, double* buffer, size_t capacity,
                                                                size_t* count);

/* Writes the wavelength of every sensor pixel by the current calibration; no device exchange.
 * device: a spectrometer handle.
 * buffer, capacity: the output array and its size in elements (NULL and 0 to ask for the count).
 * count: receives the number of elements, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL); VX640NET_BUFFER_ERROR (buffer is
 *   NULL or capacity is below *count); VX640NET_INVALID_HANDLE (device is not an open device
 *   handle, or names a board: "Expected VX640."); VX640NET_BUSY (another exclusive call is running
 *   on the device: "Device in use."). */
CORVANE_API int32_t CORVANE_CALL VX640_GetWavelengths(int64_t device, double* buffer, size_t capacity, size_t* count);

/* Reads one 2048-byte user storage block (one exchange; exclusive).
 * device: a spectrometer handle. block: VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_A..H. buffer,
 *   capacity: at least 2048 bytes. required: receives 2048.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required NULL, or an unknown block); VX640NET_BUFFER_ERROR (buffer
 *   NULL or capacity below 2048: "Expected 2048 bytes."). */
CORVANE_API int32_t CORVANE_CALL VX640_ReadUserStorage(int64_t device, int32_t block, uint8_t* buffer, size_t capacity,
                                                       size_t* required);

/* Writes one 2048-byte user storage block behind an unlock: sends the unlock frame with password,
 *   then the write, within 10 s of the unlock (exclusive).
 * device: a spectrometer handle. block: VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_A..H. data,
 *   length: exactly 2048 bytes. password: the unlock pass phrase (UTF-8, not empty); it is never
 *   stored or shown.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (password NULL or empty, an unknown block);
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."); VX640NET_BUSY (another exclusive call is running on the device: "Device in use.");
 *   VX640NET_BUFFER_ERROR (length is not 2048); VX640NET_INVALID_STATE (the unlock failed);
 *   VX640NET_INVALID_DATA (the write was not acknowledged); VX640NET_TIMEOUT (10 s passed before
 *   the write, or no reply); VX640NET_IO_ERROR (the write was not acknowledged, or a port failure);
 *   VX640NET_DEVICE_ERROR (the device refused). */
CORVANE_API int32_t CORVANE_CALL VX640_WriteUserStorage(int64_t device, int32_t block, const uint8_t* data,
                                                        size_t length, const char* password);

/* Sends only the unlock frame (exclusive).
 * device: a spectrometer handle. password: the unlock pass phrase (UTF-8, not empty); never stored
 *   or shown.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (password NULL or empty); VX640NET_IO_ERROR also when the unlock is
 *   not acknowledged. */
CORVANE_API int32_t CORVANE_CALL VX640_SetMasterMode(int64_t device, const char* password);

/* ---------------------------------------------------------------------------------------------
 * VX640 raw exchange, user I/O, pixel segments and text items
 * ------------------------------------------------------------------------------------------- */

/* Sends bytes unchanged and returns whatever arrives until the line falls silent (exclusive):
 *   nothing for timeoutMilliseconds, 250 ms after the last byte, or timeoutMilliseconds after the
 *   first byte. At most 131072 bytes are collected (twice the largest VX640 frame): a device that
 *   sends more fails the call with VX640NET_INVALID_DATA and nothing is kept.
 * device: a spectrometer handle. request, requestLength: the bytes to send. timeoutMilliseconds:
 *   the wait for the reply. cancel: a cancellation handle (VX640Net_CancelCreate), or 0 for none.
 * response, responseCapacity: the reply buffer and its size in bytes (needed before anything is
 *   sent). received: receives the reply length (0 first); a reply larger than responseCapacity
 *   stores its size here.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (received NULL, an empty request, no response
 *   buffer); VX640NET_BUFFER_ERROR (the reply is longer than responseCapacity);
 *   VX640NET_INVALID_HANDLE (device is not an open device handle, or names a board: "Expected
 *   VX640."); VX640NET_BUSY (another exclusive call is running on the device: "Device in use.");
 *   VX640NET_CANCELLED (cancel was requested); VX640NET_INVALID_HANDLE also when cancel is not 0
 *   and not a cancellation handle; VX640NET_INVALID_DATA (the device kept sending past the cap);
 *   VX640NET_TIMEOUT, VX640NET_IO_ERROR (no reply, a port failure). */
CORVANE_API int32_t CORVANE_CALL VX640_ExchangeRawBytes(int64_t device, const uint8_t* request, size_t requestLength,
                                                        int32_t timeoutMilliseconds, int64_t cancel, uint8_t* response,
                                                        size_t responseCapacity, size_t* received);

/* Sends a request frame (a VX640 register frame, or a Modbus-RTU 03/06/10 request), re-addressed to
 *   the device with its CRC recomputed, and returns the checked reply frame; a device error reply
 *   is returned as a frame, not as a failure (exclusive).
 * device: a spectrometer handle. request, requestLength: the bytes to send. timeoutMilliseconds:
 *   the wait for the reply. cancel: a cancellation handle (VX640Net_CancelCreate), or 0 for none.
 * response, responseCapacity: the reply buffer and its size in bytes (needed before anything is
 *   sent). received: receives the reply length (0 first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (received NULL, a frame under 8 bytes or
 *   inconsistent, no response buffer); VX640NET_BUFFER_ERROR (the reply is longer than
 *   responseCapacity); VX640NET_INVALID_HANDLE (device is not an open device handle, or names a
 *   board: "Expected VX640."); VX640NET_BUSY (another exclusive call is running on the device:
 *   "Device in use."); VX640NET_CANCELLED (cancel was requested); VX640NET_INVALID_HANDLE also when
 *   cancel is not 0 and not a cancellation handle; VX640NET_TIMEOUT, VX640NET_IO_ERROR,
 *   VX640NET_INVALID_DATA (no reply, a port failure, a malformed reply). */
CORVANE_API int32_t CORVANE_CALL VX640_ExchangeFrame(int64_t device, const uint8_t* request, size_t requestLength,
                                                     int32_t timeoutMilliseconds, int64_t cancel, uint8_t* response,
                                                     size_t responseCapacity, size_t* received);

/* Reads the raw signals of a pixel segment (one exchange; exclusive).
 * device: a spectrometer handle. startPixel, length: the segment within the sensor's pixels.
 *   source: signal source 0 or 1.
 * buffer, capacity: the output array and its size in elements (NULL and 0 to ask for the count).
 * count: receives the number of elements, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (count NULL, segment or source out of range); VX640NET_BUFFER_ERROR
 *   (buffer is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_ReadPixelSegment(int64_t device, int32_t startPixel, int32_t length,
                                                        int32_t source, int32_t* buffer, size_t capacity,
                                                        size_t* count);

/* Reads the raw state bytes of the user input lines (one exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the output array and its size in elements (NULL and 0 to ask for the count).
 * count: receives the number of elements, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (count is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is
 *   below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_GetUserInputIO(int64_t device, uint8_t* buffer, size_t capacity, size_t* count);

/* Reads the raw state bytes of the user output lines (one exchange; exclusive).
 * device: a spectrometer handle.
 * buffer, capacity: the output array and its size in elements (NULL and 0 to ask for the count).
 * count: receives the number of elements, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (count is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or capacity is
 *   below *count). */
CORVANE_API int32_t CORVANE_CALL VX640_GetUserOutputIO(int64_t device, uint8_t* buffer, size_t capacity, size_t* count);

/* Sets the 16 user output lines (one exchange; exclusive).
 * device: a spectrometer handle. states: 16 values of 0 or 1, line 0 first.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (states NULL, a value not 0 or 1); VX640NET_IO_ERROR also when the
 *   device does not acknowledge. */
CORVANE_API int32_t CORVANE_CALL VX640_SetUserOutputIO(int64_t device, const int32_t* states);

/* Reads a 20-character text item over Modbus (one exchange; exclusive).
 * device: a spectrometer handle. item: a VX640_MODBUS_ITEM_* value.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required NULL, an unknown item); VX640NET_BUFFER_ERROR (buffer is
 *   NULL or smaller than *required). */
CORVANE_API int32_t CORVANE_CALL VX640_ReadModbusText(int64_t device, int32_t item, char* buffer, size_t capacity,
                                                      size_t* required);

/* Writes a 20-character text item over Modbus (one exchange; exclusive).
 * device: a spectrometer handle. item: a VX640_MODBUS_ITEM_* value. text: the text (UTF-8 ASCII, at
 *   most 20 characters).
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (text NULL or too long, an unknown item). */
CORVANE_API int32_t CORVANE_CALL VX640_WriteModbusText(int64_t device, int32_t item, const char* text);

/* ---------------------------------------------------------------------------------------------
 * QB730 board
 * ------------------------------------------------------------------------------------------- */

/* Reads the four LED duty values, channel 0 first (exclusive).
 * device: a board handle. duties, capacity: an array of at least QB730_LED_CHANNEL_COUNT elements.
 *   count: receives 4.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (count is NULL); VX640NET_BUFFER_ERROR (duties NULL or capacity below
 *   4: "Four LED channels required."). */
CORVANE_API int32_t CORVANE_CALL QB730_GetLedDuty(int64_t device, int32_t* duties, size_t capacity, size_t* count);

/* Writes the duty value of one LED channel and stores the value the board reports back (exclusive).
 * device: a board handle. channel: 0..3. value: 0..QB730_LED_DUTY_MAX. readBack: receives the value
 *   read back.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (readBack NULL, channel or value out of range, checked before
 *   anything is sent). */
CORVANE_API int32_t CORVANE_CALL QB730_SetLedDuty(int64_t device, int32_t channel, int32_t value, int32_t* readBack);

/* Reads the board's serial number (exclusive).
 * device: a board handle.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (required is NULL); VX640NET_BUFFER_ERROR (buffer is NULL or smaller
 *   than *required). */
CORVANE_API int32_t CORVANE_CALL QB730_GetSerialNumber(int64_t device, char* buffer, size_t capacity, size_t* required);

/* Writes the board's serial number, unlocking its register with the build's access code
 *   (exclusive).
 * device: a board handle. serialNumber: 1 to 16 printable ASCII characters.
 * Returns VX640NET_OK, a device-call result (see the top of this header), or
 *   VX640NET_INVALID_ARGUMENT (serialNumber NULL or not 1 to 16 printable ASCII characters). */
CORVANE_API int32_t CORVANE_CALL QB730_SetSerialNumber(int64_t device, const char* serialNumber);

/* ---------------------------------------------------------------------------------------------
 * Firmware packages (.rbl)
 * ------------------------------------------------------------------------------------------- */

/* Loads and checks a .rbl file and returns a package handle.
 * path: the file's path (UTF-8), ending in .rbl. package: receives the handle (0 on failure).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (package or path NULL); VX640NET_IO_ERROR (the
 *   file cannot be read); VX640NET_INVALID_DATA (not a .rbl name, or the file is not a valid
 *   package: header, sizes or CRCs). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_LoadPackage(const char* path, int64_t* package);

/* Checks a .rbl image held in memory and returns a package handle.
 * bytes, length: the file's bytes. fileName: the name to record (UTF-8, required). package:
 *   receives the handle (0 on failure).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (package or fileName NULL, bytes NULL with a
 *   non-zero length); VX640NET_INVALID_DATA (not a valid package). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_ParsePackage(const uint8_t* bytes, size_t length, const char* fileName,
                                                       int64_t* package);

/* Releases a package handle.
 * package: a package handle no running call uses.
 * Returns VX640NET_OK; VX640NET_INVALID_HANDLE (package is not an open package handle);
 *   VX640NET_BUSY (a call uses it: "Handle is in use."). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_PackageDestroy(int64_t package);

/* Fills the header values of a package.
 * package: a package handle. info: receives them (set info->struct_size =
 *   sizeof(DBUpdatePackageInfo) first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small);
 *   VX640NET_INVALID_HANDLE (package is not an open package handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetPackageInfo(int64_t package, DBUpdatePackageInfo* info);

/* Copies out the whole package file, header included.
 * package: a package handle.
 * buffer, capacity: the output array and its size in elements (NULL and 0 to ask for the count).
 * count: receives the number of elements, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL); VX640NET_BUFFER_ERROR (buffer is
 *   NULL or capacity is below *count); VX640NET_INVALID_HANDLE (package is not an open package
 *   handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetPackageBytes(int64_t package, uint8_t* buffer, size_t capacity,
                                                          size_t* count);

/* Writes a text of the package.
 * package: a package handle. field: a DBUPDATE_PACKAGE_FIELD_* selector.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (required NULL, or an unknown field);
 *   VX640NET_BUFFER_ERROR (buffer is NULL or smaller than *required); VX640NET_INVALID_HANDLE
 *   (package is not an open package handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetPackageText(int64_t package, int32_t field, char* buffer, size_t capacity,
                                                         size_t* required);

/* Computes the standard CRC-32 of a byte range.
 * data, length: the bytes (data may be NULL when length is 0). crc: receives the CRC.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (crc NULL, or data NULL with a non-zero length). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_Crc32(const uint8_t* data, size_t length, uint32_t* crc);

/* ---------------------------------------------------------------------------------------------
 * YMODEM
 * ------------------------------------------------------------------------------------------- */

/* Builds one YMODEM packet (header, block number and its complement, data, CRC-16).
 * block: the block number. data, length: 128 or 1024 data bytes.
 * packet, capacity: the output array and its size in bytes. count: receives the packet length.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count NULL, length not 128 or 1024, data NULL);
 *   VX640NET_BUFFER_ERROR (packet is NULL or capacity is below *count). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_MakePacket(uint8_t block, const uint8_t* data, size_t length, uint8_t* packet,
                                                     size_t capacity, size_t* count);

/* Computes the CRC-16/XMODEM of a byte range.
 * data, length: the bytes (data may be NULL when length is 0). crc: receives the CRC.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (crc NULL, or data NULL with a non-zero length). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_Crc16Xmodem(const uint8_t* data, size_t length, uint16_t* crc);

/* ---------------------------------------------------------------------------------------------
 * Firmware query and update
 * ------------------------------------------------------------------------------------------- */

/* Fills the default update options.
 * options: receives them (set options->struct_size = sizeof(DBUpdateOptions) first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (options NULL or its struct_size too small). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetDefaultOptions(DBUpdateOptions* options);

/* Asks the board firmware on a port for its version over the console and returns a report handle.
 *   Failures of the query itself (port unavailable or busy, no or unrecognised reply, cancellation)
 *   are a report status, not a result code.
 * port: the port name (UTF-8). options: the update options, or NULL for the defaults. cancel: a
 *   cancellation handle (VX640Net_CancelCreate), or 0 for none.
 * report: receives the report handle (0 on failure).
 * Returns VX640NET_OK (read the status with DBUpdate_GetResultInfo); VX640NET_INVALID_ARGUMENT
 *   (report or port NULL, options invalid: struct_size, terminator, a value out of range);
 *   VX640NET_INVALID_HANDLE (cancel is not 0 and not a cancellation handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_Query(const char* port, const DBUpdateOptions* options, int64_t cancel,
                                                int64_t* report);

/* Sends a package to the board on a port with YMODEM and listens to the board's closing output;
 *   returns a report handle. The outcome is the report's status: a transfer that got through ends
 *   in DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION (query the board after its restart to confirm
 *   the version); failures of the update are statuses too.
 * port: the port name (UTF-8). package: a package handle. options: the update options, or NULL for
 *   the defaults. cancel: a cancellation handle (VX640Net_CancelCreate), or 0 for none. Cancelling
 *   works until the transfer starts finishing.
 * progress: called on the updating thread before the call returns, or NULL. progressUser: passed to
 *   progress unchanged.
 * report: receives the report handle (0 on failure).
 * Returns VX640NET_OK (read the status with DBUpdate_GetResultInfo); VX640NET_INVALID_ARGUMENT
 *   (report or port NULL, options invalid: struct_size, terminator, a value out of range);
 *   VX640NET_INVALID_HANDLE (package is not a package handle, or cancel is not 0 and not a
 *   cancellation handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_Update(const char* port, int64_t package, const DBUpdateOptions* options,
                                                 int64_t cancel, DBUpdateProgressCallback progress, void* progressUser,
                                                 int64_t* report);

/* Classifies the change from a device version to a package version.
 * deviceVersion, packageVersion: version texts (UTF-8; "V1.2" and "1.2.0.0" are equal); NULL counts as
 *   no version. operation: receives a DBUPDATE_OPERATION_* value (DBUPDATE_OPERATION_UNKNOWN when
 *   either is NULL or does not parse).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (operation NULL, or a text not UTF-8). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_CompareVersions(const char* deviceVersion, const char* packageVersion,
                                                          int32_t* operation);

/* Parses a board's version reply and returns a report handle (status DBUPDATE_STATUS_SUCCEEDED when
 *   a firmware version was found, else DBUPDATE_STATUS_UNRECOGNIZED_REPLY).
 * reply, length: the reply bytes. report: receives the handle (0 on failure).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (report NULL, reply NULL with a non-zero length). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_ParseDeviceInfo(const uint8_t* reply, size_t length, int64_t* report);

/* Fills the summary of a report.
 * report: a report handle. info: receives it (set info->struct_size = sizeof(DBUpdateResultInfo)
 *   first).
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (info NULL or its struct_size too small);
 *   VX640NET_INVALID_HANDLE (report is not an open report handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetResultInfo(int64_t report, DBUpdateResultInfo* info);

/* Writes a text of a report; an absent text is empty.
 * report: a report handle. field: a DBUPDATE_RESULT_FIELD_* selector.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (required NULL, an unknown field);
 *   VX640NET_BUFFER_ERROR (buffer is NULL or smaller than *required); VX640NET_INVALID_HANDLE
 *   (report is not an open report handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetResultText(int64_t report, int32_t field, char* buffer, size_t capacity,
                                                        size_t* required);

/* Copies out the board's raw version reply of a report (none: 0 bytes).
 * report: a report handle.
 * buffer, capacity: the output array and its size in elements (NULL and 0 to ask for the count).
 * count: receives the number of elements, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (count is NULL); VX640NET_BUFFER_ERROR (buffer is
 *   NULL or capacity is below *count); VX640NET_INVALID_HANDLE (report is not an open report
 *   handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetRawReply(int64_t report, uint8_t* buffer, size_t capacity, size_t* count);

/* Writes the printed form of one line of a report's diagnostic trace (every byte exchanged and
 *   every note).
 * report: a report handle. index: 0 to diagnostic_count - 1.
 * buffer, capacity: the text buffer and its size in bytes (NULL and 0 to ask for the size).
 * required: receives the size the text needs, NUL included, before the capacity is checked.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (required NULL, index out of range: "Invalid
 *   diagnostic index."); VX640NET_BUFFER_ERROR (buffer is NULL or smaller than *required);
 *   VX640NET_INVALID_HANDLE (report is not an open report handle). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetDiagnostic(int64_t report, int32_t index, char* buffer, size_t capacity,
                                                        size_t* required);

/* Releases a report handle.
 * report: a report handle no running call uses.
 * Returns VX640NET_OK; VX640NET_INVALID_HANDLE (report is not an open report handle); VX640NET_BUSY
 *   (a call uses it: "Handle is in use."). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_ResultDestroy(int64_t report);

/* ---------------------------------------------------------------------------------------------
 * Serial ports
 * ------------------------------------------------------------------------------------------- */

/* Calls callback once per serial port the system lists, in order, on the calling thread (Linux: USB
 *   adapters and real UARTs; pseudo-terminals are not listed).
 * callback: receives the port name and its description (empty on Linux, never NULL), valid during
 *   the call. user: passed to callback unchanged.
 * Returns VX640NET_OK; VX640NET_INVALID_ARGUMENT (callback is NULL); VX640NET_IO_ERROR (the port
 *   list cannot be read). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_EnumeratePorts(DBUpdatePortCallback callback, void* user);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CORVANE_CORVANE_H */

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

#define VX640NET_OK 0                /* the call completed */
#define VX640NET_INVALID_ARGUMENT 1  /* a missing, out-of-range or malformed argument */
#define VX640NET_INVALID_HANDLE 2    /* unknown, closed or wrong-kind handle, or wrong device kind */
#define VX640NET_BUFFER_ERROR 3      /* an output buffer is missing, too small or of the wrong size */
#define VX640NET_NOT_FOUND 4         /* an unknown item, or a device whose identity does not match */
#define VX640NET_BUSY 5              /* the device, handle, port or manager is in use */
#define VX640NET_CANCELLED 6         /* the operation was cancelled */
#define VX640NET_TIMEOUT 7           /* the device did not answer in time */
#define VX640NET_IO_ERROR 8          /* a port or I/O failure, or a port that cannot be opened */
#define VX640NET_INVALID_DATA 9      /* a malformed, truncated or corrupt reply or package; overflow */
#define VX640NET_DEVICE_ERROR 10     /* the device answered with an error */
#define VX640NET_INVALID_STATE 11    /* the object is closed or not ready for this operation */
#define VX640NET_INTERNAL_ERROR 12   /* any other failure */

/* ---------------------------------------------------------------------------------------------
 * Numeric constants of the interface
 * ------------------------------------------------------------------------------------------- */

/* Device protocol codes (VX640NetDeviceInfo.protocol, VX640Net_ManagerDiscover, _ManagerConnect). */
#define VX640NET_PROTOCOL_ANY 0      /* both device kinds; accepted by VX640Net_ManagerDiscover only */
#define VX640NET_PROTOCOL_VX640 1    /* VX640 spectrometer */
#define VX640NET_PROTOCOL_QB730 2    /* QB730 LED board */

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
    uint32_t struct_size;          /* in: at least 776; out: 776 */
    int32_t protocol;              /* VX640NET_PROTOCOL_VX640 or VX640NET_PROTOCOL_QB730 */
    char port[512];                /* port name */
    char serial_number[128];       /* device serial number */
    char firmware_version[128];    /* firmware version of a spectrometer; empty for a board */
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
typedef void (CORVANE_CALL *VX640SpectrumCallback)(const FrameInfo* info, int32_t* raw, int32_t* values,
                                                   double* xValues, void* user);

/* Progress of a firmware update, called on the updating thread before DBUpdate_Update returns;
 * stage is a DBUPDATE_STAGE_* value, canCancel 1 while a cancellation still has an effect. */
typedef void (CORVANE_CALL *DBUpdateProgressCallback)(int32_t stage, int64_t bytesDone, int64_t bytesTotal,
                                                      int32_t canCancel, const char* message, void* user);

/* One serial port; description is the empty text (never NULL) when none is known. */
typedef void (CORVANE_CALL *DBUpdatePortCallback)(const char* name, const char* description, void* user);

/* ---------------------------------------------------------------------------------------------
 * Last error and version
 * ------------------------------------------------------------------------------------------- */

/* Copies the calling thread's last failure message (empty after a success); leaves it in place. */
CORVANE_API int32_t CORVANE_CALL VX640Net_GetLastError(char* buffer, size_t capacity, size_t* required);
/* Writes the library version as major.minor.build.revision. */
CORVANE_API int32_t CORVANE_CALL VX640Net_GetVersion(char* buffer, size_t capacity, size_t* required);

/* ---------------------------------------------------------------------------------------------
 * Cancellation
 * ------------------------------------------------------------------------------------------- */

/* Creates a cancellation handle for the operations that take a cancel argument. */
CORVANE_API int32_t CORVANE_CALL VX640Net_CancelCreate(int64_t* cancel);
/* Requests cancellation; may be called from any thread while the operation runs. */
CORVANE_API int32_t CORVANE_CALL VX640Net_CancelRequest(int64_t cancel);
/* Destroys a cancellation handle that no running operation uses. */
CORVANE_API int32_t CORVANE_CALL VX640Net_CancelDestroy(int64_t cancel);

/* ---------------------------------------------------------------------------------------------
 * Manager, discovery and connections
 * ------------------------------------------------------------------------------------------- */

/* Creates a device manager. */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerCreate(int64_t* manager);
/* Destroys a manager and closes every device handle it owns. */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerDestroy(int64_t manager);
/* Sets the baud rate and device address at which the manager looks for and connects boards. */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerSetQB730Options(int64_t manager, int32_t baudRate, uint8_t address);
/* Discovers devices of the given protocol code on all free serial ports and stores the list. */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerDiscover(int64_t manager, int32_t protocol, int64_t cancel,
                                                          size_t* count);
/* Fills the information of entry index of the manager's last discovery. */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerGetDevice(int64_t manager, size_t index, VX640NetDeviceInfo* info);
/* Connects the device on a port (optionally checking its serial number) and returns a device handle. */
CORVANE_API int32_t CORVANE_CALL VX640Net_ManagerConnect(int64_t manager, int32_t protocol, const char* port,
                                                         const char* serialNumber, int64_t cancel,
                                                         int64_t* device);
/* Fills the current information of a connected device; works while the device is busy. */
CORVANE_API int32_t CORVANE_CALL VX640Net_DeviceGetInfo(int64_t device, VX640NetDeviceInfo* info);
/* Closes a device handle; the device is shut down when no other handle shares it. */
CORVANE_API int32_t CORVANE_CALL VX640Net_DeviceClose(int64_t device);

/* ---------------------------------------------------------------------------------------------
 * Checksums
 * ------------------------------------------------------------------------------------------- */

/* Computes the CRC-16/MODBUS of a byte range. */
CORVANE_API int32_t CORVANE_CALL VX640Net_Crc16Modbus(const uint8_t* data, size_t length, uint16_t* crc);

/* ---------------------------------------------------------------------------------------------
 * Sensor catalogue (no device needed)
 * ------------------------------------------------------------------------------------------- */

/* Stores the number of sensors in the catalogue. */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorCount(size_t* count);
/* Fills catalogue entry index (entries ordered by ascending sensor id). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorAt(size_t index, VX640SensorInfo* info);
/* Fills the catalogue entry of a sensor id. */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorById(int32_t id, VX640SensorInfo* info);
/* Fills the catalogue entry of a sensor name (exact, case-sensitive match). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorByName(const char* name, VX640SensorInfo* info);

/* ---------------------------------------------------------------------------------------------
 * Spectral math (no device needed)
 * ------------------------------------------------------------------------------------------- */

/* Maps pixel positions to wavelengths with calibration coefficients in ascending powers. */
CORVANE_API int32_t CORVANE_CALL VX640_CalculateWavelengths(const double* coefficients, size_t coefficient_count,
                                                            const double* pixels, size_t position_count,
                                                            double* wavelengths, size_t capacity, size_t* count);
/* Smooths a spectrum with the boxcar average of the given coefficient. */
CORVANE_API int32_t CORVANE_CALL VX640_SmoothSpectrum(int32_t coefficient, const int32_t* values, size_t value_count,
                                                      int32_t* smoothed, size_t capacity, size_t* count);

/* ---------------------------------------------------------------------------------------------
 * Request frames (no device needed); each frame carries the given address and its CRC
 * ------------------------------------------------------------------------------------------- */

/* Builds the read request of an item. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolRead(uint8_t address, uint8_t item, uint8_t* buffer, size_t capacity,
                                                    size_t* count);
/* Builds a write request whose data field is the first width bytes of data. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteBytes(uint8_t address, uint8_t item, uint16_t width,
                                                          const uint8_t* data, size_t data_length, uint8_t* buffer,
                                                          size_t capacity, size_t* count);
/* Builds a write request carrying a 32-bit integer in width bytes. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteInt32(uint8_t address, uint8_t item, uint16_t width, int32_t value,
                                                          uint8_t* buffer, size_t capacity, size_t* count);
/* Builds a write request carrying a 64-bit integer in width bytes. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteInt64(uint8_t address, uint8_t item, uint16_t width, int64_t value,
                                                          uint8_t* buffer, size_t capacity, size_t* count);
/* Builds a write request carrying a text in width bytes. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteString(uint8_t address, uint8_t item, uint16_t width,
                                                           const char* text, uint8_t* buffer, size_t capacity,
                                                           size_t* count);
/* Builds a write request carrying an array of doubles in width bytes. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolWriteDoubles(uint8_t address, uint8_t item, uint16_t width,
                                                            const double* values, size_t value_count,
                                                            uint8_t* buffer, size_t capacity, size_t* count);
/* Builds the 27-byte unlock frame carrying a pass phrase. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolUnlock(uint8_t address, const char* pass_phrase, uint8_t* buffer,
                                                      size_t capacity, size_t* count);
/* Builds the 14-byte software-triggered acquisition request. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolAcquire(uint8_t address, int64_t integration_time,
                                                       int32_t average_times, uint8_t* buffer, size_t capacity,
                                                       size_t* count);

/* ---------------------------------------------------------------------------------------------
 * Reply frames (no device needed)
 * ------------------------------------------------------------------------------------------- */

/* Checks that a response is a valid reply to a request (a device error reply gives VX640NET_DEVICE_ERROR). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolValidate(const uint8_t* request, size_t request_length,
                                                        const uint8_t* response, size_t response_length);
/* Decodes a read response as a signed 16-bit value. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseInt16(const uint8_t* frame, size_t frame_length, int16_t* value);
/* Decodes a read response as a 32-bit integer. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseInt32(const uint8_t* frame, size_t frame_length, int32_t* value);
/* Decodes a read response as a 64-bit integer. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseInt64(const uint8_t* frame, size_t frame_length, int64_t* value);
/* Decodes a read response as an unsigned integer reading converted to double. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseDouble(const uint8_t* frame, size_t frame_length, double* value);
/* Decodes a read response as text. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseString(const uint8_t* frame, size_t frame_length, char* text,
                                                           size_t capacity, size_t* required);
/* Copies out the payload bytes of a read response. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseBytes(const uint8_t* frame, size_t frame_length, uint8_t* buffer,
                                                          size_t capacity, size_t* count);
/* Decodes a read response as an array of doubles (calibration coefficients). */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseDoubles(const uint8_t* frame, size_t frame_length, double* values,
                                                            size_t capacity, size_t* count);
/* Decodes the samples of a spectrum reply for a sensor id, the first sample at pixel_offset. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseSpectrum(const uint8_t* frame, size_t frame_length,
                                                             int32_t sensor_id, int32_t pixel_offset,
                                                             int32_t* samples, size_t capacity, size_t* count);
/* Extracts address, function code and error code of a device error frame. */
CORVANE_API int32_t CORVANE_CALL VX640_ProtocolParseError(const uint8_t* frame, size_t frame_length, uint8_t* address,
                                                          uint8_t* function_code, uint16_t* error_code);

/* ---------------------------------------------------------------------------------------------
 * VX640 device identification
 * ------------------------------------------------------------------------------------------- */

/* Reads the interface the device is connected through ("USB", "RS232", ...). */
CORVANE_API int32_t CORVANE_CALL VX640_GetCurrentCommunicationInterface(int64_t device, char* buffer, size_t capacity,
                                                                        size_t* required);
/* Reads the device's RS-232 baud rate as text. */
CORVANE_API int32_t CORVANE_CALL VX640_GetRS232BaudRate(int64_t device, char* buffer, size_t capacity,
                                                        size_t* required);

/* ---------------------------------------------------------------------------------------------
 * VX640 acquisition
 * ------------------------------------------------------------------------------------------- */

/* Runs a continuous acquisition, calling callback per spectrum, until VX640_StopReading or cancel. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadSpectra(int64_t device, const Parameters* parameters, int64_t cancel,
                                                   VX640SpectrumCallback callback, void* user);
/* Takes one software-triggered spectrum with the given parameters. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadSpectraOnce(int64_t device, const Parameters* parameters, int64_t cancel,
                                                       FrameInfo* info, int32_t* raw, int32_t* values,
                                                       double* xValues, size_t capacity);
/* Waits for the trigger input and takes one hardware-triggered spectrum with the stored parameters. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadHardwareTriggerSpectra(int64_t device, int64_t cancel, FrameInfo* info,
                                                                  int32_t* raw, int32_t* values, double* xValues,
                                                                  size_t capacity);
/* Pulses the 16 user output lines for pulseDurationMs, then takes one hardware-triggered spectrum. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadHardwareTriggerSpectraWithOutputPulse(int64_t device,
                                                                                 const int32_t* portsStatus,
                                                                                 int32_t pulseDurationMs,
                                                                                 int64_t cancel, FrameInfo* info,
                                                                                 int32_t* raw, int32_t* values,
                                                                                 double* xValues, size_t capacity);
/* Stops a running acquisition; from inside the spectrum callback it returns without waiting. */
CORVANE_API int32_t CORVANE_CALL VX640_StopReading(int64_t device);
/* Stores acquisition parameters, clamped to the sensor's ranges, and writes the stored values back. */
CORVANE_API int32_t CORVANE_CALL VX640_SetAcquisitionParameters(int64_t device, Parameters* parameters);
/* Reads the stored acquisition parameters. */
CORVANE_API int32_t CORVANE_CALL VX640_GetAcquisitionParameters(int64_t device, Parameters* parameters);
/* Switches black-pixel correction of continuously published spectra on (1) or off (0). */
CORVANE_API int32_t CORVANE_CALL VX640_SetImageCorrection(int64_t device, int32_t enabled);
/* Sets the minimum spacing between spectrum requests, 0 to 10000 ms. */
CORVANE_API int32_t CORVANE_CALL VX640_SetSpectrumRequestInterval(int64_t device, int32_t milliseconds);
/* Reads the minimum spacing between spectrum requests. */
CORVANE_API int32_t CORVANE_CALL VX640_GetSpectrumRequestInterval(int64_t device, int32_t* milliseconds);

/* ---------------------------------------------------------------------------------------------
 * VX640 parameters
 * ------------------------------------------------------------------------------------------- */

/* Reads the A/D reference voltage in volts. */
CORVANE_API int32_t CORVANE_CALL VX640_GetADReferenceVoltage(int64_t device, double* value);
/* Reads the A/D resolution in bits. */
CORVANE_API int32_t CORVANE_CALL VX640_GetADResolution(int64_t device, int32_t* value);
/* Reads the number of spectra the device averages. */
CORVANE_API int32_t CORVANE_CALL VX640_GetAverageTimes(int64_t device, int32_t* value);
/* Reads the number of pixels the sensor outputs. */
CORVANE_API int32_t CORVANE_CALL VX640_GetCCDOutputPixels(int64_t device, int32_t* value);
/* Reads the CMOS saturation voltage in volts. */
CORVANE_API int32_t CORVANE_CALL VX640_GetCMOSSaturationVoltage(int64_t device, double* value);
/* Reads the cutter state (1 on, 0 off). */
CORVANE_API int32_t CORVANE_CALL VX640_GetCuterState(int64_t device, int32_t* value);
/* Reads the device address. */
CORVANE_API int32_t CORVANE_CALL VX640_GetDeviceAddressCode(int64_t device, uint8_t* value);
/* Reads the filter state (1 on, 0 off). */
CORVANE_API int32_t CORVANE_CALL VX640_GetFilterState(int64_t device, int32_t* value);
/* Reads the firmware version text. */
CORVANE_API int32_t CORVANE_CALL VX640_GetFirmwareVersion(int64_t device, char* buffer, size_t capacity,
                                                          size_t* required);
/* Reads the fixed delay trigger time. */
CORVANE_API int32_t CORVANE_CALL VX640_GetFixedDelayTriggerTime(int64_t device, int64_t* value);
/* Reads the hardware version text. */
CORVANE_API int32_t CORVANE_CALL VX640_GetHardwareVersion(int64_t device, char* buffer, size_t capacity,
                                                          size_t* required);
/* Reads the relative humidity. */
CORVANE_API int32_t CORVANE_CALL VX640_GetHumidity(int64_t device, double* value);
/* Reads the integration time in microseconds. */
CORVANE_API int32_t CORVANE_CALL VX640_GetIntegrationTime(int64_t device, int64_t* value);
/* Reads the pixel length of the read-spectrum command. */
CORVANE_API int32_t CORVANE_CALL VX640_GetPixelLengthOfReadSpectrumCommand(int64_t device, int32_t* value);
/* Reads the sensor gain status. */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorGainStatus(int64_t device, int32_t* value);
/* Fills the catalogue entry of the device's sensor, without a device exchange. */
CORVANE_API int32_t CORVANE_CALL VX640_GetSensorInfo(int64_t device, VX640SensorInfo* info);
/* Reads the serial number. */
CORVANE_API int32_t CORVANE_CALL VX640_GetSerialNumber(int64_t device, char* buffer, size_t capacity,
                                                       size_t* required);
/* Reads the device's smoothing coefficient. */
CORVANE_API int32_t CORVANE_CALL VX640_GetSmoothingCoefficient(int64_t device, int32_t* value);
/* Reads the spectrum output order (1 reverse, 0 normal). */
CORVANE_API int32_t CORVANE_CALL VX640_GetSpectrumOutputOrder(int64_t device, int32_t* value);
/* Reads the starting pixel of the read-spectrum command. */
CORVANE_API int32_t CORVANE_CALL VX640_GetStartingPixelOfReadSpectrumCommand(int64_t device, int32_t* value);
/* Reads the supply voltage in volts. */
CORVANE_API int32_t CORVANE_CALL VX640_GetSupplyVoltage(int64_t device, double* value);
/* Reads the cooler controller's firmware version text. */
CORVANE_API int32_t CORVANE_CALL VX640_GetTEC0FirmwareVersion(int64_t device, char* buffer, size_t capacity,
                                                              size_t* required);
/* Reads the cooler controller's hardware version text. */
CORVANE_API int32_t CORVANE_CALL VX640_GetTEC0HardwareVersion(int64_t device, char* buffer, size_t capacity,
                                                              size_t* required);
/* Reads the cooler's set temperature in degrees Celsius. */
CORVANE_API int32_t CORVANE_CALL VX640_GetTEC0SetTemperature(int64_t device, double* value);
/* Reads the cooler's actual temperature in degrees Celsius. */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECActualTemperature(int64_t device, double* value);
/* Reads the number of cooler channels. */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECChannelCount(int64_t device, int32_t* value);
/* Reads the cooler's heat-sink temperature in degrees Celsius. */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECHeatSinkTemperature(int64_t device, double* value);
/* Reads the cooler status. */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECStatus(int64_t device, int32_t* value);
/* Reads whether the cooler is switched on (1) or off (0). */
CORVANE_API int32_t CORVANE_CALL VX640_GetTECSwitchStatus(int64_t device, int32_t* value);
/* Reads the device temperature in degrees Celsius. */
CORVANE_API int32_t CORVANE_CALL VX640_GetTemperature(int64_t device, double* value);
/* Reads the xenon lamp trigger delay. */
CORVANE_API int32_t CORVANE_CALL VX640_GetXenonLampTriggerDelay(int64_t device, int32_t* value);
/* Writes the number of spectra the device averages (clamped to 1..128). */
CORVANE_API int32_t CORVANE_CALL VX640_SetAverageTimes(int64_t device, int32_t value);
/* Switches the cutter on (1) or off (0). */
CORVANE_API int32_t CORVANE_CALL VX640_SetCuterState(int64_t device, int32_t value);
/* Switches the filter on (1) or off (0). */
CORVANE_API int32_t CORVANE_CALL VX640_SetFilterState(int64_t device, int32_t value);
/* Writes the fixed delay trigger time. */
CORVANE_API int32_t CORVANE_CALL VX640_SetFixedDelayTriggerTime(int64_t device, int64_t value);
/* Writes the integration time in microseconds (clamped to the sensor's range). */
CORVANE_API int32_t CORVANE_CALL VX640_SetIntegrationTime(int64_t device, int64_t value);
/* Writes the pixel length of the read-spectrum command (clamped to the sensor's pixels). */
CORVANE_API int32_t CORVANE_CALL VX640_SetPixelLengthOfReadSpectrumCommand(int64_t device, int32_t value);
/* Writes the device's smoothing coefficient. */
CORVANE_API int32_t CORVANE_CALL VX640_SetSmoothingCoefficient(int64_t device, int32_t value);
/* Writes the starting pixel of the read-spectrum command (clamped to the sensor's pixels). */
CORVANE_API int32_t CORVANE_CALL VX640_SetStartingPixelOfReadSpectrumCommand(int64_t device, int32_t value);
/* Writes the xenon lamp trigger delay. */
CORVANE_API int32_t CORVANE_CALL VX640_SetXenonLampTriggerDelay(int64_t device, int32_t value);

/* ---------------------------------------------------------------------------------------------
 * VX640 protected settings (password: the unlock pass phrase)
 * ------------------------------------------------------------------------------------------- */

/* Writes the sensor gain status behind an unlock. */
CORVANE_API int32_t CORVANE_CALL VX640_SetSensorGainStatus(int64_t device, int32_t value, const char* password);
/* Writes the CMOS saturation voltage in volts behind an unlock. */
CORVANE_API int32_t CORVANE_CALL VX640_SetCMOSSaturationVoltage(int64_t device, double value, const char* password);
/* Writes the spectrum output order (1 reverse, 0 normal) behind an unlock. */
CORVANE_API int32_t CORVANE_CALL VX640_SetSpectrumOutputOrder(int64_t device, int32_t value, const char* password);
/* Writes a new device address behind an unlock; later requests use it. */
CORVANE_API int32_t CORVANE_CALL VX640_SetDeviceAddress(int64_t device, int32_t address, const char* password);
/* Writes the serial number (1 to 40 ASCII characters) behind an unlock and verifies it. */
CORVANE_API int32_t CORVANE_CALL VX640_SetSerialNumber(int64_t device, const char* serial, const char* password);
/* Writes the starting wavelength (0..65535) behind an unlock. */
CORVANE_API int32_t CORVANE_CALL VX640_SetStartingWavelength(int64_t device, int32_t value, const char* password);
/* Reads the starting wavelength. */
CORVANE_API int32_t CORVANE_CALL VX640_GetStartingWavelength(int64_t device, int32_t* value);
/* Writes the end wavelength (0..65535) behind an unlock. */
CORVANE_API int32_t CORVANE_CALL VX640_SetEndWavelength(int64_t device, int32_t value, const char* password);
/* Reads the end wavelength. */
CORVANE_API int32_t CORVANE_CALL VX640_GetEndWavelength(int64_t device, int32_t* value);
/* Writes up to 8 wavelength calibration coefficients behind an unlock, verifies and applies them. */
CORVANE_API int32_t CORVANE_CALL VX640_SetWavelengthCalibration(int64_t device, const double* coefficients,
                                                                size_t count, const char* password);
/* Reads the wavelength calibration coefficients from the device. */
CORVANE_API int32_t CORVANE_CALL VX640_GetWavelengthCalibration(int64_t device, double* buffer, size_t capacity,
                                                                size_t* count);
/* Writes the wavelengths of the sensor's pixels by the current calibration, without a device exchange. */
CORVANE_API int32_t CORVANE_CALL VX640_GetWavelengths(int64_t device, double* buffer, size_t capacity, size_t* count);
/* Reads one 2048-byte user storage block (block item VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_A..H). */
CORVANE_API int32_t CORVANE_CALL VX640_ReadUserStorage(int64_t device, int32_t block, uint8_t* buffer,
                                                       size_t capacity, size_t* required);
/* Writes one 2048-byte user storage block behind an unlock. */
CORVANE_API int32_t CORVANE_CALL VX640_WriteUserStorage(int64_t device, int32_t block, const uint8_t* data,
                                                        size_t length, const char* password);
/* Sends only the unlock frame. */
CORVANE_API int32_t CORVANE_CALL VX640_SetMasterMode(int64_t device, const char* password);

/* ---------------------------------------------------------------------------------------------
 * VX640 raw exchange, user I/O, pixel segments and text items
 * ------------------------------------------------------------------------------------------- */

/* Sends bytes unchanged and returns whatever arrives until the line falls silent. */
CORVANE_API int32_t CORVANE_CALL VX640_ExchangeRawBytes(int64_t device, const uint8_t* request, size_t requestLength,
                                                        int32_t timeoutMilliseconds, int64_t cancel,
                                                        uint8_t* response, size_t responseCapacity,
                                                        size_t* received);
/* Sends a request frame (re-addressed, CRC recomputed) and returns its checked reply frame. */
CORVANE_API int32_t CORVANE_CALL VX640_ExchangeFrame(int64_t device, const uint8_t* request, size_t requestLength,
                                                     int32_t timeoutMilliseconds, int64_t cancel, uint8_t* response,
                                                     size_t responseCapacity, size_t* received);
/* Reads the raw signals of a pixel segment from source 0 or 1. */
CORVANE_API int32_t CORVANE_CALL VX640_ReadPixelSegment(int64_t device, int32_t startPixel, int32_t length,
                                                        int32_t source, int32_t* buffer, size_t capacity,
                                                        size_t* count);
/* Reads the raw state bytes of the user input lines. */
CORVANE_API int32_t CORVANE_CALL VX640_GetUserInputIO(int64_t device, uint8_t* buffer, size_t capacity, size_t* count);
/* Reads the raw state bytes of the user output lines. */
CORVANE_API int32_t CORVANE_CALL VX640_GetUserOutputIO(int64_t device, uint8_t* buffer, size_t capacity,
                                                       size_t* count);
/* Sets the 16 user output lines; states points to 16 values of 0 or 1. */
CORVANE_API int32_t CORVANE_CALL VX640_SetUserOutputIO(int64_t device, const int32_t* states);
/* Reads a text item (VX640_MODBUS_ITEM_*). */
CORVANE_API int32_t CORVANE_CALL VX640_ReadModbusText(int64_t device, int32_t item, char* buffer, size_t capacity,
                                                      size_t* required);
/* Writes a text item (VX640_MODBUS_ITEM_*). */
CORVANE_API int32_t CORVANE_CALL VX640_WriteModbusText(int64_t device, int32_t item, const char* text);

/* ---------------------------------------------------------------------------------------------
 * QB730 board
 * ------------------------------------------------------------------------------------------- */

/* Reads the four LED duty values, channel 0 first. */
CORVANE_API int32_t CORVANE_CALL QB730_GetLedDuty(int64_t device, int32_t* duties, size_t capacity, size_t* count);
/* Writes the duty value (0..1000) of one LED channel (0..3) and stores the value read back. */
CORVANE_API int32_t CORVANE_CALL QB730_SetLedDuty(int64_t device, int32_t channel, int32_t value, int32_t* readBack);
/* Reads the board's serial number. */
CORVANE_API int32_t CORVANE_CALL QB730_GetSerialNumber(int64_t device, char* buffer, size_t capacity,
                                                       size_t* required);
/* Writes the board's serial number (1 to 16 printable ASCII characters). */
CORVANE_API int32_t CORVANE_CALL QB730_SetSerialNumber(int64_t device, const char* serialNumber);

/* ---------------------------------------------------------------------------------------------
 * Firmware packages (.rbl)
 * ------------------------------------------------------------------------------------------- */

/* Loads and checks a .rbl file and returns a package handle. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_LoadPackage(const char* path, int64_t* package);
/* Checks a .rbl image held in memory and returns a package handle. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_ParsePackage(const uint8_t* bytes, size_t length, const char* fileName,
                                                       int64_t* package);
/* Releases a package handle. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_PackageDestroy(int64_t package);
/* Fills the header values of a package. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetPackageInfo(int64_t package, DBUpdatePackageInfo* info);
/* Copies out the whole package file, header included. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetPackageBytes(int64_t package, uint8_t* buffer, size_t capacity,
                                                          size_t* count);
/* Writes a text of the package (DBUPDATE_PACKAGE_FIELD_*). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetPackageText(int64_t package, int32_t field, char* buffer,
                                                         size_t capacity, size_t* required);
/* Computes the standard CRC-32 of a byte range. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_Crc32(const uint8_t* data, size_t length, uint32_t* crc);

/* ---------------------------------------------------------------------------------------------
 * YMODEM
 * ------------------------------------------------------------------------------------------- */

/* Builds one YMODEM packet of 128 or 1024 data bytes. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_MakePacket(uint8_t block, const uint8_t* data, size_t length,
                                                     uint8_t* packet, size_t capacity, size_t* count);
/* Computes the CRC-16/XMODEM of a byte range. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_Crc16Xmodem(const uint8_t* data, size_t length, uint16_t* crc);

/* ---------------------------------------------------------------------------------------------
 * Firmware query and update
 * ------------------------------------------------------------------------------------------- */

/* Fills the default update options. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetDefaultOptions(DBUpdateOptions* options);
/* Asks the board on a port for its firmware version and returns a report handle (NULL options: defaults). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_Query(const char* port, const DBUpdateOptions* options, int64_t cancel,
                                                int64_t* report);
/* Sends a package to the board on a port and returns a report handle (NULL options: defaults). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_Update(const char* port, int64_t package, const DBUpdateOptions* options,
                                                 int64_t cancel, DBUpdateProgressCallback progress,
                                                 void* progressUser, int64_t* report);
/* Classifies the change from a device version to a package version (DBUPDATE_OPERATION_*). */
CORVANE_API int32_t CORVANE_CALL DBUpdate_CompareVersions(const char* deviceVersion, const char* packageVersion,
                                                          int32_t* operation);
/* Parses a board's version reply and returns a report handle. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_ParseDeviceInfo(const uint8_t* reply, size_t length, int64_t* report);
/* Fills the summary of a report. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetResultInfo(int64_t report, DBUpdateResultInfo* info);
/* Writes a text of a report (DBUPDATE_RESULT_FIELD_*); an absent text is empty. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetResultText(int64_t report, int32_t field, char* buffer, size_t capacity,
                                                        size_t* required);
/* Copies out the board's raw version reply of a report. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetRawReply(int64_t report, uint8_t* buffer, size_t capacity, size_t* count);
/* Writes the printed form of one diagnostic line of a report. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_GetDiagnostic(int64_t report, int32_t index, char* buffer, size_t capacity,
                                                        size_t* required);
/* Releases a report handle. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_ResultDestroy(int64_t report);

/* ---------------------------------------------------------------------------------------------
 * Serial ports
 * ------------------------------------------------------------------------------------------- */

/* Calls callback once per serial port present, in order, on the calling thread. */
CORVANE_API int32_t CORVANE_CALL DBUpdate_EnumeratePorts(DBUpdatePortCallback callback, void* user);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CORVANE_CORVANE_H */

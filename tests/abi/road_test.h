/* What road_test.c offers to the C++ tests: the typical request of a C host, and a reader of
 * the frame information at its documented byte offsets. */
#ifndef CORVANE_TESTS_ROAD_TEST_H
#define CORVANE_TESTS_ROAD_TEST_H

#include <stddef.h>
#include <stdint.h>

#include "corvane/corvane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The fields of a frame information image, each read at its documented offset. */
typedef struct CFrameFields {
    uint32_t struct_size;
    int32_t start_pixel;
    int64_t sequence;
    int64_t timestamp_ms;
    int64_t integration_time;
    int32_t average_times;
    int32_t smoothing_coefficient;
    int32_t hardware_triggered;
    int32_t wavelength_calibrated;
    int32_t ad_resolution;
    int32_t sample_count;
    char serial_number[128];
} CFrameFields;

/* Reads the 184-byte image at `bytes` field by field. */
void c99_read_frame(const unsigned char* bytes, CFrameFields* out);

/* What the road of one request saw. `failed_step` is 0 when every step succeeded, else the
 * number of the step that did not behave, with its result code and last-error message. */
typedef struct RoadReport {
    int failed_step;
    int32_t code;
    char message[512];
    int64_t manager;
    int64_t device;
    int32_t info_protocol;
    char info_port[512];
    char info_serial[128];
    size_t largest_count;            /* sample_count reported by the call without arrays */
    CFrameFields frame;              /* frame of the spectrum */
    int32_t first_raw;               /* first raw sample */
    double first_x;                  /* first x value */
    int32_t device_after_close_code; /* result of a second close of the device handle */
} RoadReport;

/* Create a manager, connect the spectrometer on `port` expecting `serial`, read its device
 * information, read one spectrum (first asking for the size), close, destroy. */
void c99_road_of_one_request(const char* port, const char* serial, const Parameters* parameters, RoadReport* report);

#ifdef __cplusplus
}
#endif

#endif

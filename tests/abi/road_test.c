/* The road of one typical request, as a C99 host walks it: create a manager, connect the
 * spectrometer on a known port, read its device information, take one spectrum (first asking
 * the library for the largest size), close the device and destroy the manager. Discovery
 * examines the machine's serial ports, which never include a simulator's pseudo-terminal, so
 * the host connects by port name as it would after a discovery. */
#include "road_test.h"

#include <stdlib.h>
#include <string.h>

/* Reads a field of `size` bytes at `offset` of a frame image. */
#define READ_AT(bytes, offset, field) memcpy(&(field), (bytes) + (offset), sizeof(field))

void c99_read_frame(const unsigned char* bytes, CFrameFields* out) {
    READ_AT(bytes, 0, out->struct_size);
    READ_AT(bytes, 4, out->start_pixel);
    READ_AT(bytes, 8, out->sequence);
    READ_AT(bytes, 16, out->timestamp_ms);
    READ_AT(bytes, 24, out->integration_time);
    READ_AT(bytes, 32, out->average_times);
    READ_AT(bytes, 36, out->smoothing_coefficient);
    READ_AT(bytes, 40, out->hardware_triggered);
    READ_AT(bytes, 44, out->wavelength_calibrated);
    READ_AT(bytes, 48, out->ad_resolution);
    READ_AT(bytes, 52, out->sample_count);
    memcpy(out->serial_number, bytes + 56, sizeof out->serial_number);
}

/* Records the failing step with its code and this thread's last-error message. */
static void fail(RoadReport* report, int step, int32_t code) {
    size_t required = 0;
    report->failed_step = step;
    report->code = code;
    if (VX640Net_GetLastError(report->message, sizeof report->message, &required) != VX640NET_OK)
        report->message[0] = '\0';
}

void c99_road_of_one_request(const char* port, const char* serial, const Parameters* parameters, RoadReport* report) {
    VX640NetDeviceInfo info;
    FrameInfo frame;
    int32_t* raw = NULL;
    int32_t* values = NULL;
    double* x = NULL;
    size_t capacity;
    int32_t code;

    memset(report, 0, sizeof *report);

    code = VX640Net_ManagerCreate(&report->manager);
    if (code != VX640NET_OK) {
        fail(report, 1, code);
        return;
    }

    code = VX640Net_ManagerConnect(report->manager, VX640NET_PROTOCOL_VX640, port, serial, 0, &report->device);
    if (code != VX640NET_OK) {
        fail(report, 2, code);
        goto destroy;
    }

    memset(&info, 0xAB, sizeof info);
    info.struct_size = sizeof info;
    code = VX640Net_DeviceGetInfo(report->device, &info);
    if (code != VX640NET_OK) {
        fail(report, 3, code);
        goto close;
    }
    report->info_protocol = info.protocol;
    memcpy(report->info_port, info.port, sizeof info.port);
    memcpy(report->info_serial, info.serial_number, sizeof info.serial_number);

    /* Without arrays the call fails with a buffer error and reports the largest count. */
    memset(&frame, 0, sizeof frame);
    frame.struct_size = sizeof frame;
    code = VX640_ReadSpectraOnce(report->device, parameters, 0, &frame, NULL, NULL, NULL, 0);
    if (code != VX640NET_BUFFER_ERROR || frame.sample_count <= 0) {
        fail(report, 4, code);
        goto close;
    }
    report->largest_count = (size_t)frame.sample_count;

    capacity = report->largest_count;
    raw = (int32_t*)malloc(capacity * sizeof *raw);
    values = (int32_t*)malloc(capacity * sizeof *values);
    x = (double*)malloc(capacity * sizeof *x);
    if (raw == NULL || values == NULL || x == NULL) {
        fail(report, 5, VX640NET_INTERNAL_ERROR);
        goto close;
    }
    memset(&frame, 0, sizeof frame);
    frame.struct_size = sizeof frame;
    code = VX640_ReadSpectraOnce(report->device, parameters, 0, &frame, raw, values, x, capacity);
    if (code != VX640NET_OK) {
        fail(report, 5, code);
        goto close;
    }
    c99_read_frame((const unsigned char*)&frame, &report->frame);
    report->first_raw = raw[0];
    report->first_x = x[0];

close:
    code = VX640Net_DeviceClose(report->device);
    if (code != VX640NET_OK && report->failed_step == 0) fail(report, 6, code);
    report->device_after_close_code = VX640Net_DeviceClose(report->device);
destroy:
    code = VX640Net_ManagerDestroy(report->manager);
    if (code != VX640NET_OK && report->failed_step == 0) fail(report, 7, code);
    free(raw);
    free(values);
    free(x);
}

/*
 * device_demo: a C99 host driving devices through the Corvane C interface.
 *
 *   device_demo [--vx640 PORT] [--qb730 PORT] [--spectra N] [--discover]
 *
 * With --vx640 it connects the spectrometer on PORT, reads its identity, takes one spectrum
 * (asking the library first how large the arrays must be), then runs a continuous acquisition
 * whose callback stops it after N spectra (default 5). With --qb730 it connects the LED board on
 * PORT, reads its duties and serial number and sets LED1 to half brightness. --discover first
 * lists the devices found on the machine's serial ports. Without real hardware, run it against
 * the simulators of corvane-sim (`make demo` does). Any failure prints the library's message
 * and makes it exit with status 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane/corvane.h"

/* The calling thread's last error message, read with the two-call pattern. */
static void print_last_error(void) {
    size_t required = 0;
    char* text;
    VX640Net_GetLastError(NULL, 0, &required);
    text = (char*)malloc(required);
    if (text != NULL && VX640Net_GetLastError(text, required, &required) == VX640NET_OK)
        fprintf(stderr, "  message: %s\n", text);
    free(text);
}

/* Reports a failed call. Returns 1 when the call succeeded. */
static int check(const char* call, int32_t code) {
    if (code == VX640NET_OK) return 1;
    fprintf(stderr, "FAILED: %s returned %d\n", call, (int)code);
    print_last_error();
    return 0;
}

/* A text output of a device export, read with the two-call pattern into `text`. */
static int read_text(const char* call, int32_t (*get)(int64_t, char*, size_t, size_t*), int64_t device, char* text,
                     size_t capacity) {
    size_t required = 0;
    return check(call, get(device, text, capacity, &required));
}

/* Index of the largest value. */
static int32_t peak_of(const int32_t* values, int32_t count) {
    int32_t i, best = 0;
    for (i = 1; i < count; ++i)
        if (values[i] > values[best]) best = i;
    return best;
}

static void print_frame(const char* label, const FrameInfo* f, const int32_t* values, const double* x) {
    const int32_t peak = peak_of(values, f->sample_count);
    printf("  %s #%lld: %d samples from pixel %d, %lld us x %d, smoothing %d, %d-bit, peak %d at %.2f %s\n", label,
           (long long)f->sequence, (int)f->sample_count, (int)f->start_pixel, (long long)f->integration_time,
           (int)f->average_times, (int)f->smoothing_coefficient, (int)f->ad_resolution, (int)values[peak], x[peak],
           f->wavelength_calibrated ? "nm" : "(pixel)");
}

/* ---- continuous acquisition ---- */

typedef struct StreamState {
    int64_t device;
    int wanted;
    int received;
    int32_t stop_code;
} StreamState;

/* Called on the acquisition's thread once per spectrum; stops the acquisition after `wanted`
 * spectra. VX640_StopReading returns at once when called from here. */
static void CORVANE_CALL on_spectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user) {
    StreamState* s = (StreamState*)user;
    (void)raw;
    ++s->received;
    print_frame("stream", info, values, x);
    if (s->received == s->wanted) s->stop_code = VX640_StopReading(s->device);
}

/* ---- the two device kinds ---- */

static int run_spectrometer(int64_t manager, const char* port, int spectra) {
    int64_t device = 0;
    VX640NetDeviceInfo info;
    Parameters parameters;
    FrameInfo frame;
    char text[64];
    int32_t *raw = NULL, *values = NULL;
    double* x = NULL;
    size_t capacity;
    StreamState stream;
    int ok = 0;

    printf("VX640 on %s\n", port);
    if (!check("VX640Net_ManagerConnect",
               VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, port, NULL, 0, &device)))
        return 0;

    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    if (!check("VX640Net_DeviceGetInfo", VX640Net_DeviceGetInfo(device, &info))) goto done;
    printf("  serial number %s, firmware %s\n", info.serial_number, info.firmware_version);
    if (!read_text("VX640_GetCurrentCommunicationInterface", VX640_GetCurrentCommunicationInterface, device, text,
                   sizeof text))
        goto done;
    printf("  connected through %s", text);
    if (!read_text("VX640_GetRS232BaudRate", VX640_GetRS232BaudRate, device, text, sizeof text)) goto done;
    printf(", RS-232 rate %s\n", text);

    /* Values outside the sensor's ranges are clamped; the stored ones come back. */
    parameters.integration_time = 20000;
    parameters.average_times = 2;
    parameters.smoothing_coefficient = 1;
    if (!check("VX640_SetAcquisitionParameters", VX640_SetAcquisitionParameters(device, &parameters))) goto done;

    /* Without arrays the call fails with a buffer error and reports the largest sample count. */
    memset(&frame, 0, sizeof frame);
    frame.struct_size = sizeof frame;
    if (VX640_ReadSpectraOnce(device, &parameters, 0, &frame, NULL, NULL, NULL, 0) != VX640NET_BUFFER_ERROR) {
        fprintf(stderr, "FAILED: VX640_ReadSpectraOnce without arrays did not report the size\n");
        goto done;
    }
    capacity = (size_t)frame.sample_count;
    raw = (int32_t*)malloc(capacity * sizeof *raw);
    values = (int32_t*)malloc(capacity * sizeof *values);
    x = (double*)malloc(capacity * sizeof *x);
    if (raw == NULL || values == NULL || x == NULL) goto done;
    if (!check("VX640_ReadSpectraOnce",
               VX640_ReadSpectraOnce(device, &parameters, 0, &frame, raw, values, x, capacity)))
        goto done;
    print_frame("single", &frame, values, x);

    /* The stream returns once the callback has stopped it. */
    stream.device = device;
    stream.wanted = spectra;
    stream.received = 0;
    stream.stop_code = -1;
    parameters.smoothing_coefficient = 0;
    if (!check("VX640_ReadSpectra", VX640_ReadSpectra(device, &parameters, 0, on_spectrum, &stream))) goto done;
    if (!check("VX640_StopReading (in the callback)", stream.stop_code)) goto done;
    printf("  stream ended after %d spectra\n", stream.received);
    ok = 1;

done:
    free(raw);
    free(values);
    free(x);
    if (!check("VX640Net_DeviceClose", VX640Net_DeviceClose(device))) ok = 0;
    return ok;
}

static int run_board(int64_t manager, const char* port) {
    int64_t device = 0;
    int32_t duties[QB730_LED_CHANNEL_COUNT];
    size_t count = 0;
    int32_t read_back = -1;
    char serial[64];
    int ok = 0;

    printf("QB730 on %s\n", port);
    if (!check("VX640Net_ManagerConnect",
               VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_QB730, port, NULL, 0, &device)))
        return 0;
    if (!read_text("QB730_GetSerialNumber", QB730_GetSerialNumber, device, serial, sizeof serial)) goto done;
    if (!check("QB730_GetLedDuty", QB730_GetLedDuty(device, duties, QB730_LED_CHANNEL_COUNT, &count))) goto done;
    printf("  serial number %s, duties LED1-LED4: %d %d %d %d\n", serial, (int)duties[0], (int)duties[1],
           (int)duties[2], (int)duties[3]);
    if (!check("QB730_SetLedDuty", QB730_SetLedDuty(device, 0, QB730_LED_DUTY_MAX / 2, &read_back))) goto done;
    printf("  LED1 set to %d (read back %d)\n", QB730_LED_DUTY_MAX / 2, (int)read_back);
    ok = 1;

done:
    if (!check("VX640Net_DeviceClose", VX640Net_DeviceClose(device))) ok = 0;
    return ok;
}

static int discover(int64_t manager) {
    size_t count = 0, i;
    VX640NetDeviceInfo info;
    if (!check("VX640Net_ManagerDiscover", VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, 0, &count)))
        return 0;
    printf("discovery: %u device(s) on the serial ports\n", (unsigned)count);
    for (i = 0; i < count; ++i) {
        memset(&info, 0, sizeof info);
        info.struct_size = sizeof info;
        if (!check("VX640Net_ManagerGetDevice", VX640Net_ManagerGetDevice(manager, i, &info))) return 0;
        printf("  %s %s serial %s %s\n", info.protocol == VX640NET_PROTOCOL_VX640 ? "VX640" : "QB730", info.port,
               info.serial_number, info.firmware_version);
    }
    return 1;
}

static void usage(void) {
    fprintf(stderr, "usage: device_demo [--vx640 PORT] [--qb730 PORT] [--spectra N] [--discover]\n");
}

int main(int argc, char** argv) {
    const char* vx640 = NULL;
    const char* qb730 = NULL;
    int spectra = 5, with_discovery = 0, ok = 1, i;
    int64_t manager = 0;
    char version[32];
    size_t required = 0;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--vx640") == 0 && i + 1 < argc) {
            vx640 = argv[++i];
        } else if (strcmp(argv[i], "--qb730") == 0 && i + 1 < argc) {
            qb730 = argv[++i];
        } else if (strcmp(argv[i], "--spectra") == 0 && i + 1 < argc) {
            spectra = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--discover") == 0) {
            with_discovery = 1;
        } else {
            usage();
            return 2;
        }
    }
    if ((vx640 == NULL && qb730 == NULL && !with_discovery) || spectra < 1) {
        usage();
        return 2;
    }

    if (!check("VX640Net_GetVersion", VX640Net_GetVersion(version, sizeof version, &required))) return 1;
    printf("Corvane %s\n", version);
    if (!check("VX640Net_ManagerCreate", VX640Net_ManagerCreate(&manager))) return 1;

    if (with_discovery) ok = discover(manager) && ok;
    if (vx640 != NULL) ok = run_spectrometer(manager, vx640, spectra) && ok;
    if (qb730 != NULL) ok = run_board(manager, qb730) && ok;

    if (!check("VX640Net_ManagerDestroy", VX640Net_ManagerDestroy(manager))) ok = 0;
    printf(ok ? "done\n" : "FAILED\n");
    return ok ? 0 : 1;
}

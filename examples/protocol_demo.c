/*
 * protocol_demo: the device-free toolkit of the Corvane C interface, from a C99 host.
 *
 * It builds VX640 request frames, plays the device's part by composing the replies a
 * spectrometer would send (CRC from VX640Net_Crc16Modbus), validates and decodes them, lists the
 * sensor catalogue, turns a synthetic spectrum into wavelengths and a smoothed curve, and prints
 * what it finds. No device or serial port is needed. Any unexpected result code makes it exit
 * with status 1.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvane/corvane.h"

#define DEVICE_ADDRESS 1
#define SENSOR_S11639 0x5501 /* 2048 pixels, 16-bit samples, 10 black pixels at each end */
#define SPECTRUM_PIXELS 2048
#define MAX_REPLY (10 + 2 * SPECTRUM_PIXELS)

static int g_failures = 0;

/* The calling thread's last error message, read with the two-call pattern. */
static void print_last_error(void) {
    size_t required = 0;
    char* text;
    VX640Net_GetLastError(NULL, 0, &required);
    text = (char*)malloc(required);
    if (text != NULL && VX640Net_GetLastError(text, required, &required) == VX640NET_OK)
        printf("      message: %s\n", text);
    free(text);
}

/* Reports a call whose result code differs from the expected one. Returns 1 when it matched. */
static int expect(const char* call, int32_t code, int32_t expected) {
    if (code == expected) return 1;
    printf("FAILED: %s returned %d, expected %d\n", call, (int)code, (int)expected);
    print_last_error();
    ++g_failures;
    return 0;
}

static void print_hex(const char* label, const uint8_t* bytes, size_t count) {
    size_t i;
    printf("  %-34s", label);
    for (i = 0; i < count; ++i) printf(" %02X", bytes[i]);
    printf("  (%u bytes)\n", (unsigned)count);
}

/* A device reply: address, command, item, offset 0, optional length + payload, then the
 * CRC-16/MODBUS low byte first. Returns the frame length, or 0 when the CRC call fails. */
static size_t compose_reply(uint8_t command, uint8_t item, const uint8_t* payload, size_t length, int with_length,
                            uint8_t* frame) {
    size_t n = 0;
    uint16_t crc = 0;
    frame[n++] = DEVICE_ADDRESS;
    frame[n++] = command;
    if (command == 0xA6) {
        /* a write acknowledgement is address, command and CRC only */
    } else if (command == 0x85 || command == 0x86) {
        frame[n++] = payload[0]; /* error code, big-endian */
        frame[n++] = payload[1];
    } else {
        frame[n++] = 0x00;
        frame[n++] = item;
        frame[n++] = 0x00;
        frame[n++] = 0x00;
        if (with_length) {
            frame[n++] = (uint8_t)(length >> 8);
            frame[n++] = (uint8_t)(length & 0xFF);
            memcpy(frame + n, payload, length);
            n += length;
        }
    }
    if (!expect("VX640Net_Crc16Modbus", VX640Net_Crc16Modbus(frame, n, &crc), VX640NET_OK)) return 0;
    frame[n++] = (uint8_t)(crc & 0xFF);
    frame[n++] = (uint8_t)(crc >> 8);
    return n;
}

static size_t read_reply(uint8_t item, const uint8_t* payload, size_t length, uint8_t* frame) {
    return compose_reply(0xA5, item, payload, length, 1, frame);
}

static void put_double_be(double value, uint8_t* out) {
    uint64_t bits;
    int i;
    memcpy(&bits, &value, sizeof bits);
    for (i = 7; i >= 0; --i) {
        out[i] = (uint8_t)(bits & 0xFF);
        bits >>= 8;
    }
}

/* ---- version and sensor catalogue ---- */

static void show_version(void) {
    char version[32];
    size_t required = 0;
    if (expect("VX640Net_GetVersion", VX640Net_GetVersion(version, sizeof version, &required), VX640NET_OK))
        printf("Corvane %s\n\n", version);
}

static void show_sensors(void) {
    size_t count = 0, i;
    printf("Sensor catalogue\n");
    if (!expect("VX640_GetSensorCount", VX640_GetSensorCount(&count), VX640NET_OK)) return;
    printf("  %-6s %-13s %-14s %4s %6s %16s %5s  %s\n", "id", "name", "class", "bits", "pixels", "exposure (us)",
           "black", "features");
    for (i = 0; i < count; ++i) {
        VX640SensorInfo info;
        memset(&info, 0, sizeof info);
        info.struct_size = sizeof info;
        if (!expect("VX640_GetSensorAt", VX640_GetSensorAt(i, &info), VX640NET_OK)) return;
        const int plain = !info.adjustable_saturation_voltage && !info.adjustable_gain && !info.has_tec;
        printf("  0x%04X %-13s %-14s %4d %6d %7d-%-8d %5d  %s%s%s%s\n", (unsigned)info.sensor_id, info.sensor_name,
               info.product_class, (int)info.ad_resolution, (int)info.pixel_count, (int)info.min_exposure_us,
               (int)info.max_exposure_us, (int)info.optical_black_count,
               info.adjustable_saturation_voltage ? "saturation-voltage " : "", info.adjustable_gain ? "gain " : "",
               info.has_tec ? "cooler" : "", plain ? "-" : "");
    }
    printf("\n");
}

/* ---- requests ---- */

static void show_requests(void) {
    uint8_t frame[64];
    uint8_t* sized;
    size_t count = 0;

    printf("Request frames\n");
    /* Two-call pattern: ask for the size with no buffer, then build into a buffer of that size. */
    if (!expect("VX640_ProtocolRead (size query)",
                VX640_ProtocolRead(DEVICE_ADDRESS, VX640_ITEM_INTEGRATION_TIME, NULL, 0, &count),
                VX640NET_BUFFER_ERROR))
        return;
    sized = (uint8_t*)malloc(count);
    if (sized == NULL) {
        printf("FAILED: out of memory\n");
        ++g_failures;
        return;
    }
    if (expect("VX640_ProtocolRead",
               VX640_ProtocolRead(DEVICE_ADDRESS, VX640_ITEM_INTEGRATION_TIME, sized, count, &count), VX640NET_OK))
        print_hex("read integration time:", sized, count);
    free(sized);

    if (expect("VX640_ProtocolWriteInt32",
               VX640_ProtocolWriteInt32(DEVICE_ADDRESS, VX640_ITEM_AVERAGE_TIMES, 2, 10, frame, sizeof frame, &count),
               VX640NET_OK))
        print_hex("write average times = 10:", frame, count);
    if (expect("VX640_ProtocolAcquire", VX640_ProtocolAcquire(DEVICE_ADDRESS, 10000, 1, frame, sizeof frame, &count),
               VX640NET_OK))
        print_hex("acquire, 10000 us, 1 spectrum:", frame, count);
    /* The unlock frame carries the pass phrase in clear, so only its size is shown. */
    if (expect("VX640_ProtocolUnlock", VX640_ProtocolUnlock(DEVICE_ADDRESS, "example", frame, sizeof frame, &count),
               VX640NET_OK))
        printf("  %-34s %u bytes (contents not shown)\n", "unlock:", (unsigned)count);
    /* An out-of-range value is refused with a message. */
    if (expect(
            "VX640_ProtocolWriteInt32 (70000 in 2 bytes)",
            VX640_ProtocolWriteInt32(DEVICE_ADDRESS, VX640_ITEM_AVERAGE_TIMES, 2, 70000, frame, sizeof frame, &count),
            VX640NET_INVALID_ARGUMENT)) {
        printf("  %-34s refused as expected\n", "write 70000 into 2 bytes:");
        print_last_error();
    }
    printf("\n");
}

/* ---- replies ---- */

static void show_replies(double* coefficients, size_t capacity, size_t* coefficient_count) {
    uint8_t request[64], reply[128], payload[64];
    size_t request_length = 0, reply_length, i;
    int32_t integration = 0;
    double temperature = 0.0;
    char serial[64];
    size_t required = 0;
    uint8_t address = 0, function_code = 0;
    uint16_t error_code = 0;
    static const double calibration[4] = {340.0, 0.35, -2.0e-5, 1.5e-9};

    printf("Reply frames\n");

    /* Integration time: validate the reply against its request, then decode it. */
    if (!expect(
            "VX640_ProtocolRead",
            VX640_ProtocolRead(DEVICE_ADDRESS, VX640_ITEM_INTEGRATION_TIME, request, sizeof request, &request_length),
            VX640NET_OK))
        return;
    payload[0] = 0x00;
    payload[1] = 0x00;
    payload[2] = 0x27;
    payload[3] = 0x10;
    reply_length = read_reply(VX640_ITEM_INTEGRATION_TIME, payload, 4, reply);
    print_hex("integration time reply:", reply, reply_length);
    if (expect("VX640_ProtocolValidate", VX640_ProtocolValidate(request, request_length, reply, reply_length),
               VX640NET_OK) &&
        expect("VX640_ProtocolParseInt32", VX640_ProtocolParseInt32(reply, reply_length, &integration), VX640NET_OK))
        printf("  %-34s %d us\n", "integration time:", (int)integration);

    /* Temperature: an integer reading in tenths of a degree. */
    payload[0] = 0x00;
    payload[1] = 0xFD;
    reply_length = read_reply(VX640_ITEM_TEMPERATURE, payload, 2, reply);
    if (expect("VX640_ProtocolParseDouble", VX640_ProtocolParseDouble(reply, reply_length, &temperature), VX640NET_OK))
        printf("  %-34s %.1f C\n", "temperature:", temperature / 10.0);

    /* Serial number: text, zero-padded by the device. */
    memset(payload, 0, 16);
    memcpy(payload, "VX6402405017", 12);
    reply_length = read_reply(VX640_ITEM_SERIAL_NUMBER, payload, 16, reply);
    if (expect("VX640_ProtocolParseString",
               VX640_ProtocolParseString(reply, reply_length, serial, sizeof serial, &required), VX640NET_OK))
        printf("  %-34s %s\n", "serial number:", serial);

    /* Write acknowledgement. */
    if (expect("VX640_ProtocolWriteInt32",
               VX640_ProtocolWriteInt32(DEVICE_ADDRESS, VX640_ITEM_AVERAGE_TIMES, 2, 10, request, sizeof request,
                                        &request_length),
               VX640NET_OK)) {
        reply_length = compose_reply(0xA6, 0, NULL, 0, 0, reply);
        if (expect("VX640_ProtocolValidate (write)",
                   VX640_ProtocolValidate(request, request_length, reply, reply_length), VX640NET_OK))
            printf("  %-34s accepted\n", "write acknowledgement:");
    }

    /* A device's refusal: Validate reports it as a device error; ParseError takes it apart. */
    if (expect("VX640_ProtocolRead",
               VX640_ProtocolRead(DEVICE_ADDRESS, VX640_ITEM_TEMPERATURE, request, sizeof request, &request_length),
               VX640NET_OK)) {
        payload[0] = 0x00;
        payload[1] = 0x02;
        reply_length = compose_reply(0x85, 0, payload, 2, 0, reply);
        print_hex("refusal reply:", reply, reply_length);
        if (expect("VX640_ProtocolValidate (refusal)",
                   VX640_ProtocolValidate(request, request_length, reply, reply_length), VX640NET_DEVICE_ERROR)) {
            printf("  %-34s device error, as expected\n", "validation:");
            print_last_error();
        }
        if (expect("VX640_ProtocolParseError",
                   VX640_ProtocolParseError(reply, reply_length, &address, &function_code, &error_code), VX640NET_OK))
            printf("  %-34s address %u, function 0x%02X, error 0x%04X\n", "refusal fields:", (unsigned)address,
                   (unsigned)function_code, (unsigned)error_code);
    }

    /* A corrupted reply is invalid data. */
    payload[0] = 0x00;
    payload[1] = 0x00;
    payload[2] = 0x27;
    payload[3] = 0x10;
    reply_length = read_reply(VX640_ITEM_INTEGRATION_TIME, payload, 4, reply);
    reply[reply_length - 1] ^= 0x01;
    if (expect("VX640_ProtocolParseInt32 (bad CRC)", VX640_ProtocolParseInt32(reply, reply_length, &integration),
               VX640NET_INVALID_DATA)) {
        printf("  %-34s refused as expected\n", "reply with a flipped CRC bit:");
        print_last_error();
    }

    /* Calibration coefficients: 8 big-endian doubles in a 64-byte field, unused ones zero. */
    memset(payload, 0, 64);
    for (i = 0; i < 4; ++i) put_double_be(calibration[i], payload + 8 * i);
    reply_length = read_reply(VX640_ITEM_CALIBRATION_COEFFICIENT_A0, payload, 64, reply);
    if (expect("VX640_ProtocolParseDoubles",
               VX640_ProtocolParseDoubles(reply, reply_length, coefficients, capacity, coefficient_count),
               VX640NET_OK)) {
        printf("  %-34s", "calibration coefficients:");
        for (i = 0; i < *coefficient_count; ++i) printf(" %g", coefficients[i]);
        printf("\n");
    }
    printf("\n");
}

/* ---- spectrum, wavelengths, smoothing ---- */

static void show_spectrum(const double* coefficients, size_t coefficient_count) {
    static uint8_t payload[2 * SPECTRUM_PIXELS];
    static uint8_t reply[MAX_REPLY];
    static int32_t samples[SPECTRUM_PIXELS], smoothed[SPECTRUM_PIXELS];
    static double pixels[SPECTRUM_PIXELS], wavelengths[SPECTRUM_PIXELS];
    size_t reply_length, count = 0, wave_count = 0, smooth_count = 0, i, peak = 0, smooth_peak = 0;
    long dark = 0;
    unsigned seed = 12345u;

    printf("Spectrum (sensor S11639, %d pixels)\n", SPECTRUM_PIXELS);
    /* A synthetic line at pixel 812 on a baseline, with a little noise; black pixels at each end. */
    for (i = 0; i < SPECTRUM_PIXELS; ++i) {
        double x = (double)i - 812.0;
        double value = 1000.0 + 30000.0 * exp(-x * x / (2.0 * 15.0 * 15.0));
        int noise;
        seed = seed * 1103515245u + 12345u;
        noise = (int)((seed >> 16) % 201u) - 100;
        if (i < 10 || i >= SPECTRUM_PIXELS - 10) value = 950.0;
        value += noise;
        payload[2 * i] = (uint8_t)(((unsigned)value >> 8) & 0xFF);
        payload[2 * i + 1] = (uint8_t)((unsigned)value & 0xFF);
    }
    reply_length = read_reply(VX640_ITEM_SOFTWARE_ACQUIRE_SPECTRA, payload, sizeof payload, reply);
    if (!expect("VX640_ProtocolParseSpectrum",
                VX640_ProtocolParseSpectrum(reply, reply_length, SENSOR_S11639, 0, samples, SPECTRUM_PIXELS, &count),
                VX640NET_OK))
        return;
    for (i = 0; i < count; ++i)
        if (samples[i] > samples[peak]) peak = i;
    for (i = 0; i < 10 && i < count; ++i) dark += samples[i];
    printf("  %-34s %u samples, peak %d at pixel %u, dark level %ld\n", "decoded:", (unsigned)count, (int)samples[peak],
           (unsigned)peak, dark / 10);

    for (i = 0; i < count; ++i) pixels[i] = (double)i;
    if (expect("VX640_CalculateWavelengths",
               VX640_CalculateWavelengths(coefficients, coefficient_count, pixels, count, wavelengths, SPECTRUM_PIXELS,
                                          &wave_count),
               VX640NET_OK))
        printf("  %-34s %.2f nm .. %.2f nm, peak at %.2f nm\n", "wavelengths:", wavelengths[0],
               wavelengths[wave_count - 1], wavelengths[peak]);

    if (expect("VX640_SmoothSpectrum",
               VX640_SmoothSpectrum(3, samples, count, smoothed, SPECTRUM_PIXELS, &smooth_count), VX640NET_OK)) {
        for (i = 0; i < smooth_count; ++i)
            if (smoothed[i] > smoothed[smooth_peak]) smooth_peak = i;
        printf("  %-34s peak %d at pixel %u (boxcar, coefficient 3)\n", "smoothed:", (int)smoothed[smooth_peak],
               (unsigned)smooth_peak);
    }

    /* Array outputs follow the two-call pattern too: a too-small buffer reports the count. */
    if (expect("VX640_SmoothSpectrum (small buffer)",
               VX640_SmoothSpectrum(3, samples, count, smoothed, 16, &smooth_count), VX640NET_BUFFER_ERROR))
        printf("  %-34s needs %u elements\n", "16-element buffer:", (unsigned)smooth_count);
    printf("\n");
}

int main(void) {
    double coefficients[16];
    size_t coefficient_count = 0;

    show_version();
    show_sensors();
    show_requests();
    show_replies(coefficients, sizeof coefficients / sizeof coefficients[0], &coefficient_count);
    if (coefficient_count > 0)
        show_spectrum(coefficients, coefficient_count);
    else
        ++g_failures;

    if (g_failures != 0) {
        printf("%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("All checks passed.\n");
    return 0;
}

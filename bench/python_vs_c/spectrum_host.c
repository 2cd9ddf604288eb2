/* The C side of the Python binding's benchmark: N single shots or N streamed spectra from one
 * spectrometer, then the process's CPU time (all threads) per spectrum in microseconds.
 * Usage: spectrum_host PORT once|stream N */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "corvane/corvane.h"

static double CpuMicroseconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

struct Streamed {
    int64_t device;
    long wanted;
    long seen;
};

static void CORVANE_CALL OnSpectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user) {
    struct Streamed* s = user;
    (void)info, (void)raw, (void)values, (void)x;
    if (++s->seen == s->wanted) VX640_StopReading(s->device);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: spectrum_host PORT once|stream N\n");
        return 2;
    }
    const long n = atol(argv[3]);
    int64_t manager = 0, device = 0;
    if (VX640Net_ManagerCreate(&manager) != 0 ||
        VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, argv[1], NULL, 0, &device) != 0) {
        fprintf(stderr, "cannot connect %s\n", argv[1]);
        return 1;
    }
    Parameters parameters;
    VX640_GetAcquisitionParameters(device, &parameters);
    parameters.integration_time = 1000;
    parameters.average_times = 1;
    VX640_SetAcquisitionParameters(device, &parameters);
    enum { kCapacity = 8192 };
    static int32_t raw[kCapacity], values[kCapacity];
    static double x[kCapacity];
    FrameInfo info;
    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    /* One spectrum first, outside the measurement: the wavelength table and the first opening. */
    if (VX640_ReadSpectraOnce(device, &parameters, 0, &info, raw, values, x, kCapacity) != 0) return 1;
    const double start = CpuMicroseconds();
    if (strcmp(argv[2], "once") == 0) {
        for (long i = 0; i < n; ++i)
            if (VX640_ReadSpectraOnce(device, &parameters, 0, &info, raw, values, x, kCapacity) != 0) return 1;
    } else {
        struct Streamed s = {device, n, 0};
        if (VX640_ReadSpectra(device, &parameters, 0, OnSpectrum, &s) != 0 || s.seen != n) return 1;
    }
    printf("%.1f\n", (CpuMicroseconds() - start) / (double)n);
    VX640Net_ManagerDestroy(manager);
    return 0;
}

/* The first handle of a process is 1, and every kind draws from the same counter: run as a
 * process of its own, so nothing else has created a handle before. */
#include <stdio.h>
#include <string.h>

#include "corvane/corvane.h"

static int failures = 0;

static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    int64_t cancel = 0, manager = 0, second = 0, package = 0;
    expect(VX640Net_CancelCreate(&cancel) == VX640NET_OK, "create a cancellation source");
    expect(cancel == 1, "the first handle is 1");
    expect(VX640Net_ManagerCreate(&manager) == VX640NET_OK, "create a manager");
    expect(manager == 2, "a manager takes the next number of the same counter");
    expect(VX640Net_CancelDestroy(cancel) == VX640NET_OK, "destroy the source");
    expect(VX640Net_CancelCreate(&second) == VX640NET_OK, "create another source");
    expect(second == 3, "a closed number is never handed out again");
    /* A failed creation uses no number. */
    expect(DBUpdate_ParsePackage((const uint8_t*)"xx", 2, "x.rbl", &package) != VX640NET_OK, "bad package");
    expect(package == 0, "a failed creation stores 0");
    expect(VX640Net_CancelCreate(&cancel) == VX640NET_OK && cancel == 4, "the failure used no number");
    expect(VX640Net_CancelRequest(1) == VX640NET_INVALID_HANDLE, "the closed handle stays invalid");
    VX640Net_CancelDestroy(second);
    VX640Net_CancelDestroy(cancel);
    VX640Net_ManagerDestroy(manager);
    if (failures == 0) printf("first handle: all checks passed\n");
    return failures == 0 ? 0 : 1;
}

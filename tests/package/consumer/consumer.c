/* A host program built against an installed (or embedded) Corvane: it checks that the library it
 * loaded is the one its header describes and that a call does real work. */
#include <corvane/corvane.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    char version[32];
    char expected[32];
    size_t required = 0;
    uint16_t crc = 0;
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

    if (VX640Net_GetVersion(version, sizeof version, &required) != VX640NET_OK) {
        fprintf(stderr, "VX640Net_GetVersion failed\n");
        return 1;
    }
    snprintf(expected, sizeof expected, "%d.%d.%d.", CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR,
             CORVANE_VERSION_PATCH);
    if (strncmp(version, expected, strlen(expected)) != 0) {
        fprintf(stderr, "library version %s does not match header %s\n", version, expected);
        return 1;
    }
    /* CRC-16/MODBUS check value of "123456789". */
    if (VX640Net_Crc16Modbus(check, sizeof check, &crc) != VX640NET_OK || crc != 0x4B37) {
        fprintf(stderr, "VX640Net_Crc16Modbus gave 0x%04X\n", (unsigned)crc);
        return 1;
    }
    printf("corvane %s\n", version);
    return 0;
}

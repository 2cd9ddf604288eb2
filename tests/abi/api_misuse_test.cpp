// Misuse of the exports through the public header: bad handles together with bad arguments,
// null pointers, zero and huge sizes, wrong struct_size and invalid UTF-8. Every call must return
// its specified code and never crash; the suite also runs under the sanitizers and valgrind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "abi_support.hpp"
#include "corvane/corvane.h"

namespace {

using abitest::LastError;

const char kBadUtf8[] = "\xC3\x28";

struct HandleCase {
    const char* name;
    std::function<int32_t(int64_t)> call;
};

// Device exports called with a number or flag that the export itself rejects, every pointer,
// text and buffer valid: the handle is checked before such arguments, so a bad handle gives
// code 2 whatever the number.
std::vector<HandleCase> DeviceCallsWithBadNumbers() {
    static size_t size;
    static uint8_t block[2048];
    static uint8_t request[8] = {0x01, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static uint8_t response[64];
    static int32_t ints[8];
    static char text[64];
    static int32_t duty;
    static Parameters parameters{};
    return {
        {"StopReading", [](int64_t h) { return VX640_StopReading(h); }},
        {"GetAcquisitionParameters", [](int64_t h) { return VX640_GetAcquisitionParameters(h, &parameters); }},
        {"SetImageCorrection (flag 7)", [](int64_t h) { return VX640_SetImageCorrection(h, 7); }},
        {"SetSpectrumRequestInterval (-1)", [](int64_t h) { return VX640_SetSpectrumRequestInterval(h, -1); }},
        {"SetAverageTimes (-5)", [](int64_t h) { return VX640_SetAverageTimes(h, -5); }},
        {"SetCuterState (flag 7)", [](int64_t h) { return VX640_SetCuterState(h, 7); }},
        {"SetFilterState (flag 7)", [](int64_t h) { return VX640_SetFilterState(h, 7); }},
        {"SetFixedDelayTriggerTime (-1)", [](int64_t h) { return VX640_SetFixedDelayTriggerTime(h, -1); }},
        {"SetIntegrationTime (-1)", [](int64_t h) { return VX640_SetIntegrationTime(h, -1); }},
        {"SetSmoothingCoefficient (-1)", [](int64_t h) { return VX640_SetSmoothingCoefficient(h, -1); }},
        {"SetSensorGainStatus (9)", [](int64_t h) { return VX640_SetSensorGainStatus(h, 9, "x"); }},
        {"SetCMOSSaturationVoltage (-1)", [](int64_t h) { return VX640_SetCMOSSaturationVoltage(h, -1.0, "x"); }},
        {"SetSpectrumOutputOrder (flag 7)", [](int64_t h) { return VX640_SetSpectrumOutputOrder(h, 7, "x"); }},
        {"SetDeviceAddress (300)", [](int64_t h) { return VX640_SetDeviceAddress(h, 300, "x"); }},
        {"SetStartingWavelength (-1)", [](int64_t h) { return VX640_SetStartingWavelength(h, -1, "x"); }},
        {"SetEndWavelength (-1)", [](int64_t h) { return VX640_SetEndWavelength(h, -1, "x"); }},
        {"ReadUserStorage (block 99)", [](int64_t h) { return VX640_ReadUserStorage(h, 99, block, sizeof block, &size); }},
        {"ReadUserStorage (capacity 1)", [](int64_t h) { return VX640_ReadUserStorage(h, 1, block, 1, &size); }},
        {"WriteUserStorage (block -1)", [](int64_t h) { return VX640_WriteUserStorage(h, -1, block, sizeof block, "x"); }},
        {"ExchangeRawBytes (time-out 0)",
         [](int64_t h) { return VX640_ExchangeRawBytes(h, request, sizeof request, 0, 0, response, sizeof response, &size); }},
        {"ExchangeFrame (time-out -1)",
         [](int64_t h) { return VX640_ExchangeFrame(h, request, sizeof request, -1, 0, response, sizeof response, &size); }},
        {"ReadPixelSegment (negative)", [](int64_t h) { return VX640_ReadPixelSegment(h, -1, -1, -1, ints, 8, &size); }},
        {"ReadModbusText (item 999)", [](int64_t h) { return VX640_ReadModbusText(h, 999, text, sizeof text, &size); }},
        {"WriteModbusText (item 999)", [](int64_t h) { return VX640_WriteModbusText(h, 999, "x"); }},
        {"QB730_SetLedDuty (channel 9, duty -1)", [](int64_t h) { return QB730_SetLedDuty(h, 9, -1, &duty); }},
    };
}

TEST(ApiMisuse, BadDeviceHandleWinsOverBadNumbers) {
    int64_t manager = 0;
    ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
    int64_t closed = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&closed), VX640NET_OK);
    ASSERT_EQ(VX640Net_CancelDestroy(closed), VX640NET_OK);
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);

    const struct {
        const char* kind;
        int64_t handle;
    } handles[] = {{"none", 0}, {"closed", closed}, {"never issued", INT64_MAX}, {"negative", -3},
                   {"manager", manager}, {"cancellation", cancel}};
    for (const HandleCase& c : DeviceCallsWithBadNumbers()) {
        for (const auto& h : handles) {
            EXPECT_EQ(c.call(h.handle), VX640NET_INVALID_HANDLE) << c.name << " with a " << h.kind << " handle: " << LastError();
        }
    }
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK);
}

}  // namespace

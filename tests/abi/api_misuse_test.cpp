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
#include "support/rbl_builder.hpp"

namespace {

using abitest::LastError;

// 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xBF. 0x28 is
// an ordinary opening bracket, so the text is invalid at its second byte.
const char kBadUtf8[] = "\xC3\x28";

// One export with all arguments but the handle already chosen, so the test can run the same call
// with each kind of bad handle.
struct HandleCase {
    const char* name;
    std::function<int32_t(int64_t)> call;
};

// Device exports called with a number or flag that the export itself rejects, every pointer,
// text and buffer valid: the handle is checked before such arguments, so a bad handle gives
// code 2 whatever the number.
std::vector<HandleCase> DeviceCallsWithBadNumbers() {
    // Static because the lambdas below run after this function has returned. Objects with static
    // storage need no capture and still exist then, whereas ordinary locals would be gone. The
    // rows share these buffers, which is fine because they run one after another and each is
    // expected to fail on its handle.
    static size_t size;
    // Large enough that the rows passing its full size do not fail for lack of room. The capacity
    // 1 row understates the size on purpose.
    static uint8_t block[2048];
    static uint8_t request[8] = {0x01, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    static uint8_t response[64];
    static int32_t ints[8];
    static char text[64];
    static int32_t duty;
    static Parameters parameters{};
    // The first two rows have no bad number: they take just the handle, or the handle and a valid
    // output. The other rows each carry a value meant to be refused, so a handle check that came
    // too late would show up as a different code. A new device export with a range check of its
    // own belongs here.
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
        {"ReadUserStorage (block 99)",
         [](int64_t h) { return VX640_ReadUserStorage(h, 99, block, sizeof block, &size); }},
        {"ReadUserStorage (capacity 1)", [](int64_t h) { return VX640_ReadUserStorage(h, 1, block, 1, &size); }},
        {"WriteUserStorage (block -1)",
         [](int64_t h) { return VX640_WriteUserStorage(h, -1, block, sizeof block, "x"); }},
        {"ExchangeRawBytes (time-out 0)",
         [](int64_t h) {
             // The request and response buffers match their stated sizes, which leaves the zero
             // time-out as the one argument to be refused besides the handle.
             return VX640_ExchangeRawBytes(h, request, sizeof request, 0, 0, response, sizeof response, &size);
         }},
        {"ExchangeFrame (time-out -1)",
         [](int64_t h) {
             // The same call shape with a negative time-out, so both exchange exports are checked
             // for the same order.
             return VX640_ExchangeFrame(h, request, sizeof request, -1, 0, response, sizeof response, &size);
         }},
        {"ReadPixelSegment (negative)",
         [](int64_t h) { return VX640_ReadPixelSegment(h, -1, -1, -1, ints, 8, &size); }},
        {"ReadModbusText (item 999)", [](int64_t h) { return VX640_ReadModbusText(h, 999, text, sizeof text, &size); }},
        {"WriteModbusText (item 999)", [](int64_t h) { return VX640_WriteModbusText(h, 999, "x"); }},
        {"QB730_SetLedDuty (channel 9, duty -1)", [](int64_t h) { return QB730_SetLedDuty(h, 9, -1, &duty); }},
    };
}

// Runs every row with every handle, none of which is a device. Each pair must give the
// invalid-handle code, which shows that the handle is looked up before the numbers are judged. A
// caller with a stale handle is then told so and not sent looking for a wrong number.
TEST(ApiMisuse, BadDeviceHandleWinsOverBadNumbers) {
    int64_t manager = 0;
    ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
    // Creating and destroying a cancellation source is a cheap way to get a handle that was once
    // valid, without needing a device.
    int64_t closed = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&closed), VX640NET_OK);
    ASSERT_EQ(VX640Net_CancelDestroy(closed), VX640NET_OK);
    // Stays alive during the loop, so the table has a live handle that is simply of the wrong
    // kind.
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);

    // Four numbers that stand for no live object, then two live handles of other kinds. The last
    // two matter most: a lookup that asked only whether a handle exists, and not what it refers
    // to, would let them through and treat a manager as a device.
    const struct {
        const char* kind;
        int64_t handle;
    } handles[] = {{"none", 0},      {"closed", closed},   {"never issued", INT64_MAX},
                   {"negative", -3}, {"manager", manager}, {"cancellation", cancel}};
    for (const HandleCase& c : DeviceCallsWithBadNumbers()) {
        for (const auto& h : handles) {
            // Not fatal, so one run lists all failing pairs, each named by its call and handle
            // kind.
            EXPECT_EQ(c.call(h.handle), VX640NET_INVALID_HANDLE)
                << c.name << " with a " << h.kind << " handle: " << LastError();
        }
    }
    // These must still succeed, which shows that using the two handles as devices neither released
    // them nor left them marked as in use.
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK);
}

// ---- every export misused -------------------------------------------------------------------

// The handles and buffers the misuse table works with. A device handle never exists here: every
// device export sees invalid, closed or wrong-kind handles only.
struct Kit {
    // The test fills these before the first row: manager, cancel, package and report stay live to
    // the end, while closed is destroyed at once. Rows pass them to the wrong exports on purpose,
    // so each handle serves both as a valid argument and as one of the wrong kind.
    int64_t manager = 0, cancel = 0, closed = 0, package = 0, report = 0;
    // Shared output for counts and required sizes. Its value is not checked here; rows that test a
    // missing count pass null in its place.
    size_t size = 0;
    // Output for exports that create a handle. The -1 marks it as not written, which the test
    // tells apart from the 0 a failing export stores.
    int64_t handle = -1;
    int32_t i32 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    double f64 = 0;
    int64_t i64 = 0;
    // Zero from the start and expected to stay so: the rows that parse a zero frame rely on it,
    // even though earlier rows offer the same array as an output buffer. A new row that succeeds
    // in writing here would change what those later rows test.
    uint8_t bytes[64] = {};
    // Eight bytes, the capacity that most text rows state as a plain 8. Both must change together.
    char text[8] = {};
    // Serves as pulse pattern, sample input and sample output. The pulse call takes 16 line
    // states, so the array must keep at least 16 elements, and zeros form a valid pattern.
    int32_t ints[16] = {};
    double doubles[8] = {};
    // The structures start zeroed, so struct_size is 0 until a row sets it. Rows share one Kit and
    // see what earlier rows left behind; a row whose result depends on struct_size therefore sets
    // it itself.
    VX640NetDeviceInfo deviceInfo{};
    VX640SensorInfo sensorInfo{};
    Parameters parameters{};
    FrameInfo frame{};
    DBUpdateOptions options{};
    DBUpdatePackageInfo packageInfo{};
    DBUpdateResultInfo resultInfo{};
};

// One call with its expected code. Unlike HandleCase it receives the whole Kit, because here the
// handle, pointers, sizes or text may each be the bad argument.
struct MisuseCase {
    // Starts with the name of the export. The beginning matters to the test: rows whose name
    // starts with GetLastError skip the message check.
    const char* name;
    // A plain number, so the table also pins the values callers see and not just the names of the
    // constants. A renumbered constant would make rows fail here.
    int32_t code;
    std::function<int32_t(Kit&)> call;
};

// Multiplied by an element size of 4 or 8, this no longer fits in size_t. An export that worked
// out a byte count or allocated before checking its pointers would wrap around or run out of
// memory instead of returning its code.
constexpr size_t kHuge = SIZE_MAX / 2;

// The lambdas capture nothing and get the Kit by reference, so the table can be built without any
// handles and does not depend on the Kit's lifetime.
std::vector<MisuseCase> MisuseCases() {
    using K = Kit;
    // Every row expects a failure. Several combine two faults and so fix which check comes first:
    // a null output passed with a manager as device gives 1 in most device exports, so the pointer
    // is checked before the handle. VX640Net_DeviceGetInfo and VX640_SetMasterMode give 2 for such
    // a pair, the handle coming first. Changing the order of checks in an export can therefore
    // break a row even though the call still fails.
    return {
        {"GetLastError, no required-size pointer", 1,
         [](K& k) { return VX640Net_GetLastError(k.text, sizeof k.text, nullptr); }},
        {"GetLastError, no buffer, huge capacity", 3,
         [](K& k) { return VX640Net_GetLastError(nullptr, kHuge, &k.size); }},
        {"GetVersion, no required-size pointer", 1, [](K&) { return VX640Net_GetVersion(nullptr, 0, nullptr); }},
        {"GetVersion, capacity 1", 3, [](K& k) { return VX640Net_GetVersion(k.text, 1, &k.size); }},
        {"CancelCreate, no output", 1, [](K&) { return VX640Net_CancelCreate(nullptr); }},
        {"CancelRequest, closed", 2, [](K& k) { return VX640Net_CancelRequest(k.closed); }},
        {"CancelRequest, a manager", 2, [](K& k) { return VX640Net_CancelRequest(k.manager); }},
        {"CancelDestroy, a package", 2, [](K& k) { return VX640Net_CancelDestroy(k.package); }},
        {"ManagerCreate, no output", 1, [](K&) { return VX640Net_ManagerCreate(nullptr); }},
        {"ManagerDestroy, a cancellation source", 2, [](K& k) { return VX640Net_ManagerDestroy(k.cancel); }},
        {"ManagerDestroy, none", 2, [](K&) { return VX640Net_ManagerDestroy(0); }},
        {"ManagerSetQB730Options, a report", 2,
         [](K& k) { return VX640Net_ManagerSetQB730Options(k.report, 9600, 1); }},
        {"ManagerDiscover, no count", 1, [](K& k) { return VX640Net_ManagerDiscover(k.manager, 0, 0, nullptr); }},
        {"ManagerDiscover, a cancellation source as manager", 2,
         [](K& k) { return VX640Net_ManagerDiscover(k.cancel, 0, 0, &k.size); }},
        {"ManagerDiscover, a manager as cancellation source", 2,
         [](K& k) { return VX640Net_ManagerDiscover(k.manager, 0, k.manager, &k.size); }},
        {"ManagerGetDevice, no info", 1, [](K& k) { return VX640Net_ManagerGetDevice(k.manager, 0, nullptr); }},
        {"ManagerGetDevice, struct_size 0", 1,
         [](K& k) {
             // Set explicitly, although the Kit starts at zero, so the row does not depend on
             // where it stands in the table; the next row changes the same field.
             k.deviceInfo.struct_size = 0;
             return VX640Net_ManagerGetDevice(k.manager, 0, &k.deviceInfo);
         }},
        {"ManagerGetDevice, huge index", 1,
         [](K& k) {
             // The size is right and the manager is live, so the index remains as the cause. An
             // index past the end of the device list is an invalid argument, code 1, unlike the
             // sensor table below, which answers 4.
             k.deviceInfo.struct_size = sizeof k.deviceInfo;
             return VX640Net_ManagerGetDevice(k.manager, kHuge, &k.deviceInfo);
         }},
        {"ManagerConnect, no output", 1,
         [](K& k) { return VX640Net_ManagerConnect(k.manager, 1, "/dev/null", nullptr, 0, nullptr); }},
        {"ManagerConnect, no port", 1,
         [](K& k) { return VX640Net_ManagerConnect(k.manager, 1, nullptr, nullptr, 0, &k.handle); }},
        {"ManagerConnect, port not UTF-8", 1,
         [](K& k) { return VX640Net_ManagerConnect(k.manager, 1, kBadUtf8, nullptr, 0, &k.handle); }},
        {"ManagerConnect, serial not UTF-8", 1,
         [](K& k) { return VX640Net_ManagerConnect(k.manager, 1, "/dev/null", kBadUtf8, 0, &k.handle); }},
        {"ManagerConnect, closed manager", 2,
         [](K& k) { return VX640Net_ManagerConnect(k.closed, 1, "/dev/null", nullptr, 0, &k.handle); }},
        {"DeviceGetInfo, no info, a manager", 2, [](K& k) { return VX640Net_DeviceGetInfo(k.manager, nullptr); }},
        {"DeviceClose, a manager", 2, [](K& k) { return VX640Net_DeviceClose(k.manager); }},
        {"Crc16Modbus, no output", 1, [](K& k) { return VX640Net_Crc16Modbus(k.bytes, 4, nullptr); }},
        {"Crc16Modbus, no data, count 1", 1, [](K& k) { return VX640Net_Crc16Modbus(nullptr, 1, &k.u16); }},
        {"GetSensorCount, no output", 1, [](K&) { return VX640_GetSensorCount(nullptr); }},
        {"GetSensorAt, huge index", 4,
         [](K& k) {
             // With a valid structure, the index is the only fault. Used unchecked as an array
             // position, kHuge would read far outside the table.
             k.sensorInfo.struct_size = sizeof k.sensorInfo;
             return VX640_GetSensorAt(kHuge, &k.sensorInfo);
         }},
        {"GetSensorAt, struct_size one short", 1,
         [](K& k) {
             // One byte less than the structure must be refused, because filling the full
             // structure would write past what the caller says it has.
             k.sensorInfo.struct_size = sizeof k.sensorInfo - 1;
             return VX640_GetSensorAt(0, &k.sensorInfo);
         }},
        {"GetSensorById, no info", 1, [](K&) { return VX640_GetSensorById(0, nullptr); }},
        {"GetSensorByName, no name", 1,
         [](K& k) {
             // Set so that the missing name is the only thing wrong; with a stale size from the
             // row before, code 1 would prove nothing about the name.
             k.sensorInfo.struct_size = sizeof k.sensorInfo;
             return VX640_GetSensorByName(nullptr, &k.sensorInfo);
         }},
        {"GetSensorByName, not UTF-8", 1,
         [](K& k) {
             // Again a correct size, which leaves the malformed text as the reason for code 1. The
             // name is refused as bad input and not reported as an unknown sensor.
             k.sensorInfo.struct_size = sizeof k.sensorInfo;
             return VX640_GetSensorByName(kBadUtf8, &k.sensorInfo);
         }},
        {"CalculateWavelengths, no count", 1,
         [](K& k) { return VX640_CalculateWavelengths(k.doubles, 2, k.doubles, 2, k.doubles, 8, nullptr); }},
        {"CalculateWavelengths, huge counts", 1,
         [](K& k) { return VX640_CalculateWavelengths(k.doubles, kHuge, nullptr, kHuge, k.doubles, 8, &k.size); }},
        {"SmoothSpectrum, no values, count 3", 1,
         [](K& k) { return VX640_SmoothSpectrum(1, nullptr, 3, k.ints, 16, &k.size); }},
        {"SmoothSpectrum, no output buffer", 3,
         [](K& k) { return VX640_SmoothSpectrum(1, k.ints, 3, nullptr, 0, &k.size); }},
        {"ProtocolRead, no count", 1,
         [](K& k) { return VX640_ProtocolRead(1, 0x4D, k.bytes, sizeof k.bytes, nullptr); }},
        {"ProtocolRead, capacity 0", 3, [](K& k) { return VX640_ProtocolRead(1, 0x4D, k.bytes, 0, &k.size); }},
        {"ProtocolWriteBytes, no data, huge length", 1,
         [](K& k) { return VX640_ProtocolWriteBytes(1, 1, 2, nullptr, kHuge, k.bytes, sizeof k.bytes, &k.size); }},
        {"ProtocolWriteInt32, no buffer", 3,
         [](K& k) { return VX640_ProtocolWriteInt32(1, 1, 4, 5, nullptr, 0, &k.size); }},
        {"ProtocolWriteInt64, no count", 1,
         [](K& k) { return VX640_ProtocolWriteInt64(1, 1, 8, 5, k.bytes, sizeof k.bytes, nullptr); }},
        {"ProtocolWriteString, not UTF-8", 1,
         [](K& k) { return VX640_ProtocolWriteString(1, 1, 8, kBadUtf8, k.bytes, sizeof k.bytes, &k.size); }},
        {"ProtocolWriteString, no text", 1,
         [](K& k) { return VX640_ProtocolWriteString(1, 1, 8, nullptr, k.bytes, sizeof k.bytes, &k.size); }},
        {"ProtocolWriteDoubles, no values, count 2", 1,
         [](K& k) { return VX640_ProtocolWriteDoubles(1, 1, 8, nullptr, 2, k.bytes, sizeof k.bytes, &k.size); }},
        {"ProtocolUnlock, no pass phrase", 1,
         [](K& k) { return VX640_ProtocolUnlock(1, nullptr, k.bytes, sizeof k.bytes, &k.size); }},
        {"ProtocolUnlock, not UTF-8", 1,
         [](K& k) { return VX640_ProtocolUnlock(1, kBadUtf8, k.bytes, sizeof k.bytes, &k.size); }},
        {"ProtocolAcquire, no count", 1,
         [](K& k) { return VX640_ProtocolAcquire(1, 1000, 1, k.bytes, sizeof k.bytes, nullptr); }},
        {"ProtocolValidate, no request, count 8", 1,
         [](K& k) { return VX640_ProtocolValidate(nullptr, 8, k.bytes, 8); }},
        {"ProtocolValidate, no response, huge count", 1,
         [](K& k) { return VX640_ProtocolValidate(k.bytes, 8, nullptr, kHuge); }},
        {"ProtocolParseInt16, no output", 1, [](K& k) { return VX640_ProtocolParseInt16(k.bytes, 10, nullptr); }},
        {"ProtocolParseInt32, no frame, count 10", 1,
         [](K& k) { return VX640_ProtocolParseInt32(nullptr, 10, &k.i32); }},
        {"ProtocolParseInt64, no output", 1, [](K& k) { return VX640_ProtocolParseInt64(k.bytes, 10, nullptr); }},
        {"ProtocolParseDouble, no frame, huge count", 1,
         [](K& k) { return VX640_ProtocolParseDouble(nullptr, kHuge, &k.f64); }},
        {"ProtocolParseString, zero frame, no required size", 9,
         [](K& k) { return VX640_ProtocolParseString(k.bytes, 10, k.text, sizeof k.text, nullptr); }},
        {"ProtocolParseBytes, zero frame, no count", 9,
         [](K& k) { return VX640_ProtocolParseBytes(k.bytes, 10, k.bytes, sizeof k.bytes, nullptr); }},
        {"ProtocolParseDoubles, zero frame, no count", 9,
         [](K& k) { return VX640_ProtocolParseDoubles(k.bytes, 10, k.doubles, 8, nullptr); }},
        {"ProtocolParseSpectrum, sensor 0, no count", 4,
         [](K& k) { return VX640_ProtocolParseSpectrum(k.bytes, 10, 0, 0, k.ints, 16, nullptr); }},
        {"ProtocolParseError, no outputs", 1,
         [](K& k) { return VX640_ProtocolParseError(k.bytes, 8, nullptr, nullptr, nullptr); }},
        {"GetCurrentCommunicationInterface, no required size", 1,
         [](K& k) { return VX640_GetCurrentCommunicationInterface(k.manager, k.text, 8, nullptr); }},
        {"GetRS232BaudRate, a package", 2, [](K& k) { return VX640_GetRS232BaudRate(k.package, k.text, 8, &k.size); }},
        {"ReadSpectra, a cancellation source", 2,
         [](K& k) {
             // Usable settings and a callback that does nothing leave the handle as the only
             // fault. The call must return at once: a run that really started would block the
             // test, as nothing here would stop it.
             k.parameters = Parameters{1000, 1, 0};
             return VX640_ReadSpectra(
                 k.cancel, &k.parameters, 0, [](const FrameInfo*, int32_t*, int32_t*, double*, void*) {}, nullptr);
         }},
        {"ReadSpectraOnce, struct_size 0", 1,
         [](K& k) {
             // The handle is wrong as well, being a manager, yet the expected code is 1. The frame
             // structure is therefore checked before the device handle.
             k.frame.struct_size = 0;
             return VX640_ReadSpectraOnce(k.manager, &k.parameters, 0, &k.frame, k.ints, k.ints, k.doubles, 8);
         }},
        {"ReadHardwareTriggerSpectra, no frame", 1,
         [](K& k) { return VX640_ReadHardwareTriggerSpectra(k.manager, 0, nullptr, k.ints, k.ints, k.doubles, 8); }},
        {"ReadHardwareTriggerSpectraWithOutputPulse, closed", 2,
         [](K& k) {
             // With a correct frame and an all-zero pattern, the closed handle decides, giving 2.
             // Pattern, raw samples and values all use the same array, which does no harm because
             // the call ends before anything is stored.
             k.frame.struct_size = sizeof k.frame;
             return VX640_ReadHardwareTriggerSpectraWithOutputPulse(k.closed, k.ints, 10, 0, &k.frame, k.ints, k.ints,
                                                                    k.doubles, 8);
         }},
        {"StopReading, a report", 2, [](K& k) { return VX640_StopReading(k.report); }},
        {"SetAcquisitionParameters, a manager", 2,
         [](K& k) { return VX640_SetAcquisitionParameters(k.manager, &k.parameters); }},
        {"GetAcquisitionParameters, no output", 1,
         [](K& k) { return VX640_GetAcquisitionParameters(k.manager, nullptr); }},
        {"SetImageCorrection, a package", 2, [](K& k) { return VX640_SetImageCorrection(k.package, 1); }},
        {"SetSpectrumRequestInterval, closed", 2, [](K& k) { return VX640_SetSpectrumRequestInterval(k.closed, 10); }},
        {"GetSpectrumRequestInterval, no output", 1,
         [](K& k) { return VX640_GetSpectrumRequestInterval(k.manager, nullptr); }},
        {"GetADReferenceVoltage, no output", 1, [](K& k) { return VX640_GetADReferenceVoltage(k.manager, nullptr); }},
        {"GetADResolution, a manager", 2, [](K& k) { return VX640_GetADResolution(k.manager, &k.i32); }},
        {"GetAverageTimes, no output", 1, [](K& k) { return VX640_GetAverageTimes(k.manager, nullptr); }},
        {"GetCCDOutputPixels, closed", 2, [](K& k) { return VX640_GetCCDOutputPixels(k.closed, &k.i32); }},
        {"GetCMOSSaturationVoltage, no output", 1,
         [](K& k) { return VX640_GetCMOSSaturationVoltage(k.manager, nullptr); }},
        {"GetCuterState, a report", 2, [](K& k) { return VX640_GetCuterState(k.report, &k.i32); }},
        {"GetDeviceAddressCode, no output", 1, [](K& k) { return VX640_GetDeviceAddressCode(k.manager, nullptr); }},
        {"GetFilterState, none", 2, [](K& k) { return VX640_GetFilterState(0, &k.i32); }},
        {"GetFirmwareVersion, no required size", 1,
         [](K& k) { return VX640_GetFirmwareVersion(k.manager, k.text, 8, nullptr); }},
        {"GetFixedDelayTriggerTime, no output", 1,
         [](K& k) { return VX640_GetFixedDelayTriggerTime(k.manager, nullptr); }},
        {"GetHardwareVersion, a package, no buffer", 2,
         [](K& k) { return VX640_GetHardwareVersion(k.package, nullptr, 0, &k.size); }},
        {"GetHumidity, no output", 1, [](K& k) { return VX640_GetHumidity(k.manager, nullptr); }},
        {"GetIntegrationTime, negative handle", 2, [](K& k) { return VX640_GetIntegrationTime(-1, &k.i64); }},
        {"GetPixelLengthOfReadSpectrumCommand, no output", 1,
         [](K& k) { return VX640_GetPixelLengthOfReadSpectrumCommand(k.manager, nullptr); }},
        {"GetSensorGainStatus, a cancellation source", 2,
         [](K& k) { return VX640_GetSensorGainStatus(k.cancel, &k.i32); }},
        {"GetSensorInfo, struct_size 0", 1,
         [](K& k) {
             // As with the frame above, the manager handle would be refused too, but the structure
             // size is checked first and gives 1.
             k.sensorInfo.struct_size = 0;
             return VX640_GetSensorInfo(k.manager, &k.sensorInfo);
         }},
        {"GetSerialNumber, no required size", 1,
         [](K& k) { return VX640_GetSerialNumber(k.manager, k.text, 8, nullptr); }},
        {"GetSmoothingCoefficient, no output", 1,
         [](K& k) { return VX640_GetSmoothingCoefficient(k.manager, nullptr); }},
        {"GetSpectrumOutputOrder, closed", 2, [](K& k) { return VX640_GetSpectrumOutputOrder(k.closed, &k.i32); }},
        {"GetStartingPixelOfReadSpectrumCommand, no output", 1,
         [](K& k) { return VX640_GetStartingPixelOfReadSpectrumCommand(k.manager, nullptr); }},
        {"GetSupplyVoltage, a report", 2, [](K& k) { return VX640_GetSupplyVoltage(k.report, &k.f64); }},
        {"GetTEC0FirmwareVersion, no required size", 1,
         [](K& k) { return VX640_GetTEC0FirmwareVersion(k.manager, nullptr, 0, nullptr); }},
        {"GetTEC0HardwareVersion, a manager", 2,
         [](K& k) { return VX640_GetTEC0HardwareVersion(k.manager, k.text, 8, &k.size); }},
        {"GetTEC0SetTemperature, no output", 1, [](K& k) { return VX640_GetTEC0SetTemperature(k.manager, nullptr); }},
        {"GetTECActualTemperature, none", 2, [](K& k) { return VX640_GetTECActualTemperature(0, &k.f64); }},
        {"GetTECChannelCount, no output", 1, [](K& k) { return VX640_GetTECChannelCount(k.manager, nullptr); }},
        {"GetTECHeatSinkTemperature, a package", 2,
         [](K& k) { return VX640_GetTECHeatSinkTemperature(k.package, &k.f64); }},
        {"GetTECStatus, no output", 1, [](K& k) { return VX640_GetTECStatus(k.manager, nullptr); }},
        {"GetTECSwitchStatus, closed", 2, [](K& k) { return VX640_GetTECSwitchStatus(k.closed, &k.i32); }},
        {"GetTemperature, no output", 1, [](K& k) { return VX640_GetTemperature(k.manager, nullptr); }},
        {"GetXenonLampTriggerDelay, a report", 2,
         [](K& k) { return VX640_GetXenonLampTriggerDelay(k.report, &k.i32); }},
        {"SetPixelLengthOfReadSpectrumCommand, a manager", 2,
         [](K& k) { return VX640_SetPixelLengthOfReadSpectrumCommand(k.manager, -1); }},
        {"SetStartingPixelOfReadSpectrumCommand, closed", 2,
         [](K& k) { return VX640_SetStartingPixelOfReadSpectrumCommand(k.closed, -1); }},
        {"SetXenonLampTriggerDelay, none", 2, [](K&) { return VX640_SetXenonLampTriggerDelay(0, -1); }},
        {"SetSerialNumber, no serial", 1, [](K& k) { return VX640_SetSerialNumber(k.manager, nullptr, "x"); }},
        {"GetStartingWavelength, no output", 1, [](K& k) { return VX640_GetStartingWavelength(k.manager, nullptr); }},
        {"GetEndWavelength, no output", 1, [](K& k) { return VX640_GetEndWavelength(k.manager, nullptr); }},
        {"SetWavelengthCalibration, no coefficients, count 8", 1,
         [](K& k) { return VX640_SetWavelengthCalibration(k.manager, nullptr, 8, "x"); }},
        {"GetWavelengthCalibration, no count", 1,
         [](K& k) { return VX640_GetWavelengthCalibration(k.manager, k.doubles, 8, nullptr); }},
        {"GetWavelengths, no count", 1, [](K& k) { return VX640_GetWavelengths(k.manager, k.doubles, 8, nullptr); }},
        {"ReadUserStorage, no required size", 1,
         [](K& k) { return VX640_ReadUserStorage(k.manager, 1, k.bytes, sizeof k.bytes, nullptr); }},
        {"WriteUserStorage, no data, huge length", 1,
         [](K& k) { return VX640_WriteUserStorage(k.manager, 1, nullptr, kHuge, "x"); }},
        {"SetMasterMode, a manager, no pass phrase", 2, [](K& k) { return VX640_SetMasterMode(k.manager, nullptr); }},
        {"ExchangeRawBytes, no count", 1,
         [](K& k) { return VX640_ExchangeRawBytes(k.manager, k.bytes, 8, 100, 0, k.bytes, 8, nullptr); }},
        {"ExchangeRawBytes, no request, huge length", 1,
         [](K& k) { return VX640_ExchangeRawBytes(k.manager, nullptr, kHuge, 100, 0, k.bytes, 8, &k.size); }},
        {"ExchangeFrame, no count", 1,
         [](K& k) { return VX640_ExchangeFrame(k.manager, k.bytes, 8, 100, 0, k.bytes, 8, nullptr); }},
        {"ReadPixelSegment, no count", 1,
         [](K& k) { return VX640_ReadPixelSegment(k.manager, 0, 1, 0, k.ints, 16, nullptr); }},
        {"GetUserInputIO, no count", 1, [](K& k) { return VX640_GetUserInputIO(k.manager, k.bytes, 8, nullptr); }},
        {"GetUserOutputIO, no count", 1, [](K& k) { return VX640_GetUserOutputIO(k.manager, k.bytes, 8, nullptr); }},
        {"SetUserOutputIO, no states", 1, [](K& k) { return VX640_SetUserOutputIO(k.manager, nullptr); }},
        {"ReadModbusText, no required size", 1,
         [](K& k) { return VX640_ReadModbusText(k.manager, 1, k.text, 8, nullptr); }},
        {"WriteModbusText, no text", 1, [](K& k) { return VX640_WriteModbusText(k.manager, 1, nullptr); }},
        {"QB730_GetLedDuty, no count", 1, [](K& k) { return QB730_GetLedDuty(k.manager, k.ints, 4, nullptr); }},
        {"QB730_SetLedDuty, no read-back", 1, [](K& k) { return QB730_SetLedDuty(k.manager, 0, 1, nullptr); }},
        {"QB730_GetSerialNumber, no required size", 1,
         [](K& k) { return QB730_GetSerialNumber(k.manager, k.text, 8, nullptr); }},
        {"QB730_SetSerialNumber, no text", 1, [](K& k) { return QB730_SetSerialNumber(k.manager, nullptr); }},
        {"LoadPackage, no output", 1, [](K&) { return DBUpdate_LoadPackage("/nonexistent.rbl", nullptr); }},
        {"LoadPackage, no path", 1, [](K& k) { return DBUpdate_LoadPackage(nullptr, &k.handle); }},
        {"LoadPackage, path not UTF-8", 1, [](K& k) { return DBUpdate_LoadPackage(kBadUtf8, &k.handle); }},
        {"ParsePackage, no bytes, huge length", 1,
         [](K& k) { return DBUpdate_ParsePackage(nullptr, kHuge, "a.rbl", &k.handle); }},
        {"ParsePackage, no file name", 1,
         [](K& k) { return DBUpdate_ParsePackage(k.bytes, sizeof k.bytes, nullptr, &k.handle); }},
        {"ParsePackage, zero bytes", 9, [](K& k) { return DBUpdate_ParsePackage(k.bytes, 0, "a.rbl", &k.handle); }},
        {"PackageDestroy, a report", 2, [](K& k) { return DBUpdate_PackageDestroy(k.report); }},
        {"GetPackageInfo, struct_size 0", 1,
         [](K& k) {
             // The package handle is live, so only the size can be refused. The next row turns
             // this around with a correct size and a wrong handle; together they show that each
             // check works on its own.
             k.packageInfo.struct_size = 0;
             return DBUpdate_GetPackageInfo(k.package, &k.packageInfo);
         }},
        {"GetPackageInfo, a manager", 2,
         [](K& k) {
             // Now the size is correct and the handle is a live manager, so code 2 comes from the
             // kind of the handle.
             k.packageInfo.struct_size = sizeof k.packageInfo;
             return DBUpdate_GetPackageInfo(k.manager, &k.packageInfo);
         }},
        {"GetPackageBytes, capacity 1", 3,
         [](K& k) { return DBUpdate_GetPackageBytes(k.package, k.bytes, 1, &k.size); }},
        {"GetPackageBytes, no count", 1, [](K& k) { return DBUpdate_GetPackageBytes(k.package, k.bytes, 1, nullptr); }},
        {"GetPackageText, unknown field", 1,
         [](K& k) { return DBUpdate_GetPackageText(k.package, 99, k.text, 8, &k.size); }},
        {"Crc32, no data, count 1", 1, [](K& k) { return DBUpdate_Crc32(nullptr, 1, &k.u32); }},
        {"Crc32, no output", 1, [](K& k) { return DBUpdate_Crc32(k.bytes, 1, nullptr); }},
        {"MakePacket, 3 data bytes", 1,
         [](K& k) { return DBUpdate_MakePacket(1, k.bytes, 3, k.bytes, sizeof k.bytes, &k.size); }},
        {"MakePacket, no packet buffer", 1,
         [](K& k) { return DBUpdate_MakePacket(1, k.bytes, 3, nullptr, 0, nullptr); }},
        {"Crc16Xmodem, no data, huge count", 1, [](K& k) { return DBUpdate_Crc16Xmodem(nullptr, kHuge, &k.u16); }},
        {"GetDefaultOptions, struct_size 35", 1,
         [](K& k) {
             // A literal and not sizeof minus one, so the refused size stays the same if fields
             // are added to the structure later.
             k.options.struct_size = 35;
             return DBUpdate_GetDefaultOptions(&k.options);
         }},
        {"GetDefaultOptions, no output", 1, [](K&) { return DBUpdate_GetDefaultOptions(nullptr); }},
        {"Query, no report output", 1, [](K&) { return DBUpdate_Query("/dev/null", nullptr, 0, nullptr); }},
        {"Query, port not UTF-8", 1, [](K& k) { return DBUpdate_Query(kBadUtf8, nullptr, 0, &k.handle); }},
        {"Query, options struct_size 0", 1,
         [](K& k) {
             // Options may be left out: the rows around this one pass null for them and fail on
             // another argument. Once given, though, they need their size, and a zero-filled
             // structure is not taken as a request for the defaults.
             k.options.struct_size = 0;
             return DBUpdate_Query("/dev/null", &k.options, 0, &k.handle);
         }},
        {"Query, a manager as cancellation source", 2,
         [](K& k) { return DBUpdate_Query("/dev/null", nullptr, k.manager, &k.handle); }},
        {"Update, a report as package", 2,
         [](K& k) { return DBUpdate_Update("/dev/null", k.report, nullptr, 0, nullptr, nullptr, &k.handle); }},
        {"Update, no report output", 1,
         [](K& k) { return DBUpdate_Update("/dev/null", k.package, nullptr, 0, nullptr, nullptr, nullptr); }},
        {"CompareVersions, no output", 1, [](K&) { return DBUpdate_CompareVersions("1.0", "1.1", nullptr); }},
        {"CompareVersions, not UTF-8", 1, [](K& k) { return DBUpdate_CompareVersions(kBadUtf8, "1.1", &k.i32); }},
        {"ParseDeviceInfo, no reply, huge length", 1,
         [](K& k) { return DBUpdate_ParseDeviceInfo(nullptr, kHuge, &k.handle); }},
        {"ParseDeviceInfo, no output", 1, [](K& k) { return DBUpdate_ParseDeviceInfo(k.bytes, 4, nullptr); }},
        {"GetResultInfo, struct_size 31", 1,
         [](K& k) {
             // Fixed like the 35 for the options, so the value does not move with the structure.
             // The report is live, which leaves the size as the one fault.
             k.resultInfo.struct_size = 31;
             return DBUpdate_GetResultInfo(k.report, &k.resultInfo);
         }},
        {"GetResultInfo, a package", 2,
         [](K& k) {
             // Packages and reports both come from the update exports, so this checks that the two
             // kinds are kept apart and not just that the handle exists.
             k.resultInfo.struct_size = sizeof k.resultInfo;
             return DBUpdate_GetResultInfo(k.package, &k.resultInfo);
         }},
        {"GetResultText, unknown field", 1,
         [](K& k) { return DBUpdate_GetResultText(k.report, -1, k.text, 8, &k.size); }},
        {"GetRawReply, no count", 1, [](K& k) { return DBUpdate_GetRawReply(k.report, k.bytes, 8, nullptr); }},
        {"GetDiagnostic, index -1", 1, [](K& k) { return DBUpdate_GetDiagnostic(k.report, -1, k.text, 8, &k.size); }},
        {"ResultDestroy, a package", 2, [](K& k) { return DBUpdate_ResultDestroy(k.package); }},
        {"EnumeratePorts, no callback", 1, [](K&) { return DBUpdate_EnumeratePorts(nullptr, nullptr); }},
    };
}

// Creates one live object of each kind the Kit holds, runs the table on this thread, and destroys
// the objects again. Staying on one thread matters because the last-error message belongs to the
// thread that made the failing call.
TEST(ApiMisuse, EveryExportMisusedReturnsItsCodeAndAMessage) {
    // One Kit for the whole table, so the rows run in their listed order on shared buffers.
    Kit kit;
    ASSERT_EQ(VX640Net_ManagerCreate(&kit.manager), VX640NET_OK);
    ASSERT_EQ(VX640Net_CancelCreate(&kit.cancel), VX640NET_OK);
    // Destroyed right below, which leaves a number that was valid a moment ago.
    ASSERT_EQ(VX640Net_CancelCreate(&kit.closed), VX640NET_OK);
    ASSERT_EQ(VX640Net_CancelDestroy(kit.closed), VX640NET_OK);
    // The builder's default package is accepted by the parser, which gives the package rows a live
    // handle. Without it, rows such as a capacity of 1 would fail on the handle and not reach the
    // check they are for.
    const std::vector<uint8_t> file = corvane::testsupport::RblBuilder{}.Build();
    ASSERT_EQ(DBUpdate_ParsePackage(file.data(), file.size(), "app.rbl", &kit.package), VX640NET_OK) << LastError();
    // A single version line is enough for the parser to hand out a report.
    const char reply[] = "appswver: V1.0.3\r\n";
    // The length leaves out the terminating zero that sizeof counts: the text has 18 characters
    // and the array 19.
    ASSERT_EQ(DBUpdate_ParseDeviceInfo(reinterpret_cast<const uint8_t*>(reply), sizeof reply - 1, &kit.report),
              VX640NET_OK);

    for (const MisuseCase& c : MisuseCases()) {
        // Reset for each row, since a 0 left by an earlier row would look as if this one had
        // stored it.
        kit.handle = -1;
        const int32_t code = c.call(kit);
        // The code is kept in a variable first, so reading the message afterwards cannot affect
        // what is compared.
        EXPECT_EQ(code, c.code) << c.name << ": " << LastError();
        // The last-error reader keeps the message of the export before it.
        if (std::string(c.name).rfind("GetLastError", 0) != 0) {
            // A failing export must also leave an explanation. The rows testing the message reader
            // itself are skipped, found by their name: rfind with position 0 matches only at the
            // very start of the text.
            EXPECT_FALSE(LastError().empty()) << c.name;
        }
        // Exports that hand out a handle store 0 before they can fail.
        if (kit.handle != -1) {
            // Reached when the row wrote the handle. A failed call must leave 0, so a caller that
            // overlooks the code ends up with a number the exports refuse and not with a stale or
            // half-made object. Rows that do not touch the handle still show -1 and are skipped.
            EXPECT_EQ(kit.handle, 0) << c.name;
        }
    }

    // Several rows passed these live handles to the wrong destroy call, for example a report to
    // DBUpdate_PackageDestroy and a package to DBUpdate_ResultDestroy. Each object must still be
    // there for its own destroy call, so an OK here shows that the refused calls released nothing.
    EXPECT_EQ(DBUpdate_ResultDestroy(kit.report), VX640NET_OK);
    EXPECT_EQ(DBUpdate_PackageDestroy(kit.package), VX640NET_OK);
    // Was also offered as a device and to VX640Net_ManagerDestroy. An OK shows that no refused
    // call still holds it, since a source in use by an operation would be reported as busy.
    EXPECT_EQ(VX640Net_CancelDestroy(kit.cancel), VX640NET_OK);
    // Destroyed last. The manager refuses to go while calls on it are active, so an OK also shows
    // that the rows using it as manager, device or cancellation source have all let go of it.
    EXPECT_EQ(VX640Net_ManagerDestroy(kit.manager), VX640NET_OK);
}

}  // namespace

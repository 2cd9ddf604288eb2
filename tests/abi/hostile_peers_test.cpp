// Spectrometers and boards that misbehave on the wire, run against the exports they concern: a
// device that never stops sending, garbage, absurd length fields, one byte every 50 ms, replies
// from another address, silence. Each call ends with a specified code by its deadline and
// leaves the process's memory where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim_devices.hpp"
#include "support/process_counts.hpp"

namespace {

using namespace std::chrono_literals;
using abitest::LastError;
using corvane::sim::Fault;
using corvane::sim::FaultFilter;
using corvane::sim::kPersistent;
using corvane::sim::Qb730Simulator;
using corvane::sim::Vx640Simulator;

// This bounds how far the peak resident size may grow during one call. The largest reply buffer
// allocated here is 256 KiB, so the 8 MiB leave ample room for normal use, while storing an
// unending stream without limit could exceed them.
constexpr long kMemoryBoundKiB = 8 * 1024;
// This slack is added to each case's deadline. The raw exchange on the endless stream may thus
// take 2000 + 3000 = 5000 ms, which is still less than the 6000 ms given to its fault.
constexpr auto kMargin = 3000ms;

// A register read request for the start pixel (item 0x4D), as a host would send it raw.
std::vector<uint8_t> ReadRequest() {
    std::vector<uint8_t> frame(16);
    size_t count = 0;
    // A non-fatal check is used because the fatal assertions return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(VX640_ProtocolRead(1, 0x4D, frame.data(), frame.size(), &count), VX640NET_OK) << LastError();
    frame.resize(count);
    return frame;
}

// Wrapping an export as a name and a function from device handle to result code lets the tables
// below combine any call with any fault.
struct Operation {
    const char* name;
    std::function<int32_t(int64_t)> call;
};

// The time-out is captured by value because the lambda runs long after this function has returned.
Operation RawExchange(int32_t timeoutMs) {
    return {"ExchangeRawBytes", [timeoutMs](int64_t device) {
                const auto request = ReadRequest();
                std::vector<uint8_t> reply(256 * 1024);
                size_t received = 0;
                return VX640_ExchangeRawBytes(device, request.data(), request.size(), timeoutMs, 0, reply.data(),
                                              reply.size(), &received);
            }};
}

// The value that was read is dropped; these cases judge the result code, the time and the memory.
Operation ReadIntegrationTime() {
    return {"GetIntegrationTime", [](int64_t device) {
                int64_t value = 0;
                return VX640_GetIntegrationTime(device, &value);
            }};
}

Operation WriteAverages() {
    return {"SetAverageTimes", [](int64_t device) { return VX640_SetAverageTimes(device, 3); }};
}

Operation SingleShot() { return {"ReadSpectraOnce", abitest::ReadOneSpectrum}; }

Operation FrameExchange(int32_t timeoutMs = 1000) {
    return {"ExchangeFrame", [timeoutMs](int64_t device) {
                const auto request = ReadRequest();
                // The buffer exceeds 65535, the largest length a 16-bit field can claim. The
                // absurd length case therefore ends in the expected time-out and not in a buffer
                // error.
                std::vector<uint8_t> reply(70000);
                size_t received = 0;
                return VX640_ExchangeFrame(device, request.data(), request.size(), timeoutMs, 0, reply.data(),
                                           reply.size(), &received);
            }};
}

// One call queries four channels in turn, so a fault that spares the first reply can still spoil a
// later one.
Operation LedDuties() {
    return {"QB730_GetLedDuty", [](int64_t device) {
                int32_t duties[4];
                size_t count = 0;
                return QB730_GetLedDuty(device, duties, 4, &count);
            }};
}

Operation LedWrite() {
    return {"QB730_SetLedDuty", [](int64_t device) {
                int32_t readBack = 0;
                return QB730_SetLedDuty(device, 1, 100, &readBack);
            }};
}

std::vector<uint8_t> Garbage() {
    std::vector<uint8_t> bytes(300);
    // The fixed seed makes the sequence identical in every run, so a failure can be repeated.
    uint32_t state = 12345;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods. Unsigned arithmetic wraps by definition, so the overflow is harmless; the first
        // byte comes out as 0xDC.
        b = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

struct PeerCase {
    const char* name;
    Fault fault;
    Operation operation;
    int32_t code;
    std::chrono::milliseconds deadline;  // what the operation's own time-outs allow
};

struct Measured {
    int32_t code;
    std::string message;
    std::chrono::milliseconds took;
    long peakGrowthKiB;  // -1 when it cannot be measured here
};

// The order matters: the baseline is read and the peak reset before the call, the clock stops
// right after it, and the message is fetched before another export can replace it.
Measured Measure(const Operation& operation, int64_t device) {
    const long before = testkit::ResidentKiB();
    // The peak is a high-water mark, so without a reset an earlier test's maximum would be charged
    // to this call. Where resident sizes mean nothing, the reset is not even tried.
    const bool peakReset = testkit::kResidentSizeMeaningful && testkit::ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    Measured m;
    m.code = operation.call(device);
    m.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    m.message = LastError();
    m.peakGrowthKiB = peakReset ? testkit::PeakKiB() - before : -1;
    return m;
}

void Check(const PeerCase& c, const Measured& m) {
    EXPECT_EQ(m.code, c.code) << m.message;
    // The steady clock behind this value is unaffected by changes to the system time. A silent
    // write with a 1000 ms deadline, for example, must return in under 4000 ms.
    EXPECT_LT(m.took, c.deadline + kMargin) << m.took.count() << " ms";
    // A negative growth marks a peak that could not be measured, and the memory check is then
    // skipped.
    if (m.peakGrowthKiB >= 0) {
        EXPECT_LT(m.peakGrowthKiB, kMemoryBoundKiB);
    }
}

TEST(HostilePeers, SpectrometerFaultsEndWithTheirCodeByTheDeadlineInBoundedMemory) {
    // The same fault may give different codes, depending on the operation. Garbage is invalid data
    // to the integration time getter but a time-out to the single shot and the frame exchange. On
    // the endless stream the getter succeeds, since a valid reply comes ahead of the flood.
    const PeerCase cases[] = {
        {"endless stream", Fault::Endless(6000ms), RawExchange(2000), VX640NET_INVALID_DATA, 2000ms},
        {"endless stream", Fault::Endless(3000ms), ReadIntegrationTime(), VX640NET_OK, 1000ms},
        {"endless stream", Fault::Endless(3000ms), SingleShot(), VX640NET_OK, 1000ms},
        {"garbage", Fault::Replace(Garbage()), ReadIntegrationTime(), VX640NET_INVALID_DATA, 2000ms},
        {"garbage", Fault::Replace(Garbage()), WriteAverages(), VX640NET_INVALID_DATA, 1000ms},
        {"garbage", Fault::Replace(Garbage()), SingleShot(), VX640NET_TIMEOUT, 2000ms},
        {"garbage", Fault::Replace(Garbage()), FrameExchange(), VX640NET_TIMEOUT, 1000ms},
        {"absurd length", Fault::ClaimLength(0xFFFF), ReadIntegrationTime(), VX640NET_INVALID_DATA, 2000ms},
        {"absurd length", Fault::ClaimLength(0xFFFF), SingleShot(), VX640NET_TIMEOUT, 2000ms},
        {"absurd length", Fault::ClaimLength(0xFFFF), FrameExchange(), VX640NET_TIMEOUT, 1000ms},
        {"one byte every 50 ms", Fault::Drip(50ms), ReadIntegrationTime(), VX640NET_OK, 2000ms},
        {"one byte every 50 ms", Fault::Drip(50ms), FrameExchange(300), VX640NET_TIMEOUT, 600ms},
        {"wrong address", Fault::WrongAddress(), ReadIntegrationTime(), VX640NET_INVALID_DATA, 2000ms},
        {"wrong address", Fault::WrongAddress(), WriteAverages(), VX640NET_INVALID_DATA, 1000ms},
        {"wrong address", Fault::WrongAddress(), SingleShot(), VX640NET_INVALID_DATA, 1000ms},
        {"silence", Fault::Silence(), WriteAverages(), VX640NET_TIMEOUT, 1000ms},
        {"silence", Fault::Silence(), SingleShot(), VX640NET_TIMEOUT, 2000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.operation.name);
        Vx640Simulator vx;
        vx.Start();
        // Declared after the simulator, the manager is destroyed first, while its peer still
        // exists.
        abitest::ManagerScope manager;
        const int64_t device = manager.Connect(VX640NET_PROTOCOL_VX640, vx.PortPath());
        ASSERT_NE(device, 0);
        // The fault is added only now because connecting needs correct replies.
        vx.AddFault(c.fault, kPersistent);
        Check(c, Measure(c.operation, device));
        vx.ClearFaults();
    }
}

// A frame exchange that ends in a time-out reports it like any failure (code, message, nothing
// received), and the next exchange on the same device works and clears the message.
TEST(HostilePeers, FrameExchangeTimeOutsAreReportedAndTheDeviceStaysUsable) {
    // A Modbus read of two registers; the exchange puts in the address and CRC.
    const std::vector<uint8_t> modbusRead = {0x01, 0x03, 0x00, 0x14, 0x00, 0x02, 0x00, 0x00};
    const struct {
        const char* name;
        Fault fault;
        std::vector<uint8_t> request;
        std::string message;  // its beginning, for a count that depends on timing
    } cases[] = {
        {"silence", Fault::Silence(), ReadRequest(), "等待设备响应帧首字节超时（300 ms）。"},
        {"silence, Modbus", Fault::Silence(), modbusRead, "等待响应帧首字节超时（300 ms）。"},
        {"one byte every 50 ms", Fault::Drip(50ms), ReadRequest(), "接收完整设备响应帧超时：已收到 "},
    };
    // One simulator and one connection serve all the cases here, unlike in the other tests,
    // because recovery on the same handle is the point.
    Vx640Simulator vx;
    vx.Start();
    abitest::ManagerScope manager;
    const int64_t device = manager.Connect(VX640NET_PROTOCOL_VX640, vx.PortPath());
    ASSERT_NE(device, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> reply(1024);
        // The value 99 shows that a time-out really sets the count to 0.
        size_t received = 99;
        vx.AddFault(c.fault, kPersistent);
        EXPECT_EQ(VX640_ExchangeFrame(device, c.request.data(), c.request.size(), 300, 0, reply.data(), reply.size(),
                                      &received),
                  VX640NET_TIMEOUT);
        // A search that may match only at position 0 is a prefix test. It is needed for the
        // dripped reply, whose message goes on with a byte count that varies from run to run.
        EXPECT_EQ(LastError().rfind(c.message, 0), 0u) << LastError();
        EXPECT_EQ(received, 0u);
        vx.ClearFaults();
        // The rest of a dripped reply lands meanwhile; the next session discards it on opening.
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(VX640_ExchangeFrame(device, c.request.data(), c.request.size(), 2000, 0, reply.data(), reply.size(),
                                      &received),
                  VX640NET_OK)
            << LastError();
        EXPECT_GT(received, 0u);
        // Success has emptied the slot, so the time-out's message does not linger.
        EXPECT_EQ(LastError(), "");
    }
}

// The board runs through the same Measure and Check steps as the spectrometer, with a new
// simulator and connection for each case so that no leftover bytes reach the next one.
TEST(HostilePeers, BoardFaultsEndWithTheirCodeByTheDeadlineInBoundedMemory) {
    const PeerCase cases[] = {
        // The first channel's reply is followed by the stream, which the next channel reads.
        {"endless stream", Fault::Endless(3000ms), LedDuties(), VX640NET_INVALID_DATA, 1000ms},
        {"garbage", Fault::Replace(Garbage()), LedDuties(), VX640NET_INVALID_DATA, 1000ms},
        {"garbage", Fault::Replace(Garbage()), LedWrite(), VX640NET_INVALID_DATA, 1000ms},
        {"one byte every 50 ms", Fault::Drip(50ms), LedDuties(), VX640NET_OK, 4000ms},
        {"wrong address", Fault::WrongAddress(), LedDuties(), VX640NET_INVALID_DATA, 1000ms},
        {"wrong address", Fault::WrongAddress(), LedWrite(), VX640NET_INVALID_DATA, 1000ms},
        {"silence", Fault::Silence(), LedWrite(), VX640NET_TIMEOUT, 1500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.operation.name);
        Qb730Simulator board;
        board.Start();
        abitest::ManagerScope manager;
        const int64_t device = manager.Connect(VX640NET_PROTOCOL_QB730, board.PortPath());
        ASSERT_NE(device, 0);
        // As above, the fault must wait until the connection is made.
        board.AddFault(c.fault, kPersistent);
        const Measured m = Measure(c.operation, device);
        Check(c, m);
        board.ClearFaults();
    }
}

}  // namespace

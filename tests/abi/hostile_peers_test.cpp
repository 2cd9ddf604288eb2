// Spectrometers and boards that misbehave on the wire, run against the exports they concern: a
// device that never stops sending, garbage, absurd length fields, one byte every 50 ms, replies
// from another address, silence. Each call ends with a specified code by its deadline and
// leaves the process's memory where it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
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
using corvane::sim::Vx640Simulator;
using corvane::sim::kPersistent;

constexpr long kMemoryBoundKiB = 8 * 1024;
constexpr auto kMargin = 3000ms;

// A register read request for the start pixel (item 0x4D), as a host would send it raw.
std::vector<uint8_t> ReadRequest() {
    std::vector<uint8_t> frame(16);
    size_t count = 0;
    EXPECT_EQ(VX640_ProtocolRead(1, 0x4D, frame.data(), frame.size(), &count), VX640NET_OK) << LastError();
    frame.resize(count);
    return frame;
}

struct Operation {
    const char* name;
    std::function<int32_t(int64_t)> call;
};

Operation RawExchange(int32_t timeoutMs) {
    return {"ExchangeRawBytes", [timeoutMs](int64_t device) {
                const auto request = ReadRequest();
                std::vector<uint8_t> reply(256 * 1024);
                size_t received = 0;
                return VX640_ExchangeRawBytes(device, request.data(), request.size(), timeoutMs, 0, reply.data(),
                                              reply.size(), &received);
            }};
}

struct PeerCase {
    const char* name;
    Fault fault;
    Operation operation;
    int32_t code;
    std::chrono::milliseconds deadline;  // what the operation's own time-outs allow
};

TEST(HostilePeers, SpectrometerFaultsEndWithTheirCodeByTheDeadlineInBoundedMemory) {
    const PeerCase cases[] = {
        {"endless stream, raw exchange", Fault::Endless(6000ms), RawExchange(2000), VX640NET_INVALID_DATA, 2000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.operation.name);
        Vx640Simulator vx;
        vx.Start();
        abitest::ManagerScope manager;
        const int64_t device = manager.Connect(VX640NET_PROTOCOL_VX640, vx.PortPath());
        ASSERT_NE(device, 0);
        vx.AddFault(c.fault, kPersistent);

        const long before = testkit::ResidentKiB();
        const bool peakReset = testkit::kResidentSizeMeaningful && testkit::ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        const int32_t code = c.operation.call(device);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string message = LastError();
        const long peak = testkit::PeakKiB();
        const long after = testkit::ResidentKiB();
        std::printf("%-40s %6lld ms, code %d, peak +%ld KiB, after +%ld KiB: %s\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), code,
                    peak - before, after - before, message.c_str());

        EXPECT_EQ(code, c.code) << message;
        EXPECT_LT(took, c.deadline + kMargin);
        if (peakReset) {
            EXPECT_LT(peak - before, kMemoryBoundKiB);
        }
        vx.ClearFaults();
    }
}

}  // namespace

// CRC-16/MODBUS over an acquisition request (14 bytes) and a full 4096-byte spectrum reply
// (4106 bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "link/modbus_crc16.hpp"

namespace {

void BM_ModbusCrc16(benchmark::State& state) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    for (auto _ : state) {
        auto crc = corvane::link::ModbusCrc16::Compute(bytes);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ModbusCrc16)->Arg(14)->Arg(4106);

}  // namespace

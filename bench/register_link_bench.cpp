// The register link over a pseudo-terminal with the platform port:
//  - round trip of a 14-byte and a 4106-byte register frame through an echoing peer thread;
//  - CPU time spent waiting 2 s for a reply that never comes, the reader's OS wait against a
//    1 ms polling loop (the polling reader exists here only, for the comparison).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "link/register_frame_codec.hpp"
#include "link/register_frame_reader.hpp"
#include "link/response_frame_validator.hpp"
#include "serial/serial_port.hpp"
#include "support/pty_pair.hpp"

namespace {

using namespace corvane;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

double ThreadCpuMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sends back whatever arrives on the master side.
class EchoPeer {
public:
    explicit EchoPeer(int master)
        : thread_([master](std::stop_token stop) {
              uint8_t buf[8192];
              while (!stop.stop_requested()) {
                  pollfd p{master, POLLIN, 0};
                  if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
                  const ssize_t n = ::read(master, buf, sizeof buf);
                  for (ssize_t done = 0; n > 0 && done < n;) {
                      const ssize_t w = ::write(master, buf + done, static_cast<std::size_t>(n - done));
                      if (w > 0) {
                          done += w;
                      } else {
                          pollfd o{master, POLLOUT, 0};
                          ::poll(&o, 1, 20);
                      }
                  }
              }
          }) {}

private:
    std::jthread thread_;
};

// The 1 ms polling reader, for comparison only: asks for the bytes waiting, takes at most what
// the frame still needs, sleeps 1 ms when nothing came. Register frames, first-byte and gap
// time-outs only (enough for these measurements).
Bytes PolledRead(serial::ISerialPort& port, const Bytes& request, const serial::CommunicationTimeouts& t) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Clock::time_point last{};
    std::size_t expected = 4, received = 0;
    Bytes buffer(8);
    for (;;) {
        if (received >= expected) {
            buffer.resize(expected);
            link::ResponseFrameValidator::Validate(buffer, request, request[0], link::ProtocolProfile::VX640);
            return buffer;
        }
        const std::size_t waiting = port.BytesToRead();
        std::size_t n = 0;
        if (waiting > 0) {
            n = port.Read(std::span<uint8_t>(buffer.data() + received, std::min(expected - received, waiting)),
                          milliseconds(0));
        }
        if (n > 0) {
            received += n;
            last = Clock::now();
            if (received == 4 && expected == 4) expected = 8;
            if (received == 8 && expected == 8) expected = ((std::size_t(buffer[6]) << 8) | buffer[7]) + 10;
            if (buffer.size() < expected) buffer.resize(expected);
            continue;
        }
        const auto now = Clock::now();
        if (received == 0 && now - start >= t.FirstByteTimeout()) throw TimeoutError("first byte");
        if (received > 0 && now - last >= t.InterByteTimeout()) throw TimeoutError("gap");
        CancellableSleep(milliseconds(1), {});
    }
}

struct Line {
    testsupport::PtyPair pty;
    std::unique_ptr<serial::ISerialPort> port;
    Line() : port(serial::CreatePlatformPort(pty.SlavePath())) {
        port->Open();
        pty.CloseSlaveHold();
    }
};

Bytes ReadRequest(std::size_t dataBytes) {
    Bytes data(dataBytes);
    for (std::size_t i = 0; i < dataBytes; ++i) data[i] = static_cast<uint8_t>(i);
    return link::ModbusCrc16::Append(
        link::RegisterFrameCodec::CreateBody(0x01, 0xA5, 0x0A, 0, std::span<const uint8_t>(data)));
}

template <bool Polled>
void BM_RoundTrip(benchmark::State& state) {
    Line line;
    EchoPeer peer(line.pty.Master());
    const Bytes request = ReadRequest(static_cast<std::size_t>(state.range(0)));
    const serial::CommunicationTimeouts t(milliseconds(2000), milliseconds(5000), milliseconds(1000));
    for (auto _ : state) {
        line.port->Write(request);
        Bytes reply =
            Polled ? PolledRead(*line.port, request, t)
                   : link::RegisterFrameReader::ReadPolledFrameAsync(*line.port, request, 0x01, 65545, t, {},
                                                                     link::ProtocolProfile::VX640, "设备响应帧", false);
        if (reply.size() != request.size()) state.SkipWithError("short reply");
        benchmark::DoNotOptimize(reply);
    }
    state.SetLabel(std::to_string(request.size()) + "-byte frame");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size() * 2));
}
BENCHMARK_TEMPLATE(BM_RoundTrip, false)->Name("RoundTrip/OsWait")->Arg(4)->Arg(4096)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, true)->Name("RoundTrip/Polling1ms")->Arg(4)->Arg(4096)->UseRealTime();

// One 2 s wait for a reply that never comes; the counter is the CPU time of the waiting thread.
template <bool Polled>
void BM_SilentWait(benchmark::State& state) {
    Line line;
    const Bytes request = ReadRequest(0);
    const serial::CommunicationTimeouts t(milliseconds(2000), milliseconds(2000), milliseconds(2000));
    double cpu = 0;
    for (auto _ : state) {
        const double before = ThreadCpuMs();
        try {
            if (Polled) {
                PolledRead(*line.port, request, t);
            } else {
                link::RegisterFrameReader::ReadPolledFrameAsync(*line.port, request, 0x01, 65545, t, {},
                                                                link::ProtocolProfile::VX640, "设备响应帧", false);
            }
            state.SkipWithError("a reply came");
        } catch (const TimeoutError&) {}
        cpu += ThreadCpuMs() - before;
    }
    state.counters["cpu_ms_per_wait"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK_TEMPLATE(BM_SilentWait, false)
    ->Name("SilentWait2s/OsWait")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SilentWait, true)
    ->Name("SilentWait2s/Polling1ms")
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The VX640 framed exchange over the library's real POSIX port on a pseudo-terminal, with a small
// scripted peer on the master side: large replies arriving in pieces, acknowledgements and
// refusals, a silent line and cancellation while the port waits in the OS.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "link/modbus_crc16.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/vx640_device_exception.hpp"
#include "protocol/vx640_protocol_exchange.hpp"
#include "serial/serial_port.hpp"
#include "support/pty_pair.hpp"
#include "support/read_response.hpp"

namespace {

using namespace corvane;
namespace Adapter = protocol::VX640ProtocolAdapter;
using Bytes = std::vector<uint8_t>;
using PortPtr = std::shared_ptr<serial::ISerialPort>;
using std::chrono::milliseconds;

// The length of the VX640 request at the start of `buffer`, 0 while it is not yet known.
std::size_t RequestLength(const Bytes& buffer) {
    if (buffer.size() < 4) return 0;
    if (buffer[1] == 0xA5) return (buffer[3] == 0x0A || buffer[3] == 0x4F) ? 14 : 8;
    if (buffer[1] == 0xA6) return buffer.size() < 8 ? 0 : ((std::size_t{buffer[6]} << 8) | buffer[7]) + 10;
    return 1;  // not a request start: skip the byte
}

// The device side of a pseudo-terminal: collects complete requests and answers each with what
// the responder returns (nothing for silence). Never blocks longer than a short poll, so the
// destructor always ends it.
class PtyPeer {
public:
    using Responder = std::function<std::optional<Bytes>(const Bytes& request)>;

    explicit PtyPeer(Responder responder) : responder_(std::move(responder)), master_(pty_.Master()) {
        worker_ = std::thread([this] { Run(); });
    }
    ~PtyPeer() {
        stop_ = true;
        worker_.join();
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& SlaveName() const { return pty_.SlavePath(); }
    // Once the port under test holds the slave, the pair's own hold on it can go.
    void PortOpened() { pty_.CloseSlaveHold(); }
    std::vector<Bytes> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void Run() {
        Bytes pending;
        uint8_t chunk[4096];
        while (!stop_) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) continue;
            pending.insert(pending.end(), chunk, chunk + n);
            for (std::size_t length; (length = RequestLength(pending)) != 0 && pending.size() >= length;) {
                const Bytes request(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
                if (length == 1) continue;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                if (auto reply = responder_(request)) Send(*reply);
            }
        }
    }

    void Send(const Bytes& reply) {
        std::size_t sent = 0;
        while (sent < reply.size() && !stop_) {
            const ssize_t n = ::write(master_, reply.data() + sent, reply.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            pollfd pfd{master_, POLLOUT, 0};
            ::poll(&pfd, 1, 20);
        }
    }

    testsupport::PtyPair pty_;
    Responder responder_;
    int master_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
};

PortPtr OpenPort(PtyPeer& peer) {
    PortPtr port = serial::CreatePlatformPort(peer.SlaveName());
    port->Open();
    peer.PortOpened();
    return port;
}

Bytes Frame(Bytes body) { return link::ModbusCrc16::Append(body); }

TEST(VX640ExchangePty, FullSpectrumArrivesInPiecesAndDecodes) {
    const auto* sensor = protocol::SpectrometerFactory::GetById(0x5F01);  // 4096 px: 8202-byte reply
    ASSERT_NE(sensor, nullptr);
    std::vector<int32_t> samples(4096);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>((i * 977) % 65536);
    const Bytes payload = testsupport::EncodeSamples(samples, 2);

    PtyPeer peer([&](const Bytes& request) -> std::optional<Bytes> {
        return testsupport::MakeReadResponse(payload, request[3], request[0]);
    });
    const PortPtr port = OpenPort(peer);
    Adapter::SerialPortSessionContext session(port.get(), 0x02, {});

    const auto spectrum = Adapter::GetSpectra(session, sensor, 5000, 2, 0);
    EXPECT_EQ(spectrum.rawPixels, samples);
    EXPECT_EQ(spectrum.trailingBlackPixels.size(), 20u);
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0][0], 0x02);
    EXPECT_TRUE(link::ModbusCrc16::IsIntact(peer.Requests()[0]));
}

TEST(VX640ExchangePty, AcknowledgementAndRefusal) {
    PtyPeer peer([](const Bytes& request) -> std::optional<Bytes> {
        if (request[3] == 0x26) return Frame({request[0], 0x86, 0x00, 0x04});  // the filter is refused
        return Frame({request[0], 0xA6});
    });
    const PortPtr port = OpenPort(peer);
    Adapter::SerialPortSessionContext session(port.get(), 0x03, {});

    EXPECT_TRUE(Adapter::SetAverageTimes(session, 5));
    try {
        Adapter::SetFilterState(session, true);
        ADD_FAILURE() << "no device error";
    } catch (const protocol::VX640DeviceException& e) {
        EXPECT_EQ(e.DeviceAddress(), 0x03);
        EXPECT_EQ(e.ErrorCode(), 4);
    }
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], Frame({0x03, 0xA6, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05}));
}

TEST(VX640ExchangePty, SilentLineTimesOut) {
    PtyPeer peer([](const Bytes&) -> std::optional<Bytes> { return std::nullopt; });
    const PortPtr port = OpenPort(peer);
    const Bytes request = Frame({0x01, 0xA5, 0x00, 0x12, 0x00, 0x00});
    try {
        Adapter::SendNReadData(port, request, 0, 64);
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "等待设备响应帧首字节超时（250 ms）。");
    }
}

TEST(VX640ExchangePty, CancellationEndsTheWaitInThePort) {
    std::promise<void> requested;
    std::atomic<bool> signalled{false};
    PtyPeer peer([&](const Bytes&) -> std::optional<Bytes> {
        if (!signalled.exchange(true)) requested.set_value();
        return std::nullopt;
    });
    const PortPtr port = OpenPort(peer);
    std::stop_source source;
    Adapter::SerialPortSessionContext session(port.get(), 0x01, source.get_token());

    auto pending = std::async(std::launch::async, [&] {
        try {
            Adapter::SendNReadData(session, Frame({0x01, 0xA5, 0x00, 0x00, 0x00, 0x00}), 500, 64);  // waits 2000 ms
            return std::string("no error");
        } catch (const CancelledError& e) {
            return std::string(e.what());
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    });
    // Cancel once the request has reached the device, i.e. while the port waits for the reply.
    ASSERT_EQ(requested.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    source.request_stop();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get(), "The operation was canceled.");
}

}  // namespace

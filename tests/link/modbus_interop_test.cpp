// Modbus-RTU against an independent implementation: a libmodbus RTU server holding the text
// registers on one pseudo-terminal, the platform port on another, the two joined by a byte
// bridge (a null-modem cable). Requests come from ModbusTextCodec, replies are read by the frame
// reader in Modbus mode.
#include <gtest/gtest.h>

#ifdef CORVANE_HAVE_LIBMODBUS

#  include <modbus/modbus.h>
#  include <poll.h>
#  include <unistd.h>

#  include <atomic>
#  include <cerrno>
#  include <thread>

#  include "common/errors.hpp"
#  include "link/modbus_crc16.hpp"
#  include "link/modbus_text_codec.hpp"
#  include "link/register_frame_reader.hpp"
#  include "link_test_util.hpp"
#  include "serial/serial_port.hpp"
#  include "support/pty_pair.hpp"

namespace corvane::link {
namespace {

using namespace corvane::linktest;

// Copies bytes both ways between two pty masters until stopped.
class PtyBridge {
public:
    PtyBridge(int a, int b) : thread_([this, a, b](std::stop_token stop) { Run(a, b, stop); }) {}

private:
    static void Run(int a, int b, const std::stop_token& stop) {
        uint8_t buf[4096];
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                const int to = i == 0 ? b : a;
                for (ssize_t done = 0; n > 0 && done < n;) {
                    const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
                    if (w > 0)
                        done += w;
                    else if (errno != EAGAIN && errno != EINTR)
                        break;
                }
            }
            if ((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR)) std::this_thread::sleep_for(milliseconds(5));
        }
    }
    std::jthread thread_;
};

constexpr int kRegisters = 0x3C;  // the six items, 10 registers each

// A libmodbus RTU server for unit 1 on `path`, answering until destroyed.
class LibmodbusServer {
public:
    explicit LibmodbusServer(const std::string& path) {
        ctx_ = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
        if (!ctx_) throw std::runtime_error("modbus_new_rtu failed");
        modbus_set_slave(ctx_, 1);
        if (modbus_connect(ctx_) != 0)
            throw std::runtime_error(std::string("modbus_connect: ") + modbus_strerror(errno));
        map_ = modbus_mapping_new(0, 0, kRegisters, 0);
        modbus_set_indication_timeout(ctx_, 0, 50000);  // lets the loop see the stop request
    }
    ~LibmodbusServer() {
        thread_ = {};  // join first
        modbus_mapping_free(map_);
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    // Before Start only: the text of the item starting at `reg`, two characters per register.
    void SetText(int reg, std::string_view text) {
        for (int i = 0; i < 10; ++i) {
            const auto at = [&](std::size_t k) -> uint16_t { return k < text.size() ? uint8_t(text[k]) : 0; };
            map_->tab_registers[reg + i] = static_cast<uint16_t>(at(2 * i) << 8 | at(2 * i + 1));
        }
    }
    void Start() {
        thread_ = std::jthread([this](std::stop_token stop) {
            uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
            while (!stop.stop_requested()) {
                const int rc = modbus_receive(ctx_, query);
                if (rc > 0) modbus_reply(ctx_, query, rc, map_);
            }
        });
    }

private:
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    std::jthread thread_;
};

class ModbusInterop : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<LibmodbusServer>(serverSide.SlavePath());
        server->SetText(0x00, "VX640-NIR");
        server->SetText(0x0A, "");
        server->SetText(0x14, "600 l/mm");
        server->SetText(0x1E, "25um");
        server->SetText(0x28, "12345678901234567890");
        server->SetText(0x32, "OD2");
        server->Start();
        serverSide.CloseSlaveHold();
        port = serial::CreatePlatformPort(hostSide.SlavePath());
        port->Open();
        hostSide.CloseSlaveHold();
    }
    void TearDown() override {
        port->Close();
        server.reset();
    }

    Bytes Exchange(const Bytes& request, int firstByteMs = 2000) {
        port->DiscardInBuffer();
        port->Write(request);
        return RegisterFrameReader::ReadPolledFrameAsync(*port, request, request[0], 65545,
                                                         Timeouts(firstByteMs, 2000, 250), {}, ProtocolProfile::VX640,
                                                         "设备响应帧", true);
    }
    std::string ReadText(ModbusFuncItem item) {
        const Bytes reply = Exchange(ModbusTextCodec::CreateReadRequest(item));
        EXPECT_EQ(reply.size(), 25u);
        return ModbusTextCodec::DecodeText(reply);
    }

    testsupport::PtyPair serverSide;
    testsupport::PtyPair hostSide;
    PtyBridge bridge{serverSide.Master(), hostSide.Master()};
    std::unique_ptr<LibmodbusServer> server;
    std::unique_ptr<serial::ISerialPort> port;
};

TEST_F(ModbusInterop, ReadsEveryTextItem) {
    EXPECT_EQ(ReadText(ModbusFuncItem::ProductClass), "VX640-NIR");
    EXPECT_EQ(ReadText(ModbusFuncItem::CustomerName), "");
    EXPECT_EQ(ReadText(ModbusFuncItem::Grating), "600 l/mm");
    EXPECT_EQ(ReadText(ModbusFuncItem::Slit), "25um");
    EXPECT_EQ(ReadText(ModbusFuncItem::CylindricalLens), "12345678901234567890");
    EXPECT_EQ(ReadText(ModbusFuncItem::OpticalFilter), "OD2");
}

TEST_F(ModbusInterop, WritesAreAcknowledgedAndReadBack) {
    for (const std::string text : {"ACME Optics", "", "abcdefghijklmnopqrst", "x"}) {
        SCOPED_TRACE(text);
        const Bytes request = ModbusTextCodec::CreateWriteRequest(ModbusFuncItem::CustomerName, text);
        const Bytes ack = Exchange(request);
        EXPECT_EQ(ack, WithCrc(Bytes(request.begin(), request.begin() + 6)));  // address, 0x10, register, count
        EXPECT_EQ(ReadText(ModbusFuncItem::CustomerName), text);
    }
    // A single-register write is echoed whole.
    const Bytes single = WithCrc({0x01, 0x06, 0x00, 0x32, 0x41, 0x42});
    EXPECT_EQ(Exchange(single), single);
    EXPECT_EQ(ReadText(ModbusFuncItem::OpticalFilter), "AB2");
}

// Peer behaviour the reader must live with: an exception reply to a read is taken for a
// byte count that does not fit, and a request for another unit gets no answer at all.
TEST_F(ModbusInterop, ExceptionRepliesAndOtherUnits) {
    const Bytes pastTheMap = WithCrc({0x01, 0x03, 0x00, 0x3C, 0x00, 0x0A});
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { Exchange(pastTheMap); }),
              "Modbus 响应的数据字节数与请求的寄存器数量不一致。");
    EXPECT_EQ(ReadText(ModbusFuncItem::Slit), "25um");  // the next exchange drops the rest of it

    // (libmodbus then takes the next frame on the line for the other unit's reply and ignores
    // it, as on a multi-drop bus; so this comes last.)
    Bytes otherUnit = ModbusTextCodec::CreateReadRequest(ModbusFuncItem::Slit);
    otherUnit[0] = 0x02;
    otherUnit = WithCrc(Bytes(otherUnit.begin(), otherUnit.end() - 2));
    EXPECT_EQ(MessageOf<TimeoutError>([&] { Exchange(otherUnit, 300); }), "等待设备响应帧首字节超时（300 ms）。");
}

}  // namespace
}  // namespace corvane::link

#else

TEST(ModbusInterop, RequiresLibmodbus) { GTEST_SKIP() << "built without libmodbus"; }

#endif

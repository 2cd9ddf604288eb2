// Raw byte and frame exchanges, pixel segments, user I/O lines and Modbus text items against the
// simulated VX640 over a pseudo-terminal; request checks against an in-memory line that records
// whether a port was ever created.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "controller/vx640_controller.hpp"
#include "link/modbus_crc16.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/read_response.hpp"
#include "support/scripted_port.hpp"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::Vx640Options;
using sim::Vx640Simulator;
using Bytes = std::vector<uint8_t>;
using testsupport::frames::WithCrc;

class RawSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_unique<Vx640Simulator>(options);
        device->Start();
        path = device->PortPath();
        controller = std::make_unique<VX640Controller>(path);
    }
    void TearDown() override {
        controller->CloseManagedAsync();
        controller.reset();
        device->Stop();
    }

    Vx640Options options;
    std::unique_ptr<Vx640Simulator> device;
    std::unique_ptr<VX640Controller> controller;
    std::string path;
};

// ---- Raw bytes -------------------------------------------------------------------------------

TEST_F(RawSimTest, RawRequestGoesOutUnchangedAndEveryReplyByteComesBack) {
    // A read of the temperature addressed to 1, sent as built.
    const Bytes request = WithCrc({0x01, 0xA5, 0x00, 0x03, 0x00, 0x00});
    device->SetItem(0x03, {0x01, 0x02});
    const Bytes reply = controller->ExchangeRawBytesAsync(request, 500);
    // The device records its reply just after writing it; wait for that before comparing.
    ASSERT_TRUE(device->WaitForRequests(1, 2s));
    ASSERT_EQ(device->Requests().size(), 1u);
    EXPECT_EQ(device->Requests()[0].bytes, request);
    EXPECT_EQ(reply, device->Requests()[0].reply);
    EXPECT_EQ(reply.size(), 12u);

    // Another address is not replaced: the device ignores it and nothing comes back.
    device->ClearRequests();
    const Bytes other = WithCrc({0x05, 0xA5, 0x00, 0x03, 0x00, 0x00});
    EXPECT_TRUE(controller->ExchangeRawBytesAsync(other, 200).empty());
    ASSERT_TRUE(device->WaitForRequests(1, 2s));
    EXPECT_EQ(device->Requests()[0].bytes, other);
    EXPECT_FALSE(device->Requests()[0].addressed);
}

TEST_F(RawSimTest, RawReplyLeadingGarbageIsReturnedToo) {
    device->AddFault(Fault::LeadingGarbage({0x55, 0xAA}));
    const Bytes reply = controller->ExchangeRawBytesAsync(WithCrc({0x01, 0xA5, 0x00, 0x03, 0x00, 0x00}), 500);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[0], 0x55);
    EXPECT_EQ(reply[1], 0xAA);
    EXPECT_EQ(reply.size(), 14u);
}

// ---- Frames ----------------------------------------------------------------------------------

TEST_F(RawSimTest, FrameRequestCarriesTheControllerAddressAndAFreshCrc) {
    device->SetAddress(7);
    ASSERT_EQ(controller->GetDeviceAddressCodeCore(1), 7);
    device->ClearRequests();
    device->SetItem(0x04, {0x01, 0xF4});
    // Built for address 9 with a wrong CRC.
    const Bytes request{0x09, 0xA5, 0x00, 0x04, 0x00, 0x00, 0xDE, 0xAD};
    const auto exchange = controller->ExchangeFrameAsync(request, 500, 500, 64);
    ASSERT_TRUE(device->WaitForRequests(1, 2s));
    ASSERT_EQ(device->Requests().size(), 1u);
    EXPECT_EQ(device->Requests()[0].bytes, exchange.Sent);
    EXPECT_EQ(exchange.Sent, WithCrc({0x07, 0xA5, 0x00, 0x04, 0x00, 0x00}));
    EXPECT_EQ(exchange.Reply, device->Requests()[0].reply);
    EXPECT_EQ(exchange.Reply[0], 0x07);
    EXPECT_EQ(Bytes(exchange.Reply.begin() + 8, exchange.Reply.end() - 2), (Bytes{0x01, 0xF4}));
}

TEST_F(RawSimTest, DeviceErrorReplyIsReturnedNotRaised) {
    device->RejectItem(0x04, 0x0002, sim::Access::Read);
    const auto exchange = controller->ExchangeFrameAsync(WithCrc({0x01, 0xA5, 0x00, 0x04, 0x00, 0x00}), 500, 500, 64);
    EXPECT_EQ(exchange.Reply, WithCrc({0x01, 0x85, 0x00, 0x02}));
}

TEST_F(RawSimTest, FrameExchangeTimesOutAndRejectsBadReplies) {
    device->AddFault(Fault::Silence());
    try {
        controller->ExchangeFrameAsync(WithCrc({0x01, 0xA5, 0x00, 0x04, 0x00, 0x00}), 150, 150, 64);
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("设备响应帧"), std::string::npos) << e.what();
    }
    device->AddFault(Fault::CorruptCrc());
    EXPECT_THROW(controller->ExchangeFrameAsync(WithCrc({0x01, 0xA5, 0x00, 0x04, 0x00, 0x00}), 500, 500, 64),
                 InvalidDataError);
    // Modbus frames time out with the description of a plain reply.
    device->AddFault(Fault::Silence());
    try {
        controller->ExchangeFrameAsync(WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x02}), 150, 150, 64);
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_NE(std::string(e.what()).find("响应帧"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("设备响应帧"), std::string::npos) << e.what();
    }
}

TEST_F(RawSimTest, ModbusFramesReadAndWriteHoldingRegisters) {
    device->SetModbusText(sim::ModbusTextItem::Grating, "AB");
    // 03 for the two registers of the grating item (0x14).
    const auto read = controller->ExchangeFrameAsync(WithCrc({0x01, 0x03, 0x00, 0x14, 0x00, 0x02}), 500, 500, 64);
    EXPECT_EQ(read.Reply, WithCrc({0x01, 0x03, 0x04, 'A', 'B', 0x00, 0x00}));

    // 10 for 2 registers carries byte count 4 and is 13 bytes long.
    const Bytes write = WithCrc({0x01, 0x10, 0x00, 0x1E, 0x00, 0x02, 0x04, 'x', 'y', 'z', 0x00});
    ASSERT_EQ(write.size(), 13u);
    const auto written = controller->ExchangeFrameAsync(write, 500, 500, 64);
    EXPECT_EQ(written.Reply, WithCrc({0x01, 0x10, 0x00, 0x1E, 0x00, 0x02}));
    // Only the two registers change; the rest of the item's text stays.
    EXPECT_EQ(device->ModbusText(sim::ModbusTextItem::Slit).substr(0, 4), std::string("xyz\0", 4));

    // 06 is echoed.
    const Bytes single = WithCrc({0x01, 0x06, 0x00, 0x28, 0x51, 0x52});
    EXPECT_EQ(controller->ExchangeFrameAsync(single, 500, 500, 64).Reply, single);
    EXPECT_EQ(device->ModbusText(sim::ModbusTextItem::CylindricalLens).substr(0, 2), "QR");
}

// ---- Request checks: nothing is opened -------------------------------------------------------

class RawRequestCheckTest : public ::testing::Test {
protected:
    std::shared_ptr<testsupport::ScriptedLine> line = std::make_shared<testsupport::ScriptedLine>();
    VX640Controller controller{"/dev/memory0", line->Factory()};
};

TEST_F(RawRequestCheckTest, FrameRequestsAreCheckedBeforeThePortOpens) {
    const Bytes read = WithCrc({0x01, 0xA5, 0x00, 0x04, 0x00, 0x00});
    const char* kShort = "请求帧至少需要 8 字节。";
    const char* kLength = "Modbus 03/06 请求须为 8 字节（含两字节 CRC）。";
    const char* kCount03 = "03 请求的寄存器数量须为 1 至 125。";
    const char* kCount10 = "10 请求的寄存器数量或数据长度无效。";
    const char* kRange = "Specified argument was out of the range of valid values.";
    struct Row {
        const char* name;
        Bytes request;
        int32_t firstByte, frame, maximum;
        const char* message;
        const char* parameter;
    };
    const Row rows[] = {
        {"seven bytes", {0x01, 0xA5, 0x00, 0x04, 0x00, 0x00, 0x00}, 500, 500, 64, kShort, "request"},
        {"first-byte time-out 0", read, 0, 500, 64, kRange, "firstByteTimeoutMilliseconds"},
        {"frame time-out -1", read, 500, -1, 64, kRange, "frameTimeoutMilliseconds"},
        {"maximum 9", read, 500, 500, 9, kRange, "maximumFrameLength"},
        {"03 of nine bytes", WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00}), 500, 500, 64, kLength, "request"},
        {"06 of nine bytes", WithCrc({0x01, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00}), 500, 500, 64, kLength, "request"},
        {"03 for 0 registers", WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x00}), 500, 500, 64, kCount03, "request"},
        {"03 for 126 registers", WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x7E}), 500, 500, 64, kCount03, "request"},
        {"10 of eight bytes", WithCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x01}), 500, 500, 64, kCount10, "request"},
        {"10 for 0 registers", WithCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}), 500, 500, 64, kCount10, "request"},
        {"10 for 124 registers", WithCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x7C, 0xF8}), 500, 500, 64, kCount10,
         "request"},
        {"10 with byte count 3 for 2 registers", WithCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x03, 1, 2, 3}), 500, 500,
         64, kCount10, "request"},
        {"10 one byte short", WithCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 1, 2, 3}), 500, 500, 64, kCount10,
         "request"},
        {"10 one byte long", WithCrc({0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 1, 2, 3, 4, 5}), 500, 500, 64, kCount10,
         "request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            controller.ExchangeFrameAsync(row.request, row.firstByte, row.frame, row.maximum);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.what(), ArgumentError::Compose(row.message, row.parameter));
        }
    }
    EXPECT_EQ(line->PortsCreated(), 0);
}

TEST_F(RawRequestCheckTest, RawRequestsAndOtherArgumentsAreCheckedBeforeThePortOpens) {
    const auto messageOf = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const ArgumentError& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(messageOf([&] { controller.ExchangeRawBytesAsync({}, 500); }),
              "请输入要发送的字节。 (Parameter 'request')");
    EXPECT_NE(
        messageOf([&] { controller.ExchangeRawBytesAsync(Bytes{1}, 0); }).find("(Parameter 'timeoutMilliseconds')"),
        std::string::npos);
    EXPECT_NE(messageOf([&] { controller.ReadModbusTextAsync(static_cast<link::ModbusFuncItem>(0x05), 500); }),
              "accepted");
    EXPECT_NE(
        messageOf([&] { controller.WriteModbusTextAsync(link::ModbusFuncItem::Slit, std::string(21, 'a'), 500); }),
        "accepted");
    EXPECT_NE(messageOf([&] { controller.ReadPixelSegment(2000, 100, 0); }).find("startPixel"), std::string::npos);
    EXPECT_NE(messageOf([&] { controller.ReadPixelSegment(0, 100, 2); }).find("singalSouurce"), std::string::npos);
    EXPECT_NE(messageOf([&] { controller.ReadPixelSegment(0, 0, 0); }).find("length"), std::string::npos);
    EXPECT_TRUE(line->Writes().empty());
}

TEST_F(RawRequestCheckTest, CancelledExchangesWriteNothing) {
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(controller.ExchangeRawBytesAsync(Bytes{1, 2, 3}, 500, cancelled.get_token()), CancelledError);
    EXPECT_THROW(controller.ExchangeFrameAsync(WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}), 500, 500, 64,
                                               cancelled.get_token()),
                 CancelledError);
    EXPECT_TRUE(line->Writes().empty());
    EXPECT_EQ(line->OpenPorts(), 0);
}

TEST_F(RawRequestCheckTest, LineReadingIsOneRequestAfterADiscard) {
    line->SetResponder([](std::span<const uint8_t> request) -> testsupport::ScriptedLine::Answer {
        return testsupport::frames::ReadReply(request, Bytes{0x00, 0x05});
    });
    EXPECT_EQ(controller.GetUserInputIO(), (Bytes{0x00, 0x05}));
    EXPECT_EQ(line->Writes().size(), 1u);
    EXPECT_EQ(line->Writes()[0][3], 0x08);
    EXPECT_EQ(line->Count(testsupport::ScriptedLine::EventKind::Discard), 1);
}

// ---- Pixel segments --------------------------------------------------------------------------

TEST_F(RawSimTest, PixelSegmentsReturnTheSamplesTheDeviceSent) {
    device->SetItemValue(0x00, 20000, 4);
    for (int32_t source : {0, 1}) {
        SCOPED_TRACE(source);
        const auto values = controller->ReadPixelSegment(1948, 100, source);
        const auto sent = device->LastSamples();
        ASSERT_EQ(values.size(), 100u);
        ASSERT_EQ(sent.size(), 100u);
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(static_cast<uint32_t>(values[i]), sent[i]) << i;
    }
    const auto requests = device->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].bytes[3], 0x4F);
    EXPECT_EQ(requests[1].bytes[7], 1);  // source
    EXPECT_THROW(controller->ReadPixelSegment(2000, 100, 0), ArgumentOutOfRangeError);
    EXPECT_EQ(device->Requests().size(), 2u);
}

// ---- User I/O lines --------------------------------------------------------------------------

TEST_F(RawSimTest, UserLinesAreReadAndSet) {
    device->SetInputLines(0x8003);
    EXPECT_EQ(controller->GetUserInputIO(), (Bytes{0x80, 0x03}));

    std::vector<int32_t> states(16, 0);
    states[0] = states[2] = states[15] = 1;
    EXPECT_TRUE(controller->WriteUserOutputIOStatus(states));
    EXPECT_EQ(device->OutputLines(), 0x8005);
    EXPECT_EQ(controller->GetUserOutputIO(), (Bytes{0x80, 0x05}));

    // A line state other than 0/1 is refused before anything is sent.
    device->ClearRequests();
    states[3] = 2;
    controller->SetPropagateItemErrors(true);
    EXPECT_THROW(controller->WriteUserOutputIOStatus(states), ArgumentError);
    controller->SetPropagateItemErrors(false);
    EXPECT_FALSE(controller->WriteUserOutputIOStatus(states));
    EXPECT_TRUE(device->Requests().empty());
    EXPECT_EQ(device->OutputLines(), 0x8005);
}

TEST_F(RawSimTest, LineReadsAreOneAttemptAndRaiseRefusals) {
    device->AddFault(Fault::Silence());
    EXPECT_THROW(controller->GetUserInputIO(), TimeoutError);
    EXPECT_EQ(device->Requests().size(), 1u);
    device->RejectItem(0x07, 0x0001, sim::Access::Read);
    EXPECT_THROW(controller->GetUserOutputIO(), protocol::VX640DeviceException);
}

// ---- Modbus text items -----------------------------------------------------------------------

TEST_F(RawSimTest, ModbusTextItemsAreReadAndWritten) {
    device->SetModbusText(sim::ModbusTextItem::Grating, "1200 l/mm");
    EXPECT_EQ(controller->ReadModbusTextAsync(link::ModbusFuncItem::Grating, 5000), "1200 l/mm");

    controller->WriteModbusTextAsync(link::ModbusFuncItem::OpticalFilter, "OD2 ND", 5000);
    EXPECT_EQ(device->ModbusText(sim::ModbusTextItem::OpticalFilter), "OD2 ND");
    EXPECT_EQ(controller->ReadModbusTextAsync(link::ModbusFuncItem::OpticalFilter, 5000), "OD2 ND");

    // Requests go out with the controller's address.
    device->SetAddress(4);
    ASSERT_EQ(controller->GetDeviceAddressCodeCore(1), 4);
    device->ClearRequests();
    EXPECT_EQ(controller->ReadModbusTextAsync(link::ModbusFuncItem::Grating, 5000), "1200 l/mm");
    ASSERT_EQ(device->Requests().size(), 1u);
    EXPECT_EQ(device->Requests()[0].bytes[0], 4);
    EXPECT_EQ(device->Requests()[0].bytes[1], 0x03);
}

}  // namespace
}  // namespace corvane::controller

// The board controller and manager with their default transport (the platform serial port)
// against the simulated QB730 on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "board/qb730_controller.hpp"
#include "board/qb730_device_exception.hpp"
#include "board/qb730_device_manager.hpp"
#include "board/qb730_protocol.hpp"
#include "common/errors.hpp"
#include "link/link_test_util.hpp"
#include "serial/serial_port.hpp"
#include "sim/qb730_simulator.hpp"

namespace corvane::board {
namespace {

using namespace corvane::linktest;
constexpr uint8_t kAddress = 0x51;

// Takes the code from the first 8 bytes of the unlock data, so the simulator expects what the
// controller sends and the tests need no copy of the code.
std::string AccessCode() {
    const Bytes unlock = Qb730Protocol::UnlockSerialNumber();
    return std::string(unlock.begin(), unlock.begin() + 8);
}

class BoardOnSim : public ::testing::Test {
protected:
    // The access code is in place before the simulator starts to answer, so an unlock cannot meet
    // a simulator without it.
    void SetUp() override {
        sim.SetAccessCode(AccessCode());
        sim.Start();
    }
    serial::SerialConnectionOptions Options() const {
        return serial::SerialConnectionOptions(sim.PortPath(), 115200, kAddress);
    }
    // The port is free again: another owner can take it exclusively.
    bool PortIsFree() const {
        auto other = serial::CreatePlatformPort(sim.PortPath());
        try {
            other->Open();
        } catch (const std::exception&) {
            return false;
        }
        // Closes the trial port at once; otherwise this check would itself hold the port and the
        // next connection would fail.
        other->Close();
        return true;
    }
    // Reduces the simulator's records to their raw bytes, so they can be compared with frames from
    // Qb730Protocol in the order received.
    std::vector<Bytes> Received() const {
        std::vector<Bytes> out;
        for (const auto& r : sim.Requests()) out.push_back(r.bytes);
        return out;
    }

    // Declared before the controller, so the controller is destroyed first and lets go of the port
    // while the simulator still exists.
    sim::Qb730Simulator sim;
    QB730Controller controller;
};

TEST_F(BoardOnSim, DiscoverConnectAndDriveTheBoard) {
    sim.SetFirmwareVersion(3, 7);
    sim.SetDuty(1, 250);
    QB730DeviceManager manager(std::make_unique<QB730Controller>());
    const std::vector<std::string> ports{sim.PortPath(), "/dev/corvane-no-such-port"};
    const auto found = manager.DiscoverAsync(ports, {}, 115200, kAddress, std::nullopt);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], DiscoveredDevice(sim.PortPath(), "QB730", "QB730SIM0001", "3.07"));
    EXPECT_TRUE(PortIsFree());  // the probe closed the port again

    const Qb730DeviceState state = manager.ConnectAsync(found[0], 115200, kAddress);
    EXPECT_EQ(state.Duties(), (Qb730DeviceState::DutyList{0, 250, 0, 0}));
    EXPECT_FALSE(PortIsFree());  // held while connected
    EXPECT_EQ(manager.ConnectedDevice(), found[0]);

    QB730Controller& board = manager.Controller();
    // Drops the requests of the discovery and the connection, so that the comparison below covers
    // the duty write alone.
    sim.ClearRequests();
    EXPECT_EQ(board.WriteDutyAsync(3, 1000), 1000);
    EXPECT_EQ(sim.Duty(3), 1000);
    // A duty write is two exchanges, the write and then a read of the same register. The read-back
    // is what lets the controller notice a board that acknowledges a value without taking it.
    EXPECT_EQ(Received(), (std::vector<Bytes>{Qb730Protocol::WriteRequest(kAddress, 3, Bytes{0x03, 0xE8}),
                                              Qb730Protocol::ReadRequest(kAddress, 3)}));

    EXPECT_EQ(board.WriteSerialNumberAsync("QB-NEW-7"), "QB-NEW-7");
    EXPECT_EQ(sim.SerialNumber(), "QB-NEW-7");
    EXPECT_EQ(board.ReadAsync().SerialNumber(), "QB-NEW-7");
    // The 250 was read when connecting and the 1000 was written above. Changing the serial number
    // in between disturbed neither.
    EXPECT_EQ(board.State()->Duties(), (Qb730DeviceState::DutyList{0, 250, 0, 1000}));

    // Writes answered with data replies instead of compact acknowledgements.
    sim.SetCompactAcknowledgement(false);
    EXPECT_EQ(board.WriteDutyAsync(0, 5), 5);

    manager.ShutdownAsync();
    EXPECT_TRUE(PortIsFree());
}

TEST_F(BoardOnSim, RefusalsAndReadBackMismatches) {
    controller.ConnectAsync(Options());
    // Refuses writes to register 2 and leaves reads of it working, so the failure belongs to the
    // write and not to the read-back.
    sim.RejectRegister(0x02, 0x0042, sim::Access::Write);
    EXPECT_EQ(MessageOf<Qb730DeviceException>([&] { controller.WriteDutyAsync(2, 10); }),
              "QB730 设备 0x51 拒绝功能 0xA4、寄存器 0x0002，错误码 0x0042。");
    EXPECT_FALSE(controller.State());
    EXPECT_TRUE(PortIsFree());  // a failed operation leaves the board disconnected

    sim.ClearRejections();
    controller.ConnectAsync(Options());
    // The write is acknowledged but the register keeps its 0, so the read-back differs from 600.
    // The message counts LEDs from 1, which makes register 0 LED1.
    sim.FreezeRegister(0x00);
    EXPECT_EQ(MessageOf<InvalidDataError>([&] { controller.WriteDutyAsync(0, 600); }),
              "LED1 回读值 0 与写入值 600 不一致。");
    EXPECT_FALSE(controller.State());

    // A board with another access code refuses the unlock; the serial number is never written.
    controller.ConnectAsync(Options());
    // Picks a code that surely differs from the real one, whichever that is.
    sim.SetAccessCode("00000000" == AccessCode() ? "11111111" : "00000000");
    sim.ClearRequests();
    const std::string message = MessageOf<Qb730DeviceException>([&] { controller.WriteSerialNumberAsync("X-1"); });
    EXPECT_EQ(message, "QB730 设备 0x51 拒绝功能 0xA4、寄存器 0x001F，错误码 0x0004。");
    EXPECT_EQ(message.find(AccessCode()), std::string::npos);
    // The one request is the unlock. Its refusal ends the operation before the serial number is
    // sent.
    EXPECT_EQ(sim.RequestCount(), 1u);
    EXPECT_EQ(sim.SerialNumber(), "QB730SIM0001");
}

TEST_F(BoardOnSim, LineFaults) {
    struct Case {
        const char* name;
        sim::Fault fault;
        const char* message;
    };
    // A serial number reply has 26 bytes: 8 of header, 16 of data and 2 of CRC. With 3 extra bytes
    // in front, 09 00 lands in the length field, and 0x0900 + 10 = 2314 exceeds the limit of 74.
    // Cut after 9 bytes, the reply still has its full header, so the 26 expected bytes are known.
    const Case cases[] = {
        {"crc", sim::Fault::CorruptCrc(), "响应帧 CRC 校验失败。"},
        // The reply shifted by 3 bytes: its register and offset fields read as a length.
        {"garbage", sim::Fault::LeadingGarbage({0x51, 0xA3, 0x00}), "设备声明的响应长度 2314 超过允许上限 74。"},
        {"silence", sim::Fault::Silence(), "等待响应帧首字节超时（1500 ms）。"},
        {"truncated", sim::Fault::Truncate(9), "接收响应帧中断：已收到 9/26 字节，连续 1500 ms 无新数据。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller.ConnectAsync(Options());
        // Added after connecting, because connecting reads the serial number too and would meet
        // the fault first. The filter limits it to reads of register 0x09.
        sim.AddFault(c.fault, 1, sim::FaultFilter{0xA3, 0x09});
        try {
            controller.ReadSerialNumberAsync();
            ADD_FAILURE() << "no failure";
        } catch (const TimeoutError& e) {
            EXPECT_STREQ(e.what(), c.message);
        } catch (const InvalidDataError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(controller.State());
        EXPECT_TRUE(PortIsFree());
    }
    // A board that comes back after a fault is simply connected again.
    EXPECT_EQ(controller.ConnectAsync(Options()).SerialNumber(), "QB730SIM0001");
}

TEST_F(BoardOnSim, UnpluggedBoard) {
    controller.ConnectAsync(Options());
    // Hangs up at the read of register 0, the first duty. The connection is complete by then, so
    // the loss hits the later ReadAsync.
    sim.AddFault(sim::Fault::HangUp(), 1, sim::FaultFilter{0xA3, 0x00});
    EXPECT_EQ(MessageOf<EndOfStreamError>([&] { controller.ReadAsync(); }), "串口已关闭。");
    EXPECT_FALSE(controller.State());
    EXPECT_FALSE(controller.PortName());
}

}  // namespace
}  // namespace corvane::board

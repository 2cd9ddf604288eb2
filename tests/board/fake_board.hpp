// An in-memory QB730 board for controller tests: a register model answering as the responder of
// the scripted in-memory line. Every write to the port is a request; the board answers it as a
// real board would (data replies, compact acknowledgements, refusals) unless a test installs a
// reply of its own for the next requests. The transports it makes go through the controller's factory seam.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/qb730_controller.hpp"
#include "board/qb730_protocol.hpp"
#include "link/link_test_util.hpp"
#include "link/modbus_crc16.hpp"
#include "link/protocol_profile.hpp"
#include "serial/serial_transport.hpp"
#include "support/scripted_port.hpp"

namespace corvane::boardtest {

using namespace corvane::linktest;
using board::Qb730Protocol;
using testsupport::ScriptedLine;
using testsupport::TimelineStep;
using testsupport::Trickle;

// A reply of the test's own: the steps to play (none: silence).
using Scripted = std::vector<TimelineStep>;

class FakeBoard {
public:
    explicit FakeBoard(uint8_t address = 0x51) : address_(address) { SetSerialNumber("QB-0001"); }

    // Register contents.
    std::array<uint16_t, 4> duties{100, 200, 300, 400};
    std::array<uint8_t, 16> serial{};
    std::array<uint8_t, 2> firmware{1, 5};
    // The unlock bytes the board accepts at register 0x1F.
    std::vector<uint8_t> unlockCode = Qb730Protocol::UnlockSerialNumber();
    // Characters of a written serial number that the board keeps (a board with less storage).
    std::size_t serialCapacity = 16;
    // Delay of every modelled reply.
    std::chrono::milliseconds delay{2};

    void SetSerialNumber(const std::string& text) {
        serial.fill(0);
        std::copy(text.begin(), text.end(), serial.begin());
    }

    // The next request is answered with `steps` instead of the model (which then does nothing).
    void Script(Scripted steps) {
        std::lock_guard lock(m_);
        scripted_.push_back(std::move(steps));
    }
    // Every request for which `when` holds is answered by `reply` instead of the model.
    void Override(std::function<bool(const Bytes&)> when, std::function<Scripted(const Bytes&)> reply) {
        std::lock_guard lock(m_);
        overrides_.push_back({std::move(when), std::move(reply)});
    }

    void ClearOverrides() {
        std::lock_guard lock(m_);
        overrides_.clear();
    }

    // Every request received, in order, over all ports this board was reached through.
    std::vector<Bytes> Requests() {
        std::lock_guard lock(m_);
        return requests_;
    }
    bool Unlocked() {
        std::lock_guard lock(m_);
        return unlocked_;
    }
    // The lines of the ports made by Factory(), oldest first (each transport has its own).
    std::vector<std::shared_ptr<ScriptedLine>> Ports() {
        std::lock_guard lock(m_);
        return ports_;
    }
    // (port name, baud rate) of every transport made.
    std::vector<std::pair<std::string, int32_t>> Made() {
        std::lock_guard lock(m_);
        return made_;
    }
    // Makes every transport fail to open with an access-denied error.
    void Busy(bool busy) {
        std::lock_guard lock(m_);
        busy_ = busy;
    }

    board::QB730Controller::TransportFactory Factory() {
        return [this](const std::string& portName, int32_t baudRate) -> std::unique_ptr<serial::ISerialTransport> {
            auto line = std::make_shared<ScriptedLine>();
            line->SetTimedResponder(
                [this](std::span<const uint8_t> request) { return Answer(Bytes(request.begin(), request.end())); });
            std::lock_guard lock(m_);
            if (busy_) line->FailOpenWith("串口被占用。");
            ports_.push_back(line);
            made_.emplace_back(portName, baudRate);
            return line->MakeTransport(portName);
        };
    }

    // What the model answers (and does) for one request.
    Scripted Answer(const Bytes& request) {
        std::lock_guard lock(m_);
        requests_.push_back(request);
        if (!scripted_.empty()) {
            Scripted s = std::move(scripted_.front());
            scripted_.pop_front();
            return s;
        }
        for (const auto& o : overrides_)
            if (o.when(request)) return o.reply(request);
        return {{delay, Model(request)}};
    }

private:
    struct OverrideEntry {
        std::function<bool(const Bytes&)> when;
        std::function<Scripted(const Bytes&)> reply;
    };

    Bytes Model(const Bytes& request) {
        const auto& p = link::ProtocolProfile::QB730;
        if (request.size() < 8 || !link::ModbusCrc16::IsIntact(request) || request[0] != address_) return {};
        const uint16_t reg = static_cast<uint16_t>((request[2] << 8) | request[3]);
        if (request[1] == p.ReadCommand) {
            if (reg <= 3) return DataReply(p, address_, reg, {uint8_t(duties[reg] >> 8), uint8_t(duties[reg])});
            if (reg == 0x09) return DataReply(p, address_, reg, Bytes(serial.begin(), serial.end()));
            if (reg == 0x13) return DataReply(p, address_, reg, Bytes(firmware.begin(), firmware.end()));
            return StatusReply(address_, p.ReadErrorCode, 0x0002);
        }
        if (request[1] != p.WriteCommand || request.size() < 10) return StatusReply(address_, p.WriteErrorCode, 0x0001);
        const Bytes data(request.begin() + 8, request.end() - 2);
        if (reg <= 3 && data.size() == 2) {
            const uint16_t v = static_cast<uint16_t>((data[0] << 8) | data[1]);
            if (v > 1000) return StatusReply(address_, p.WriteErrorCode, 0x0003);
            duties[reg] = v;
            return CompactAck(p, address_);
        }
        if (reg == 0x1F) {
            if (data != unlockCode) return StatusReply(address_, p.WriteErrorCode, 0x0005);
            unlocked_ = true;
            return CompactAck(p, address_);
        }
        if (reg == 0x09 && data.size() == 16) {
            if (!unlocked_) return StatusReply(address_, p.WriteErrorCode, 0x0006);
            unlocked_ = false;
            serial.fill(0);
            std::copy_n(data.begin(), std::min(serialCapacity, data.size()), serial.begin());
            return CompactAck(p, address_);
        }
        return StatusReply(address_, p.WriteErrorCode, 0x0002);
    }

    uint8_t address_;
    std::mutex m_;
    std::deque<Scripted> scripted_;
    std::vector<OverrideEntry> overrides_;
    std::vector<Bytes> requests_;
    std::vector<std::shared_ptr<ScriptedLine>> ports_;
    std::vector<std::pair<std::string, int32_t>> made_;
    bool unlocked_ = false;
    bool busy_ = false;
};

// True for a request to `reg` with command `command`.
inline std::function<bool(const Bytes&)> To(uint8_t command, uint16_t reg) {
    return [=](const Bytes& r) { return r.size() >= 4 && r[1] == command && ((r[2] << 8) | r[3]) == reg; };
}

}  // namespace corvane::boardtest

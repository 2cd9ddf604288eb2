// One QB730 board connection. Every operation takes the controller's one-slot lock, so the
// operations of one controller run one after the other (a second one waits for the first); an
// operation that fails in any way closes the connection, and the board must be connected again.
// While connected the register session (and with it the port) stays open.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "board/discovered_device.hpp"
#include "board/one_slot_lock.hpp"
#include "board/qb730_device_state.hpp"
#include "link/register_session.hpp"
#include "serial/serial_options.hpp"
#include "serial/serial_transport.hpp"

namespace corvane::board {

class QB730Controller {
public:
    // Makes the transport for a port name and baud rate (not opened).
    using TransportFactory =
        std::function<std::unique_ptr<serial::ISerialTransport>(const std::string& portName, int32_t baudRate)>;

    // Reply time-outs of every session: first byte, whole frame and gap.
    static constexpr std::chrono::milliseconds kReplyTimeout{1500};

    // Default factory: a SerialPortTransport (platform port, 100 ms read time-out).
    QB730Controller();
    explicit QB730Controller(TransportFactory transportFactory);
    ~QB730Controller();
    QB730Controller(const QB730Controller&) = delete;
    QB730Controller& operator=(const QB730Controller&) = delete;

    // Identifies the board on a port (serial number, firmware version) and closes the port again,
    // also on failure. The options' checks apply to the arguments.
    DiscoveredDevice ProbeAsync(const std::string& portName, int32_t baudRate, uint8_t deviceAddress,
                                std::stop_token token = {});
    // Opens the port, reads serial number and duties, keeps them and the port name; the port
    // stays open.
    Qb730DeviceState ConnectAsync(const serial::SerialConnectionOptions& options, std::stop_token token = {});
    // Reads serial number and all four duties and keeps them as the last state.
    Qb730DeviceState ReadAsync(std::stop_token token = {});
    std::string ReadSerialNumberAsync(std::stop_token token = {});
    // Writes one duty and returns the value read back. The channel (0-3, out-of-range error
    // naming `channel`) and the value (Qb730Protocol::Duty) are checked before the lock is taken.
    int32_t WriteDutyAsync(int32_t channel, int32_t value, std::stop_token token = {});
    // Unlocks the serial-number register, writes the text and returns it as read back. The text
    // is checked (Qb730Protocol::SerialNumber) before anything is sent.
    std::string WriteSerialNumberAsync(std::optional<std::string_view> text, std::stop_token token = {});
    // Waits for the lock (honouring the token), closes the session, forgets state and port name.
    void DisconnectAsync(std::stop_token token = {});
    // Waits for the lock without limit, marks the controller disposed and closes the session.
    // Later operations fail with ObjectDisposedError("QB730Controller"). Safe to call twice.
    void Dispose() noexcept;

    // The record of the connected board and its port; none while disconnected. Safe to read from
    // any thread, also while an operation runs.
    std::optional<Qb730DeviceState> State() const;
    std::optional<std::string> PortName() const;
    uint8_t DeviceAddress() const noexcept { return address_.load(); }
    bool IsDisposed() const noexcept { return disposed_.load(); }

private:
    // Runs `operation` holding the lock; on any failure the session is closed.
    template <typename Operation>
    auto RunAsync(Operation&& operation, std::stop_token token) -> decltype(operation(token));

    void Open(const serial::SerialConnectionOptions& options);
    void Close() noexcept;
    // The payload of the reply to `request` (a device refusal raises Qb730DeviceException).
    std::vector<uint8_t> ExchangeAsync(std::span<const uint8_t> request, std::stop_token token);
    std::vector<uint8_t> ReadRegister(uint16_t registerNumber, std::stop_token token);
    void WriteRegister(uint16_t registerNumber, std::span<const uint8_t> data, std::stop_token token);
    Qb730DeviceState ReadSnapshotAsync(std::stop_token token);
    void UpdateState(const std::function<Qb730DeviceState(const Qb730DeviceState&)>& change);

    OneSlotLock lock_;
    TransportFactory transportFactory_;
    std::unique_ptr<link::RegisterSession> session_;  // only touched while the lock is held
    std::atomic<uint8_t> address_{0};
    std::atomic<bool> disposed_{false};

    mutable std::mutex stateMutex_;  // guards the two below, short holds only
    std::optional<Qb730DeviceState> state_;
    std::optional<std::string> portName_;
};

}  // namespace corvane::board

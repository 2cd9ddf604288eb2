// What every serial operation of one spectrometer shares: the operation gate, the port name,
// opening and closing the port, the retried exchange, and the session context (port, address,
// cancellation, the note of a reply still on its way) that each exchange takes as an argument.
//
// The serial port is not held open between operations. Each operation (a parameter read, an
// initialisation, a write sequence) runs as one serial session: it takes the gate without
// waiting (a second operation fails at once as busy), opens the port, does its work and closes
// the port again. Nested steps of the operation share the session's port: the session is bound
// to the thread that runs the operation (flow-local), so an exchange called from that operation
// reuses it and a concurrent caller never sees it. Sessions run on the calling thread.
//
// A runner is bound to an instrument, not a path: each session checks, with one stat, that the
// port it opened is the node of the session before (a re-pointed link or another adapter on the
// path gives another node) and that the last session did not end because the port failed or
// went away. When either changed, the identity check runs in the session before its operation
// (it reads the serial number and refuses another device); an unchanged node sends nothing.
//
// stateLock_ guards the gate, the closed mark and the port name; it is never held across device
// I/O or a wait. The callbacks that EnterGate and ExitGate run under it may take locks of the
// owner's that rank below it, nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/vx640_protocol_exchange.hpp"
#include "serial/serial_port.hpp"

namespace corvane::controller {

class SessionRunner;

// What each exchange of a serial session takes: port, address, token, the note of a reply that
// a cancelled exchange leaves on its way.
using ExchangeContext = protocol::VX640ProtocolAdapter::SerialPortSessionContext;

// The open port of one running operation.
struct SerialSession {
    std::shared_ptr<serial::ISerialPort> Port;
    std::stop_token Cancellation;  // the token of the operation that opened it
    bool Authorized = false;       // true only inside an unlocked protected write
    const SessionRunner* Runner = nullptr;

    // The context of an exchange on this session: the runner's current address and the
    // session's token, or `token` (a token linked to the session's).
    ExchangeContext Context() const;
    ExchangeContext Context(std::stop_token token) const;
};

// Creates an unopened port for a name with the given settings. The default creates the
// platform's serial port; tests substitute in-memory ports.
using PortFactory =
    std::function<std::shared_ptr<serial::ISerialPort>(const std::string& portName, const serial::PortSettings&)>;

class SessionRunner {
public:
    // `portChanged` runs under the state lock whenever an operation or the setter moves the
    // runner to a different port name (the address has already gone back to 1 then).
    // `identityCheck` runs inside a session whose node changed (see above) and throws to refuse
    // the operation; none: no check.
    SessionRunner(std::string portName, PortFactory portFactory, std::function<void()> portChanged,
                  std::function<void()> identityCheck = {});
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // The address every request goes out with. A new address applies from the next exchange on,
    // in the session of the calling operation and every later one.
    uint8_t Address() const noexcept { return address_.load(); }
    void SetAddress(uint8_t address);

    bool IsClosed() const;
    bool IsBusy() const;  // the gate is taken

    std::string PortName() const;
    // An absent name is stored as empty text. A different name (ordinal, ignoring case) fails
    // while the gate is taken.
    void SetPortName(const std::optional<std::string>& portName);

    // Takes the gate without waiting: disposed when closed, cancelled when `cancellation`
    // already is, InvalidOperationError(busyMessage) when another operation holds it. `entered`
    // runs under the state lock once the gate is taken.
    void EnterGate(const char* busyMessage, const std::stop_token& cancellation,
                   const std::function<void()>& entered = {});
    // Releases the gate; `leaving` runs under the state lock first.
    void ExitGate(const std::function<void()>& leaving = {}) noexcept;
    // Marks the runner closed: no operation starts any more.
    void MarkClosed();
    // Waits until the gate is free and runs `whileHeld` holding it.
    void WaitForGate(const std::function<void()>& whileHeld);

    // Runs `operation` as one serial session on `portName` and returns its result. A blank
    // name fails before the gate; the operation's failure passes through unchanged; the gate is
    // released and the port closed on every path. `entered` as for EnterGate.
    template <class F>
    std::invoke_result_t<F&> Run(const std::string& portName, F&& operation, std::stop_token cancellation,
                                 const std::function<void()>& entered = {});

    // Runs `operation` on the calling operation's session when there is one, otherwise as its
    // own session on PortName().
    template <class F>
    std::invoke_result_t<F&, SerialSession&> InSession(F&& operation, std::stop_token cancellation = {});

    // The session of the operation running on the calling thread, or nullptr.
    SerialSession* CurrentSession() const noexcept;

    // An unopened port at 115200 baud 8N1, buffers 32768/4096, read 100 ms, write 1000 ms.
    std::shared_ptr<serial::ISerialPort> CreatePort(const std::string& portName) const;

    // An open port on PortName(), input discarded, for an operation that holds the gate but
    // runs outside a session (the wait for a reply still on its way honours `cancellation`).
    // The caller closes it with ClosePort.
    std::shared_ptr<serial::ISerialPort> OpenPort(std::stop_token cancellation, const char* noPortMessage);
    // Closes a port of OpenPort.
    void ClosePort(const std::shared_ptr<serial::ISerialPort>& port) noexcept;

    // The next session takes its node as the instrument's without a check (an operation that
    // identifies the device itself).
    void ForgetNode() noexcept;
    // Marks the node as changed when `error` is a failure of the port itself (not a device's
    // refusal): the next session checks the identity. For operations outside a session.
    void NotePortFailure(const std::exception& error) noexcept;

    // The context of an exchange on `port` outside a session: the current address, `token`,
    // and this runner's note of a reply that a cancelled exchange leaves on its way.
    ExchangeContext Context(const std::shared_ptr<serial::ISerialPort>& port, std::stop_token token) const noexcept;

    // How long the next session waits at most for a reply that a cancelled exchange left on its
    // way; a device still busy after that is left to the discard before each request.
    static constexpr std::chrono::milliseconds MaxOutstandingWait{30000};
    // The silence that ends such a reply once bytes of it have come (at most its own gap).
    static constexpr std::chrono::milliseconds OutstandingQuiet{100};

    // The retried exchange on the current session's port. Between attempts: a 100 ms
    // cancellable pause; before every attempt the input buffer is discarded. Only a time-out,
    // an unexpected end of data or invalid data is retried.
    std::vector<uint8_t> ExchangeWithRetries(
        std::span<const uint8_t> request, int32_t timeBasis, int32_t responseBufferLength, int32_t maxRetries,
        std::stop_token cancellation,
        const std::optional<protocol::VX640ProtocolAdapter::CommunicationTiming>& spectrumTiming = std::nullopt);

private:
    void RunCore(const std::string& portName, const std::function<void()>& body, std::stop_token cancellation,
                 const std::function<void()>& entered);
    // Under stateLock_: moves to `name`, resetting the address when it differs.
    void TakePortNameLocked(const std::string& name);
    // A cancelled exchange leaves the device sending its reply after the operation ended; the
    // next session must not take it for the reply to its own request. The exchange notes the
    // reply still due, and the next session on a freshly opened port reads and drops bytes
    // until that reply has come and the line is quiet again, or it is overdue.
    void DiscardOutstanding(serial::ISerialPort& port, const std::stop_token& cancellation);
    // Compares the open port's node with the instrument's and runs the identity check in a
    // session on it when the node changed or the last session failed.
    void GuardIdentity(const std::shared_ptr<serial::ISerialPort>& port, const std::stop_token& cancellation);

    PortFactory portFactory_;
    std::function<void()> portChanged_;
    std::function<void()> identityCheck_;
    std::atomic<uint8_t> address_{1};

    mutable std::mutex stateLock_;
    std::condition_variable gateFreed_;  // with stateLock_
    bool gateTaken_ = false;             // the one permit of the operation gate
    bool isClosed_ = false;
    std::string portName_;

    std::mutex nodeLock_;
    std::optional<serial::PortNode> node_;  // the instrument's node, once a session has seen it
    bool nodeSuspect_ = false;              // the port failed since the node was last confirmed

    // Written by the exchanges through their context, hence mutable.
    mutable protocol::VX640ProtocolAdapter::OutstandingReplyNote outstanding_;
};

template <class F>
std::invoke_result_t<F&> SessionRunner::Run(const std::string& portName, F&& operation, std::stop_token cancellation,
                                            const std::function<void()>& entered) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        RunCore(
            portName, [&] { operation(); }, std::move(cancellation), entered);
    } else {
        std::optional<R> result;
        RunCore(
            portName, [&] { result.emplace(operation()); }, std::move(cancellation), entered);
        return std::move(*result);
    }
}

template <class F>
std::invoke_result_t<F&, SerialSession&> SessionRunner::InSession(F&& operation, std::stop_token cancellation) {
    if (SerialSession* session = CurrentSession()) return operation(*session);
    return Run(
        PortName(), [&] { return operation(*CurrentSession()); }, std::move(cancellation));
}

}  // namespace corvane::controller

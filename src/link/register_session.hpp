// One open register link to a device: the transport's port, the dialect, the device address and
// the reply time-outs. Each exchange discards stale input, writes one request and reads its
// validated reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "link/protocol_profile.hpp"
#include "serial/serial_options.hpp"
#include "serial/serial_transport.hpp"

namespace corvane::link {

class RegisterSession {
public:
    // Takes the transport and opens its port. A missing transport is ArgumentNullError
    // ("transport"); when opening fails the transport is released and the failure propagates.
    RegisterSession(std::unique_ptr<serial::ISerialTransport> transport, const ProtocolProfile& profile,
                    uint8_t deviceAddress, const serial::CommunicationTimeouts& timeouts);
    RegisterSession(const RegisterSession&) = delete;
    RegisterSession& operator=(const RegisterSession&) = delete;
    ~RegisterSession();

    // The validated reply frame (a data reply, a compact write acknowledgement or a status
    // reply; turning a status reply into a device error is the caller's). A disposed session
    // fails with ObjectDisposedError("RegisterSession"); a requested token with CancelledError.
    // A request shorter than 6 bytes ("请求帧长度不足。") or a maximumFrameLength below 10 is an
    // argument error before anything is sent. A port that went away fails with
    // EndOfStreamError "串口已关闭。". Reader failures
    // (time-outs, invalid data) propagate unchanged.
    std::vector<uint8_t> ExchangeAsync(std::span<const uint8_t> request, std::size_t maximumFrameLength,
                                       std::stop_token cancellation = {});

    // Once only; releases the port. An exchange running on another thread is stopped (it fails
    // with ObjectDisposedError) and waited for before the port is released. Later exchanges fail.
    void Dispose() noexcept;

    const ProtocolProfile& Profile() const noexcept { return profile_; }
    uint8_t DeviceAddress() const noexcept { return deviceAddress_; }
    const serial::CommunicationTimeouts& Timeouts() const noexcept { return timeouts_; }

private:
    std::unique_ptr<serial::ISerialTransport> transport_;
    ProtocolProfile profile_;
    uint8_t deviceAddress_;
    serial::CommunicationTimeouts timeouts_;
    std::atomic<bool> disposed_{false};
    std::stop_source disposing_;
    std::mutex io_;  // held by an exchange for its I/O; Dispose takes it to wait for one
};

}  // namespace corvane::link

#include "link/register_session.hpp"

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "link/frame_messages.hpp"
#include "link/register_frame_reader.hpp"

namespace corvane::link {

namespace {
constexpr const char* kObjectName = "RegisterSession";
constexpr const char* kReplyDescription = "响应帧";
constexpr std::size_t kShortestRequest = 6;  // address, command, item, offset
constexpr std::size_t kShortestLimit = 10;
}  // namespace

RegisterSession::RegisterSession(std::unique_ptr<serial::ISerialTransport> transport, const ProtocolProfile& profile,
                                 uint8_t deviceAddress, const serial::CommunicationTimeouts& timeouts)
    : transport_(std::move(transport)), profile_(profile), deviceAddress_(deviceAddress), timeouts_(timeouts) {
    if (!transport_) throw ArgumentNullError("transport");
    try {
        transport_->Port().Open();
    } catch (...) {
        transport_.reset();  // releases the port: nothing stays open after a failed open
        throw;
    }
}

RegisterSession::~RegisterSession() { Dispose(); }

std::vector<uint8_t> RegisterSession::ExchangeAsync(std::span<const uint8_t> request, std::size_t maximumFrameLength,
                                                    std::stop_token cancellation) {
    if (disposed_.load()) throw ObjectDisposedError(kObjectName);
    ThrowIfCancellationRequested(cancellation);
    // The reader and the validator would refuse these only after the request went out.
    if (request.size() < kShortestRequest) throw ArgumentError(messages::kRequestTooShort, "request");
    if (maximumFrameLength < kShortestLimit) throw ArgumentOutOfRangeError("maximumFrameLength");
    std::lock_guard lock(io_);
    if (disposed_.load()) throw ObjectDisposedError(kObjectName);

    // Stops when the caller cancels or the session is disposed from another thread.
    LinkedStopSource stop{cancellation, disposing_.get_token()};
    serial::ISerialPort& port = transport_->Port();
    const ByteReader read = [&port](std::span<uint8_t> buffer, std::chrono::milliseconds timeout,
                                    std::stop_token cancel) -> std::size_t {
        try {
            return port.Read(buffer, timeout, std::move(cancel));
        } catch (const IoError&) {
            throw EndOfStreamError("串口已关闭。");  // the port went away under the read
        }
    };
    try {
        port.DiscardInBuffer();
        port.Write(request);
        return RegisterFrameReader::ReadPolledFrameAsync(read, request, deviceAddress_, maximumFrameLength, timeouts_,
                                                         stop.Token(), profile_, kReplyDescription, false);
    } catch (const CancelledError&) {
        if (disposed_.load() && !cancellation.stop_requested()) throw ObjectDisposedError(kObjectName);
        throw;
    }
}

void RegisterSession::Dispose() noexcept {
    if (disposed_.exchange(true)) return;
    disposing_.request_stop();
    std::lock_guard lock(io_);  // an exchange in flight ends at its next wait
    transport_.reset();
}

}  // namespace corvane::link

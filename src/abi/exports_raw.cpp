// Raw exchange exports: bytes and frames, pixel segments, user I/O lines and the Modbus text
// items of a spectrometer. Every one is an exclusive device call.
#include <optional>
#include <utility>
#include <vector>

#include "abi/device_exports.hpp"
#include "corvane/corvane.h"
#include "link/modbus_text_codec.hpp"

using namespace corvane;
using controller::VX640Controller;

namespace {

constexpr int32_t kModbusTextTimeoutMilliseconds = 5000;
constexpr int32_t kFrameExchangeMaximumLength = protocol::VX640ProtocolAdapter::kMaximumReadResponseLength;
constexpr std::size_t kUserOutputLines = 16;

// The request/response shape of both exchanges: the count is 0 until a reply is copied out, and
// a missing response buffer fails before anything is sent. A reply that never came is handed to
// GuardCall as a value (see TimeoutOr).
template <class Exchange>
std::optional<TimeoutError> ExchangeInto(int64_t device, const uint8_t* request, size_t requestLength, int64_t cancel,
                                         uint8_t* response, size_t responseCapacity, size_t* received,
                                         Exchange&& exchange) {
    *abi::Output(received) = 0;
    if (response == nullptr || responseCapacity == 0) throw ArgumentError("Provide a response buffer before sending.");
    const std::vector<uint8_t> bytes = abi::ReadBytes(request, requestLength);
    TimeoutOr<std::vector<uint8_t>> reply = abi::Exports::WithDevice(device, [&](VX640Controller& c) {
        return abi::Handles::WithCancellation(cancel, [&](std::stop_token token) { return exchange(c, bytes, token); });
    });
    if (const TimeoutError* timeout = reply.Timeout()) return *timeout;
    abi::WriteBytes(reply.Value(), response, responseCapacity, received);
    return std::nullopt;
}

link::ModbusFuncItem TextItem(int32_t item) {
    return static_cast<link::ModbusFuncItem>(static_cast<uint8_t>(item & 0xFF));
}

}  // namespace

CORVANE_EXPORT VX640_ExchangeRawBytes(int64_t device, const uint8_t* request, size_t requestLength,
                                      int32_t timeoutMilliseconds, int64_t cancel, uint8_t* response,
                                      size_t responseCapacity, size_t* received) {
    return abi::GuardCall([&] {
        return ExchangeInto(device, request, requestLength, cancel, response, responseCapacity, received,
                            [&](VX640Controller& c, const std::vector<uint8_t>& bytes, std::stop_token token) {
                                return TimeoutOr(c.ExchangeRawBytesAsync(bytes, timeoutMilliseconds, token));
                            });
    });
}

CORVANE_EXPORT VX640_ExchangeFrame(int64_t device, const uint8_t* request, size_t requestLength,
                                   int32_t timeoutMilliseconds, int64_t cancel, uint8_t* response,
                                   size_t responseCapacity, size_t* received) {
    return abi::GuardCall([&] {
        return ExchangeInto(device, request, requestLength, cancel, response, responseCapacity, received,
                            [&](VX640Controller& c, const std::vector<uint8_t>& bytes, std::stop_token token) {
                                return c
                                    .TryExchangeFrame(bytes, timeoutMilliseconds, timeoutMilliseconds,
                                                      kFrameExchangeMaximumLength, token)
                                    .Then([](VX640Controller::FrameExchange&& e) { return std::move(e.Reply); });
                            });
    });
}

CORVANE_EXPORT VX640_ReadPixelSegment(int64_t device, int32_t startPixel, int32_t length, int32_t source,
                                      int32_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        abi::Output(count);
        const std::vector<int32_t> values = abi::Exports::WithDevice(
            device, [&](VX640Controller& c) { return c.ReadPixelSegment(startPixel, length, source); });
        abi::WriteInt32s(values, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_GetUserInputIO(int64_t device, uint8_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        abi::Output(count);
        const auto bytes = abi::Exports::WithDevice(device, [](VX640Controller& c) { return c.GetUserInputIO(); });
        abi::WriteBytes(bytes, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_GetUserOutputIO(int64_t device, uint8_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        abi::Output(count);
        const auto bytes = abi::Exports::WithDevice(device, [](VX640Controller& c) { return c.GetUserOutputIO(); });
        abi::WriteBytes(bytes, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_SetUserOutputIO(int64_t device, const int32_t* states) {
    return abi::GuardCall([&] {
        const std::vector<int32_t> lines = abi::ReadInt32s(states, kUserOutputLines);
        abi::DeviceExports::RequireAcknowledged(
            abi::Exports::WithDevice(device, [&](VX640Controller& c) { return c.WriteUserOutputIOStatus(lines); }));
    });
}

CORVANE_EXPORT VX640_ReadModbusText(int64_t device, int32_t item, char* buffer, size_t capacity, size_t* required) {
    return abi::DeviceExports::GetText(device, buffer, capacity, required, [&](VX640Controller& c) {
        return c.ReadModbusTextAsync(TextItem(item), kModbusTextTimeoutMilliseconds);
    });
}

CORVANE_EXPORT VX640_WriteModbusText(int64_t device, int32_t item, const char* text) {
    return abi::GuardCall([&] {
        const std::string value = abi::ReadText(text);
        abi::Exports::WithDevice(device, [&](VX640Controller& c) {
            c.WriteModbusTextAsync(TextItem(item), value, kModbusTextTimeoutMilliseconds);
        });
    });
}

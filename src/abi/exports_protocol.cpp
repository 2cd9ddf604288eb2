// Stateless protocol toolkit: building VX640 request frames and checking and decoding replies for a
// host that talks to the device over its own channel. Each export reads its arguments, calls one
// builder or parser and writes the result out.
#include <span>
#include <string>
#include <vector>

#include "abi/abi.hpp"
#include "abi/sensor_info.hpp"
#include "corvane/corvane.h"
#include "link/protocol_profile.hpp"
#include "link/register_frame_codec.hpp"
#include "link/response_frame_validator.hpp"
#include "protocol/func_item.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sender.hpp"
#include "protocol/sensor_catalogue.hpp"
#include "protocol/spectrum_decoder.hpp"
#include "protocol/vx640_device_exception.hpp"
#include "protocol/vx640_protocol_adapter.hpp"

using namespace corvane;
using protocol::FuncItem;
namespace Sender = protocol::VX640Protocol::Sender;
namespace Receiver = protocol::VX640Protocol::Receiver;
using protocol::VX640ProtocolAdapter::AddressCommand;
using protocol::VX640ProtocolAdapter::ThrowIfDeviceError;

namespace {

// Any byte is accepted as an item code, defined or not.
FuncItem Item(uint8_t code) { return static_cast<FuncItem>(code); }

// Puts the caller's address into a built request and writes it out.
void WriteRequest(const std::vector<uint8_t>& frame, uint8_t address, uint8_t* buffer, size_t capacity, size_t* count) {
    const auto addressed = AddressCommand(frame, address);
    abi::WriteBytes(addressed, buffer, capacity, count);
}

template <class T>
void ParseNumber(const uint8_t* frame, size_t frameLength, T* value) {
    auto* out = abi::Output(value);
    const auto bytes = abi::ReadBytes(frame, frameLength);
    *out = Receiver::ReadInfo<T>(bytes);
}

}  // namespace

extern "C" {

// ---- request builders ----

CORVANE_EXPORT VX640_ProtocolRead(uint8_t address, uint8_t item, uint8_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        const auto frame = link::RegisterFrameCodec::Read(link::ProtocolProfile::VX640, address, item);
        abi::WriteBytes(frame, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_ProtocolWriteBytes(uint8_t address, uint8_t item, uint16_t width, const uint8_t* data,
                                        size_t data_length, uint8_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        const auto bytes = abi::ReadBytes(data, data_length);
        const protocol::VX640Protocol::ParameterValue value{std::span<const uint8_t>(bytes)};
        WriteRequest(Sender::GetSetCommand(Item(item), width, value), address, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_ProtocolWriteInt32(uint8_t address, uint8_t item, uint16_t width, int32_t value, uint8_t* buffer,
                                        size_t capacity, size_t* count) {
    return abi::GuardCall(
        [&] { WriteRequest(Sender::GetSetCommand(Item(item), width, value), address, buffer, capacity, count); });
}

CORVANE_EXPORT VX640_ProtocolWriteInt64(uint8_t address, uint8_t item, uint16_t width, int64_t value, uint8_t* buffer,
                                        size_t capacity, size_t* count) {
    return abi::GuardCall(
        [&] { WriteRequest(Sender::GetSetCommand(Item(item), width, value), address, buffer, capacity, count); });
}

CORVANE_EXPORT VX640_ProtocolWriteString(uint8_t address, uint8_t item, uint16_t width, const char* text,
                                         uint8_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        const std::string value = abi::ReadText(text);
        const protocol::VX640Protocol::ParameterValue parameter{std::string_view(value)};
        WriteRequest(Sender::GetSetCommand(Item(item), width, parameter), address, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_ProtocolWriteDoubles(uint8_t address, uint8_t item, uint16_t width, const double* values,
                                          size_t value_count, uint8_t* buffer, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        const auto doubles = abi::ReadDoubles(values, value_count);
        const protocol::VX640Protocol::ParameterValue parameter{std::span<const double>(doubles)};
        WriteRequest(Sender::GetSetCommand(Item(item), width, parameter), address, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_ProtocolUnlock(uint8_t address, const char* pass_phrase, uint8_t* buffer, size_t capacity,
                                    size_t* count) {
    return abi::GuardCall([&] {
        const std::string passPhrase = abi::ReadText(pass_phrase);
        WriteRequest(Sender::SetMasterMode(passPhrase), address, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_ProtocolAcquire(uint8_t address, int64_t integration_time, int32_t average_times, uint8_t* buffer,
                                     size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        // Taken as unsigned, so a negative time is out of range like one above 32 bits.
        const auto frame = Sender::AcquireSpectra(static_cast<uint64_t>(integration_time), average_times);
        WriteRequest(frame, address, buffer, capacity, count);
    });
}

// ---- reply parsers ----

CORVANE_EXPORT VX640_ProtocolValidate(const uint8_t* request, size_t request_length, const uint8_t* response,
                                      size_t response_length) {
    return abi::GuardCall([&] {
        const auto sent = abi::ReadBytes(request, request_length);
        if (sent.size() <= 5) throw ArgumentError("Incomplete request.");
        const auto reply = abi::ReadBytes(response, response_length);
        link::ResponseFrameValidator::Validate(reply, sent, sent[0], link::ProtocolProfile::VX640);
        ThrowIfDeviceError(reply);
    });
}

CORVANE_EXPORT VX640_ProtocolParseInt16(const uint8_t* frame, size_t frame_length, int16_t* value) {
    return abi::GuardCall([&] { ParseNumber(frame, frame_length, value); });
}

CORVANE_EXPORT VX640_ProtocolParseInt32(const uint8_t* frame, size_t frame_length, int32_t* value) {
    return abi::GuardCall([&] { ParseNumber(frame, frame_length, value); });
}

CORVANE_EXPORT VX640_ProtocolParseInt64(const uint8_t* frame, size_t frame_length, int64_t* value) {
    return abi::GuardCall([&] { ParseNumber(frame, frame_length, value); });
}

CORVANE_EXPORT VX640_ProtocolParseDouble(const uint8_t* frame, size_t frame_length, double* value) {
    return abi::GuardCall([&] { ParseNumber(frame, frame_length, value); });
}

CORVANE_EXPORT VX640_ProtocolParseString(const uint8_t* frame, size_t frame_length, char* text, size_t capacity,
                                         size_t* required) {
    return abi::GuardCall([&] {
        const auto bytes = abi::ReadBytes(frame, frame_length);
        const auto value = Receiver::ReadInfo<std::string>(bytes);
        abi::WriteText(value, text, capacity, required);
    });
}

CORVANE_EXPORT VX640_ProtocolParseBytes(const uint8_t* frame, size_t frame_length, uint8_t* buffer, size_t capacity,
                                        size_t* count) {
    return abi::GuardCall([&] {
        const auto bytes = abi::ReadBytes(frame, frame_length);
        const auto payload = Receiver::ReadInfo<std::vector<uint8_t>>(bytes);
        abi::WriteBytes(payload, buffer, capacity, count);
    });
}

CORVANE_EXPORT VX640_ProtocolParseDoubles(const uint8_t* frame, size_t frame_length, double* values, size_t capacity,
                                          size_t* count) {
    return abi::GuardCall([&] {
        const auto bytes = abi::ReadBytes(frame, frame_length);
        const auto coefficients = Receiver::ReadInfo<std::vector<double>>(bytes);
        abi::WriteDoubles(coefficients, values, capacity, count);
    });
}

CORVANE_EXPORT VX640_ProtocolParseSpectrum(const uint8_t* frame, size_t frame_length, int32_t sensor_id,
                                           int32_t pixel_offset, int32_t* samples, size_t capacity, size_t* count) {
    return abi::GuardCall([&] {
        const auto* sensor = protocol::SpectrometerFactory::GetById(sensor_id);
        if (sensor == nullptr) throw AbiError(abi::kNotFound, abi::kUnknownSensorMessage);
        const auto bytes = abi::ReadBytes(frame, frame_length);
        const auto spectrum = Receiver::ReadSpectrum(bytes, sensor, pixel_offset);
        abi::WriteInt32s(spectrum.rawPixels, samples, capacity, count);
    });
}

CORVANE_EXPORT VX640_ProtocolParseError(const uint8_t* frame, size_t frame_length, uint8_t* address,
                                        uint8_t* function_code, uint16_t* error_code) {
    return abi::GuardCall([&] {
        if (address == nullptr || function_code == nullptr || error_code == nullptr)
            throw ArgumentError("Missing error outputs.");
        const auto bytes = abi::ReadBytes(frame, frame_length);
        try {
            ThrowIfDeviceError(bytes);
        } catch (const protocol::VX640DeviceException& e) {
            *address = e.DeviceAddress();
            *function_code = e.FunctionCode();
            *error_code = static_cast<uint16_t>(e.ErrorCode());
            return;
        }
        throw InvalidDataError("Expected a device error frame.");
    });
}

}  // extern "C"

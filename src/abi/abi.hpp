// The C boundary: the call frame (Guard) and the helpers through which every argument crosses.
// Only the abi layer knows raw pointers, result codes and the last-error slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors.hpp"
#include "corvane/corvane.h"

// The head of every export's definition: C linkage, exported, the result code.
#define CORVANE_EXPORT extern "C" CORVANE_API int32_t CORVANE_CALL

namespace corvane::abi {

// The result codes, under the names the exports use.
using Code = result::Code;
using enum result::Code;

static_assert(kOk == VX640NET_OK && kInvalidArgument == VX640NET_INVALID_ARGUMENT &&
                  kInvalidHandle == VX640NET_INVALID_HANDLE && kBufferError == VX640NET_BUFFER_ERROR &&
                  kNotFound == VX640NET_NOT_FOUND && kBusy == VX640NET_BUSY && kCancelled == VX640NET_CANCELLED &&
                  kTimeout == VX640NET_TIMEOUT && kIoError == VX640NET_IO_ERROR &&
                  kInvalidData == VX640NET_INVALID_DATA && kDeviceError == VX640NET_DEVICE_ERROR &&
                  kInvalidState == VX640NET_INVALID_STATE && kInternalError == VX640NET_INTERNAL_ERROR,
              "the internal result codes and the public header's constants disagree");

// Maps a caught exception (the current one inside a catch block) to its result code: a library
// error carries its own code, anything else is an internal error.
int32_t MapCurrentException(std::string& message) noexcept;
// The end of a failed call for GuardCall, out of line so that each export's handlers stay small:
// takes the failure's code and, unless `keepLastError`, stores its message.
int32_t FailedCall(const Error& e, bool keepLastError) noexcept;
int32_t FailedCall(bool keepLastError) noexcept;  // inside a catch block: the current exception

// Runs `operation` on the calling thread; returns 0 or the mapped code. Unless `keepLastError`
// is set, success empties this thread's last-error slot and failure stores the message. An
// operation may also return its failure as a value (a non-empty std::optional<TimeoutError>),
// which is mapped and stored exactly as if it had been thrown.
template <class F>
int32_t GuardCall(F&& operation, bool keepLastError = false) noexcept;

// This thread's last-error message.
const std::string& LastError() noexcept;
void SetLastError(std::string message) noexcept;
void ClearLastError() noexcept;

// ---- boundary helpers ----

// The pointer, or an argument error "Missing output pointer.".
template <class T>
T* Output(T* pointer) {
    if (pointer == nullptr) throw ArgumentError("Missing output pointer.");
    return pointer;
}

// Text in: "Missing UTF-8 string." for null; read to the first NUL, strict UTF-8.
std::string ReadText(const char* text);

// Text out through buffer/capacity/required-size (required size counts the NUL and is stored
// before the capacity check).
void WriteText(std::string_view text, char* buffer, std::size_t capacity, std::size_t* requiredSize);

// Text into a fixed field of `size` bytes: the field is zero-filled first, a null text leaves it
// empty, and a text that needs more than size - 1 bytes fails (never truncated), so the last byte
// is always NUL.
void CopyText(std::string_view text, char* field, std::size_t size);
void CopyText(const std::string* text, char* field, std::size_t size);

// Arrays in: a copy; "Invalid input buffer." when count exceeds the type's limit or the pointer
// is null with a non-zero count.
std::vector<uint8_t> ReadBytes(const uint8_t* data, std::size_t count);
std::vector<double> ReadDoubles(const double* data, std::size_t count);
std::vector<int32_t> ReadInt32s(const int32_t* data, std::size_t count);

// Arrays out: the element count is stored first; "Insufficient output buffer." (code 3) when the
// buffer cannot take them.
void WriteBytes(std::span<const uint8_t> values, uint8_t* buffer, std::size_t capacity, std::size_t* count);
void WriteDoubles(std::span<const double> values, double* buffer, std::size_t capacity, std::size_t* count);
void WriteInt32s(std::span<const int32_t> values, int32_t* buffer, std::size_t capacity, std::size_t* count);

// A 0/1 flag; anything else is "Expected 0 or 1.".
bool BooleanValue(int32_t flag);

// Versioned structure check: struct_size below `knownSize` is
// "Initialize struct_size with sizeof(struct).".
void CheckStructSize(uint32_t structSize, std::size_t knownSize);

// A versioned output structure: checks struct_size, then the caller fills `value` (whose
// struct_size is set to the library's size) and it is copied out.
template <class T>
T* OutputStruct(T* pointer) {
    Output(pointer);
    CheckStructSize(pointer->struct_size, sizeof(T));
    return pointer;
}

// ---- implementation of GuardCall ----
template <class F>
int32_t GuardCall(F&& operation, bool keepLastError) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            operation();
        } else if (const std::optional<TimeoutError> failure = operation()) {
            return FailedCall(*failure, keepLastError);
        }
        if (!keepLastError) ClearLastError();
        return kOk;
    } catch (const Error& e) {
        return FailedCall(e, keepLastError);
    } catch (...) {
        return FailedCall(keepLastError);
    }
}

}  // namespace corvane::abi

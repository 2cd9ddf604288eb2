#include "abi/abi.hpp"

#include <exception>
#include <limits>
#include <new>

#include "common/utf8.hpp"

namespace corvane::abi {

namespace {
thread_local std::string t_lastError;
}

const std::string& LastError() noexcept { return t_lastError; }

void SetLastError(std::string message) noexcept {
    try {
        // The slot is handed out through the strict text writer; a message that is not valid
        // UTF-8 would make VX640Net_GetLastError fail for as long as it is stored.
        if (!utf8::IsValid(message)) message = utf8::Repaired(message);
        t_lastError = std::move(message);
    } catch (...) {
        t_lastError.clear();
    }
}

void ClearLastError() noexcept { t_lastError.clear(); }

namespace {

int32_t CodeOfCurrentException(const char*& what) noexcept {
    try {
        throw;
    } catch (const Error& e) {
        what = e.what();
        return e.Code();
    } catch (const std::bad_alloc&) {
        what = "Insufficient memory to continue the execution of the program.";
        return kInternalError;
    } catch (const std::exception& e) {
        what = e.what();
        return kInternalError;
    } catch (...) {
        what = "An unknown error occurred.";
        return kInternalError;
    }
}

int32_t ToMessage(int32_t code, const char* what, std::string& message) noexcept {
    try {
        message = what;
    } catch (...) {
        message.clear();  // out of memory for the text: the code still reaches the caller
    }
    return code;
}

}  // namespace

int32_t MapCurrentException(std::string& message) noexcept {
    const char* what = "";
    const int32_t code = CodeOfCurrentException(what);
    return ToMessage(code, what, message);
}

int32_t FailedCall(const Error& e, bool keepLastError) noexcept {
    std::string message;
    const int32_t code = ToMessage(e.Code(), e.what(), message);
    if (!keepLastError) SetLastError(std::move(message));
    return code;
}

int32_t FailedCall(bool keepLastError) noexcept {
    std::string message;
    const int32_t code = MapCurrentException(message);
    if (!keepLastError) SetLastError(std::move(message));
    return code;
}

std::string ReadText(const char* text) {
    if (text == nullptr) throw ArgumentError("Missing UTF-8 string.");
    std::string s(text);
    utf8::Validate(s);
    return s;
}

void WriteText(std::string_view text, char* buffer, std::size_t capacity, std::size_t* requiredSize) {
    utf8::Validate(text);
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() - 1)) throw OverflowError();
    const std::size_t required = text.size() + 1;
    *Output(requiredSize) = required;
    if (buffer == nullptr || capacity < required) throw AbiError(kBufferError, "Insufficient UTF-8 buffer.");
    std::memset(buffer, 0, required);
    std::memcpy(buffer, text.data(), text.size());
}

void CopyText(std::string_view text, char* field, std::size_t size) {
    std::memset(field, 0, size);
    utf8::Validate(text);
    if (size == 0 || text.size() > size - 1)
        throw ArgumentError("The output char buffer is too small to contain the encoded text.", "chars");
    std::memcpy(field, text.data(), text.size());
}

void CopyText(const std::string* text, char* field, std::size_t size) {
    if (text == nullptr) {
        std::memset(field, 0, size);
        return;
    }
    CopyText(std::string_view(*text), field, size);
}

namespace {
template <class T>
std::vector<T> ReadArray(const T* data, std::size_t count, std::size_t limit) {
    if (count > limit || (data == nullptr && count != 0)) throw ArgumentError("Invalid input buffer.");
    if (count == 0) return {};
    return std::vector<T>(data, data + count);
}

template <class T>
void WriteArray(std::span<const T> values, T* buffer, std::size_t capacity, std::size_t* count) {
    *Output(count) = values.size();
    if (values.empty()) return;
    if (buffer == nullptr || capacity < values.size()) throw AbiError(kBufferError, "Insufficient output buffer.");
    std::memcpy(buffer, values.data(), values.size() * sizeof(T));
}
}  // namespace

std::vector<uint8_t> ReadBytes(const uint8_t* data, std::size_t count) { return ReadArray(data, count, 2147483647u); }
std::vector<double> ReadDoubles(const double* data, std::size_t count) { return ReadArray(data, count, 268435455u); }
std::vector<int32_t> ReadInt32s(const int32_t* data, std::size_t count) { return ReadArray(data, count, 536870911u); }

void WriteBytes(std::span<const uint8_t> values, uint8_t* buffer, std::size_t capacity, std::size_t* count) {
    WriteArray(values, buffer, capacity, count);
}
void WriteDoubles(std::span<const double> values, double* buffer, std::size_t capacity, std::size_t* count) {
    WriteArray(values, buffer, capacity, count);
}
void WriteInt32s(std::span<const int32_t> values, int32_t* buffer, std::size_t capacity, std::size_t* count) {
    WriteArray(values, buffer, capacity, count);
}

bool BooleanValue(int32_t flag) {
    if (flag == 0) return false;
    if (flag == 1) return true;
    throw ArgumentError("Expected 0 or 1.");
}

void CheckStructSize(uint32_t structSize, std::size_t knownSize) {
    if (structSize < knownSize) throw ArgumentError("Initialize struct_size with sizeof(struct).");
}

}  // namespace corvane::abi

// The six text items of a spectrometer, read and written as Modbus-RTU holding registers. Every
// item is 10 registers (20 bytes) of ASCII text starting at the register the item names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::link {

enum class ModbusFuncItem : uint8_t {
    ProductClass = 0x00,
    CustomerName = 0x0A,
    Grating = 0x14,
    Slit = 0x1E,
    CylindricalLens = 0x28,
    OpticalFilter = 0x32,
};

struct ModbusTextCodec {
    static constexpr uint8_t kDefaultAddress = 0x01;
    static constexpr uint8_t kRegisterCount = 10;
    static constexpr std::size_t kTextBytes = 20;

    // Function 0x03 for the item's 10 registers, address 0x01, CRC appended (8 bytes).
    static std::vector<uint8_t> CreateReadRequest(ModbusFuncItem item);
    // Function 0x10 writing the text's ASCII bytes, zero-filled to 20, address 0x01 (29 bytes).
    // An absent value is a null-argument error; more than 20 characters, a NUL or a character
    // above 127 are argument errors naming `value`.
    static std::vector<uint8_t> CreateWriteRequest(ModbusFuncItem item, std::optional<std::string_view> value);
    // The text of a validated 0x03 reply: data from offset 3 up to the CRC without trailing 0x00
    // and 0xFF bytes; any other byte above 0x7F is invalid data.
    static std::string DecodeText(std::span<const uint8_t> frame);
    // Accepts only the six items; anything else is an out-of-range error naming `item`.
    static void ValidateItem(ModbusFuncItem item);
};

}  // namespace corvane::link

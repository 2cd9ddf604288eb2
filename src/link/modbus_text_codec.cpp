#include "link/modbus_text_codec.hpp"

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "link/frame_messages.hpp"
#include "link/modbus_crc16.hpp"

namespace corvane::link {

namespace {

constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kWriteMultipleRegisters = 0x10;

// Length of the text in UTF-16 code units, the unit in which the 20-character limit counts.
// Text that is not valid UTF-8 counts its bytes; it fails the ASCII rule in any case.
std::size_t CharacterCount(std::string_view text) noexcept {
    if (!utf8::IsValid(text)) return text.size();
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;      // a code point above U+FFFF is a surrogate pair
    }
    return units;
}

}  // namespace

void ModbusTextCodec::ValidateItem(ModbusFuncItem item) {
    switch (item) {
        case ModbusFuncItem::ProductClass:
        case ModbusFuncItem::CustomerName:
        case ModbusFuncItem::Grating:
        case ModbusFuncItem::Slit:
        case ModbusFuncItem::CylindricalLens:
        case ModbusFuncItem::OpticalFilter: return;
    }
    throw ArgumentOutOfRangeError("item");
}

std::vector<uint8_t> ModbusTextCodec::CreateReadRequest(ModbusFuncItem item) {
    ValidateItem(item);
    const uint8_t body[] = {kDefaultAddress, kReadHoldingRegisters, 0x00, static_cast<uint8_t>(item), 0x00,
                            kRegisterCount};
    return ModbusCrc16::Append(body);
}

std::vector<uint8_t> ModbusTextCodec::CreateWriteRequest(ModbusFuncItem item, std::optional<std::string_view> value) {
    ValidateItem(item);
    if (!value) throw ArgumentNullError("value");
    if (CharacterCount(*value) > kTextBytes) throw ArgumentError("文本不能超过 20 个 ASCII 字节。", "value");
    for (unsigned char c : *value) {
        if (c == 0 || c > 127) throw ArgumentError("文本必须是 ASCII 字符，且不能包含空字符。", "value");
    }
    std::vector<uint8_t> body{kDefaultAddress, kWriteMultipleRegisters,         0x00, static_cast<uint8_t>(item), 0x00,
                              kRegisterCount,  static_cast<uint8_t>(kTextBytes)};
    body.insert(body.end(), value->begin(), value->end());
    body.resize(7 + kTextBytes, 0x00);
    return ModbusCrc16::Append(body);
}

std::string ModbusTextCodec::DecodeText(std::span<const uint8_t> frame) {
    // Address, function and byte count before the data, the CRC after it.
    if (frame.size() < 5) throw InvalidDataError(messages::kResponseTooShort);
    auto data = frame.subspan(3, frame.size() - 5);
    std::size_t end = data.size();
    while (end > 0 && (data[end - 1] == 0x00 || data[end - 1] == 0xFF)) --end;
    std::string text;
    text.reserve(end);
    for (std::size_t i = 0; i < end; ++i) {
        if (data[i] >= 0x80) throw InvalidDataError("寄存器数据包含非 ASCII 字节。");
        text.push_back(static_cast<char>(data[i]));
    }
    return text;
}

}  // namespace corvane::link

#include "protocol/sender.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "common/errors.hpp"
#include "common/utf8.hpp"
#include "link/modbus_crc16.hpp"
#include "link/protocol_profile.hpp"
#include "link/register_frame_codec.hpp"

namespace corvane::protocol::VX640Protocol::Sender {

namespace {

using link::ModbusCrc16;
using link::RegisterFrameCodec;

constexpr uint8_t kBuilderAddress = 1;
constexpr auto& kProfile = link::kVX640Profile;
constexpr int32_t kMaximumWidth = 0xFFFF;
constexpr std::size_t kUnlockFieldBytes = 17;
constexpr std::size_t kPassPhraseCharacters = 16;
// Value bytes shorter than the item's configured width.
constexpr char kShortValueBytes[] = "字节数组长度小于配置参数区。";

// The width of a write's data field; `paramName` names it in the error.
std::size_t CheckWidth(int32_t width, const char* paramName) {
    if (width < 0 || width > kMaximumWidth)
        throw ArgumentOutOfRangeError(paramName, "参数长度必须在 0 到 65535 字节之间。");
    return static_cast<std::size_t>(width);
}

std::vector<uint8_t> WriteBody(FuncItem item, std::span<const uint8_t> data) {
    return RegisterFrameCodec::CreateBody(kBuilderAddress, kProfile.WriteCommand, ToCode(item), 0, data);
}

std::vector<uint8_t> WriteFrame(FuncItem item, std::span<const uint8_t> data) {
    return ModbusCrc16::Append(WriteBody(item, data));
}

// The lowest `field.size()` bytes of the two's-complement value, big-endian.
void PutInteger(std::vector<uint8_t>& field, int64_t value) {
    auto bits = static_cast<uint64_t>(value);
    for (std::size_t i = field.size(); i-- > 0;) {
        field[i] = static_cast<uint8_t>(bits & 0xFF);
        bits >>= 8;
    }
}

std::vector<uint8_t> IntegerWrite(FuncItem item, int32_t width, int64_t value, int32_t maximumWidth) {
    const std::size_t size = CheckWidth(width, "configBytesLength");
    const int64_t checked = ValidateIntegerWidth(value, width, maximumWidth);
    std::vector<uint8_t> field(size, 0);
    PutInteger(field, checked);
    return WriteFrame(item, field);
}

void CheckTextFits(std::string_view text, std::size_t width) {
    if (text.size() > width) throw ArgumentError("Encoded string exceeds the parameter width.", "parament1");
}

std::vector<uint8_t> OnOffWrite(FuncItem item, bool on) {
    const uint8_t data[2] = {0x00, static_cast<uint8_t>(on ? 0xAA : 0x00)};
    return WriteFrame(item, data);
}

void PutUInt16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// A read request whose bytes 6 onward carry parameters instead of a length field.
std::vector<uint8_t> ReadBody(FuncItem item) {
    return RegisterFrameCodec::CreateBody(kBuilderAddress, kProfile.ReadCommand, ToCode(item), 0);
}

}  // namespace

std::vector<uint8_t> GetReadCommand(FuncItem item) {
    return RegisterFrameCodec::Read(kProfile, kBuilderAddress, ToCode(item));
}

std::vector<uint8_t> SetCommand(FuncItem item, int32_t width, std::span<const uint8_t> bytes) {
    const std::size_t size = CheckWidth(width, "configbyyeslength");
    if (bytes.size() < size) throw ArgumentError(kShortValueBytes, "parament1");
    return WriteBody(item, bytes.first(size));
}

int64_t ValidateIntegerWidth(int64_t value, int32_t width, int32_t maximumWidth) {
    if (width <= 0 || width > maximumWidth) throw ArgumentOutOfRangeError("width");
    if (width >= 8) return value;
    const int bits = 8 * width;
    const int64_t minimum = -(int64_t{1} << (bits - 1));
    const int64_t maximum = (int64_t{1} << bits) - 1;
    if (value < minimum || value > maximum)
        throw ArgumentOutOfRangeError("value", "Value cannot fit in the protocol parameter width.");
    return value;
}

std::vector<uint8_t> GetSetCommand(FuncItem item, int32_t width, int32_t value) {
    return IntegerWrite(item, width, value, 4);
}

std::vector<uint8_t> GetSetCommand(FuncItem item, int32_t width, int64_t value) {
    return IntegerWrite(item, width, value, 8);
}

std::vector<uint8_t> GetSetCommand(FuncItem item, int32_t width, const ParameterValue& value) {
    if (const auto* v = std::get_if<int32_t>(&value)) return GetSetCommand(item, width, *v);
    if (const auto* v = std::get_if<int64_t>(&value)) return GetSetCommand(item, width, *v);

    const std::size_t size = CheckWidth(width, "configBytesLength");
    if (const auto* doubles = std::get_if<std::span<const double>>(&value)) {
        if (size % 8 != 0)
            throw ArgumentError("Double parameter width must be a multiple of eight.", "configBytesLength");
        if (doubles->size() > size / 8) throw ArgumentError("double 数组长度超过配置参数区。", "parament1");
        std::vector<uint8_t> field(size, 0);
        for (std::size_t i = 0; i < doubles->size(); ++i) {
            const auto bits = std::bit_cast<uint64_t>((*doubles)[i]);
            for (std::size_t k = 0; k < 8; ++k) field[8 * i + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
        }
        return WriteFrame(item, field);
    }
    if (const auto* text = std::get_if<std::string_view>(&value)) {
        CheckTextFits(*text, size);
        std::vector<uint8_t> field(size, 0);
        std::copy(text->begin(), text->end(), field.begin());
        return WriteFrame(item, field);
    }
    if (const auto* bytes = std::get_if<std::span<const uint8_t>>(&value)) {
        if (bytes->size() < size) throw ArgumentError(kShortValueBytes, "parament1");
        return WriteFrame(item, bytes->first(size));
    }
    throw ArgumentError("不支持的参数类型");
}

std::vector<uint8_t> SetMasterModeCommand(FuncItem item, std::string_view text) {
    CheckTextFits(text, kUnlockFieldBytes);
    std::vector<uint8_t> field(kUnlockFieldBytes, 0);
    std::copy(text.begin(), text.end(), field.begin());
    return WriteBody(item, field);
}

std::vector<uint8_t> SetMasterMode(std::string_view text) {
    const auto passPhrase = utf8::PrefixCodePoints(text, kPassPhraseCharacters);
    return ModbusCrc16::Append(SetMasterModeCommand(FuncItem::UnlockMasterMode, passPhrase));
}

std::vector<uint8_t> SetUserOutputIO(std::span<const int32_t> states) {
    const bool binary = std::all_of(states.begin(), states.end(), [](int32_t s) { return s == 0 || s == 1; });
    if (states.size() > 16 || !binary)
        throw ArgumentError("IO states must contain at most 16 binary values.", "portsStatus");
    uint16_t mask = 0;
    for (std::size_t k = 0; k < states.size(); ++k)
        if (states[k] == 1) mask = static_cast<uint16_t>(mask | (1u << k));
    const uint8_t data[2] = {static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask & 0xFF)};
    return WriteFrame(FuncItem::UserOutputIO, data);
}

std::vector<uint8_t> SetFilterState(bool on) { return OnOffWrite(FuncItem::FilterState, on); }
std::vector<uint8_t> SetCuterState(bool on) { return OnOffWrite(FuncItem::CuterState, on); }
std::vector<uint8_t> SetSpectrumOutputOrder(bool on) { return OnOffWrite(FuncItem::SpectralDataSequentialMode, on); }

std::vector<uint8_t> AcquireSpectra(uint64_t integrationTime, int32_t averageTimes) {
    if (integrationTime > std::numeric_limits<uint32_t>::max()) throw ArgumentOutOfRangeError("integrationTime");
    const auto average =
        static_cast<uint16_t>(FuncItemCatalogue::Get(FuncItem::AverageTimes).Range.Clamp(averageTimes));
    auto body = ReadBody(FuncItem::SoftwareAcquireSpectra);
    PutUInt16(body, static_cast<uint16_t>(integrationTime >> 16));
    PutUInt16(body, static_cast<uint16_t>(integrationTime & 0xFFFF));
    PutUInt16(body, average);
    return ModbusCrc16::Append(body);
}

std::vector<uint8_t> HardwareTriggerSpectra() {
    return ModbusCrc16::Append(ReadBody(FuncItem::HardWareTriggeredSpectra));
}

std::vector<uint8_t> SignalOfSpecifiedPixelSegment(int32_t source, int32_t startPixel, int32_t length) {
    if (source != 0 && source != 1) throw ArgumentOutOfRangeError("singalSouurce");
    if (startPixel < 0 || startPixel > 0xFFFF) throw ArgumentOutOfRangeError("startPixel");
    if (length < 1 || length > 0xFFFF) throw ArgumentOutOfRangeError("length");
    auto body = ReadBody(FuncItem::SignalOfSpecifiedPixelSegment);
    body.push_back(0x00);
    body.push_back(static_cast<uint8_t>(source));
    PutUInt16(body, static_cast<uint16_t>(startPixel));
    PutUInt16(body, static_cast<uint16_t>(length));
    return ModbusCrc16::Append(body);
}

}  // namespace corvane::protocol::VX640Protocol::Sender

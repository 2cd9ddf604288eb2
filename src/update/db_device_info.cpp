#include "update/db_device_info.hpp"

#include <array>
#include <charconv>

#include "common/errors.hpp"
#include "update/update_regex.hpp"

namespace corvane::update {

namespace {

bool IsTrimmed(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string Trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsTrimmed(text[begin])) ++begin;
    while (end > begin && IsTrimmed(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

const ConsoleRegex& VersionPattern() {
    static const ConsoleRegex regex(
        R"((?:app\s*swver|firmware(?:\s*version)?|software\s*version|fw\s*ver(?:sion)?|固件版本)\s*[:=：]\s*)"
        R"((?:ver(?:sion)?\s*)?v?(?<version>\d+(?:\.\d+){1,3}(?:[-+][\w.\-]+)?)(?<tail>[^\r\n]*))");
    return regex;
}

std::string LabelledPattern(std::string_view labels) {
    return std::string(R"((?:^|[\s,;])(?:)") + std::string(labels) + R"()\s*[:=：]\s*([^\r\n,;]+))";
}

const ConsoleRegex& BoardPattern() {
    static const ConsoleRegex regex(LabelledPattern(R"(board(?:\s*(?:type|info|version))?|板型|板信息)"));
    return regex;
}

const ConsoleRegex& HardwarePattern() {
    static const ConsoleRegex regex(LabelledPattern(R"(hw\s*ver(?:sion)?|hardware(?:\s*version)?|硬件版本)"));
    return regex;
}

const ConsoleRegex& AdChipPattern() {
    static const ConsoleRegex regex(LabelledPattern(R"(ad(?:\s*(?:chip|type|info))?|adc|AD芯片)"));
    return regex;
}

std::optional<std::string> Labelled(const ConsoleRegex& regex, const std::string& text) {
    const auto match = regex.Search(text);
    if (!match) return std::nullopt;
    auto value = match->Group(1);
    if (!value) return std::nullopt;
    return Trim(*value);
}

const ConsoleRegex& VersionPrefix() {
    static const ConsoleRegex regex(R"(^(?:ver(?:sion)?\s*|v))");
    return regex;
}

const ConsoleRegex& VersionShape() {
    static const ConsoleRegex regex(R"(^(\d+(?:\.\d+){1,3})([-+][\w.\-]+)?$)");
    return regex;
}

// The numbers of a normalised version without suffix, or none.
std::optional<std::array<int32_t, 4>> FourPartVersion(std::string_view text) {
    std::array<int32_t, 4> parts{};
    std::size_t index = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (true) {
        if (index == 4) return std::nullopt;
        const auto [next, ec] = std::from_chars(p, end, parts[index]);
        if (ec != std::errc() || next == p) return std::nullopt;
        ++index;
        p = next;
        if (p == end) break;
        if (*p != '.') return std::nullopt;
        ++p;
    }
    if (index != 4) return std::nullopt;
    return parts;
}

}  // namespace

DBDeviceInfo::DBDeviceInfo(std::vector<uint8_t> rawReply, std::string text, std::optional<std::string> firmwareVersion,
                           std::optional<std::string> hardwareVersion, std::optional<std::string> adChip,
                           std::optional<std::string> board)
    : raw_(std::move(rawReply)),
      text_(std::move(text)),
      firmware_(std::move(firmwareVersion)),
      hardware_(std::move(hardwareVersion)),
      adChip_(std::move(adChip)),
      board_(std::move(board)) {}

DBDeviceInfo DBDeviceInfoParser::Parse(std::span<const uint8_t> bytes) {
    std::string text = DecodeUtf8Lossy(bytes);

    std::optional<std::string> firmware;
    std::optional<std::string> tail;
    if (const auto match = VersionPattern().Search(text)) {
        firmware = match->Group("version");
        if (auto t = match->Group("tail")) tail = Trim(*t);
    }
    auto board = Labelled(BoardPattern(), text);
    if (!board && tail && !tail->empty() && tail->find(':') == std::string::npos &&
        tail->find('=') == std::string::npos)
        board = tail;
    auto hardware = Labelled(HardwarePattern(), text);
    auto adChip = Labelled(AdChipPattern(), text);
    return DBDeviceInfo(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::move(text), std::move(firmware),
                        std::move(hardware), std::move(adChip), std::move(board));
}

std::string_view OperationName(FirmwareOperation operation) noexcept {
    switch (operation) {
        case FirmwareOperation::Unknown: return "Unknown";
        case FirmwareOperation::Upgrade: return "Upgrade";
        case FirmwareOperation::Downgrade: return "Downgrade";
        case FirmwareOperation::Reflash: return "Reflash";
    }
    return "Unknown";
}

std::optional<std::string> FirmwareVersionPolicy::Normalize(std::optional<std::string_view> input) {
    if (!input) return std::nullopt;
    std::string text = Trim(*input);
    if (text.empty()) return std::nullopt;
    if (const auto prefix = VersionPrefix().Search(text)) text.erase(0, prefix->Group(0)->size());
    const auto shape = VersionShape().Search(text);
    if (!shape) return std::nullopt;

    const std::string numbers = *shape->Group(1);
    std::string out;
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= numbers.size()) {
        const std::size_t dot = std::min(numbers.find('.', start), numbers.size());
        int32_t value = 0;
        const char* first = numbers.data() + start;
        const char* last = numbers.data() + dot;
        const auto [next, ec] = std::from_chars(first, last, value);
        // \d also matches digits of other scripts; those do not parse and give none.
        if (ec != std::errc() || next != last || first == last) return std::nullopt;
        if (count > 0) out.push_back('.');
        out += std::to_string(value);
        ++count;
        start = dot + 1;
    }
    for (; count < 4; ++count) out += ".0";
    if (const auto suffix = shape->Group(2)) out += *suffix;
    return out;
}

FirmwareOperation FirmwareVersionPolicy::Compare(std::optional<std::string_view> device,
                                                 std::optional<std::string_view> package) {
    const auto d = Normalize(device);
    const auto p = Normalize(package);
    if (!d || !p) return FirmwareOperation::Unknown;
    const auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    if (lower(*d) == lower(*p)) return FirmwareOperation::Reflash;
    const auto dv = FourPartVersion(*d);
    const auto pv = FourPartVersion(*p);
    if (!dv || !pv) return FirmwareOperation::Unknown;
    return *pv > *dv ? FirmwareOperation::Upgrade : FirmwareOperation::Downgrade;
}

}  // namespace corvane::update

// The board's reply to "appswver" read by DBDeviceInfoParser, and the version rules on what it
// finds. Input: the reply bytes, any of them.
// No refusal is allowed: every reply parses. The reply is kept unchanged; the text is valid UTF-8
// that decodes the reply; each value found is a piece of one line of that text (the labelled
// ones free of the separators that end them); a version normalises to four numbers with its
// suffix, normalising again changes nothing, and comparing a version with itself is a reflash.
// The regular expressions run under their work limits: parsing allocates a fixed amount for the
// engine and a small multiple of the reply for the texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "update/db_device_info.hpp"
#include "update/update_regex.hpp"

using namespace corvane::update;

namespace {

// Strict UTF-8 check (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        std::size_t n = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF)
            n = 1, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF)
            n = 2, cp = b & 0x0F;
        else if (b >= 0xF0 && b <= 0xF4)
            n = 3, cp = b & 0x07;
        else
            return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// `value` occurs in `text` inside one line.
void CheckPieceOfALine(const std::optional<std::string>& value, const std::string& text, const char* forbidden,
                       const char* what) {
    if (!value) return;
    fuzz::Check(text.find(*value) != std::string::npos, what);
    fuzz::Check(value->find_first_of(forbidden) == std::string::npos, what);
}

void CheckNormalised(const std::optional<std::string>& version, const char* what) {
    const auto normal = FirmwareVersionPolicy::Normalize(version);
    if (!normal) return;
    // Four decimal numbers, then the suffix unchanged.
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) fuzz::Check(i < normal->size() && (*normal)[i++] == '.', what);
        const std::size_t start = i;
        while (i < normal->size() && (*normal)[i] >= '0' && (*normal)[i] <= '9') ++i;
        fuzz::Check(i > start && i - start <= 10, what);
        fuzz::Check((*normal)[start] != '0' || i - start == 1, what);
    }
    fuzz::Check(i == normal->size() || (*normal)[i] == '-' || (*normal)[i] == '+', what);
    fuzz::Check(FirmwareVersionPolicy::Normalize(*normal) == normal, "normalising twice changes the version");
    fuzz::Check(FirmwareVersionPolicy::Compare(version, *normal) == FirmwareOperation::Reflash,
                "a version is no reflash of its own normal form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<uint8_t> reply(data, data + size);

    fuzz::HeapMeter meter;
    const DBDeviceInfo info = DBDeviceInfoParser::Parse(std::span<const uint8_t>(reply));
    meter.Settle(16 * size + (1u << 20), "DBDeviceInfoParser::Parse");

    fuzz::Check(info.RawReply() == reply, "raw reply differs from the bytes");
    const std::string& text = info.Text();
    fuzz::Check(IsValidUtf8(text), "reply text is not valid UTF-8");
    fuzz::Check(text == DecodeUtf8Lossy(reply), "reply text is not the decoded reply");
    if (IsValidUtf8(std::string_view(reinterpret_cast<const char*>(data), size)))
        fuzz::Check(text == std::string_view(reinterpret_cast<const char*>(data), size), "valid text was altered");

    CheckPieceOfALine(info.FirmwareVersion(), text, "\r\n", "firmware version");
    if (const auto& v = info.FirmwareVersion()) fuzz::Check(!v->empty(), "empty firmware version");
    CheckPieceOfALine(info.HardwareVersion(), text, "\r\n,;", "hardware version");
    CheckPieceOfALine(info.AdChip(), text, "\r\n,;", "AD chip");
    CheckPieceOfALine(info.Board(), text, "\r\n", "board");
    CheckNormalised(info.FirmwareVersion(), "normalised firmware version");

    // The version rules on the text itself (its first line, as a host might pass it).
    const std::string line = text.substr(0, text.find_first_of("\r\n"));
    CheckNormalised(line, "normalised text");
    const auto a = FirmwareVersionPolicy::Compare(line, "1.2.3.4");
    const auto b = FirmwareVersionPolicy::Compare("1.2.3.4", line);
    fuzz::Check((a == FirmwareOperation::Upgrade) == (b == FirmwareOperation::Downgrade) &&
                    (a == FirmwareOperation::Reflash) == (b == FirmwareOperation::Reflash) &&
                    (a == FirmwareOperation::Unknown) == (b == FirmwareOperation::Unknown),
                "comparison is not antisymmetric");
    return 0;
}

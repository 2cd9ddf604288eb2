/*
 * Checks, repairs, counts and cuts UTF-8 text. SequenceLength is the one place that decides what
 * is valid; IsValid and Repaired step through the text with it. The two code point functions only
 * look for bytes that start a sequence and so rely on text that has already been validated.
 */
#include "common/utf8.hpp"

#include "common/errors.hpp"

namespace corvane::utf8 {

namespace {
// Length of the valid sequence starting at `i`, or 0 when it is invalid.
std::size_t SequenceLength(std::string_view s, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    if (c < 0x80) return 1;
    // Tests the remaining length before it reads, so a sequence cut off at the end of the text is
    // invalid and is not read past.
    auto cont = [&](std::size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // UTF-16 surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;  // continuation byte, 0xC0/0xC1 overlong lead, 0xF5..0xFF
}
}  // namespace

bool IsValid(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = SequenceLength(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void Validate(std::string_view bytes, const std::string& paramName) {
    if (!IsValid(bytes))
        throw ArgumentError("Unable to translate bytes to Unicode: the text is not valid UTF-8.", paramName);
}

std::string Repaired(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = SequenceLength(bytes, i);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        // The bad byte is skipped unconditionally, so the loop advances even on a stray
        // continuation byte. E2 82 followed by "b" becomes one U+FFFD and then "b".
        ++i;
        while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::size_t CodePointCount(std::string_view text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view PrefixCodePoints(std::string_view text, std::size_t count) noexcept {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts only in front of a lead byte, never inside a character: for C3 A9 61 and a
            // count of 1 the result is C3 A9. The view shares the storage of `text`.
            if (seen == count) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace corvane::utf8

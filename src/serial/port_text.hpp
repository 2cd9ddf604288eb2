// Text rules for port names and descriptions: white space as Unicode defines it, and the
// ordinal case-insensitive comparison used for port names everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::serial {

// True when `text` is empty or consists of white space only (ASCII and Unicode spaces, UTF-8).
bool IsBlank(std::string_view text) noexcept;

// `text` without leading and trailing white space.
std::string_view TrimWhiteSpace(std::string_view text) noexcept;

// The canonical name of a port given by a host, used by every registry of ports: trimmed, a
// leading "\\.\" removed, letter case kept; ArgumentError "Missing port name." when nothing
// is left.
std::string CanonicalPortName(std::string_view text);

// Ordinal comparison with ASCII letters folded to upper case: <0, 0 or >0. Port names compare
// so everywhere.
int CompareOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept;
inline bool EqualsOrdinalIgnoreCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CompareOrdinalIgnoreCase(a, b) == 0;
}

// The length of UTF-8 text counted in UTF-16 code units (a stray byte counts as one), so that
// names sort by length the same way on every platform.
std::size_t Utf16Length(std::string_view text) noexcept;

// UTF-16 little-endian text as the registry stores it, in UTF-8: trailing NUL characters are
// dropped, an unpaired surrogate becomes U+FFFD and an odd last byte is ignored.
std::string DecodeRegistryText(std::span<const uint8_t> bytes);

// Ordering for maps keyed by port name.
struct PortNameLess {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return CompareOrdinalIgnoreCase(a, b) < 0;
    }
    using is_transparent = void;
};

}  // namespace corvane::serial

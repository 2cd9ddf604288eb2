// Strict UTF-8: no byte-order mark, no substitution. Overlong forms, surrogates (also as
// CESU-style pairs), code points above U+10FFFF and truncated sequences are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

bool IsValid(std::string_view bytes) noexcept;

// Throws ArgumentError (with `paramName` when given) unless `bytes` is valid UTF-8.
void Validate(std::string_view bytes, const std::string& paramName = {});

// Number of code points in valid UTF-8 text.
std::size_t CodePointCount(std::string_view text) noexcept;

// The first `count` code points of valid UTF-8 text.
std::string_view PrefixCodePoints(std::string_view text, std::size_t count) noexcept;

// A valid copy of `bytes`: each invalid byte, with the continuation
// bytes that follow it, becomes one U+FFFD. Only for texts the
// library produces itself (messages); host input is validated, never repaired.
std::string Repaired(std::string_view bytes);

}  // namespace corvane::utf8

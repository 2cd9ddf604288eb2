// The regular expressions that read the board's console text. PCRE2 in 8-bit UTF mode with
// Unicode classes, always caseless, compiled once per pattern and matched with a bound on the
// backtracking work, so that hostile device text cannot stall an update.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::update {

// Decodes bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (the board's console is
// not trusted to send valid text). The result is always valid UTF-8.
std::string DecodeUtf8Lossy(std::span<const uint8_t> bytes);

// The length of the front of `bytes` whose decoding no appended byte can change: all of them,
// except a last character that is still incomplete (a lead byte with fewer continuation bytes
// than it announces, all valid so far). Decoding the front and then the rest that follows gives
// the decoding of the whole.
std::size_t StableUtf8Length(std::span<const uint8_t> bytes) noexcept;

// White space as \s sees it in the patterns (Unicode mode): ASCII white space, NEL, the Unicode
// space separators, the line and paragraph separators and U+180E.
bool IsPatternWhiteSpace(char32_t c) noexcept;

class ConsoleRegex {
public:
    // One successful match: the groups' texts (none for a group that did not take part).
    class Match {
    public:
        std::optional<std::string> Group(std::size_t index) const;
        std::optional<std::string> Group(std::string_view name) const;

    private:
        friend class ConsoleRegex;
        const ConsoleRegex* regex_ = nullptr;
        std::vector<std::optional<std::string>> groups_;
    };

    // Compiles `pattern` (UTF-8) caseless with UTF and UCP; an invalid pattern is an
    // invalid-operation error (a programming fault).
    explicit ConsoleRegex(std::string_view pattern);
    ~ConsoleRegex();
    ConsoleRegex(const ConsoleRegex&) = delete;
    ConsoleRegex& operator=(const ConsoleRegex&) = delete;

    // The first match in `text` (valid UTF-8), or none. A match that exceeds the work limit
    // counts as no match.
    std::optional<Match> Search(std::string_view text) const;
    bool IsMatch(std::string_view text) const { return Search(text).has_value(); }

    // A search over text that keeps growing. Match: a match starts at or after `startOffset`.
    // Partial: none does, but the text from `partialStart` on is the beginning of a match that
    // more text could complete (the earliest such place at or after `startOffset`). None:
    // neither. Limit: the work limit ended the search, so nothing is known.
    struct Scan {
        enum class Outcome { None, Match, Partial, Limit } outcome = Outcome::None;
        std::size_t partialStart = 0;
    };
    // `text` must be valid UTF-8 (it is not checked again) and `startOffset` one of its character
    // boundaries; the characters before it are still seen by look-behind such as \b.
    Scan SearchGrowing(std::string_view text, std::size_t startOffset) const;

private:
    void* code_ = nullptr;  // pcre2_code_8*
};

}  // namespace corvane::update

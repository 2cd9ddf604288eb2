#include "update/update_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "common/errors.hpp"

namespace corvane::update {

namespace {

// Backtracking steps one search may take; console texts are short, far below this.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

pcre2_code* Code(void* code) { return static_cast<pcre2_code*>(code); }

void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// The match block and context of the growing searches, one per thread and reused: the engine
// keeps its frame vector (20 KiB at first) in the block, and a growing reply is searched once
// for every chunk that arrives. Only the start of a match is read from it.
class SearchScratch {
public:
    SearchScratch() : data_(pcre2_match_data_create(1, nullptr)), context_(pcre2_match_context_create(nullptr)) {
        if (context_ != nullptr) {
            pcre2_set_match_limit(context_, kMatchLimit);
            pcre2_set_depth_limit(context_, kDepthLimit);
        }
    }
    ~SearchScratch() {
        pcre2_match_data_free(data_);
        pcre2_match_context_free(context_);
    }
    SearchScratch(const SearchScratch&) = delete;
    SearchScratch& operator=(const SearchScratch&) = delete;

    static SearchScratch& ForThisThread() {
        thread_local SearchScratch scratch;
        if (!scratch.data_ || !scratch.context_) throw std::bad_alloc();
        return scratch;
    }
    pcre2_match_data* Data() const noexcept { return data_; }
    pcre2_match_context* Context() const noexcept { return context_; }

private:
    pcre2_match_data* data_;
    pcre2_match_context* context_;
};

}  // namespace

std::string DecodeUtf8Lossy(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t length = 0;
        uint32_t min = 0;
        uint32_t cp = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1Fu;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0Fu;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07u;
            min = 0x10000;
        }
        // Consume the longest valid prefix of a broken sequence as one replacement, as the
        // usual decoders do.
        std::size_t taken = 1;
        bool valid = length != 0;
        if (valid) {
            for (; taken < length; ++taken) {
                if (i + taken >= n || (bytes[i + taken] & 0xC0u) != 0x80u) {
                    valid = false;
                    break;
                }
                cp = (cp << 6) | (bytes[i + taken] & 0x3Fu);
                // Reject overlong forms, surrogates and code points past U+10FFFF early.
                if (taken == 1) {
                    const uint8_t c = bytes[i + 1];
                    if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
                        (b == 0xF4 && c > 0x8F)) {
                        valid = false;
                        break;
                    }
                }
            }
        }
        if (valid && cp >= min) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
            i += length;
        } else {
            AppendReplacement(out);
            i += taken;
        }
    }
    return out;
}

bool IsPatternWhiteSpace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t StableUtf8Length(std::span<const uint8_t> bytes) noexcept {
    const std::size_t n = bytes.size();
    // The last lead byte among the final three; continuation bytes before it belong to it.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::size_t i = n - back;
        const uint8_t b = bytes[i];
        if ((b & 0xC0u) == 0x80u) continue;
        std::size_t length = 0;
        if (b >= 0xC2 && b <= 0xDF)
            length = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            length = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            length = 4;
        if (length == 0 || back >= length) return n;  // not a lead, or its character is complete
        // Incomplete: held back only while every continuation byte so far is valid, with the
        // decoder's limits on the second byte.
        for (std::size_t k = i + 1; k < n; ++k)
            if ((bytes[k] & 0xC0u) != 0x80u) return n;
        if (back >= 2) {
            const uint8_t c = bytes[i + 1];
            if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
                (b == 0xF4 && c > 0x8F))
                return n;
        }
        return i;
    }
    return n;
}

ConsoleRegex::ConsoleRegex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
    if (code_ == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw InvalidOperationError("Invalid console pattern at " + std::to_string(offset) + ": " +
                                    reinterpret_cast<const char*>(message));
    }
    // The patterns run on every chunk a board sends: machine code where the platform allows it
    // (both match modes in use); where it does not, the interpreter gives the same answers.
    (void)pcre2_jit_compile(Code(code_), PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_SOFT);
}

ConsoleRegex::~ConsoleRegex() { pcre2_code_free(Code(code_)); }

std::optional<ConsoleRegex::Match> ConsoleRegex::Search(std::string_view text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(Code(code_), nullptr), &pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
        pcre2_match_context_create(nullptr), &pcre2_match_context_free);
    if (!data || !context) throw std::bad_alloc();
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);

    const int rc = pcre2_match(Code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                               context.get());
    if (rc < 0) return std::nullopt;  // no match, or the work limit was reached

    uint32_t count = 0;
    pcre2_pattern_info(Code(code_), PCRE2_INFO_CAPTURECOUNT, &count);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    Match match;
    match.regex_ = this;
    match.groups_.resize(count + 1);
    for (uint32_t g = 0; g <= count; ++g) {
        if (g >= static_cast<uint32_t>(rc) || ovector[2 * g] == PCRE2_UNSET) continue;
        match.groups_[g] = std::string(text.substr(ovector[2 * g], ovector[2 * g + 1] - ovector[2 * g]));
    }
    return match;
}

ConsoleRegex::Scan ConsoleRegex::SearchGrowing(std::string_view text, std::size_t startOffset) const {
    SearchScratch& scratch = SearchScratch::ForThisThread();
    // Soft partial matching: a complete match anywhere wins; otherwise the earliest partial one.
    // (A match whose groups do not fit the one-pair block still counts: rc is 0 then.) The text
    // is valid UTF-8 by contract; checking it again would cost its whole length per search.
    const int rc = pcre2_match(Code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), startOffset,
                               PCRE2_PARTIAL_SOFT | PCRE2_NO_UTF_CHECK, scratch.Data(), scratch.Context());
    Scan scan;
    if (rc >= 0) {
        scan.outcome = Scan::Outcome::Match;
    } else if (rc == PCRE2_ERROR_PARTIAL) {
        scan.outcome = Scan::Outcome::Partial;
        scan.partialStart = pcre2_get_ovector_pointer(scratch.Data())[0];
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        scan.outcome = Scan::Outcome::Limit;
    }
    return scan;
}

std::optional<std::string> ConsoleRegex::Match::Group(std::size_t index) const {
    if (index >= groups_.size()) return std::nullopt;
    return groups_[index];
}

std::optional<std::string> ConsoleRegex::Match::Group(std::string_view name) const {
    const std::string key(name);
    const int number = pcre2_substring_number_from_name(Code(regex_->code_), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    if (number < 0) return std::nullopt;
    return Group(static_cast<std::size_t>(number));
}

}  // namespace corvane::update

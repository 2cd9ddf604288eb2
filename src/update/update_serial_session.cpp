/*
 * Carries bytes between the transport and the firmware update, and writes what is sent and
 * received to the trace. Reads fill a buffer that is handed out byte by byte; while capture is on,
 * a new chunk is also stored and searched for acceptance and rejection text before its first byte
 * is returned. The search positions count from the start of the captured stream, and windowBase_
 * and textBase_ say where the kept parts begin, so old text can be dropped without renumbering.
 * Closing fixes the acceptance result before the stored text is released.
 */
#include "update/update_serial_session.hpp"

#include <algorithm>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "update/update_port_errors.hpp"
#include "update/update_protocol_exception.hpp"
#include "update/update_regex.hpp"

namespace corvane::update {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer waits are cut into reads of at most this length, so ReadByte returns to its token and
// deadline checks in between.
constexpr milliseconds kMaxReadSlice{100};
constexpr milliseconds kCaptureTotal{500};
constexpr milliseconds kCaptureSilence{100};
constexpr milliseconds kCaptureSlice{50};
// Matched on raw bytes without ASCII case. It is 23 bytes long, so an occurrence split between
// chunks has at most 22 bytes in the earlier ones.
constexpr std::string_view kAcceptance = "rt_fota fw partition ok";

const char* const kRxMessage = "RX 设备 → 上位机";
const char* const kRxClosingMessage = "RX 设备 → 上位机（设备结束回复）";
const char* const kTxMessage = "TX 上位机 → 设备";

// Compiled on the first call and then shared. "CRC check failed" matches because the failure word
// follows within 60 characters on the same line; the Chinese words allow 20. "error" needs ':' or
// '!' after optional white space, which may include line breaks.
const ConsoleRegex& RejectionPattern() {
    static const ConsoleRegex regex(
        R"(\b(?:error\s*[:!]|(?:update|firmware|verify|verification|crc|partition|download|write|check))"
        R"([^\r\n]{0,60}(?:fail(?:ed|ure)?|reject(?:ed)?|mismatch|invalid|incompatible)))"
        R"(|(?:固件|校验|升级|传输)[^\r\n]{0,20}(?:失败|拒绝|不匹配))");
    return regex;
}

bool ContainsIgnoringAsciiCase(std::span<const uint8_t> haystack, std::string_view needle) {
    const auto lower = [](uint8_t c) -> uint8_t { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; };
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [&](uint8_t a, char b) { return lower(a) == lower(static_cast<uint8_t>(b)); }) != haystack.end();
}

// The longest match of the pattern's alternatives that stay within a line, in characters:
// "verification", 60 characters, "incompatible". Only "error", white space and ':' or '!' can
// reach further back.
constexpr std::size_t kLongestBoundedMatch = 12 + 60 + 12;

constexpr std::size_t kTrimStep = 16 * 1024;
constexpr std::size_t kMaxTextWindow = 256 * 1024;
// In bytes: a UTF-8 character takes at most four, so eight always hold the whole character before
// the search start.
constexpr std::size_t kLookBehind = 8;

// The code point at `i` of valid UTF-8 text; `i` moves past it.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
    const auto b = static_cast<uint8_t>(s[i++]);
    if (b < 0x80) return b;
    const std::size_t more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    char32_t c = b & (0x3F >> more);
    for (std::size_t k = 0; k < more && i < s.size(); ++k) c = (c << 6) | (static_cast<uint8_t>(s[i++]) & 0x3Fu);
    return c;
}

// The offset of the character `count` characters before the end of valid UTF-8 text (0 when
// the text is shorter).
std::size_t CharactersBeforeEnd(std::string_view s, std::size_t count) {
    std::size_t i = s.size();
    while (i > 0 && count > 0) {
        --i;
        // Only lead bytes are counted, so the result is always a character boundary, as
        // SearchGrowing requires of its start.
        if ((static_cast<uint8_t>(s[i]) & 0xC0u) != 0x80u) --count;
    }
    return i;
}

// Rounds up, so that 0.3 ms left counts as 1 ms and a wait does not end before its deadline.
milliseconds Remaining(Clock::time_point deadline) { return std::chrono::ceil<milliseconds>(deadline - Clock::now()); }

}  // namespace

UpdateSerialSession::UpdateSerialSession(std::unique_ptr<IUpdateTransport> transport, UpdateTrace& trace,
                                         std::string portName)
    : transport_(std::move(transport)), trace_(trace), portName_(std::move(portName)) {
    // Tests the member, because the parameter has already been moved from.
    if (!transport_) throw ArgumentNullError("transport");
}

UpdateSerialSession::~UpdateSerialSession() { Dispose(); }

void UpdateSerialSession::Open() {
    if (disposed_) throw ObjectDisposedError("UpdateSerialSession");
    trace_.Note("OPEN " + portName_ + "，115200 / 8N1 / 无流控");
    // Only an abort by the platform is translated, with the original kept as its cause; other
    // failures to open reach the caller unchanged.
    try {
        transport_->Open();
    } catch (const PortAbortedError& e) {
        throw UpdatePortInterruptedError(portName_, "打开", e, std::current_exception());
    }
    trace_.Note("OPEN " + portName_ + " 成功");
}

void UpdateSerialSession::Write(std::span<const uint8_t> bytes) {
    if (disposed_) throw ObjectDisposedError("UpdateSerialSession");
    // Traced before the write, so the requested bytes are on record even when the write fails part
    // of the way.
    trace_.Add(kTxMessage, bytes, true);
    try {
        transport_->Write(bytes);
    } catch (const std::exception& e) {
        trace_.Note(std::string("TX 写入失败，上条记录为请求发送的字节，实际可能仅写入一部分：") + e.what());
        // Every failure gets the note above, so the type is tested here rather than in a separate
        // handler; anything but an abort is rethrown as it was.
        if (dynamic_cast<const PortAbortedError*>(&e))
            throw UpdatePortInterruptedError(portName_, "写入", e, std::current_exception());
        throw;
    }
}

void UpdateSerialSession::Command(const std::string& text, const DBUpdateOptions& options) {
    trace_.Note("TX " + text + (options.Terminator.empty() ? " (无终止符)" : " (带显式终止符)"));
    const std::string line = text + options.Terminator;
    Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

int UpdateSerialSession::ReadByte(milliseconds timeout, std::stop_token token) {
    if (disposed_) throw ObjectDisposedError("UpdateSerialSession");
    // Bytes already received are returned without looking at the token or the timeout; both matter
    // only once the buffer is used up.
    if (position_ < filled_) return buffer_[position_++];

    const auto deadline = Clock::now() + timeout;
    for (;;) {
        ThrowIfCancellationRequested(token);
        const auto left = Remaining(deadline);
        // Byte values are 0 to 255, so -1 can only mean that the time ran out. A timeout of zero
        // returns here without reading the port.
        if (left <= milliseconds::zero()) return -1;
        const auto slice = std::clamp(left, milliseconds(1), kMaxReadSlice);
        std::size_t n = 0;
        try {
            n = transport_->Read(buffer_, 0, buffer_.size(), slice, token);
        } catch (const PortAbortedError& e) {
            throw UpdatePortInterruptedError(portName_, "读取", e, std::current_exception());
        } catch (const TimeoutError&) {
            // A timed-out slice counts like an empty read: the loop goes on until the caller's own
            // deadline.
            n = 0;
        }
        if (n == 0) continue;

        position_ = 0;
        filled_ = n;
        const std::span<const uint8_t> chunk(buffer_.data(), n);
        trace_.Add(kRxMessage, chunk, false);
        // Done once per chunk, so a rejection anywhere in it is thrown before the caller sees the
        // chunk's first byte.
        if (capture_) {
            AppendReply(chunk);
            ThrowIfRejected();
        }
        return buffer_[position_++];
    }
}

DBDeviceInfo UpdateSerialSession::Query(const DBUpdateOptions& options, std::stop_token token,
                                        std::optional<milliseconds> timeoutOverride) {
    Command("appswver", options);

    const auto total = timeoutOverride.value_or(options.QueryTimeout);
    const auto idle = options.IdleTimeout;
    const auto deadline = Clock::now() + total;
    std::vector<uint8_t> reply;
    Clock::time_point lastByte{};
    for (;;) {
        auto wait = Remaining(deadline);
        if (wait <= milliseconds::zero()) break;
        // The idle limit starts with the first byte; until then only the total time counts.
        // Afterwards the shorter of the two applies.
        if (!reply.empty()) {
            const auto idleLeft = std::chrono::ceil<milliseconds>(lastByte + idle - Clock::now());
            if (idleLeft <= milliseconds::zero()) break;
            wait = std::min(wait, idleLeft);
        }
        const int value = ReadByte(wait, token);
        if (value < 0) break;
        reply.push_back(static_cast<uint8_t>(value));
        lastByte = Clock::now();
        // Checked after the append, so a reply of exactly MaxVersionReply bytes is still accepted.
        if (reply.size() > MaxVersionReply)
            throw UpdateProtocolException(DBUpdateStatus::UnrecognizedReply, "版本回复过长，无法识别。");
    }

    if (reply.empty()) throw UpdateProtocolException(DBUpdateStatus::QueryTimeout, "appswver 查询超时，设备未回复。");
    // A reply is complete when the line fell idle or it ends with a line feed. With a total of
    // 1000 ms, an idle time of 100 ms and the last byte at 950 ms, the loop ends after only 50 ms
    // of silence, and the reply is parsed only if it ends in 0x0A.
    const bool idlePassed = Clock::now() - lastByte >= idle;
    if (!idlePassed && reply.back() != 0x0A)
        throw UpdateProtocolException(DBUpdateStatus::QueryTimeout,
                                      "appswver 回复尚未完整接收，查询已超时；原始数据已保留。");
    return DBDeviceInfoParser::Parse(reply);
}

// Reads the transport directly instead of through ReadByte, which would run the rejection check
// that itself calls this method. It takes no token, so a cancelled update can still collect the
// device's last words.
void UpdateSerialSession::CaptureTerminalReply() {
    if (disposed_) return;
    std::array<uint8_t, 1024> chunk{};
    const auto start = Clock::now();
    auto last = start;
    for (;;) {
        const auto now = Clock::now();
        const auto byTotal = std::chrono::ceil<milliseconds>(start + kCaptureTotal - now);
        const auto bySilence = std::chrono::ceil<milliseconds>(last + kCaptureSilence - now);
        // Silence is first measured from the start, so a quiet port costs about 100 ms. Bytes
        // arriving at 450 ms would allow silence until 550 ms, but the total ends it at 500 ms.
        const auto left = std::min(byTotal, bySilence);
        if (left <= milliseconds::zero()) break;
        std::size_t n = 0;
        try {
            n = transport_->Read(chunk, 0, chunk.size(), std::min(left, kCaptureSlice));
        } catch (const TimeoutError&) {
            continue;
        } catch (const std::exception& e) {
            // A lost port ends the collection with a note instead of an error, so it does not
            // replace the outcome the caller is about to report.
            if (!dynamic_cast<const IoError*>(&e) && !dynamic_cast<const InvalidOperationError*>(&e)) throw;
            trace_.Note(std::string("收集设备结束回复时串口断开：") + e.what());
            break;
        }
        if (n == 0) continue;
        last = Clock::now();
        const std::span<const uint8_t> got(chunk.data(), n);
        trace_.Add(kRxClosingMessage, got, false);
        if (capture_) {
            AppendReply(got);
            // Only acceptance is looked for here. The bytes stay undecoded in window_, where a
            // later ThrowIfRejected finds them.
            ScanForAcceptance();
            TrimWindows();
        }
    }
}

void UpdateSerialSession::AppendReply(std::span<const uint8_t> bytes) {
    // reply_ keeps the front of the stream up to MaxKeptReply and the rest is only counted: with
    // room for 10 bytes, a chunk of 64 adds 10 and counts 54 as omitted. window_ takes the whole
    // chunk, so the searches go on past that cap.
    const std::size_t keep = std::min(bytes.size(), MaxKeptReply - reply_.size());
    reply_.insert(reply_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    replyOmitted_ += bytes.size() - keep;
    window_.insert(window_.end(), bytes.begin(), bytes.end());
}

void UpdateSerialSession::ScanForAcceptance() {
    // A new occurrence ends in the new bytes, with the acceptance's last letter.
    const auto fresh =
        std::span<const uint8_t>(window_).subspan(std::max(acceptanceScanned_, windowBase_) - windowBase_);
    const auto last = static_cast<uint8_t>(kAcceptance.back());
    // A cheap test that spares most chunks the full search; clearing bit 0x20 turns 'k' into 'K'.
    const bool mayEnd =
        std::any_of(fresh.begin(), fresh.end(), [&](uint8_t b) { return b == last || b == (last & 0xDF); });
    if (!accepted_ && mayEnd) {
        const std::size_t overlap = kAcceptance.size() - 1;
        const std::size_t from = std::max(acceptanceScanned_ > overlap ? acceptanceScanned_ - overlap : 0, windowBase_);
        accepted_ =
            ContainsIgnoringAsciiCase(std::span<const uint8_t>(window_).subspan(from - windowBase_), kAcceptance);
    }
    // Moves on even when the search was skipped, since the next one reaches back 22 bytes for a
    // split occurrence.
    acceptanceScanned_ = windowBase_ + window_.size();
}

void UpdateSerialSession::TrimWindows() {
    // Trimming in steps keeps the cost of moving the rest down to a fraction of a byte per byte.
    if (window_.size() >= kTrimStep) {
        const std::size_t overlap = kAcceptance.size() - 1;
        // Two readers still need the window: the acceptance search with its overlap, and the
        // decoder with its undecoded bytes. The one further behind decides what may go.
        const std::size_t needed =
            std::min(acceptanceScanned_ > overlap ? acceptanceScanned_ - overlap : 0, replyDecoded_);
        if (needed > windowBase_ + kTrimStep / 2) {
            window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(needed - windowBase_));
            windowBase_ = needed;
        }
    }
    if (replyText_.size() < kTrimStep) return;
    // A search that keeps ending at the work limit never moves its start; past a bound the
    // text before the longest match that stays within a line is given up.
    if (replyText_.size() > kMaxTextWindow) {
        const std::size_t bounded = textBase_ + CharactersBeforeEnd(replyText_, kLongestBoundedMatch);
        if (rejectionFrom_ < bounded) {
            rejectionFrom_ = bounded;
            errorPending_ = false;
        }
    }
    // \b looks at the character before the start of the search: keep a few bytes before it.
    std::size_t keep = rejectionFrom_ - textBase_;
    // The cut must also fall on a character boundary, which the loop below restores, because
    // SearchGrowing does not check that its text is valid UTF-8.
    keep = keep > kLookBehind ? keep - kLookBehind : 0;
    while (keep > 0 && (static_cast<uint8_t>(replyText_[keep]) & 0xC0u) == 0x80u) --keep;
    if (keep > kTrimStep / 2) {
        replyText_.erase(0, keep);
        textBase_ += keep;
    }
}

void UpdateSerialSession::ThrowIfRejected() {
    // Comes before the early return below, so acceptance is noticed even when the new bytes are
    // only part of a character.
    ScanForAcceptance();

    // Decode what arrived since the last check, holding back a character still incomplete.
    const auto fresh = std::span<const uint8_t>(window_).subspan(replyDecoded_ - windowBase_);
    const std::size_t stable = StableUtf8Length(fresh);
    // replyDecoded_ stays put, so the held bytes come back with the next chunk: E5 9B waits here
    // until BA completes 固.
    if (stable == 0) return;
    const std::size_t oldLength = replyText_.size();
    replyText_ += DecodeUtf8Lossy(fresh.first(stable));
    replyDecoded_ += stable;

    // Every match not found before ends in the new text, so it starts where the last search saw
    // the beginning of one, or later. "error" followed by nothing but white space is the one
    // beginning that may lie arbitrarily far back; its next other character decides it here.
    bool rejected = false;
    if (errorPending_) {
        for (std::size_t i = oldLength; i < replyText_.size();) {
            const char32_t c = NextCodePoint(replyText_, i);
            if (IsPatternWhiteSpace(c)) continue;
            // The first character that is not white space settles it: "error", a long run of
            // blanks and then ':' is a rejection, while a letter in that place drops the pending
            // state.
            rejected = c == U':' || c == U'!';
            errorPending_ = false;
            break;
        }
    }
    if (!rejected) {
        using Outcome = ConsoleRegex::Scan::Outcome;
        const auto scan = RejectionPattern().SearchGrowing(replyText_, rejectionFrom_ - textBase_);
        if (scan.outcome == Outcome::Match) {
            rejected = true;
        } else if (scan.outcome == Outcome::Partial) {
            const std::size_t bounded = CharactersBeforeEnd(replyText_, kLongestBoundedMatch);
            // "error" and 100 blanks start 105 characters before the end, beyond the 84 of the
            // longest bounded match. The flag remembers them, and the next search starts 84
            // characters back instead of rereading the whole run.
            if (scan.partialStart < bounded) {
                errorPending_ = true;
                rejectionFrom_ = textBase_ + bounded;
            } else {
                rejectionFrom_ = textBase_ + scan.partialStart;
            }
        } else if (scan.outcome == Outcome::None) {
            // No match has begun, so the next search starts with the text still to come.
            rejectionFrom_ = textBase_ + replyText_.size();
        }
        // At the work limit nothing is known: the next check searches from the same place.
    }
    if (!rejected) return TrimWindows();
    // Collects the rest of the device's message first, so that the trace and, up to its cap, the
    // kept reply hold more than the chunk that matched.
    CaptureTerminalReply();
    throw UpdateProtocolException(DBUpdateStatus::DeviceRejected, "设备拒绝固件或报告处理失败，详见原始回复。");
}

// Judges a whole text at once, without the state of a session; the text must be valid UTF-8.
bool UpdateSerialSession::ShowsRejection(std::string_view text) { return RejectionPattern().IsMatch(text); }

std::string UpdateSerialSession::UpdateReply() const {
    // When the cap cut a character in two, its remaining bytes show as U+FFFD.
    std::string text = DecodeUtf8Lossy(reply_);
    if (replyOmitted_ > 0) text += "\r\n（另有 " + std::to_string(replyOmitted_) + " 字节未保留）";
    return text;
}

// Once found, acceptance holds even after its text has been trimmed. Otherwise the last 22 scanned
// bytes and anything after them are searched, without changing the session.
bool UpdateSerialSession::Accepted() const {
    if (accepted_) return true;
    const std::size_t overlap = kAcceptance.size() - 1;
    const std::size_t from = std::max(acceptanceScanned_ > overlap ? acceptanceScanned_ - overlap : 0, windowBase_);
    return ContainsIgnoringAsciiCase(std::span<const uint8_t>(window_).subspan(from - windowBase_), kAcceptance);
}

void UpdateSerialSession::ReceiverCancelled() {
    CaptureTerminalReply();
    // The capture does not look for rejections, so this check finds one among the bytes just
    // collected; without one the method returns normally.
    ThrowIfRejected();
}

void UpdateSerialSession::Dispose() noexcept {
    if (disposed_) return;
    disposed_ = true;
    // Must come before the buffers are cleared, so that Accepted() still answers correctly after
    // closing. UpdateReply() is empty from then on and has to be read earlier.
    accepted_ = Accepted();
    try {
        try {
            transport_->Dispose();
            trace_.Note("CLOSE_LOCAL " + portName_ + "：程序释放本机串口资源，不代表下位机主动关闭。");
        } catch (const std::exception& e) {
            trace_.Note("CLOSE_LOCAL " + portName_ + "：本机清理串口时驱动报告异常：" + e.what());
        }
    } catch (...) {
        // The trace could not take the note (out of memory); closing still counts as done.
    }
    reply_.clear();
    reply_.shrink_to_fit();
    window_.clear();
    window_.shrink_to_fit();
    replyText_.clear();
    replyText_.shrink_to_fit();
    // The positions refer to the containers emptied above, so they must return to zero together
    // with them.
    acceptanceScanned_ = replyDecoded_ = rejectionFrom_ = windowBase_ = textBase_ = replyOmitted_ = 0;
    errorPending_ = false;
}

}  // namespace corvane::update

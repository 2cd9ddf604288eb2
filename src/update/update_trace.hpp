// The diagnostic trace of a firmware query or update: every byte sent or received and every
// decision, in order, with the time and the stage it happened in. The host reads it line by line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::update {

// Values of DBUPDATE_STAGE_*.
enum class DBUpdateStage : int32_t {
    Querying = 0,
    EnteringUpdate = 1,
    Transferring = 2,
    FinishingTransfer = 3,
    WaitingForDevice = 4,
    Reconnecting = 5,
    Verifying = 6,
    Completed = 7,
    AwaitingManualVerification = 8,
};

std::string_view StageName(DBUpdateStage stage) noexcept;

// One trace entry; immutable.
class DBUpdateDiagnostic {
public:
    enum class DirectionKind : int32_t { Note = 0, Sent = 1, Received = 2 };

    DBUpdateDiagnostic(std::chrono::system_clock::time_point time, DBUpdateStage stage, std::string message,
                       DirectionKind direction, std::vector<uint8_t> bytes);

    std::chrono::system_clock::time_point Time() const noexcept { return time_; }
    DBUpdateStage Stage() const noexcept { return stage_; }
    const std::string& Message() const noexcept { return message_; }
    DirectionKind Direction() const noexcept { return direction_; }
    const std::vector<uint8_t>& Bytes() const noexcept { return bytes_; }

    // "{time:O} [{stage}] {message}", and for entries with bytes " (n bytes)", CRLF, "HEX: ..."
    // (upper-case pairs separated by blanks), CRLF, "TEXT: ..." (printable ASCII as is, CR and LF
    // as \r and \n, every other byte as <XX>).
    std::string ToString() const;

private:
    std::chrono::system_clock::time_point time_;
    DBUpdateStage stage_;
    std::string message_;
    DirectionKind direction_;
    std::vector<uint8_t> bytes_;
};

// A board can send without end (console floods, CAN storms), so the trace keeps at most
// MaxLines entries and MaxBytes of messages and bytes. Past that, entries are left out and
// counted, except notes, which keep a small reserve of further lines so that the decisions and
// the outcome that end the job are always recorded. Once anything was left out, the last entry is
// one closing note that says how many entries and bytes were left out.
class UpdateTrace {
public:
    using Callback = std::function<void(const DBUpdateDiagnostic&)>;

    static constexpr std::size_t MaxLines = 8192;
    static constexpr std::size_t MaxBytes = 2 * 1024 * 1024;
    static constexpr std::size_t NoteReserve = 256;

    explicit UpdateTrace(Callback callback = {}) : callback_(std::move(callback)) {}

    DBUpdateStage Stage() const noexcept { return stage_; }
    void SetStage(DBUpdateStage stage) noexcept { stage_ = stage; }

    // Appends an entry with the current time and stage: direction Sent when `sent`, Received when
    // bytes are given and not sent, else a note. A failing callback is recorded as the note
    // "诊断回调异常：" and its message and goes no further. An entry left out under the limits
    // is not passed to the callback.
    void Add(const std::string& message, std::span<const uint8_t> bytes, bool sent);
    void Note(const std::string& message) { Add(message, {}, false); }

    // The closing note's counts are brought up to date here rather than with every entry left
    // out, so that a flood costs little more than counting.
    const std::vector<DBUpdateDiagnostic>& Diagnostics() const;

    std::size_t OmittedLines() const noexcept { return omittedLines_; }
    std::size_t OmittedBytes() const noexcept { return omittedBytes_; }

private:
    void Append(DBUpdateDiagnostic entry);
    void Omit(std::size_t size);

    Callback callback_;
    DBUpdateStage stage_ = DBUpdateStage::Querying;
    mutable std::vector<DBUpdateDiagnostic> entries_;  // the closing note last once anything was left out
    mutable bool closingStale_ = false;
    std::chrono::system_clock::time_point lastOmission_{};
    DBUpdateStage omissionStage_ = DBUpdateStage::Querying;
    std::size_t keptLines_ = 0;
    std::size_t keptBytes_ = 0;
    std::size_t reserveUsed_ = 0;
    std::size_t omittedLines_ = 0;
    std::size_t omittedBytes_ = 0;
};

}  // namespace corvane::update

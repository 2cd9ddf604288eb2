#include "update/update_trace.hpp"

#include <exception>

#include "update/round_trip_time.hpp"

namespace corvane::update {

std::string_view StageName(DBUpdateStage stage) noexcept {
    switch (stage) {
        case DBUpdateStage::Querying: return "Querying";
        case DBUpdateStage::EnteringUpdate: return "EnteringUpdate";
        case DBUpdateStage::Transferring: return "Transferring";
        case DBUpdateStage::FinishingTransfer: return "FinishingTransfer";
        case DBUpdateStage::WaitingForDevice: return "WaitingForDevice";
        case DBUpdateStage::Reconnecting: return "Reconnecting";
        case DBUpdateStage::Verifying: return "Verifying";
        case DBUpdateStage::Completed: return "Completed";
        case DBUpdateStage::AwaitingManualVerification: return "AwaitingManualVerification";
    }
    return "Unknown";
}

DBUpdateDiagnostic::DBUpdateDiagnostic(std::chrono::system_clock::time_point time, DBUpdateStage stage,
                                       std::string message, DirectionKind direction, std::vector<uint8_t> bytes)
    : time_(time), stage_(stage), message_(std::move(message)), direction_(direction), bytes_(std::move(bytes)) {}

std::string DBUpdateDiagnostic::ToString() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = FormatRoundTrip(time_);
    out += " [";
    out += StageName(stage_);
    out += "] ";
    out += message_;
    if (bytes_.empty()) return out;

    out += " (" + std::to_string(bytes_.size()) + " bytes)\r\nHEX: ";
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out.push_back(kHex[bytes_[i] >> 4]);
        out.push_back(kHex[bytes_[i] & 0x0F]);
    }
    out += "\r\nTEXT: ";
    for (uint8_t b : bytes_) {
        if (b == '\r') {
            out += "\\r";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b >= 0x20 && b <= 0x7E) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back('<');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
            out.push_back('>');
        }
    }
    return out;
}

void UpdateTrace::Append(DBUpdateDiagnostic entry) {
    keptBytes_ += entry.Message().size() + entry.Bytes().size();
    ++keptLines_;
    if (omittedLines_ == 0) {
        entries_.push_back(std::move(entry));
    } else {
        entries_.insert(entries_.end() - 1, std::move(entry));
    }
}

void UpdateTrace::Omit(std::size_t size) {
    ++omittedLines_;
    omittedBytes_ += size;
    lastOmission_ = std::chrono::system_clock::now();
    omissionStage_ = stage_;
    if (omittedLines_ == 1)
        entries_.emplace_back(lastOmission_, stage_, std::string(), DBUpdateDiagnostic::DirectionKind::Note,
                              std::vector<uint8_t>{});
    closingStale_ = true;
}

const std::vector<DBUpdateDiagnostic>& UpdateTrace::Diagnostics() const {
    if (closingStale_) {
        entries_.back() = DBUpdateDiagnostic(lastOmission_, omissionStage_,
                                             "诊断记录已达上限：另有 " + std::to_string(omittedLines_) +
                                                 " 条记录（共 " + std::to_string(omittedBytes_) + " 字节）未保留。",
                                             DBUpdateDiagnostic::DirectionKind::Note, {});
        closingStale_ = false;
    }
    return entries_;
}

void UpdateTrace::Add(const std::string& message, std::span<const uint8_t> bytes, bool sent) {
    const auto direction =
        sent ? DBUpdateDiagnostic::DirectionKind::Sent
             : (!bytes.empty() ? DBUpdateDiagnostic::DirectionKind::Received : DBUpdateDiagnostic::DirectionKind::Note);
    const std::size_t size = message.size() + bytes.size();
    if (keptLines_ - reserveUsed_ >= MaxLines || keptBytes_ + size > MaxBytes) {
        const bool reserve = direction == DBUpdateDiagnostic::DirectionKind::Note && reserveUsed_ < NoteReserve;
        if (!reserve) return Omit(size);
        ++reserveUsed_;
    }
    Append(DBUpdateDiagnostic(std::chrono::system_clock::now(), stage_, message, direction,
                              std::vector<uint8_t>(bytes.begin(), bytes.end())));
    if (!callback_) return;
    try {
        callback_(entries_[keptLines_ - 1]);
    } catch (const std::exception& e) {
        Append(DBUpdateDiagnostic(std::chrono::system_clock::now(), stage_, std::string("诊断回调异常：") + e.what(),
                                  DBUpdateDiagnostic::DirectionKind::Note, {}));
    } catch (...) {
        Append(DBUpdateDiagnostic(std::chrono::system_clock::now(), stage_, "诊断回调异常：unknown failure",
                                  DBUpdateDiagnostic::DirectionKind::Note, {}));
    }
}

}  // namespace corvane::update

// The rejection check on hostile console text: the rule alone, and the update session that
// applies it to every chunk a board sends once the update has started.
// Input: mode byte (chunk size 1 + 4 * mode bytes), then the board's bytes.
// No refusal is allowed from the rule. The session may end only with the rejection, raised at the
// first chunk after which the text received shows one, or with the transport's failure when the
// input runs out, and then only if the whole text shows no rejection. Whatever comes before it, a
// rejection line is always recognised: no text can use up the engine's work limit and hide one.
// Checking costs no more heap than a small fixed amount per chunk (its trace entry) and a small
// multiple of the text: nothing that grows with the text already received.
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_support.hpp"
#include "update/update_protocol_exception.hpp"
#include "update/update_regex.hpp"
#include "update/update_serial_session.hpp"
#include "update/update_trace.hpp"

using namespace corvane;
using namespace corvane::update;

namespace {

constexpr std::string_view kRejectionLine = "\r\n[E/OTA] Firmware CRC check failed\r\n";

// Serves the input in chunks of a fixed size, at once; then fails as a vanished port would.
class ChunkTransport final : public IUpdateTransport {
public:
    ChunkTransport(std::span<const uint8_t> text, std::size_t piece) : text_(text), piece_(piece) {}
    void Open() override {}
    std::size_t Read(std::span<uint8_t> buffer, std::size_t offset, std::size_t count, std::chrono::milliseconds,
                     std::stop_token) override {
        if (pos_ >= text_.size()) throw IoError("input exhausted");
        const std::size_t n = std::min({count, piece_, text_.size() - pos_});
        std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(pos_), n,
                    buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        pos_ += n;
        ++chunks_;
        return n;
    }
    void Write(std::span<const uint8_t>) override {}
    void Dispose() override {}
    std::size_t Chunks() const noexcept { return chunks_; }

private:
    std::span<const uint8_t> text_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    std::size_t chunks_ = 0;
};

bool Shows(std::span<const uint8_t> bytes) { return UpdateSerialSession::ShowsRejection(DecodeUtf8Lossy(bytes)); }

bool ContainsAcceptance(const std::vector<uint8_t>& bytes) {
    static constexpr std::string_view needle = "rt_fota fw partition ok";
    if (bytes.size() < needle.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= bytes.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size()) {
            uint8_t c = bytes[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
            if (c != static_cast<uint8_t>(needle[k])) break;
            ++k;
        }
        if (k == needle.size()) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t piece = 1 + 4 * std::size_t{input.Byte()};
    const std::vector<uint8_t> text = input.Rest();

    // The rule alone.
    const std::string decoded = DecodeUtf8Lossy(text);
    const bool shows = UpdateSerialSession::ShowsRejection(decoded);
    fuzz::Check(UpdateSerialSession::ShowsRejection(decoded + std::string(kRejectionLine)),
                "a rejection line after this text was not recognised");
    fuzz::Check(shows || !Shows(std::span<const uint8_t>(text).first(text.size() / 2)),
                "more text took a rejection away");

    // The session, capturing from the start.
    UpdateTrace trace;
    auto owned = std::make_unique<ChunkTransport>(text, piece);
    ChunkTransport& transport = *owned;
    UpdateSerialSession session(std::move(owned), trace, "fuzz");
    session.Open();
    session.StartCapture();

    fuzz::HeapMeter meter;
    bool rejected = false;
    try {
        for (;;) (void)session.ReadByte(std::chrono::milliseconds(1000), {});
    } catch (const UpdateProtocolException& e) {
        fuzz::Check(e.Status() == DBUpdateStatus::DeviceRejected, "session failed with another status");
        rejected = true;
    } catch (const IoError&) {
        // The input ran out while bytes were still being read.
    }
    meter.Settle(512 * transport.Chunks() + 16 * text.size() + (1u << 20), "reading and checking the chunks");

    // What the reads saw (the chunks traced as ordinary receptions) is the front of the input.
    std::vector<uint8_t> seen;
    std::size_t lastChunk = 0;
    std::vector<uint8_t> reply;
    for (const auto& d : trace.Diagnostics()) {
        if (d.Direction() != DBUpdateDiagnostic::DirectionKind::Received) continue;
        reply.insert(reply.end(), d.Bytes().begin(), d.Bytes().end());
        if (d.Message() != "RX 设备 → 上位机") continue;
        seen.insert(seen.end(), d.Bytes().begin(), d.Bytes().end());
        lastChunk = d.Bytes().size();
    }
    fuzz::Check(reply.size() <= text.size() && std::equal(reply.begin(), reply.end(), text.begin()),
                "traced bytes are not the input in order");
    // Past its limits the trace keeps only the front of what came: the checks below that need
    // every chunk hold for the traced front only.
    const bool complete = trace.OmittedLines() == 0;
    fuzz::Check(complete || trace.Diagnostics().size() <= UpdateTrace::MaxLines + UpdateTrace::NoteReserve + 1,
                "the trace grew past its limits");
    if (!complete) {
        fuzz::Check(!rejected || shows, "rejection raised for text that shows none");
        if (!rejected) {
            fuzz::Check(!shows, "a rejection in the text was missed");
            fuzz::Check(session.Accepted() == ContainsAcceptance(text), "acceptance differs from the text");
        }
    } else if (rejected) {
        fuzz::Check(Shows(seen), "rejection raised for text that shows none");
        fuzz::Check(!Shows(std::span<const uint8_t>(seen).first(seen.size() - lastChunk)),
                    "rejection raised later than the chunk that showed it");
    } else {
        fuzz::Check(seen == text, "reading ended before the input did");
        fuzz::Check(!shows, "a rejection in the text was missed");
    }
    if (complete) {
        fuzz::Check(session.Accepted() == ContainsAcceptance(reply), "acceptance differs from the text");
        // The update reply keeps its first MaxKeptReply bytes and says how many more came.
        const std::size_t kept = std::min(reply.size(), UpdateSerialSession::MaxKeptReply);
        std::string expected = DecodeUtf8Lossy(std::span<const uint8_t>(reply).first(kept));
        if (reply.size() > kept) expected += "\r\n（另有 " + std::to_string(reply.size() - kept) + " 字节未保留）";
        fuzz::Check(session.UpdateReply() == expected, "update reply differs from the bytes received");
    }
    return 0;
}

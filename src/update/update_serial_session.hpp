// The one object through which a firmware query or update talks to a board's console: opens the
// port, writes commands and bytes, reads with time limits, asks for the version, collects the
// board's closing output, spots rejections in its text and closes the port. Every byte and every
// decision goes into the update trace. It is also the byte channel of the YMODEM sender.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "update/db_device_info.hpp"
#include "update/db_update_options.hpp"
#include "update/update_serial_transport.hpp"
#include "update/update_trace.hpp"
#include "update/ymodem_channel.hpp"

namespace corvane::update {

class UpdateSerialSession final : public IYModemChannel {
public:
    static constexpr std::size_t MaxVersionReply = 65536;
    static constexpr std::size_t MaxKeptReply = 65536;

    UpdateSerialSession(std::unique_ptr<IUpdateTransport> transport, UpdateTrace& trace, std::string portName);
    ~UpdateSerialSession() override;
    UpdateSerialSession(const UpdateSerialSession&) = delete;
    UpdateSerialSession& operator=(const UpdateSerialSession&) = delete;

    const std::string& PortName() const noexcept { return portName_; }

    // Opens the port (traced before and after). An open that the platform aborted becomes the
    // interruption error; other failures pass on.
    void Open();

    // Traces the bytes as sent, then writes them. A failed write is traced; one the platform
    // aborted becomes the interruption error.
    void Write(std::span<const uint8_t> bytes) override;

    // Writes `text` and the options' terminator as ASCII, after a note saying which.
    void Command(const std::string& text, const DBUpdateOptions& options);

    // One byte, or -1 when none arrived within `timeout`. With the capture flag set, received
    // bytes are kept in the update reply and checked for a rejection.
    int ReadByte(std::chrono::milliseconds timeout, std::stop_token token) override;

    // "appswver" and its reply, parsed. Fails with status QueryTimeout when nothing (or not all
    // of the reply) arrived in time, UnrecognizedReply when the reply runs past 64 KiB.
    DBDeviceInfo Query(const DBUpdateOptions& options, std::stop_token token,
                       std::optional<std::chrono::milliseconds> timeoutOverride = std::nullopt);

    // Collects what the board prints as it leaves (at most 500 ms, until 100 ms of silence).
    // A port failure only ends the collection.
    void CaptureTerminalReply();

    // Fails with status DeviceRejected (after collecting the closing output) when the update
    // reply shows that the board refused the firmware.
    void ThrowIfRejected();

    // The rejection rule on a whole console text (valid UTF-8): the board reports a failed,
    // refused or mismatched update or an error.
    static bool ShowsRejection(std::string_view text);

    // From now on every received byte is kept in the update reply. Only ever turns on.
    void StartCapture() noexcept { capture_ = true; }
    bool Capturing() const noexcept { return capture_; }

    std::string UpdateReply() const;
    // The update reply contains "rt_fota fw partition ok" (any letter case). Stays true after
    // Dispose.
    bool Accepted() const;

    // The YMODEM sender's view: CAN CAN from the board, and notes for the trace.
    void ReceiverCancelled() override;
    void Note(const std::string& message) override { trace_.Note(message); }

    // Releases the port once, then notes that this side closed it.
    void Dispose() noexcept;

private:
    std::unique_ptr<IUpdateTransport> transport_;
    UpdateTrace& trace_;
    std::string portName_;
    std::array<uint8_t, 1024> buffer_{};
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    // Keeps accepted_ up to date with the bytes appended to the update reply since the last call.
    void ScanForAcceptance();
    // Appends received bytes to the update reply (kept up to MaxKeptReply bytes) and to the
    // window that the acceptance and rejection checks read.
    void AppendReply(std::span<const uint8_t> bytes);
    // Drops the front of the windows that no later check can read again.
    void TrimWindows();

    std::vector<uint8_t> reply_;    // the first MaxKeptReply bytes of the update reply
    std::size_t replyOmitted_ = 0;  // bytes of the update reply past those
    bool capture_ = false;
    bool accepted_ = false;
    bool disposed_ = false;
    // The update reply is checked as it grows, each byte decoded and searched about once, so
    // that a talkative board cannot make every chunk cost as much as all the text before it.
    // The checks read sliding windows of the reply, so that a board that never stops talking
    // costs bounded memory; positions are counted from the start of the whole reply.
    std::vector<uint8_t> window_;  // reply bytes from windowBase_ on
    std::size_t windowBase_ = 0;
    std::size_t acceptanceScanned_ = 0;  // reply bytes searched for the acceptance
    std::string replyText_;              // decoded reply text from textBase_ on (StableUtf8Length)
    std::size_t textBase_ = 0;
    std::size_t replyDecoded_ = 0;   // reply bytes decoded into the text
    std::size_t rejectionFrom_ = 0;  // where in the text the next search starts
    bool errorPending_ = false;      // the text ends in "error" and white space only
};

}  // namespace corvane::update

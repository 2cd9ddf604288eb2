// YMODEM sender (CRC-16 packets, one file per batch). It waits for the receiver's C, sends the
// file-information packet and the data packets with retries, ends the batch with EOT and the
// empty block 0, and writes every decision to the channel's trace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "update/ymodem_channel.hpp"

namespace corvane::update {

// The device cancelled the transfer (CAN CAN).
inline constexpr char kDeviceCancelled[] = "设备终止传输。";
// A packet payload of another size than the two YMODEM blocks.
inline constexpr char kBadPayloadSize[] = "Expected 128 or 1024 YMODEM payload bytes.";

class RblPackage;

// The parts of the update options the sender uses.
struct YModemOptions {
    int32_t MaxRetries = 10;       // re-sends per packet, 0 to 100
    int32_t DataBlockSize = 1024;  // 128 or 1024
    std::chrono::milliseconds StartTimeout{15000};
    std::chrono::milliseconds AckTimeout{3000};
};

class YModemSender {
public:
    static constexpr uint8_t SOH = 0x01;
    static constexpr uint8_t STX = 0x02;
    static constexpr uint8_t EOT = 0x04;
    static constexpr uint8_t ACK = 0x06;
    static constexpr uint8_t NAK = 0x15;
    static constexpr uint8_t CAN = 0x18;
    static constexpr uint8_t C = 0x43;
    static constexpr uint8_t SUB = 0x1A;

    // Name announced when the file's own name cannot be sent.
    static constexpr std::string_view FallbackFileName = "firmware.rbl";

    // Fails as out of range naming the offending option (DataBlockSize, MaxRetries, or
    // duration for a time-out that is not positive).
    YModemSender(IYModemChannel& channel, const YModemOptions& options);

    const YModemOptions& Options() const noexcept { return options_; }

    // Waits for the receiver's C within the start time-out; without it fails with status
    // HandshakeTimeout.
    void WaitForStart(std::stop_token token);

    // Sends the file-information packet and every data packet. `progress` (may be empty)
    // receives the number of file bytes acknowledged so far after each data packet.
    void SendData(const RblPackage& package, const std::function<void(int64_t)>& progress, std::stop_token token);
    void SendData(std::span<const uint8_t> file, std::string_view fileName,
                  const std::function<void(int64_t)>& progress, std::stop_token token);

    // EOT and the end-of-batch packet. Not cancellable: the receiver may already be storing.
    void Finish();

    // Eight CAN bytes; never fails (a failed write is only traced).
    void Abort() noexcept;

    // Sends `packet` until it is acknowledged (and, with `expectC`, followed by C), at most
    // MaxRetries + 1 times; returns the byte that ended the exchange. Fails with status
    // TransferFailed when the retries are used up.
    uint8_t Exchange(std::span<const uint8_t> packet, bool expectC, const std::string& label, std::stop_token token);

    // The first byte out of `accepted` within `timeout`, or -1. Other bytes are skipped; two CAN
    // in a row end the transfer (status DeviceCancelled unless the receiver's output shows a
    // rejection).
    int WaitControl(std::chrono::milliseconds timeout, std::stop_token token, std::span<const uint8_t> accepted);
    int WaitControl(std::chrono::milliseconds timeout, std::stop_token token, std::initializer_list<uint8_t> accepted) {
        return WaitControl(timeout, token, std::span<const uint8_t>(accepted.begin(), accepted.size()));
    }

    // One packet: SOH for 128 data bytes, STX for 1024 (anything else is an argument error),
    // block, 255 - block, data, CRC-16/XMODEM of the data high byte first.
    static std::vector<uint8_t> Packet(uint8_t block, std::span<const uint8_t> data);
    // CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected, no final XOR.
    static uint16_t Crc16(std::span<const uint8_t> data);

    // The 128 data bytes of the file-information packet: name, NUL, decimal length, NUL, zeros.
    static std::vector<uint8_t> FileInfoBlock(std::string_view fileName, std::size_t fileLength);
    // `fileName` when it is non-empty printable ASCII and fits the block with the length,
    // else FallbackFileName.
    static std::string AnnouncedName(std::string_view fileName, std::size_t fileLength);

private:
    IYModemChannel& channel_;
    YModemOptions options_;
};

}  // namespace corvane::update

#include "update/ymodem_sender.hpp"

#include <algorithm>
#include <array>

#include "common/cancellation.hpp"
#include "common/errors.hpp"
#include "update/rbl_package.hpp"
#include "update/update_protocol_exception.hpp"

namespace corvane::update {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kInfoBlockSize = 128;

const char* const kNoStart = "等待设备进入 YMODEM 超时，未收到 C。";

std::size_t DecimalDigits(std::size_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

YModemSender::YModemSender(IYModemChannel& channel, const YModemOptions& options)
    : channel_(channel), options_(options) {
    if (options.DataBlockSize != 128 && options.DataBlockSize != 1024) throw ArgumentOutOfRangeError("DataBlockSize");
    if (options.MaxRetries < 0 || options.MaxRetries > 100) throw ArgumentOutOfRangeError("MaxRetries");
    if (options.StartTimeout <= milliseconds::zero() || options.AckTimeout <= milliseconds::zero())
        throw ArgumentOutOfRangeError("duration");
}

uint16_t YModemSender::Crc16(std::span<const uint8_t> data) {
    static constexpr auto table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i << 8;
            for (int k = 0; k < 8; ++k) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
            t[i] = static_cast<uint16_t>(crc);
        }
        return t;
    }();
    uint16_t crc = 0;
    for (uint8_t b : data) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ b) & 0xFFu]);
    return crc;
}

std::vector<uint8_t> YModemSender::Packet(uint8_t block, std::span<const uint8_t> data) {
    if (data.size() != 128 && data.size() != 1024) throw ArgumentError(kBadPayloadSize);
    std::vector<uint8_t> packet;
    packet.reserve(data.size() + 5);
    packet.push_back(data.size() == 128 ? SOH : STX);
    packet.push_back(block);
    packet.push_back(static_cast<uint8_t>(255 - block));
    packet.insert(packet.end(), data.begin(), data.end());
    const uint16_t crc = Crc16(data);
    packet.push_back(static_cast<uint8_t>(crc >> 8));
    packet.push_back(static_cast<uint8_t>(crc & 0xFF));
    return packet;
}

std::string YModemSender::AnnouncedName(std::string_view fileName, std::size_t fileLength) {
    const bool printable = std::all_of(fileName.begin(), fileName.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7E;
    });
    if (fileName.empty() || !printable || fileName.size() + 2 + DecimalDigits(fileLength) > kInfoBlockSize)
        return std::string(FallbackFileName);
    return std::string(fileName);
}

std::vector<uint8_t> YModemSender::FileInfoBlock(std::string_view fileName, std::size_t fileLength) {
    const std::string name = AnnouncedName(fileName, fileLength);
    const std::string length = std::to_string(fileLength);
    std::vector<uint8_t> block(kInfoBlockSize, 0);
    std::copy(name.begin(), name.end(), block.begin());
    std::copy(length.begin(), length.end(), block.begin() + static_cast<std::ptrdiff_t>(name.size() + 1));
    return block;
}

int YModemSender::WaitControl(milliseconds timeout, std::stop_token token, std::span<const uint8_t> accepted) {
    const auto deadline = Clock::now() + timeout;
    bool previousWasCan = false;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return -1;
        // Round the time left up so that a wait never ends before the deadline.
        const auto left = std::chrono::ceil<milliseconds>(deadline - now);
        const int value = channel_.ReadByte(left, token);
        if (value < 0) return -1;
        const auto byte = static_cast<uint8_t>(value);
        if (byte == CAN && previousWasCan) {
            channel_.ReceiverCancelled();
            throw UpdateProtocolException(DBUpdateStatus::DeviceCancelled, kDeviceCancelled);
        }
        if (std::find(accepted.begin(), accepted.end(), byte) != accepted.end()) return byte;
        previousWasCan = byte == CAN;
    }
}

void YModemSender::WaitForStart(std::stop_token token) {
    if (WaitControl(options_.StartTimeout, token, {C}) != C)
        throw UpdateProtocolException(DBUpdateStatus::HandshakeTimeout, kNoStart);
}

uint8_t YModemSender::Exchange(std::span<const uint8_t> packet, bool expectC, const std::string& label,
                               std::stop_token token) {
    for (int32_t attempt = 0; attempt <= options_.MaxRetries; ++attempt) {
        ThrowIfCancellationRequested(token);
        if (attempt > 0) channel_.Note("重传 " + label + "，第 " + std::to_string(attempt) + " 次");
        channel_.Write(packet);

        const int reply = WaitControl(options_.AckTimeout, token, {ACK, NAK});
        if (reply == ACK) {
            if (!expectC) return ACK;
            if (WaitControl(options_.AckTimeout, token, {C, NAK}) == C) return C;
        }
        channel_.Note(label + (reply < 0 ? " 确认超时" : " 需要重传"));
    }
    throw UpdateProtocolException(DBUpdateStatus::TransferFailed, label + " 超过重试次数。");
}

void YModemSender::SendData(const RblPackage& package, const std::function<void(int64_t)>& progress,
                            std::stop_token token) {
    SendData(package.Bytes(), package.FileName(), progress, token);
}

void YModemSender::SendData(std::span<const uint8_t> file, std::string_view fileName,
                            const std::function<void(int64_t)>& progress, std::stop_token token) {
    Exchange(Packet(0, FileInfoBlock(fileName, file.size())), true, "文件信息首包", token);
    if (file.empty()) return;

    const auto blockSize = static_cast<std::size_t>(options_.DataBlockSize);
    std::vector<uint8_t> data(blockSize);
    uint8_t block = 1;
    for (std::size_t sent = 0; sent < file.size(); ++block) {
        ThrowIfCancellationRequested(token);
        const std::size_t take = std::min(blockSize, file.size() - sent);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(sent), take, data.begin());
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(take), data.end(), SUB);
        Exchange(Packet(block, data), false, "数据包 " + std::to_string(block), token);
        sent += take;
        if (progress) progress(static_cast<int64_t>(sent));
    }
}

void YModemSender::Finish() {
    const std::stop_token never;
    const uint8_t eot[1] = {EOT};
    Exchange(eot, true, "EOT", never);
    const std::vector<uint8_t> empty(kInfoBlockSize, 0);
    Exchange(Packet(0, empty), false, "批次结束空包", never);
}

void YModemSender::Abort() noexcept {
    try {
        std::array<uint8_t, 8> cancel;
        cancel.fill(CAN);
        try {
            channel_.Write(cancel);
        } catch (const std::exception& e) {
            channel_.Note(std::string("发送取消信号失败：") + e.what());
            return;
        }
        channel_.Note("TX CAN × 8，取消本次传输");
    } catch (...) {
        // A failing trace must not turn the cancellation into a new failure.
    }
}

}  // namespace corvane::update

// What a board says about itself in reply to "appswver", and the rules that read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::update {

class DBDeviceInfo {
public:
    DBDeviceInfo(std::vector<uint8_t> rawReply, std::string text, std::optional<std::string> firmwareVersion,
                 std::optional<std::string> hardwareVersion, std::optional<std::string> adChip,
                 std::optional<std::string> board);

    const std::vector<uint8_t>& RawReply() const noexcept { return raw_; }
    const std::string& Text() const noexcept { return text_; }  // the reply as UTF-8 text
    const std::optional<std::string>& FirmwareVersion() const noexcept { return firmware_; }
    const std::optional<std::string>& HardwareVersion() const noexcept { return hardware_; }
    const std::optional<std::string>& AdChip() const noexcept { return adChip_; }
    const std::optional<std::string>& Board() const noexcept { return board_; }

private:
    std::vector<uint8_t> raw_;
    std::string text_;
    std::optional<std::string> firmware_;
    std::optional<std::string> hardware_;
    std::optional<std::string> adChip_;
    std::optional<std::string> board_;
};

class DBDeviceInfoParser {
public:
    // Reads the version, board, hardware version and AD chip out of a console reply (any bytes;
    // invalid UTF-8 is replaced, never rejected).
    static DBDeviceInfo Parse(std::span<const uint8_t> bytes);
};

// Values of DBUPDATE_OPERATION_*.
enum class FirmwareOperation : int32_t { Unknown = 0, Upgrade = 1, Downgrade = 2, Reflash = 3 };

std::string_view OperationName(FirmwareOperation operation) noexcept;

class FirmwareVersionPolicy {
public:
    // "v1.2" -> "1.2.0.0", "1.2.3-rc1" -> "1.2.3.0-rc1"; none for a blank text, a text that is
    // not 2 to 4 numbers with an optional suffix, or a number beyond 32 bits.
    static std::optional<std::string> Normalize(std::optional<std::string_view> text);
    static FirmwareOperation Compare(std::optional<std::string_view> device, std::optional<std::string_view> package);
};

}  // namespace corvane::update

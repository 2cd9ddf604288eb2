// What the library last read from a connected board: its serial number and the four LED duty
// values, channel 0 first. Immutable; the With... members return changed copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane::board {

class Qb730DeviceState {
public:
    static constexpr std::size_t kChannelCount = 4;
    using DutyList = std::array<int32_t, kChannelCount>;

    Qb730DeviceState(std::string serialNumber, const DutyList& duties)
        : serialNumber_(std::move(serialNumber)), duties_(duties) {}

    const std::string& SerialNumber() const noexcept { return serialNumber_; }
    const DutyList& Duties() const noexcept { return duties_; }

    // `channel` must be below kChannelCount (the controller checks it before it gets here).
    Qb730DeviceState WithDuty(std::size_t channel, int32_t duty) const {
        DutyList duties = duties_;
        duties.at(channel) = duty;
        return Qb730DeviceState(serialNumber_, duties);
    }
    Qb730DeviceState WithSerialNumber(std::string serialNumber) const {
        return Qb730DeviceState(std::move(serialNumber), duties_);
    }

    bool operator==(const Qb730DeviceState&) const = default;

private:
    std::string serialNumber_;
    DutyList duties_;
};

}  // namespace corvane::board

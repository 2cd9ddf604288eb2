// The manager object behind a manager handle and the helpers the manager exports share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "abi/handles.hpp"
#include "board/discovered_device.hpp"
#include "board/one_slot_lock.hpp"
#include "corvane/corvane.h"
#include "management/board_settings.hpp"

namespace corvane::abi::Exports {

// The host's manager: the devices of its last successful discovery and how it reaches boards.
// It owns nothing that needs releasing; its device handles are owned through the handle table.
class Manager final : public HandleObject {
public:
    using DeviceList = std::vector<DiscoveredDevice>;

    Manager() : devices_(std::make_shared<const DeviceList>()) {}

    // The list is replaced as a whole; a reader sees the old or the new one.
    std::shared_ptr<const DeviceList> Devices() const { return devices_.load(); }
    void SetDevices(DeviceList devices) { devices_.store(std::make_shared<const DeviceList>(std::move(devices))); }

    management::BoardSettings Settings() const {
        std::lock_guard lock(settingsMutex_);
        return settings_;
    }
    void SetSettings(const management::BoardSettings& settings) {
        std::lock_guard lock(settingsMutex_);
        settings_ = settings;
    }

    // Serialises the board connects of this manager, held across the whole connect so that two
    // threads cannot both pass the one-board check.
    board::OneSlotLock& BoardConnectLock() noexcept { return boardConnect_; }

private:
    std::atomic<std::shared_ptr<const DeviceList>> devices_;
    mutable std::mutex settingsMutex_;
    management::BoardSettings settings_;
    board::OneSlotLock boardConnect_;
};

// "VX640" for 1, "QB730" for 2; "Unknown device protocol." (code 1) otherwise.
std::string ProtocolName(int32_t protocol);

// Fills `destination` from `identity`: the pointer and struct_size are checked, the whole image
// is built locally and copied out only when every text fits its field.
void WriteDeviceInfo(const DiscoveredDevice& identity, VX640NetDeviceInfo* destination);

// Whether `manager` owns a connection to a QB730 board on another port than `portName`.
bool OwnsOtherBoard(int64_t manager, const std::string& portName);

}  // namespace corvane::abi::Exports

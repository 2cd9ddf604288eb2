// A simulated QB730 LED board on a pseudo-terminal: four duty registers, the serial number
// behind its access-code unlock and the firmware version, with the board's replies (data
// replies, CRC-checked compact acknowledgements and status replies).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/simulator.hpp"

namespace corvane::sim {

struct Qb730ErrorCodes {
    uint16_t unsupported = 0x0001;   // unknown register, or the wrong direction
    uint16_t invalidValue = 0x0002;  // wrong width, duty above 1000, unprintable serial byte
    uint16_t locked = 0x0003;        // serial number written without the unlock just before
    uint16_t wrongCode = 0x0004;     // unlock with a wrong access code
};

struct Qb730Options {
    uint8_t address = 0x51;
    AddressPolicy addressPolicy = AddressPolicy::OwnOnly;
    std::string serialNumber = "QB730SIM0001";
    std::array<uint16_t, 4> duties{0, 0, 0, 0};
    uint8_t firmwareMajor = 1;
    uint8_t firmwareMinor = 5;
    // The board's 8-character serial-number access code (a setting; match the host's).
    std::string accessCode = "QB730KEY";
    // Writes are answered by a compact acknowledgement (address, 0xA4, CRC), or, when false,
    // by a data reply that echoes the written data.
    bool compactAcknowledgement = true;
};

class Qb730Simulator : public Simulator {
public:
    explicit Qb730Simulator(Qb730Options options = {});
    ~Qb730Simulator() override;

    uint16_t Duty(int channel) const;
    void SetDuty(int channel, uint16_t value);
    std::string SerialNumber() const;  // up to the first 0x00 or 0xFF
    std::array<uint8_t, 16> SerialBytes() const;
    void SetSerialNumber(const std::string& serial);  // zero-filled to 16 bytes
    void SetSerialBytes(const std::array<uint8_t, 16>& bytes);
    void SetFirmwareVersion(uint8_t major, uint8_t minor);
    void SetAccessCode(const std::string& code);
    uint8_t Address() const;
    void SetAddress(uint8_t address);
    void SetCompactAcknowledgement(bool compact);
    // Writes to a frozen register are acknowledged but not stored (the read-back then differs).
    void FreezeRegister(uint16_t reg, bool frozen = true);
    void RejectRegister(uint16_t reg, uint16_t code, Access access = Access::ReadWrite);
    void ClearRejections();
    void SetErrorCodes(const Qb730ErrorCodes& codes);

protected:
    Scan ScanRequest(std::span<const uint8_t> pending) const override;
    bool IsAddressed(std::span<const uint8_t> request) const override;
    Reply Handle(std::span<const uint8_t> request) override;
    std::vector<uint8_t> ErrorFrame(std::span<const uint8_t> request, uint16_t code) const override;

private:
    Reply Refuse(std::span<const uint8_t> request, uint16_t code) const;
    std::vector<uint8_t> DataReply(std::span<const uint8_t> request, const std::vector<uint8_t>& data) const;

    mutable std::mutex mutex_;
    Qb730Options options_;
    Qb730ErrorCodes codes_;
    std::array<uint8_t, 16> serial_{};
    bool unlockArmed_ = false;
    std::set<uint16_t> frozen_;
    std::map<uint16_t, std::pair<uint16_t, Access>> rejections_;
};

}  // namespace corvane::sim

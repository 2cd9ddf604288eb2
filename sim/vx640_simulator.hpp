// A simulated VX640 spectrometer on a pseudo-terminal: the register protocol (item reads and
// writes, acquisitions, pixel segments, unlock), the Modbus-RTU text items, user storage,
// user I/O lines, address changes and the hardware trigger.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/sensors.hpp"
#include "sim/simulator.hpp"
#include "sim/spectrum_model.hpp"

namespace corvane::sim {

// The device's refusal codes (16-bit values of its error frame).
struct Vx640ErrorCodes {
    uint16_t unsupported = 0x0001;      // unknown item, or one this sensor lacks
    uint16_t invalidValue = 0x0002;     // wrong data width or a value out of range
    uint16_t locked = 0x0003;           // protected item written without a valid unlock
    uint16_t wrongPassPhrase = 0x0004;  // unlock with a pass phrase that does not match
    uint16_t readOnly = 0x0001;         // write to an item that can only be read
};

// First holding register of each Modbus text item (10 registers, 20 ASCII bytes each).
enum class ModbusTextItem : uint8_t {
    ProductClass = 0x00,
    CustomerName = 0x0A,
    Grating = 0x14,
    Slit = 0x1E,
    CylindricalLens = 0x28,
    OpticalFilter = 0x32,
};

struct Vx640Options {
    std::string sensor = "S11639-01";  // name or id (decimal or 0x...)
    uint8_t address = 0x01;
    AddressPolicy addressPolicy = AddressPolicy::OwnAndDefault;
    std::string serialNumber = "VX640SIM0001";
    // Pass phrase of the simulated device (a setting; compared after the host's cut to 16
    // characters). Never printed by the simulator.
    std::string passPhrase = "corvane-sim";
    std::chrono::milliseconds unlockDuration{10000};
    uint64_t seed = 1;
    // The device answers an acquisition after integration time × averages × this scale plus
    // the read-out time (0: at once).
    double exposureTimeScale = 1.0;
    std::chrono::microseconds readoutTime{2000};
    // A hardware-triggered acquisition fires after this delay; none: only FireTrigger().
    std::optional<std::chrono::milliseconds> triggerDelay = std::chrono::milliseconds(50);
};

// What a spectrum source is asked for (SetSpectrumSource).
struct AcquisitionInfo {
    uint32_t integrationUs;
    int averages;
    bool hardwareTriggered;
    uint64_t sequence;  // 0 for the first acquisition
};

class Vx640Simulator : public Simulator {
public:
    explicit Vx640Simulator(Vx640Options options = {});
    ~Vx640Simulator() override;

    const SimSensor& Sensor() const noexcept { return sensor_; }

    // Items: the raw read payload of each supported item.
    void SetItem(uint8_t item, std::vector<uint8_t> payload);  // defines it if unknown (read/write)
    std::optional<std::vector<uint8_t>> Item(uint8_t item) const;
    void SetItemValue(uint8_t item, uint64_t value, std::size_t width = 2);  // big-endian
    uint64_t ItemValue(uint8_t item) const;                                  // 0 when unknown
    void RemoveItem(uint8_t item);                                           // then refused as unsupported
    // Refuses every request for `item` in `access` with `code` until cleared.
    void RejectItem(uint8_t item, uint16_t code, Access access = Access::ReadWrite);
    void ClearRejections();
    void SetErrorCodes(const Vx640ErrorCodes& codes);

    uint8_t Address() const;
    void SetAddress(uint8_t address);
    void SetAddressPolicy(AddressPolicy policy);
    std::string SerialNumber() const;
    void SetSerialNumber(const std::string& serial);
    std::vector<double> Calibration() const;  // item 0x51, 8 values
    void SetCalibration(const std::vector<double>& coefficients);
    std::vector<uint8_t> UserStorage(int block) const;  // block 0..7 (items 0x52..0x59)
    void SetUserStorage(int block, const std::vector<uint8_t>& data);

    // User I/O lines (bit k = line k).
    uint16_t OutputLines() const;
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint16_t>> OutputLineHistory() const;
    void SetInputLines(uint16_t mask);

    // Modbus text items.
    std::string ModbusText(ModbusTextItem item) const;
    void SetModbusText(ModbusTextItem item, const std::string& text);  // at most 20 bytes

    // Unlock.
    void SetPassPhrase(const std::string& passPhrase);
    bool Unlocked() const;
    void Relock();

    // Acquisition.
    void SetTriggerDelay(std::optional<std::chrono::milliseconds> delay);
    void FireTrigger();
    void SetExposureTimeScale(double scale);
    void SetSpectrumModel(const SpectrumModel& model);
    SpectrumModel Model() const;
    // Replaces the model: returns all `Sensor().pixels` samples of one acquisition.
    void SetSpectrumSource(std::function<std::vector<uint32_t>(const AcquisitionInfo&)> source);
    // The samples of the last spectrum or segment reply, in the order they were sent.
    std::vector<uint32_t> LastSamples() const;
    uint64_t AcquisitionCount() const;

protected:
    Scan ScanRequest(std::span<const uint8_t> pending) const override;
    bool IsAddressed(std::span<const uint8_t> request) const override;
    Reply Handle(std::span<const uint8_t> request) override;
    std::vector<uint8_t> ErrorFrame(std::span<const uint8_t> request, uint16_t code) const override;

private:
    struct ItemState {
        std::vector<uint8_t> value;
        bool readable = true;
        bool writable = true;
        bool protect = false;
    };

    void BuildCatalogue();
    void Define(uint8_t item, std::vector<uint8_t> value, bool readable, bool writable, bool protect = false);
    Reply HandleRegister(std::span<const uint8_t> request);
    Reply HandleModbus(std::span<const uint8_t> request);
    Reply HandleWrite(std::span<const uint8_t> request, uint8_t item, std::vector<uint8_t> data);
    Reply Acquire(std::span<const uint8_t> request, uint32_t integrationUs, int averages, bool hardware);
    Reply Segment(std::span<const uint8_t> request);
    std::vector<uint32_t> Samples(uint32_t integrationUs, int averages, bool hardware, uint64_t sequence) const;
    std::vector<uint8_t> ReadResponse(std::span<const uint8_t> request, const std::vector<uint8_t>& payload) const;
    std::vector<uint8_t> Encode(const std::vector<uint32_t>& samples) const;
    Reply Refuse(std::span<const uint8_t> request, uint16_t code) const;
    std::optional<uint16_t> Rejection(uint8_t item, bool write) const;
    bool UnlockedLocked() const;  // with mutex_ held
    uint64_t ValueLocked(uint8_t item) const;

    const SimSensor sensor_;
    mutable std::mutex mutex_;
    Vx640Options options_;
    Vx640ErrorCodes codes_;
    std::map<uint8_t, ItemState> items_;
    std::map<uint8_t, std::pair<uint16_t, Access>> rejections_;
    std::array<uint8_t, 120> modbus_{};
    std::optional<std::chrono::steady_clock::time_point> unlockedUntil_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint16_t>> outputHistory_;
    SpectrumModel model_;
    std::function<std::vector<uint32_t>(const AcquisitionInfo&)> source_;
    std::vector<uint32_t> lastSamples_;
    uint64_t acquisitions_ = 0;
};

}  // namespace corvane::sim

/*
 * Simulates a board with four LED duty registers, a serial number and a firmware version, reached
 * by framed read and write requests. ScanRequest works out a request's length from its first
 * bytes, IsAddressed checks its address, and Handle builds the reply. Handle does not store
 * written values itself: it puts the change into the reply's commit callback, so the caller
 * decides when it takes effect. The setters let a test change the registers and inject faults from
 * another thread, with mutex_ guarding the shared state.
 */
#include "sim/qb730_simulator.hpp"

#include <algorithm>
#include <stdexcept>

#include "sim/wire.hpp"

namespace corvane::sim {

namespace {
// The second byte of a request. In an error frame the matching status value takes its place.
constexpr uint8_t kRead = 0xA3;
constexpr uint8_t kWrite = 0xA4;
constexpr uint8_t kReadStatus = 0x83;
constexpr uint8_t kWriteStatus = 0x84;
constexpr uint16_t kSerial = 0x09;
constexpr uint16_t kFirmware = 0x13;
constexpr uint16_t kUnlock = 0x1F;
// Highest duty a write request may set; SetDuty does not apply this limit.
constexpr uint16_t kMaxDuty = 1000;

void CheckChannel(int channel) {
    if (channel < 0 || channel > 3) throw std::out_of_range("LED channel");
}
}  // namespace

Qb730Simulator::Qb730Simulator(Qb730Options options) : Simulator("QB730"), options_(std::move(options)) {
    // Goes through the setter for the size check and zero padding, so an overlong serial number in
    // the options makes the constructor throw.
    SetSerialNumber(options_.serialNumber);
}

// Called here because, once the base destructor runs, this class's members are gone and virtual
// calls no longer reach its methods.
Qb730Simulator::~Qb730Simulator() { StopFromDestructor(); }

uint16_t Qb730Simulator::Duty(int channel) const {
    CheckChannel(channel);
    std::lock_guard lock(mutex_);
    return options_.duties[static_cast<std::size_t>(channel)];
}

void Qb730Simulator::SetDuty(int channel, uint16_t value) {
    CheckChannel(channel);
    std::lock_guard lock(mutex_);
    options_.duties[static_cast<std::size_t>(channel)] = value;
}

std::string Qb730Simulator::SerialNumber() const {
    std::lock_guard lock(mutex_);
    std::string s;
    for (uint8_t b : serial_) {
        // The text ends at the first 0x00 or 0xFF, so 41 42 00 43 reads as "AB". SerialBytes gives
        // the full 16 bytes.
        if (b == 0x00 || b == 0xFF) break;
        s.push_back(static_cast<char>(b));
    }
    return s;
}

std::array<uint8_t, 16> Qb730Simulator::SerialBytes() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

void Qb730Simulator::SetSerialNumber(const std::string& serial) {
    if (serial.size() > 16) throw std::invalid_argument("a board serial number holds at most 16 bytes");
    // Shorter numbers are padded with zero bytes: "AB12" leaves 12 of them.
    std::array<uint8_t, 16> bytes{};
    std::copy(serial.begin(), serial.end(), bytes.begin());
    SetSerialBytes(bytes);
}

// Takes any byte values and needs no unlock, unlike a serial write through Handle.
void Qb730Simulator::SetSerialBytes(const std::array<uint8_t, 16>& bytes) {
    std::lock_guard lock(mutex_);
    serial_ = bytes;
}

void Qb730Simulator::SetFirmwareVersion(uint8_t major, uint8_t minor) {
    std::lock_guard lock(mutex_);
    options_.firmwareMajor = major;
    options_.firmwareMinor = minor;
}

void Qb730Simulator::SetAccessCode(const std::string& code) {
    std::lock_guard lock(mutex_);
    options_.accessCode = code;
}

uint8_t Qb730Simulator::Address() const {
    std::lock_guard lock(mutex_);
    return options_.address;
}

void Qb730Simulator::SetAddress(uint8_t address) {
    std::lock_guard lock(mutex_);
    options_.address = address;
}

void Qb730Simulator::SetCompactAcknowledgement(bool compact) {
    std::lock_guard lock(mutex_);
    options_.compactAcknowledgement = compact;
}

// A write to a frozen duty or serial register is still acknowledged, but its value is not stored.
// The unlock register ignores the setting.
void Qb730Simulator::FreezeRegister(uint16_t reg, bool frozen) {
    std::lock_guard lock(mutex_);
    if (frozen)
        frozen_.insert(reg);
    else
        frozen_.erase(reg);
}

void Qb730Simulator::RejectRegister(uint16_t reg, uint16_t code, Access access) {
    std::lock_guard lock(mutex_);
    // One entry per register: a second call replaces the code and the access of the first.
    rejections_[reg] = {code, access};
}

void Qb730Simulator::ClearRejections() {
    std::lock_guard lock(mutex_);
    rejections_.clear();
}

void Qb730Simulator::SetErrorCodes(const Qb730ErrorCodes& codes) {
    std::lock_guard lock(mutex_);
    codes_ = codes;
}

Simulator::Scan Qb730Simulator::ScanRequest(std::span<const uint8_t> pending) const {
    using R = Scan::Result;
    if (pending.size() < 2) return {R::NeedMore};
    // Complete reports how long the request is, not that all of it has arrived; for a read two
    // bytes are enough to tell.
    if (pending[1] == kRead) return {R::Complete, 8};
    if (pending[1] == kWrite) {
        if (pending.size() < 8) return {R::NeedMore};
        // An 8-byte head with the data length at offset 6, then the data and two closing bytes: a
        // duty write with 2 data bytes takes 12, an unlock with 17 takes 27.
        return {R::Complete, 10u + wire::GetU16(pending, 6)};
    }
    return {R::Skip};
}

bool Qb730Simulator::IsAddressed(std::span<const uint8_t> request) const {
    std::lock_guard lock(mutex_);
    return Answers(options_.addressPolicy, options_.address, request[0]);
}

std::vector<uint8_t> Qb730Simulator::ErrorFrame(std::span<const uint8_t> request, uint16_t code) const {
    std::vector<uint8_t> body{request[0], request[1] == kWrite ? kWriteStatus : kReadStatus};
    wire::PutU16(body, code);
    return wire::WithCrc(std::move(body));
}

// Sets no commit, so a refused request stores nothing.
Simulator::Reply Qb730Simulator::Refuse(std::span<const uint8_t> request, uint16_t code) const {
    Reply r;
    r.bytes = ErrorFrame(request, code);
    return r;
}

std::vector<uint8_t> Qb730Simulator::DataReply(std::span<const uint8_t> request,
                                               const std::vector<uint8_t>& data) const {
    // Address, command, register and offset as in the request (the host checks the offset).
    std::vector<uint8_t> body(request.begin(), request.begin() + 6);
    // The length field counts the data alone; a serial number reply has 16 here and 24 bytes
    // before its CRC.
    wire::PutU16(body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    return wire::WithCrc(std::move(body));
}

// Expects a whole request as measured by ScanRequest, since the data is taken by the length field
// without another size check.
Simulator::Reply Qb730Simulator::Handle(std::span<const uint8_t> request) {
    const uint16_t reg = wire::GetU16(request, 2);
    const bool write = request[1] == kWrite;
    std::lock_guard lock(mutex_);
    // The serial-number unlock holds for the one request that follows it.
    const bool armed = unlockArmed_;
    // Cleared before anything is checked, so a read or a refused request uses up the unlock as
    // well: unlock, read register 0, then write the serial number ends in codes_.locked.
    unlockArmed_ = false;

    // Injected rejections come before the register's own checks and hide their error codes.
    if (auto it = rejections_.find(reg); it != rejections_.end()) {
        const Access a = it->second.second;
        if (a == Access::ReadWrite || (write ? a == Access::Write : a == Access::Read))
            return Refuse(request, it->second.first);
    }

    if (!write) {
        Reply r;
        if (reg <= 3) {
            r.bytes = DataReply(request, wire::BigEndian(options_.duties[reg], 2));
        } else if (reg == kSerial) {
            r.bytes = DataReply(request, std::vector<uint8_t>(serial_.begin(), serial_.end()));
        } else if (reg == kFirmware) {
            r.bytes = DataReply(request, {options_.firmwareMajor, options_.firmwareMinor});
        } else {
            return Refuse(request, codes_.unsupported);
        }
        return r;
    }

    const uint16_t n = wire::GetU16(request, 6);
    std::vector<uint8_t> data(request.begin() + 8, request.begin() + 8 + n);
    Reply r;
    // Prepared for the success case; the checks below return an error frame in its place.
    r.bytes = options_.compactAcknowledgement ? wire::WithCrc({request[0], kWrite}) : DataReply(request, data);
    const bool frozen = frozen_.count(reg) != 0;
    if (reg <= 3) {
        if (n != 2) return Refuse(request, codes_.invalidValue);
        const uint16_t value = wire::GetU16(data, 0);
        // 1000 is accepted, 1001 is refused.
        if (value > kMaxDuty) return Refuse(request, codes_.invalidValue);
        // A frozen register gets the same positive reply, just without a commit.
        if (!frozen)
            r.commit = [this, reg, value] {
                std::lock_guard lock(mutex_);
                options_.duties[reg] = value;
            };
        return r;
    }
    if (reg == kUnlock) {
        if (n != 17) return Refuse(request, codes_.invalidValue);
        const std::string& code = options_.accessCode;
        // The code is compared as a fixed 17-byte field: "1234" must be followed by 13 zero bytes,
        // and a code longer than 17 is cut.
        std::vector<uint8_t> expected(17, 0);
        std::copy_n(code.begin(), std::min<std::size_t>(code.size(), 17), expected.begin());
        if (data != expected) return Refuse(request, codes_.wrongCode);
        // The unlock starts when this callback runs, not when the reply is built. Handle's lock
        // has ended by then, so the callback takes it anew.
        r.commit = [this] {
            std::lock_guard lock(mutex_);
            unlockArmed_ = true;
        };
        return r;
    }
    if (reg == kSerial) {
        // Length comes first, then the unlock, then the characters, so a wrong length is reported
        // as such even while the register is locked. Zero bytes pass because they are the padding.
        if (n != 16) return Refuse(request, codes_.invalidValue);
        if (!armed) return Refuse(request, codes_.locked);
        for (uint8_t b : data)
            if (b != 0 && (b < 0x20 || b > 0x7E)) return Refuse(request, codes_.invalidValue);
        if (!frozen)
            r.commit = [this, data] {
                std::lock_guard lock(mutex_);
                std::copy(data.begin(), data.end(), serial_.begin());
            };
        return r;
    }
    return Refuse(request, codes_.unsupported);  // read-only or unknown register
}

}  // namespace corvane::sim

/*
 * Plays the device side of a spectrometer's serial protocol from an in-memory table of items and a
 * block of Modbus registers. ScanRequest measures a request, IsAddressed filters it by address,
 * and Handle turns it into a Reply. A Reply holds finished bytes, or a produce closure that
 * computes a spectrum later; a write adds a commit closure that changes the state later. Settings,
 * refusals, the unlock window and the acquisition counter are shared with the test-side setters
 * under mutex_. The closures lock mutex_ themselves, so they must run after the handler has let go
 * of it.
 */
#include "sim/vx640_simulator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "sim/wire.hpp"

namespace corvane::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kRead = 0xA5;
constexpr uint8_t kWrite = 0xA6;
// The request commands 0xA5 and 0xA6 already have the top bit set, so the Modbus way of marking an
// error by setting that bit cannot work here; errors get command bytes of their own.
constexpr uint8_t kReadError = 0x85;
constexpr uint8_t kWriteError = 0x86;
constexpr uint8_t kModbusRead = 0x03;
constexpr uint8_t kModbusWriteOne = 0x06;
constexpr uint8_t kModbusWriteMany = 0x10;
// Registers are two bytes wide, so 60 of them are 120 bytes: room for the six 20-byte texts that
// BuildCatalogue writes.
constexpr std::size_t kModbusRegisters = 60;

// Items with a behaviour of their own.
constexpr uint8_t kIntegrationTime = 0x00;
constexpr uint8_t kAverageTimes = 0x01;
constexpr uint8_t kUserOutputIO = 0x07;
constexpr uint8_t kUserInputIO = 0x08;
constexpr uint8_t kSerialNumber = 0x09;
// The two acquire items and kPixelSegment have no entry from BuildCatalogue. HandleRegister serves
// reads of them before it looks in the table, and HandleWrite refuses writes to them.
constexpr uint8_t kSoftwareAcquire = 0x0A;
constexpr uint8_t kHardwareAcquire = 0x0B;
constexpr uint8_t kDeviceAddress = 0x1C;
constexpr uint8_t kUnlock = 0x1F;
constexpr uint8_t kSequentialMode = 0x24;
constexpr uint8_t kFixedDelayTrigger = 0x2F;
constexpr uint8_t kStartingPixel = 0x4D;
constexpr uint8_t kPixelLength = 0x4E;
constexpr uint8_t kPixelSegment = 0x4F;
constexpr uint8_t kCalibration = 0x51;
// The storage items must stay contiguous: block n is item kFirstStorage + n, and HandleWrite tests
// for the range.
constexpr uint8_t kFirstStorage = 0x52;
constexpr uint8_t kLastStorage = 0x59;
constexpr std::size_t kStorageBytes = 2048;
constexpr std::size_t kUnlockField = 17;

std::vector<uint8_t> U16(uint32_t v) { return wire::BigEndian(v, 2); }

// Packs exactly count doubles, most significant byte first. Missing values become zero bytes and
// surplus ones are dropped: four values with count 8 give 64 bytes, the last 32 of them zero.
std::vector<uint8_t> Doubles(const std::vector<double>& values, std::size_t count) {
    std::vector<uint8_t> out(count * 8, 0);
    for (std::size_t i = 0; i < values.size() && i < count; ++i) {
        const uint64_t bits = std::bit_cast<uint64_t>(values[i]);
        const auto be = wire::BigEndian(bits, 8);
        std::copy(be.begin(), be.end(), out.begin() + static_cast<std::ptrdiff_t>(8 * i));
    }
    return out;
}

// The first 16 characters of a UTF-8 text, as the host cuts a pass phrase.
std::string First16Characters(const std::string& text) {
    std::size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
        // UTF-8 continuation bytes look like 10xxxxxx and do not start a character. The loop stops
        // at the lead byte of the 17th character, so the 16th keeps its trailing bytes and is
        // never split.
        if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) {
            if (chars == 16) break;
            ++chars;
        }
    }
    return text.substr(0, i);
}

}  // namespace

Vx640Simulator::Vx640Simulator(Vx640Options options)
    : Simulator("VX640"),
      sensor_([&] {
          // Reads the parameter, which the initializer of options_ moves from. Members are
          // initialized in declaration order, so sensor_ has to stay declared ahead of options_.
          auto s = FindSimSensor(options.sensor);
          if (!s) throw std::invalid_argument("unknown sensor: " + options.sensor);
          return *s;
      }()),
      options_(std::move(options)) {
    model_.seed = options_.seed;
    SetTriggerDelayInternal(options_.triggerDelay);
    BuildCatalogue();
}

// The stop happens here, while the members and overrides of this class still exist; the closures
// handed out in replies capture this and would otherwise outlive what they use.
Vx640Simulator::~Vx640Simulator() { StopFromDestructor(); }

// Creates or wholly replaces an item. protect means that a host write also needs the unlock window
// to be open; reads ignore it.
void Vx640Simulator::Define(uint8_t item, std::vector<uint8_t> value, bool readable, bool writable, bool protect) {
    items_[item] = ItemState{std::move(value), readable, writable, protect};
}

// Fills the item table from the sensor's data and the options, so both must be set first. Items
// for saturation voltage, gain and cooler exist just on sensors that have them; on others the host
// gets the unsupported code.
void Vx640Simulator::BuildCatalogue() {
    const SimSensor& s = sensor_;
    // These name the fourth argument of Define, writable; the literal true before them is
    // readable.
    const bool rw = true, ro = false;
    // Starts at 10 ms unless the sensor's shortest exposure is longer, so the initial value is not
    // below the minimum that a host write is clamped to.
    Define(kIntegrationTime, wire::BigEndian(std::max<uint32_t>(10000, s.minExposureUs), 4), true, rw);
    Define(kAverageTimes, U16(1), true, rw);
    Define(0x02, U16(0), true, rw);    // SmoothingCoefficient
    Define(0x03, U16(253), true, ro);  // Temperature, 25.3 degrees
    Define(0x04, U16(456), true, ro);  // Humidity, 45.6 %
    Define(0x05, U16(502), true, ro);  // SupplyVoltage, 5.02 V
    Define(0x06, U16(1), true, ro);    // Heartbeat
    Define(kUserOutputIO, U16(0), true, rw);
    Define(kUserInputIO, U16(0), true, ro);
    Define(kSerialNumber, std::vector<uint8_t>(options_.serialNumber.begin(), options_.serialNumber.end()), true, rw,
           true);
    Define(0x0C, U16(0), true, ro);    // SpectralState
    Define(0x0D, U16(0), true, rw);    // AverageOffsetEnable
    Define(0x0E, U16(250), true, ro);  // ADReferenceVoltage, 2.50 V
    Define(0x0F, U16(static_cast<uint32_t>(s.bits)), true, ro);
    Define(0x10, U16(0), true, ro);  // CCDOutputParameters
    Define(0x11, U16(static_cast<uint32_t>(s.pixels)), true, ro);
    Define(0x12, U16(s.id), true, ro);                                   // ProductID
    Define(0x13, {2, 15}, true, ro);                                     // FirmwareVersion 2.15
    Define(0x14, {1, 3}, true, ro);                                      // HardwareVersion 1.03
    for (uint8_t i = 0x15; i <= 0x17; ++i) Define(i, U16(0), true, rw);  // AD9826 settings
    Define(0x18, U16(1), true, ro);                                      // CurrentCommunicationInterface: USB
    Define(0x19, U16(6), true, ro);                                      // RS232BaudRate: 115200
    Define(0x1A, U16(0), true, rw);                                      // StopSoftwareObtainSpectra
    // The black pixels are taken off twice: 2048 pixels with blackPixels at 16 would report 2016.
    Define(0x1B, U16(static_cast<uint32_t>(s.pixels - 2 * s.blackPixels)), true, ro);
    Define(kDeviceAddress, {0, options_.address}, true, rw, true);
    Define(0x1D, U16(0), true, rw);
    Define(0x1E, U16(0), true, rw);
    // Not readable, so a read is refused as unsupported. Writes are compared with the pass phrase
    // in HandleWrite and are never stored here.
    Define(kUnlock, {}, false, rw);
    for (uint8_t i = 0x20; i <= 0x23; ++i) Define(i, U16(0), true, rw);
    Define(kSequentialMode, U16(0), true, rw, true);
    if (s.saturationVoltage) Define(0x25, U16(180), true, rw, true);  // 1.80 V
    Define(0x26, U16(0), true, rw);                                   // FilterState
    Define(0x27, U16(0), true, rw);
    Define(0x28, U16(0), true, rw);
    Define(0x29, U16(200), true, rw, true);   // StartingWavelength
    Define(0x2A, U16(1100), true, rw, true);  // EndWavelength
    for (uint8_t i = 0x2B; i <= 0x2E; ++i) Define(i, U16(0), true, rw);
    Define(kFixedDelayTrigger, wire::BigEndian(0, 4), true, rw);
    Define(0x30, U16(0), true, rw);
    Define(0x31, U16(0), true, rw);  // CuterState
    Define(0x32, U16(0), true, rw);
    Define(0x33, U16(0), true, rw);
    Define(0x36, U16(0), true, ro);
    Define(0x37, U16(1200), true, ro);                 // ExternalPowerSupplyVoltage
    if (s.gain) Define(0x38, U16(0), true, rw, true);  // GainGear
    Define(0x39, U16(0), true, rw);                    // XenonLampTriggerDelay
    Define(kStartingPixel, U16(0), true, rw);
    Define(kPixelLength, U16(static_cast<uint32_t>(s.pixels)), true, rw);
    Define(0x50, U16(0), true, rw);  // CustomStorageArea
    // A plausible grating: about 200 to 1100 nm over the sensor.
    const double p = s.pixels;
    // Coefficients of a polynomial in the pixel index, constant term first. At index p it gives
    // 200 + 950 - 50 = 1100, and at p / 2 it gives 200 + 475 - 12.5 = 662.5. The other four of the
    // eight slots are zero.
    Define(kCalibration, Doubles({200.0, 950.0 / p, -50.0 / (p * p), 0.0}, 8), true, rw, true);
    for (uint8_t b = kFirstStorage; b <= kLastStorage; ++b)
        Define(b, std::vector<uint8_t>(kStorageBytes, 0xFF), true, rw, true);  // erased flash
    if (s.cooler) {
        Define(0xC0, U16(1), true, ro);  // TECChannelCount
        Define(0xC1, U16(1), true, rw);  // TEC0SwitchStatus: on
        Define(0xC2, U16(0), true, rw);
        Define(0xC3, U16(1), true, ro);       // TEC0Status
        // Temperatures are signed hundredths of a degree in two's complement: 0xFC18 is 64536, and
        // 64536 - 65536 = -1000.
        Define(0xC4, U16(0xFC18), true, rw);  // TEC0SetTemperature, -10.00
        Define(0xC5, U16(0xFC1A), true, ro);  // TEC0ActualTemperature, -9.98
        Define(0xC6, U16(2850), true, ro);    // TEC0HeatSinkTemperature, 28.50
        Define(0xC7, U16(330), true, ro);
        Define(0xC8, U16(120), true, ro);
        Define(0xC9, U16(500), true, ro);
        Define(0xD3, {1, 2}, true, ro);  // TEC0 firmware 1.02
        Define(0xD4, {1, 0}, true, ro);  // TEC0 hardware 1.00
    }
    const std::pair<ModbusTextItem, std::string> texts[] = {
        {ModbusTextItem::ProductClass, s.productClass}, {ModbusTextItem::CustomerName, "Corvane Sim"},
        {ModbusTextItem::Grating, "600 l/mm"},          {ModbusTextItem::Slit, "25 um"},
        {ModbusTextItem::CylindricalLens, "None"},      {ModbusTextItem::OpticalFilter, "LP350"}};
    for (const auto& [item, text] : texts) {
        // The enum value is a register number, and doubling it gives the byte offset. A text
        // longer than its 20 bytes is cut so that it cannot run into the next item.
        const std::size_t base = static_cast<std::size_t>(item) * 2;
        std::memcpy(modbus_.data() + base, text.data(), std::min<std::size_t>(text.size(), 20));
    }
}

// ---- settings -------------------------------------------------------------------------------

void Vx640Simulator::SetItem(uint8_t item, std::vector<uint8_t> payload) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(item);
    if (it == items_.end())
        items_[item] = ItemState{std::move(payload), true, true, false};
    else
        it->second.value = std::move(payload);
}

std::optional<std::vector<uint8_t>> Vx640Simulator::Item(uint8_t item) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(item);
    if (it == items_.end()) return std::nullopt;
    return it->second.value;
}

void Vx640Simulator::SetItemValue(uint8_t item, uint64_t value, std::size_t width) {
    SetItem(item, wire::BigEndian(value, width));
}

// Needs mutex_ held by the caller. A missing item, or one too long for 64 bits, counts as 0, so
// callers must be able to live with 0; the acquisition code clamps it or takes it as unset.
uint64_t Vx640Simulator::ValueLocked(uint8_t item) const {
    auto it = items_.find(item);
    if (it == items_.end() || it->second.value.size() > 8) return 0;
    return wire::GetUnsigned(it->second.value);
}

uint64_t Vx640Simulator::ItemValue(uint8_t item) const {
    std::lock_guard lock(mutex_);
    return ValueLocked(item);
}

// Afterwards the host's ordinary reads and writes of the item are refused as unsupported.
// Acquisitions go on, since ValueLocked gives 0 for a register that is gone.
void Vx640Simulator::RemoveItem(uint8_t item) {
    std::lock_guard lock(mutex_);
    items_.erase(item);
}

// Holds one refusal per item; a second call for the same item replaces the first. HandleRegister
// looks here before anything else it does with an item, so acquisitions and unlocking can be
// refused too.
void Vx640Simulator::RejectItem(uint8_t item, uint16_t code, Access access) {
    std::lock_guard lock(mutex_);
    rejections_[item] = {code, access};
}

void Vx640Simulator::ClearRejections() {
    std::lock_guard lock(mutex_);
    rejections_.clear();
}

void Vx640Simulator::SetErrorCodes(const Vx640ErrorCodes& codes) {
    std::lock_guard lock(mutex_);
    codes_ = codes;
}

uint8_t Vx640Simulator::Address() const {
    std::lock_guard lock(mutex_);
    return options_.address;
}

// The address lives in two places that must agree: options_.address decides which requests are
// answered, and the item is what the host reads back. SetItem on this item changes just the
// second.
void Vx640Simulator::SetAddress(uint8_t address) {
    std::lock_guard lock(mutex_);
    options_.address = address;
    items_[kDeviceAddress].value = {0, address};
}

void Vx640Simulator::SetAddressPolicy(AddressPolicy policy) {
    std::lock_guard lock(mutex_);
    options_.addressPolicy = policy;
}

std::string Vx640Simulator::SerialNumber() const {
    std::lock_guard lock(mutex_);
    const auto& v = items_.at(kSerialNumber).value;
    return std::string(v.begin(), v.end());
}

void Vx640Simulator::SetSerialNumber(const std::string& serial) {
    SetItem(kSerialNumber, std::vector<uint8_t>(serial.begin(), serial.end()));
}

// Decodes whole groups of eight bytes and ignores a shorter remainder.
std::vector<double> Vx640Simulator::Calibration() const {
    std::lock_guard lock(mutex_);
    const auto& v = items_.at(kCalibration).value;
    std::vector<double> out;
    for (std::size_t i = 0; i + 8 <= v.size(); i += 8)
        out.push_back(std::bit_cast<double>(wire::GetUnsigned(std::span(v).subspan(i, 8))));
    return out;
}

// Pads to at least eight coefficients, as a host write does, so setting four makes Calibration
// return eight, the last four zero. More than eight are kept, though a host write could not store
// them.
void Vx640Simulator::SetCalibration(const std::vector<double>& coefficients) {
    SetItem(kCalibration, Doubles(coefficients, std::max<std::size_t>(8, coefficients.size())));
}

std::vector<uint8_t> Vx640Simulator::UserStorage(int block) const {
    if (block < 0 || block > 7) throw std::out_of_range("user storage block");
    std::lock_guard lock(mutex_);
    return items_.at(static_cast<uint8_t>(kFirstStorage + block)).value;
}

// Stores the data at whatever length it has; a write from the host must bring exactly
// kStorageBytes.
void Vx640Simulator::SetUserStorage(int block, const std::vector<uint8_t>& data) {
    if (block < 0 || block > 7) throw std::out_of_range("user storage block");
    SetItem(static_cast<uint8_t>(kFirstStorage + block), data);
}

uint16_t Vx640Simulator::OutputLines() const { return static_cast<uint16_t>(ItemValue(kUserOutputIO)); }

// Holds the writes made by the host, stamped when their commit ran. A change through SetItem or
// SetItemValue leaves no entry.
std::vector<std::pair<Clock::time_point, uint16_t>> Vx640Simulator::OutputLineHistory() const {
    std::lock_guard lock(mutex_);
    return outputHistory_;
}

void Vx640Simulator::SetInputLines(uint16_t mask) { SetItemValue(kUserInputIO, mask, 2); }

std::string Vx640Simulator::ModbusText(ModbusTextItem item) const {
    std::lock_guard lock(mutex_);
    const std::size_t base = static_cast<std::size_t>(item) * 2;
    std::string text(reinterpret_cast<const char*>(modbus_.data() + base), 20);
    // For an all-NUL field find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // string is erased. NULs between other characters stay.
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}

void Vx640Simulator::SetModbusText(ModbusTextItem item, const std::string& text) {
    if (text.size() > 20) throw std::invalid_argument("a text item holds at most 20 bytes");
    std::lock_guard lock(mutex_);
    const std::size_t base = static_cast<std::size_t>(item) * 2;
    // The old text is cleared first, or a shorter new one would leave its tail behind. A text of
    // exactly 20 bytes has no terminator, which ModbusText allows for.
    std::fill_n(modbus_.begin() + static_cast<std::ptrdiff_t>(base), 20, uint8_t{0});
    std::memcpy(modbus_.data() + base, text.data(), text.size());
}

// Keeps the full phrase; the cut to 16 characters is made at each unlock attempt. A window that is
// already open stays open.
void Vx640Simulator::SetPassPhrase(const std::string& passPhrase) {
    std::lock_guard lock(mutex_);
    options_.passPhrase = passPhrase;
}

// Needs mutex_ held by the caller. The window closes by itself once the steady clock reaches its
// end, so nothing has to reset it and changes of the wall clock do not matter.
bool Vx640Simulator::UnlockedLocked() const { return unlockedUntil_ && Clock::now() < *unlockedUntil_; }

bool Vx640Simulator::Unlocked() const {
    std::lock_guard lock(mutex_);
    return UnlockedLocked();
}

void Vx640Simulator::Relock() {
    std::lock_guard lock(mutex_);
    unlockedUntil_.reset();
}

void Vx640Simulator::SetTriggerDelay(std::optional<std::chrono::milliseconds> delay) { SetTriggerDelayInternal(delay); }

void Vx640Simulator::FireTrigger() { FireTriggerInternal(); }

// A scale of 0 removes the exposure from the waiting time and leaves the readout time and the
// fixed trigger delay, which are not scaled. The sample values do not depend on it.
void Vx640Simulator::SetExposureTimeScale(double scale) {
    std::lock_guard lock(mutex_);
    options_.exposureTimeScale = std::max(scale, 0.0);
}

void Vx640Simulator::SetSpectrumModel(const SpectrumModel& model) {
    std::lock_guard lock(mutex_);
    model_ = model;
}

SpectrumModel Vx640Simulator::Model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

// An empty function brings the spectrum model back. The source is called without mutex_ held, so
// it may use this object's getters and setters; Samples fits its result to the sensor's pixel
// count and range.
void Vx640Simulator::SetSpectrumSource(std::function<std::vector<uint32_t>(const AcquisitionInfo&)> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

// The window as it was last sent, after cutting and any reversal or dark correction, not the full
// sensor line.
std::vector<uint32_t> Vx640Simulator::LastSamples() const {
    std::lock_guard lock(mutex_);
    return lastSamples_;
}

// Counts acquisitions when they are accepted, segment reads included, so it can run ahead of
// LastSamples, which changes when the spectrum is produced.
uint64_t Vx640Simulator::AcquisitionCount() const {
    std::lock_guard lock(mutex_);
    return acquisitions_;
}

// ---- framing --------------------------------------------------------------------------------

Simulator::Scan Vx640Simulator::ScanRequest(std::span<const uint8_t> pending) const {
    using R = Scan::Result;
    if (pending.size() < 2) return {R::NeedMore};
    switch (pending[1]) {
        case kRead:
            if (pending.size() < 4) return {R::NeedMore};
            {
                const uint16_t item = wire::GetU16(pending, 2);
                // Address, command, item and offset take six bytes and the checksum two, which
                // makes 8. These two items carry six bytes of parameters in between, which makes
                // 14.
                return {R::Complete, (item == kSoftwareAcquire || item == kPixelSegment) ? 14u : 8u};
            }
        case kWrite:
            if (pending.size() < 8) return {R::NeedMore};
            // Eight bytes up to and including the length field, then the data, then two of
            // checksum: a two-byte value makes a request of 12 bytes.
            return {R::Complete, 10u + wire::GetU16(pending, 6)};
        case kModbusRead:
        case kModbusWriteOne: return {R::Complete, 8};
        case kModbusWriteMany:
            if (pending.size() < 7) return {R::NeedMore};
            // Byte 6 is the number of data bytes. Seven bytes precede the data and two of checksum
            // follow.
            return {R::Complete, 9u + pending[6]};
        default: return {R::Skip};
    }
}

bool Vx640Simulator::IsAddressed(std::span<const uint8_t> request) const {
    std::lock_guard lock(mutex_);
    return Answers(options_.addressPolicy, options_.address, request[0]);
}

// Shapes the error after the request: Modbus sets the top bit of the function (0x03 becomes 0x83)
// and has room for the low byte of the code, while the register protocol sends both bytes. It
// takes no lock, so it can be called with mutex_ held or free.
std::vector<uint8_t> Vx640Simulator::ErrorFrame(std::span<const uint8_t> request, uint16_t code) const {
    const uint8_t cmd = request[1];
    if (cmd == kModbusRead || cmd == kModbusWriteOne || cmd == kModbusWriteMany)
        return wire::WithCrc({request[0], static_cast<uint8_t>(cmd | 0x80), static_cast<uint8_t>(code)});
    std::vector<uint8_t> body{request[0], cmd == kWrite ? kWriteError : kReadError};
    wire::PutU16(body, code);
    return wire::WithCrc(std::move(body));
}

Simulator::Reply Vx640Simulator::Refuse(std::span<const uint8_t> request, uint16_t code) const {
    Reply r;
    r.bytes = ErrorFrame(request, code);
    return r;
}

// Needs mutex_ held by the caller. A refusal for ReadWrite applies to both directions, any other
// just to its own.
std::optional<uint16_t> Vx640Simulator::Rejection(uint8_t item, bool write) const {
    auto it = rejections_.find(item);
    if (it == rejections_.end()) return std::nullopt;
    const Access a = it->second.second;
    if (a == Access::ReadWrite || (write ? a == Access::Write : a == Access::Read)) return it->second.first;
    return std::nullopt;
}

std::vector<uint8_t> Vx640Simulator::ReadResponse(std::span<const uint8_t> request,
                                                  const std::vector<uint8_t>& payload) const {
    // Copies the first six bytes of the request back, so a caller that runs after the request is
    // gone has to pass a saved copy of those six.
    std::vector<uint8_t> body(request.begin(), request.begin() + 6);  // address, command, item, offset
    wire::PutU16(body, static_cast<uint32_t>(payload.size()));
    body.insert(body.end(), payload.begin(), payload.end());
    return wire::WithCrc(std::move(body));
}

Simulator::Reply Vx640Simulator::Handle(std::span<const uint8_t> request) {
    const uint8_t cmd = request[1];
    if (cmd == kModbusRead || cmd == kModbusWriteOne || cmd == kModbusWriteMany) return HandleModbus(request);
    return HandleRegister(request);
}

Simulator::Reply Vx640Simulator::HandleRegister(std::span<const uint8_t> request) {
    const uint16_t code = wire::GetU16(request, 2);
    // A unique_lock, because Acquire and Segment lock mutex_ themselves and it must be released
    // before they are called.
    std::unique_lock lock(mutex_);
    // Must come before the cast to one byte; otherwise item 0x0109 would be taken for 0x09, the
    // serial number.
    if (code > 0xFF) return Refuse(request, codes_.unsupported);
    const auto item = static_cast<uint8_t>(code);
    const bool write = request[1] == kWrite;
    if (auto rejected = Rejection(item, write)) return Refuse(request, *rejected);

    if (write) {
        const uint16_t n = wire::GetU16(request, 6);
        // The copy stays inside the request because ScanRequest derived the total length, 10 + n,
        // from this same field.
        std::vector<uint8_t> data(request.begin() + 8, request.begin() + 8 + n);
        return HandleWrite(request, item, std::move(data));
    }
    if (item == kSoftwareAcquire) {
        // A software acquisition brings its own exposure and averages; the registers are neither
        // read nor changed. The hardware one below has no parameters and takes both from the
        // registers.
        const uint32_t t = wire::GetU32(request, 6);
        const int n = wire::GetU16(request, 10);
        lock.unlock();
        return Acquire(request, t, n, false);
    }
    if (item == kHardwareAcquire) {
        const auto t = static_cast<uint32_t>(ValueLocked(kIntegrationTime));
        const auto n = static_cast<int>(ValueLocked(kAverageTimes));
        lock.unlock();
        return Acquire(request, t, n, true);
    }
    if (item == kPixelSegment) {
        lock.unlock();
        return Segment(request);
    }
    auto it = items_.find(item);
    if (it == items_.end() || !it->second.readable) return Refuse(request, codes_.unsupported);
    Reply r;
    r.bytes = ReadResponse(request, it->second.value);
    return r;
}

// Decides on a write without making it: the change sits in the reply's commit. The order of checks
// fixes which code the host sees: unsupported, then read-only, then locked, then a bad value. A
// malformed write to a locked item therefore reports the lock.
Simulator::Reply Vx640Simulator::HandleWrite(std::span<const uint8_t> request, uint8_t item,
                                             std::vector<uint8_t> data) {
    // Called with mutex_ held.
    const auto bad = [&] { return Refuse(request, codes_.invalidValue); };
    if (item == kUnlock) {
        if (data.size() != kUnlockField) return bad();
        const std::string expected = First16Characters(options_.passPhrase);
        // The phrase is padded with zeros to the 17-byte field. A phrase of four letters leaves
        // len at 4, and since the lengths are compared too, a mere beginning of the phrase does
        // not match.
        std::size_t len = data.size();
        while (len > 0 && data[len - 1] == 0) --len;
        const bool match = len == expected.size() && std::equal(expected.begin(), expected.end(), data.begin());
        if (!match) return Refuse(request, codes_.wrongPassPhrase);
        Reply r;
        r.bytes = wire::WithCrc({request[0], kWrite});
        const auto duration = options_.unlockDuration;
        // The window is timed from the moment commit runs, not from the check above. Another
        // successful unlock starts it afresh.
        r.commit = [this, duration] {
            std::lock_guard lock(mutex_);
            unlockedUntil_ = Clock::now() + duration;
        };
        return r;
    }
    auto it = items_.find(item);
    if (it == items_.end() || item == kSoftwareAcquire || item == kHardwareAcquire || item == kPixelSegment)
        return Refuse(request, codes_.unsupported);
    if (!it->second.writable) return Refuse(request, codes_.readOnly);
    if (it->second.protect && !UnlockedLocked()) return Refuse(request, codes_.locked);

    std::vector<uint8_t> stored = data;
    std::optional<uint8_t> newAddress;
    // Longer data leaves value at 0. The cases that use value test the length first, so that 0 is
    // never taken for a number the host sent.
    const uint64_t value = data.size() <= 8 ? wire::GetUnsigned(data) : 0;
    switch (item) {
        case kIntegrationTime:
            if (data.size() != 4) return bad();
            // Out-of-range exposures and averages are accepted and clamped rather than refused, so
            // the host reads back what is in force: 500 averages become 128, and 0 becomes 1.
            stored = wire::BigEndian(std::clamp<uint64_t>(value, sensor_.minExposureUs, sensor_.maxExposureUs), 4);
            break;
        case kAverageTimes:
            if (data.size() != 2) return bad();
            stored = U16(static_cast<uint32_t>(std::clamp<uint64_t>(value, 1, 128)));
            break;
        case kSerialNumber:
            if (data.empty() || data.size() > 40) return bad();
            break;
        case kDeviceAddress:
            // The address is the low byte of a two-byte value, from 1 to 255: 00 05 selects 5,
            // while 00 00 and 01 05 are refused.
            if (data.size() != 2 || data[0] != 0 || data[1] == 0) return bad();
            newAddress = data[1];
            break;
        case kStartingPixel:
            if (data.size() != 2 || value > static_cast<uint64_t>(sensor_.pixels - 1)) return bad();
            break;
        case kPixelLength:
            // Zero is allowed and means up to the last pixel. The sum with the starting pixel is
            // not tested, as the two registers are written one at a time; Acquire trims the window
            // instead.
            if (data.size() != 2 || value > static_cast<uint64_t>(sensor_.pixels)) return bad();
            break;
        case kFixedDelayTrigger:
            if (data.size() != 4) return bad();
            break;
        case kCalibration:
            if (data.empty() || data.size() > 64 || data.size() % 8 != 0) return bad();
            // The host may send one to eight coefficients, but the item always ends up at 64
            // bytes, so a shorter set leaves none of the old higher terms.
            stored.resize(64, 0);
            break;
        default:
            if (item >= kFirstStorage && item <= kLastStorage) {
                if (data.size() != kStorageBytes) return bad();
            } else if (data.empty() || data.size() > 64 || (it->second.value.size() == 2 && data.size() != 2)) {
                // Two-byte registers take exactly two bytes; the rest take what they are given.
                return bad();
            }
            break;
    }
    Reply r;
    r.bytes = wire::WithCrc({request[0], kWrite});
    // The values are captured by copy, as request and data are gone when this runs. The reply
    // already carries the address the request was sent to, so a change of address first affects
    // the requests handled after commit.
    r.commit = [this, item, stored = std::move(stored), newAddress] {
        std::lock_guard lock(mutex_);
        items_[item].value = stored;
        if (newAddress) options_.address = *newAddress;
        if (item == kUserOutputIO)
            outputHistory_.emplace_back(Clock::now(), static_cast<uint16_t>(wire::GetUnsigned(stored)));
    };
    return r;
}

// ---- spectra --------------------------------------------------------------------------------

std::vector<uint32_t> Vx640Simulator::Samples(uint32_t integrationUs, int averages, bool hardware,
                                              uint64_t sequence) const {
    // Source and model are copied under the lock and run outside it: generating may take long, and
    // a source may call back into this object.
    std::function<std::vector<uint32_t>(const AcquisitionInfo&)> source;
    SpectrumModel model;
    {
        std::lock_guard lock(mutex_);
        source = source_;
        model = model_;
    }
    std::vector<uint32_t> all = source ? source(AcquisitionInfo{integrationUs, averages, hardware, sequence})
                                       : model.Generate(sensor_, integrationUs, averages, sequence);
    // A source may return any number of values: missing pixels become 0 and surplus ones are cut.
    // The callers rely on this, because they index by pixel without checking.
    all.resize(static_cast<std::size_t>(sensor_.pixels), 0);
    const uint32_t full = sensor_.FullScale();
    for (auto& v : all) v = std::min(v, full);
    return all;
}

std::vector<uint8_t> Vx640Simulator::Encode(const std::vector<uint32_t>& samples) const {
    const int width = sensor_.BytesPerSample();
    std::vector<uint8_t> out;
    out.reserve(samples.size() * static_cast<std::size_t>(width));
    for (uint32_t v : samples)
        for (int b = width - 1; b >= 0; --b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return out;
}

Simulator::Reply Vx640Simulator::Acquire(std::span<const uint8_t> request, uint32_t integrationUs, int averages,
                                         bool hardware) {
    uint32_t t;
    int n;
    uint64_t sequence;
    std::size_t start, length;
    bool reversed;
    double scale;
    std::chrono::microseconds extra;
    {
        // The exposure, window and order are fixed when the request is handled, so a register
        // written before the spectrum is produced affects the next acquisition. The model and the
        // source are read later, in Samples.
        std::lock_guard lock(mutex_);
        t = std::clamp(integrationUs, sensor_.minExposureUs, sensor_.maxExposureUs);
        n = std::clamp(averages, 1, 128);
        // The first acquisition gets sequence 0 and leaves the counter at 1.
        sequence = acquisitions_++;
        start = std::min<std::size_t>(ValueLocked(kStartingPixel), static_cast<std::size_t>(sensor_.pixels - 1));
        const std::size_t rest = static_cast<std::size_t>(sensor_.pixels) - start;
        const std::size_t configured = ValueLocked(kPixelLength);
        // Zero means the rest of the line, and a window that is too long is shortened: with 2048
        // pixels, start 2000 and length 100, 48 pixels are sent.
        length = configured == 0 ? rest : std::min(configured, rest);
        // The low byte alone switches the reversal on. The count comes first because at() throws
        // for an item that was removed.
        reversed = items_.count(kSequentialMode) && items_.at(kSequentialMode).value.size() == 2 &&
                   items_.at(kSequentialMode).value[1] == 0xAA;
        scale = options_.exposureTimeScale;
        extra = options_.readoutTime;
        if (hardware) extra += std::chrono::microseconds(ValueLocked(kFixedDelayTrigger));
    }
    Reply r;
    r.awaitTrigger = hardware;
    // The product is made in double, since a 32-bit exposure times up to 128 averages can exceed
    // 32 bits. With t = 10000, n = 4 and scale 0.5 it is 20000 us, plus the unscaled extra.
    r.processing = std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(t) * n * scale)) + extra;
    // request is a view of the caller's buffer, so the closure gets its own copy of the six bytes
    // that ReadResponse needs.
    std::vector<uint8_t> header(request.begin(), request.begin() + 6);
    r.produce = [this, header, t, n, hardware, sequence, start, length, reversed] {
        const auto all = Samples(t, n, hardware, sequence);
        std::vector<uint32_t> window(all.begin() + static_cast<std::ptrdiff_t>(start),
                                     all.begin() + static_cast<std::ptrdiff_t>(start + length));
        // Reversed after the cut, so the starting pixel and length count in sensor order whichever
        // way the data is sent.
        if (reversed) std::reverse(window.begin(), window.end());
        {
            std::lock_guard lock(mutex_);
            lastSamples_ = window;
        }
        return ReadResponse(header, Encode(window));
    };
    return r;
}

// Takes its window from the request and ignores the window registers and the sequential mode. Each
// accepted request generates a new spectrum with the exposure and averages of the registers, but
// adds no exposure time to the reply.
Simulator::Reply Vx640Simulator::Segment(std::span<const uint8_t> request) {
    const uint16_t source = wire::GetU16(request, 6);
    const uint16_t start = wire::GetU16(request, 8);
    const uint16_t length = wire::GetU16(request, 10);
    uint32_t t;
    int n;
    uint64_t sequence;
    {
        std::lock_guard lock(mutex_);
        // Unlike Acquire, this refuses a window that does not fit instead of trimming it. The sum
        // is made in int, so two large 16-bit values cannot wrap around. A refused request does
        // not count as an acquisition.
        if (source > 1 || length == 0 || start + length > sensor_.pixels) return Refuse(request, codes_.invalidValue);
        t = static_cast<uint32_t>(
            std::clamp<uint64_t>(ValueLocked(kIntegrationTime), sensor_.minExposureUs, sensor_.maxExposureUs));
        n = static_cast<int>(std::clamp<uint64_t>(ValueLocked(kAverageTimes), 1, 128));
        sequence = acquisitions_++;
    }
    Reply r;
    std::vector<uint8_t> header(request.begin(), request.begin() + 6);
    r.produce = [this, header, source, start, length, t, n, sequence] {
        auto all = Samples(t, n, false, sequence);
        if (source == 1) {
            // Source 1: dark-corrected signal (the mean of the leading black pixels removed).
            double dark = 0;
            // At least one pixel is averaged, which keeps the division below from being by zero.
            // The mean is taken over the full line, because the requested window may not include
            // the leading pixels.
            const int b = std::max(sensor_.blackPixels, 1);
            for (int i = 0; i < b; ++i) dark += all[static_cast<std::size_t>(i)];
            dark /= b;
            // Values at or below the dark level become 0, as the unsigned result cannot go
            // negative. With dark = 100.4, 150 becomes 50 (49.6 rounded) and 100 becomes 0.
            for (auto& v : all) v = v > dark ? static_cast<uint32_t>(std::lround(v - dark)) : 0u;
        }
        std::vector<uint32_t> window(all.begin() + start, all.begin() + start + length);
        {
            std::lock_guard lock(mutex_);
            lastSamples_ = window;
        }
        return ReadResponse(header, Encode(window));
    };
    return r;
}

// ---- Modbus text items ----------------------------------------------------------------------

Simulator::Reply Vx640Simulator::HandleModbus(std::span<const uint8_t> request) {
    const uint8_t fn = request[1];
    const uint16_t start = wire::GetU16(request, 2);
    Reply r;
    std::lock_guard lock(mutex_);
    const auto exception = [&](uint8_t code) {
        Reply e;
        e.bytes = wire::WithCrc({request[0], static_cast<uint8_t>(fn | 0x80), code});
        return e;
    };
    if (fn == kModbusRead) {
        const uint16_t count = wire::GetU16(request, 4);
        // Exception 0x03 is the Modbus code for an illegal value and 0x02 for an illegal address;
        // the count is judged first. Up to 125 registers the byte count, at most 250, fits its
        // single byte.
        if (count < 1 || count > 125) return exception(0x03);
        // The end of the range counts, not just its start: start 58 with count 3 would end at 61
        // and is refused.
        if (start + count > kModbusRegisters) return exception(0x02);
        std::vector<uint8_t> body{request[0], fn, static_cast<uint8_t>(count * 2)};
        // Register numbers are doubled into byte offsets: start 10 and count 10 copy bytes 20 to
        // 39.
        body.insert(body.end(), modbus_.begin() + start * 2, modbus_.begin() + (start + count) * 2);
        r.bytes = wire::WithCrc(std::move(body));
        return r;
    }
    if (fn == kModbusWriteOne) {
        if (start >= kModbusRegisters) return exception(0x02);
        const uint8_t hi = request[4], lo = request[5];
        r.bytes.assign(request.begin(), request.end());  // the echo of the request
        r.commit = [this, start, hi, lo] {
            std::lock_guard lock(mutex_);
            modbus_[start * 2] = hi;
            modbus_[start * 2 + 1] = lo;
        };
        return r;
    }
    // Handle lets three functions through and two have returned by now, so this is the multiple
    // write.
    const uint16_t count = wire::GetU16(request, 4);
    const uint8_t bytes = request[6];
    // The byte count repeats what the register count says. They must agree, since the copy below
    // goes by bytes and the range check by count.
    if (count < 1 || count > 123 || bytes != count * 2) return exception(0x03);
    if (start + count > kModbusRegisters) return exception(0x02);
    std::vector<uint8_t> data(request.begin() + 7, request.begin() + 7 + bytes);
    // A multiple write is confirmed with address, function, start and count, without the data.
    r.bytes = wire::WithCrc(std::vector<uint8_t>(request.begin(), request.begin() + 6));
    r.commit = [this, start, data = std::move(data)] {
        std::lock_guard lock(mutex_);
        std::copy(data.begin(), data.end(), modbus_.begin() + start * 2);
    };
    return r;
}

}  // namespace corvane::sim

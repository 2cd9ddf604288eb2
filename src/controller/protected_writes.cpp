// The authorized session, the wavelength-calibration write with its serial check and
// read-back, the user storage blocks, the wavelength range items, the device address, the
// serial number and the bare unlock.
#include "controller/protected_writes.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "controller/vx640_controller.hpp"
#include "protocol/math_method.hpp"
#include "protocol/receiver.hpp"
#include "protocol/sender.hpp"
#include "protocol/spectral_math.hpp"

namespace corvane::controller {

namespace {

using protocol::FuncItem;
using std::chrono::milliseconds;
namespace Sender = protocol::VX640Protocol::Sender;
namespace Receiver = protocol::VX640Protocol::Receiver;
namespace Adapter = protocol::VX640ProtocolAdapter;

constexpr const char* kMissingPassword = "Missing password.";
constexpr const char* kMissingUnlockPassword = "解锁密码不能为空。";
constexpr const char* kUnlockNotAcknowledged = "Device unlock was not acknowledged.";
constexpr const char* kUnlockExpired = "Unlock expired before the write.";
constexpr const char* kSerialFormat = "Expected 1–40 ASCII characters.";
constexpr const char* kSerialVerification = "Serial number verification failed.";

// Ends in a colon because the text of the underlying failure is appended to it; the read-back text
// below is built the same way.
constexpr const char* kCalibrationUnlockFailed = "工程模式解锁失败：";
constexpr const char* kNoSuccessReply = "未收到成功应答。";
// The 10 seconds in this text repeat kUnlockWindow, as does the storage text further down, so a
// change of the window means editing both strings.
constexpr const char* kCalibrationExpired = "解锁已超过 10 秒，未发送校准系数写入请求。";
constexpr const char* kCalibrationNotAcknowledged = "波长校准系数写入未得到成功应答。";
constexpr const char* kCalibrationReadBackFailed = "波长校准系数写入已收到应答，但读回验证失败：";
constexpr const char* kCalibrationMismatch = "波长校准系数读回值与写入值不一致，请读取设备系数检查。";

constexpr const char* kWavelengthNotAcknowledged = "波长写入未得到有效的成功应答。";

// This text and the response text below spell out 2048, so they have to change together with
// kStorageBytes.
constexpr const char* kStorageLength = "自定义存储区必须恰好写入 2048 字节。";
constexpr const char* kStorageResponse = "自定义存储区响应必须包含完整的 2048 字节。";
constexpr const char* kStorageUnlockFailed = "自定义存储区解锁失败。";
constexpr const char* kStorageExpired = "解锁已超过 10 秒，未发送写入请求。";
constexpr const char* kStorageNotAcknowledged = "自定义存储区写入未得到成功应答。";

// Eight coefficients of 8 bytes each make up the 64-byte field below. A shorter set is padded with
// zeros to this count when the read-back is compared.
constexpr std::size_t kCalibrationCoefficients = 8;
constexpr int32_t kCalibrationFieldBytes = 64;
constexpr int32_t kCalibrationReplyLimit = 5120;
// Applies to the read requests of the sequence alone. The unlock and the write go out once.
constexpr int32_t kCalibrationAttempts = 3;
// Every reply of the calibration sequence: 3 s to the first byte, 2 s for the frame.
constexpr Adapter::CommunicationTiming kCalibrationTiming{milliseconds(3000), milliseconds(2000), milliseconds(250)};

// The exact size of a block: a write must supply this many bytes, and a reply must be this long
// plus 10 bytes of framing.
constexpr std::size_t kStorageBytes = 2048;
constexpr int32_t kStorageBasis = 500;
constexpr int32_t kStorageReplyLimit = 2058;  // 2048 payload bytes plus 10
constexpr int32_t kStorageAttempts = 3;

constexpr int32_t kWavelengthBasis = 500;  // inside an authorized session
constexpr int32_t kItemBasis = 50;
constexpr int32_t kItemReplyLimit = 64;
constexpr int32_t kItemAttempts = 3;
// A wavelength write outside an authorized session: a plain frame exchange of its own.
constexpr Adapter::CommunicationTiming kWavelengthFrameTiming{milliseconds(5000), milliseconds(5000),
                                                              milliseconds(250)};

// Both command values sit in byte 1 of a frame. The calibration exchange looks there to tell reads
// from other requests, and the reply checks look there as well.
constexpr uint8_t kReadCommand = 0xA5;
constexpr uint8_t kWriteCommand = 0xA6;

// Returns a view into the caller's own text, so that text must stay alive until the session has
// ended. Only an absent or empty pass phrase is refused here; one made of blanks passes on to the
// frame builder.
std::string_view RequirePassword(const std::optional<std::string_view>& password, const char* message) {
    if (!password || password->empty()) throw ArgumentError(message, "password");
    return *password;
}

// A write acknowledgement by the command byte: at least four bytes with 0xA6 in byte 1.
bool CommandAcknowledged(std::span<const uint8_t> reply) { return reply.size() >= 4 && reply[1] == kWriteCommand; }

// Clears the session's authorized mark however the protected action ends.
class AuthorizedMark {
public:
    // Constructed only after the unlock was acknowledged in time. From then on
    // WriteWavelengthCoreAsync sees the flag and sends on the unlocked port without the timing of
    // a separate frame exchange.
    explicit AuthorizedMark(SerialSession& session) : session_(session) { session_.Authorized = true; }
    // Runs during stack unwinding too, so an action that throws does not leave the session marked.
    // It sets false rather than restoring an earlier value, so marks on one session must not be
    // nested.
    ~AuthorizedMark() { session_.Authorized = false; }
    AuthorizedMark(const AuthorizedMark&) = delete;
    AuthorizedMark& operator=(const AuthorizedMark&) = delete;

private:
    // Held by reference: the session has to outlive the mark, which holds because the mark is a
    // local of the function that runs inside the session.
    SerialSession& session_;
};

}  // namespace

// ---- Stopwatch -------------------------------------------------------------------------------

void ProtectedWrites::SetStopwatchClock(StopwatchClock clock) {
    // Shares the mutex with StopwatchNow, which may copy the clock on another thread. An empty
    // function brings back the steady clock.
    std::lock_guard lock(stopwatchMutex_);
    stopwatchClock_ = std::move(clock);
}

std::chrono::steady_clock::time_point ProtectedWrites::StopwatchNow() const {
    // The clock is copied under the lock and called after the lock is released, so a clock that is
    // slow or calls SetStopwatchClock itself cannot block on this mutex.
    StopwatchClock clock;
    {
        std::lock_guard lock(stopwatchMutex_);
        clock = stopwatchClock_;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

// ---- Authorized session ----------------------------------------------------------------------

void ProtectedWrites::RunAuthorizedSession(std::optional<std::string_view> password,
                                           const std::function<void()>& action) {
    // Unlock and action share one serial session, because the action's writes have to travel on
    // the port that carried the unlock. The action runs only when the unlock was both acknowledged
    // and in time; whatever it throws ends the session and reaches the caller.
    const std::string_view passPhrase = RequirePassword(password, kMissingPassword);
    // A pass phrase the unlock frame cannot carry fails here, before the port is opened.
    (void)Sender::SetMasterMode(passPhrase);

    owner_.RunSerialSessionAsync(
        owner_._devicePortName(),
        [&] {
            SerialSession& session = *owner_.CurrentSession();
            // Bytes left over from an earlier exchange would otherwise be taken for the start of
            // the unlock reply.
            session.Port->DiscardInBuffer();
            // Taken before the unlock frame is sent, so the time spent waiting for the
            // acknowledgement counts against the window.
            const auto started = StopwatchNow();
            if (!Adapter::UnlockMasterMode(session.Context(), passPhrase))
                throw InvalidDataError(kUnlockNotAcknowledged);
            // The limit itself is already too late: an acknowledgement seen 9.9 s after the start
            // lets the action run, one seen at exactly 10 s raises the time-out.
            if (StopwatchNow() - started >= kUnlockWindow) throw TimeoutError(kUnlockExpired);
            AuthorizedMark mark(session);
            action();
        },
        std::stop_token{}, false);
}

// ---- Item writes behind the unlock ------------------------------------------------------------

bool ProtectedWrites::WriteDeviceAddress(uint8_t address) {
    // The new address is adopted only on an acknowledgement. After a false result the requests
    // keep using the old one, which the device still answers to if it did not take the change.
    const bool acknowledged =
        owner_.ItemWriter([&](const ExchangeContext& link) { return Adapter::SetDeviceAddress(link, address); });
    // The rest of this session and every later one go out with the new address.
    if (acknowledged) owner_.sessions_.SetAddress(address);
    return acknowledged;
}

// Does not check the text itself; length and character set are checked by
// SetSerialNumberAuthorized before it gets here.
bool ProtectedWrites::WriteSerialNumber(std::string_view serialNumber) {
    return owner_.ItemWriter(
        [&](const ExchangeContext& link) { return Adapter::WriteSerialNumber(link, serialNumber); });
}

// Unlike RunAuthorizedSession, this neither sets the authorized mark nor measures the window, so a
// later wavelength write is not treated as authorized because of it.
bool ProtectedWrites::SetMasterMode(std::optional<std::string_view> password) {
    const std::string_view passPhrase = RequirePassword(password, kMissingPassword);
    (void)Sender::SetMasterMode(passPhrase);
    return owner_.ItemWriter([&](const ExchangeContext& link) { return Adapter::UnlockMasterMode(link, passPhrase); });
}

void ProtectedWrites::SetDeviceAddressAuthorized(int32_t address, std::optional<std::string_view> password) {
    // Checked ahead of the address, so a call with both arguments wrong reports the pass phrase.
    // RunAuthorizedSession checks it again when it fetches the value.
    RequirePassword(password, kMissingPassword);
    // Must come before the narrowing cast below, which would turn 256 into address 0.
    if (address < 0 || address > 255) throw ArgumentOutOfRangeError("address");
    // The lambda returns bool, which selects the acknowledged-write form of WriteAuthorizedAsync:
    // a false result becomes an IoError instead of being dropped.
    WriteAuthorizedAsync(password, [&] { return WriteDeviceAddress(static_cast<uint8_t>(address)); });
}

void ProtectedWrites::SetSerialNumberAuthorized(std::string_view serialNumber,
                                                std::optional<std::string_view> password) {
    RequirePassword(password, kMissingPassword);
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison. With it, a UTF-8 encoded "é" (0xC3 0xA9) is rejected.
    const bool ascii = std::all_of(serialNumber.begin(), serialNumber.end(),
                                   [](char c) { return static_cast<unsigned char>(c) <= 0x7F; });
    // The size is counted in bytes, which equals the number of characters once the text is known
    // to be ASCII. 40 is accepted, 41 is not.
    if (serialNumber.empty() || serialNumber.size() > 40 || !ascii) throw ArgumentError(kSerialFormat);
    WriteAuthorizedAsync(password, [&] { return WriteSerialNumber(serialNumber); });
    // The read-back also becomes the serial number of the device record.
    if (owner_.GetSerialNumberCore(3) != serialNumber) throw InvalidDataError(kSerialVerification);
}

void ProtectedWrites::SetWavelengthAuthorized(int32_t item, int32_t value, std::optional<std::string_view> password) {
    RequirePassword(password, kMissingPassword);
    // Item and value are checked here, ahead of the session, so a bad argument never causes an
    // unlock.
    const FuncItem wavelengthItem = ValidateWavelengthItem(item);
    ValidateWavelengthValue(value);
    // This lambda returns nothing, so the action form is used; a missing acknowledgement surfaces
    // as the exception thrown by WriteWavelengthCoreAsync.
    WriteAuthorizedAsync(password, [&] { WriteWavelengthCoreAsync(wavelengthItem, value, std::stop_token{}); });
}

// ---- Wavelength range ----------------------------------------------------------------------------

FuncItem ProtectedWrites::ValidateWavelengthItem(int32_t item) {
    // The comparison is made on the integers, so a value other than these two is never turned into
    // a FuncItem.
    if (item != static_cast<int32_t>(FuncItem::StartingWavelength) &&
        item != static_cast<int32_t>(FuncItem::EndWavelength))
        throw ArgumentOutOfRangeError("item");
    return static_cast<FuncItem>(item);
}

int32_t ProtectedWrites::ValidateWavelengthValue(int32_t value) {
    // The value is sent in a two-byte field, and 65535 is the largest number two bytes hold.
    if (value < 0 || value > 65535) throw ArgumentOutOfRangeError("value");
    return value;
}

int32_t ProtectedWrites::ReadWavelengthAsync(int32_t item, std::stop_token cancellation) {
    return ReadWavelengthCoreAsync(ValidateWavelengthItem(item), std::move(cancellation));
}

int32_t ProtectedWrites::ReadWavelengthCoreAsync(FuncItem item, std::stop_token cancellation) {
    // A read changes nothing on the device, so it may be repeated, here with up to kItemAttempts
    // tries; the write below sends its request once.
    const std::vector<uint8_t> frame =
        owner_.HandleSerialData(Sender::GetReadCommand(item), kItemBasis, kItemReplyLimit, kItemAttempts, cancellation);
    return Receiver::ReadInfo<int32_t>(frame);
}

void ProtectedWrites::WriteWavelengthAsync(int32_t item, int32_t value, std::stop_token cancellation) {
    const FuncItem wavelengthItem = ValidateWavelengthItem(item);
    ValidateWavelengthValue(value);
    WriteWavelengthCoreAsync(wavelengthItem, value, std::move(cancellation));
}

void ProtectedWrites::WriteWavelengthCoreAsync(FuncItem item, int32_t value, std::stop_token cancellation) {
    ValidateWavelengthValue(value);
    // The frame is built before a session is requested, so arguments it cannot carry fail without
    // touching the port.
    const std::vector<uint8_t> request = Sender::GetSetCommand(item, 2, value);

    // One send on `session`'s port: the unlocked one once, any other as a plain frame exchange.
    const auto send = [&](SerialSession& session) {
        session.Port->DiscardInBuffer();
        // The last point at which a cancellation can still keep the request from going out.
        ThrowIfCancellationRequested(cancellation);
        // The flag is set by AuthorizedMark, so this branch is taken when the call comes from
        // inside RunAuthorizedSession; a plain WriteWavelengthAsync takes the exchange below.
        if (session.Authorized)
            return Adapter::SendNReadData(session.Context(), request, kWavelengthBasis, kItemReplyLimit);
        return Adapter::SendNReadData(session.Context(), request, kItemReplyLimit, kWavelengthFrameTiming, false);
    };
    const std::vector<uint8_t> reply = owner_.sessions_.InSession(send, cancellation);
    // The function returns nothing, so this exception is the only way its callers learn that the
    // write was not confirmed.
    if (!Receiver::IsValidWriteAcknowledgement(reply)) throw InvalidDataError(kWavelengthNotAcknowledged);
}

// ---- Wavelength calibration ----------------------------------------------------------------

bool ProtectedWrites::UnlockAndWriteWavelengthCalibrationAsync(std::span<const double> coefficients,
                                                               std::optional<std::string_view> password,
                                                               std::stop_token cancellation) {
    const std::string_view passPhrase = RequirePassword(password, kMissingUnlockPassword);
    // Copies at most the first 8 values: ten given keep eight, three given keep three. The minimum
    // also keeps the end iterator inside a short input.
    const std::vector<double> kept(
        coefficients.begin(),
        coefficients.begin() + static_cast<std::ptrdiff_t>(std::min(coefficients.size(), kCalibrationCoefficients)));
    // An unusable set (empty, not finite, overflowing over the pixels) fails before any traffic.
    const std::vector<double> pixels = owner_.Calibration().PixelIndexTable;
    (void)protocol::VX640Protocol::MathMethod::WavelengthCalibrate(kept, pixels);
    // Taken before the session starts. The device on the port is compared with this value, not
    // with a serial number read during the sequence.
    const std::string expectedSerial = owner_.SerialNumber();

    // The check, unlock, write and read-back run in one session, so each of them uses the same
    // port. The session hands back the values the device reported, and a failure in any step skips
    // the update below.
    std::vector<double> readBack = owner_.RunSerialSessionAsync(
        owner_._devicePortName(),
        [&] {
            const ProtectedExchange exchange = [&](std::span<const uint8_t> request) {
                // Reads are repeated on failure; anything else falls through to a single send,
                // because repeating a write whose reply was lost could apply it twice. The size
                // test guards the access to byte 1.
                if (request.size() > 1 && request[1] == kReadCommand)
                    return owner_.ExchangeWithRetriesAsync(request, 0, kCalibrationReplyLimit, kCalibrationAttempts,
                                                           cancellation, kCalibrationTiming);
                SerialSession& session = *owner_.CurrentSession();
                session.Port->DiscardInBuffer();
                return Adapter::SendNReadData(session.Context(), request, kCalibrationReplyLimit, kCalibrationTiming,
                                              true);
            };
            return ExecuteCalibrationWriteAsync(expectedSerial, kept, passPhrase, exchange, cancellation);
        },
        cancellation, false);

    // The host's calibration changes only here, after the device returned exactly what was
    // written. On an exception it keeps its former values.
    owner_.ApplyReadCalibration(std::move(readBack));
    return true;
}

// Knows nothing of ports: all traffic goes through `exchange`, which decides on timing and
// retries. The order is fixed, since the serial check must precede the unlock and the read-back
// can only prove a write that has been acknowledged.
std::vector<double> ProtectedWrites::ExecuteCalibrationWriteAsync(const std::string& expectedSerial,
                                                                  std::span<const double> coefficients,
                                                                  std::string_view password,
                                                                  const ProtectedExchange& exchange,
                                                                  std::stop_token cancellation) {
    // Both frames are built first: arguments they cannot carry fail before any traffic.
    const std::vector<uint8_t> unlock = Sender::SetMasterMode(password);
    const std::vector<uint8_t> write = Sender::GetSetCommand(FuncItem::CalibrationCoefficientA0, kCalibrationFieldBytes,
                                                             protocol::VX640Protocol::ParameterValue(coefficients));

    // 1. The device behind the port must be the one identified.
    ThrowIfCancellationRequested(cancellation);
    const std::string deviceSerial =
        Receiver::ReadInfo<std::string>(exchange(Sender::GetReadCommand(FuncItem::SerialNumber)));
    // Stops before the unlock, so a different device found on the port is neither unlocked nor
    // written.
    if (deviceSerial != expectedSerial)
        throw IoError("设备序列号 " + deviceSerial + " 与待写入设备 " + expectedSerial + " 不一致。");

    // 2. Unlock.
    ThrowIfCancellationRequested(cancellation);
    // Started before the unlock is sent, so a slow acknowledgement uses up part of the window.
    const auto started = StopwatchNow();
    try {
        const std::vector<uint8_t> reply = exchange(unlock);
        // Thrown inside the try block on purpose of wording: the handler below catches it and puts
        // the unlock prefix in front, giving one message for a missing acknowledgement and for a
        // transport failure.
        if (!(reply.size() > 3 && reply[1] == kWriteCommand)) throw IoError(kNoSuccessReply);
    } catch (const CancelledError&) {
        // A cancellation is passed on unchanged; the general handler would report it as a failed
        // unlock.
        throw;
    } catch (const std::exception& e) {
        throw IoError(std::string(kCalibrationUnlockFailed) + e.what());
    }

    // 3. Too late for the write?
    ThrowIfCancellationRequested(cancellation);
    // The last check before the write. Without it, a request could go out when the unlock is no
    // longer to be relied on.
    if (StopwatchNow() - started >= kUnlockWindow) throw TimeoutError(kCalibrationExpired);

    // 4. The write.
    if (!CommandAcknowledged(exchange(write))) throw IoError(kCalibrationNotAcknowledged);

    // 5. The read-back.
    ThrowIfCancellationRequested(cancellation);
    // From here on the device has acknowledged the new coefficients. A cancellation or failure
    // below does not undo that; it only keeps the host from adopting them.
    std::vector<double> readBack;
    try {
        readBack = Receiver::ReadInfo<std::vector<double>>(
            exchange(Sender::GetReadCommand(FuncItem::CalibrationCoefficientA0)));
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        // The prefix tells the caller that the write itself was acknowledged and only its
        // verification failed.
        throw IoError(std::string(kCalibrationReadBackFailed) + e.what());
    }

    // 6. Exactly what was written, padded with zeros to 8.
    std::vector<double> expected(coefficients.begin(), coefficients.end());
    // With {400, 0.5} written, the expected set is 400, 0.5 and six zeros, matching the eight
    // values of the item.
    if (expected.size() < kCalibrationCoefficients) expected.resize(kCalibrationCoefficients, 0.0);
    // Compares length and then each value without a tolerance, so a coefficient that comes back
    // slightly rounded counts as a mismatch.
    if (readBack != expected) throw IoError(kCalibrationMismatch);
    return readBack;
}

// ---- User storage ----------------------------------------------------------------------------

FuncItem ProtectedWrites::ValidateUserStorageBlock(int32_t block) {
    // Relies on the blocks having consecutive item numbers, 0x52 to 0x59: 0x51, the wavelength
    // calibration, and 0x5A are both refused.
    if (block < static_cast<int32_t>(FuncItem::IntensityCalibrationConstantA) ||
        block > static_cast<int32_t>(FuncItem::IntensityCalibrationConstantH))
        throw ArgumentOutOfRangeError("block");
    return static_cast<FuncItem>(block);
}

std::vector<uint8_t> ProtectedWrites::CreateUserStorageWriteCommand(int32_t block, std::span<const uint8_t> data) {
    const FuncItem item = ValidateUserStorageBlock(block);
    // A shorter block is refused rather than padded, so the caller always decides the content of
    // all 2048 bytes.
    if (data.size() != kStorageBytes) throw ArgumentError(kStorageLength, "data");
    return Sender::GetSetCommand(item, static_cast<int32_t>(kStorageBytes),
                                 protocol::VX640Protocol::ParameterValue(data));
}

std::vector<uint8_t> ProtectedWrites::ParseUserStorageResponse(std::span<const uint8_t> frame) {
    // The size is tested first, which makes the byte accesses after it valid. Bytes 6 and 7 hold
    // the payload length, high byte first: 0x08 0x00 is 0x0800, or 2048.
    if (frame.size() != kStorageBytes + 10 || frame[1] != kReadCommand || frame[6] != 0x08 || frame[7] != 0x00)
        throw InvalidDataError(kStorageResponse);
    // The payload occupies bytes 8 to 2055 of the 2058; the two bytes after it are left out of the
    // result.
    return std::vector<uint8_t>(frame.begin() + 8, frame.begin() + 8 + static_cast<std::ptrdiff_t>(kStorageBytes));
}

std::vector<uint8_t> ProtectedWrites::ReadUserStorageAsync(int32_t block, std::stop_token cancellation) {
    const FuncItem item = ValidateUserStorageBlock(block);
    const std::vector<uint8_t> frame = owner_.HandleSerialData(Sender::GetReadCommand(item), kStorageBasis,
                                                               kStorageReplyLimit, kStorageAttempts, cancellation);
    return ParseUserStorageResponse(frame);
}

void ProtectedWrites::UnlockAndWriteUserStorageAsync(int32_t block, std::span<const uint8_t> data,
                                                     std::optional<std::string_view> password,
                                                     std::stop_token cancellation) {
    // Building the command checks block and size, so these errors are reported before a missing
    // pass phrase and before the port is used.
    const std::vector<uint8_t> command = CreateUserStorageWriteCommand(block, data);
    const std::string_view passPhrase = RequirePassword(password, kMissingUnlockPassword);
    WriteUserStorageCoreAsync(command, passPhrase, std::move(cancellation));
}

void ProtectedWrites::WriteUserStorageCoreAsync(std::span<const uint8_t> command, std::string_view password,
                                                std::stop_token cancellation) {
    owner_.RunSerialSessionAsync(
        owner_._devicePortName(),
        [&] {
            const ProtectedExchange exchange = [&](std::span<const uint8_t> request) {
                // Unlock and write both go through here and are sent once each; storage writes
                // have no retry path, unlike ReadUserStorageAsync.
                SerialSession& session = *owner_.CurrentSession();
                session.Port->DiscardInBuffer();
                return Adapter::SendNReadData(session.Context(), request, kStorageBasis, kStorageReplyLimit);
            };
            ExecuteStorageWriteAsync(password, exchange, command, cancellation);
        },
        cancellation, false);
}

void ProtectedWrites::ExecuteStorageWriteAsync(std::string_view password, const ProtectedExchange& exchange,
                                               std::span<const uint8_t> command, std::stop_token cancellation) {
    // Built ahead of the first exchange, so a pass phrase the frame cannot carry fails without
    // traffic.
    const std::vector<uint8_t> unlock = Sender::SetMasterMode(password);

    ThrowIfCancellationRequested(cancellation);
    const auto started = StopwatchNow();
    if (!CommandAcknowledged(exchange(unlock))) throw InvalidOperationError(kStorageUnlockFailed);

    // Measured from before the unlock was sent; at 10 s or more the prepared command is dropped
    // and the block stays as it was.
    if (StopwatchNow() - started >= kUnlockWindow) throw TimeoutError(kStorageExpired);

    ThrowIfCancellationRequested(cancellation);
    // Success means the acknowledgement alone. The block is not read back here, so a caller that
    // needs proof of the content has to call ReadUserStorageAsync.
    if (!CommandAcknowledged(exchange(command))) throw InvalidDataError(kStorageNotAcknowledged);
}

}  // namespace corvane::controller

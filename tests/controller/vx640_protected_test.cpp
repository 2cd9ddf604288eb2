// Protected writes against the simulated VX640 on a pseudo-terminal, through the real POSIX port:
// unlock and write in one session, the unlock window, the calibration write with its serial check
// and read-back, user storage, the wavelength range, the device address, the serial number, and
// pass phrases kept out of every message.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "controller/vx640_controller.hpp"
#include "protocol/spectral_math.hpp"
#include "serial/serial_port.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/vx640_controller_test_access.hpp"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultFilter;
using sim::Vx640Options;
using sim::Vx640Simulator;

// A pass phrase long enough that the unlock frame carries only its first 16 characters.
constexpr const char* kPassPhrase = "Qx7-unlock-Zeta-93kd";
// Must stay equal to the first 16 characters of kPassPhrase: it is compared with the bytes of the
// unlock frame and searched for in error texts.
constexpr const char* kPassPhraseCut = "Qx7-unlock-Zeta-";
// Exactly 16 characters, so the frame carries it whole and the device refuses it for its value,
// not because it was cut.
constexpr const char* kWrongPassPhrase = "Wr0ng-Phrase-Kq2";

// Unlocking is an ordinary write to this item, so it appears in the request log like any other
// write.
constexpr uint8_t kUnlockItem = 0x1F;
// Command codes as found in byte 1 of a frame.
constexpr uint8_t kRead = 0xA5;
constexpr uint8_t kWrite = 0xA6;

// The parts of a frame that identify a request. With the defaulted comparison a test can check a
// whole sequence, order included, in one EXPECT_EQ.
struct Request {
    uint8_t address;
    uint8_t command;
    uint8_t item;
    bool operator==(const Request&) const = default;
};

// gtest uses this to print requests when a comparison fails. The int casts keep uint8_t from
// printing as characters, and std::dec undoes std::hex, which would otherwise stay set on the
// stream.
std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << "{addr " << int(r.address) << ", cmd " << std::hex << int(r.command) << ", item " << int(r.item)
              << std::dec << "}";
}

// Reduces the simulator's log, in order, to address (byte 0), command (byte 1) and item (byte 3).
// Frames under 4 bytes have no item and are left out.
std::vector<Request> Requests(const Vx640Simulator& device) {
    std::vector<Request> out;
    for (const auto& r : device.Requests())
        if (r.bytes.size() >= 4) out.push_back({r.bytes[0], r.bytes[1], r.bytes[3]});
    return out;
}

// Looks at everything logged since the last ClearRequests, at any position and any address.
bool AnyRequest(const Vx640Simulator& device, uint8_t command, uint8_t item) {
    for (const Request& r : Requests(device))
        if (r.command == command && r.item == item) return true;
    return false;
}

// Test data in which misplaced blocks show. Steps of 7 alone would repeat after 256 bytes, so `i
// >> 8` adds one more per 256-byte page: byte 0 is the seed and byte 256 is the seed plus 1. The
// eight pages of a 2048-byte block therefore all differ.
std::vector<uint8_t> Pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

// Polls `condition` every 2 ms for at most `timeout`.
template <class F>
bool WaitUntil(F&& condition, std::chrono::milliseconds timeout) {
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero timeout. A steady clock keeps changes to the system time from stretching or cutting the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The text of the failure `f` raises, or "" when it does not fail.
template <class F>
std::string FailureText(F&& f) {
    // Catches std::exception and what derives from it; anything else passes through to the test.
    // An exception with an empty message would look like success.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Unlike a bare controller, this one is connected, so it knows the device's serial number and
// address. The fixture also counts port sessions, which lets tests show that an unlock and its
// write shared one.
class ProtectedWriteTest : public ::testing::Test {
protected:
    void SetUp() override { Start(); }

    void Start(Vx640Options options = {}) {
        options.exposureTimeScale = 0;
        device = std::make_unique<Vx640Simulator>(std::move(options));
        device->SetPassPhrase(kPassPhrase);
        device->Start();
        path = device->PortPath();
        controller = std::make_unique<VX640Controller>(
            path, [this](const std::string& name, const serial::PortSettings& settings) {
                // The factory runs each time the controller opens a port, so the counter gives the
                // number of sessions. It otherwise returns the real platform port.
                ++sessions;
                return std::shared_ptr<serial::ISerialPort>(serial::CreatePlatformPort(name, settings));
            });
        // A fatal failure returns from Start only, but as Start is called from SetUp, gtest then
        // skips the test body.
        ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
        controller->SetPropagateItemErrors(true);  // as every connected device
        // Connecting has already sent requests and opened the port. Clearing both records lets
        // each test count from zero.
        device->ClearRequests();
        sessions = 0;
    }

    void TearDown() override {
        // The controller has to be destroyed here and not left to the fixture's destructor. Its
        // port factory uses `sessions`, which is declared last and so would be destroyed first.
        if (controller) controller->CloseManagedAsync();
        controller.reset();
        if (device) device->Stop();
    }

    // A stopwatch clock on which `factor` seconds pass for every real second.
    void SpeedUpStopwatch(int factor) {
        // Captured by value, because the clock function outlives this call. Time is scaled from
        // this fixed point, so it still runs forward without jumps: with factor 100, 150 ms of
        // real delay reads as 15 s.
        const auto base = std::chrono::steady_clock::now();
        VX640ControllerTestAccess::SetStopwatchClock(*controller, [base, factor] {
            const auto now = std::chrono::steady_clock::now();
            return base + (now - base) * factor;
        });
    }

    std::unique_ptr<Vx640Simulator> device;
    std::unique_ptr<VX640Controller> controller;
    std::string path;
    // Atomic because a test may run a write on another thread, and the factory then counts from
    // there.
    std::atomic<int> sessions{0};
};

// ---- Authorized session ----------------------------------------------------------------------

TEST_F(ProtectedWriteTest, UnlocksAndWritesInsideOneSession) {
    controller->SetWavelengthAuthorized(0x29, 350, kPassPhrase);

    EXPECT_EQ(sessions.load(), 1) << "unlock and write must share one port session";
    // Exactly two requests, in this order. The address 1 in both is the one the simulator starts
    // with.
    EXPECT_EQ(Requests(*device), (std::vector<Request>{{1, kWrite, kUnlockItem}, {1, kWrite, 0x29}}));
    // The unlock frame carries the first 16 characters, zero-padded to 17 bytes.
    const auto unlock = device->Requests().at(0).bytes;
    // 8 header bytes, 17 data bytes and 2 CRC bytes make 27. The characters fill bytes 8 to 23,
    // and byte 24 is the zero that ends the field.
    ASSERT_EQ(unlock.size(), 27u);
    EXPECT_EQ(std::string(unlock.begin() + 8, unlock.begin() + 24), kPassPhraseCut);
    EXPECT_EQ(unlock[24], 0);
    EXPECT_EQ(device->ItemValue(0x29), 350u);
    // The gate that refuses other operations must be open again once the call returns.
    EXPECT_FALSE(controller->IsBusy());

    // The mark is gone with the session: an item write afterwards opens a session of its own.
    sessions = 0;
    EXPECT_EQ(controller->ReadWavelengthAsync(0x29), 350);
    EXPECT_EQ(sessions.load(), 1);
}

TEST_F(ProtectedWriteTest, BothFormsOfTheAuthorizedWrite) {
    // The action form runs whatever the action does on the unlocked session's port.
    EXPECT_TRUE(controller->WriteAuthorizedAsync(kPassPhrase, [&] {
        // Guards the dereference on the next line. ASSERT_ returns from this lambda only, and the
        // stored values checked below would then be wrong.
        ASSERT_NE(VX640ControllerTestAccess::CurrentSession(*controller), nullptr);
        EXPECT_TRUE(VX640ControllerTestAccess::CurrentSession(*controller)->Authorized);
        // Plain writes made inside the action join the unlocked session; the session count of 1
        // below would rise if either opened a port itself.
        controller->WriteWavelengthAsync(0x2A, 900);
        controller->WriteWavelengthAsync(0x29, 400);
    }));
    EXPECT_EQ(sessions.load(), 1);
    EXPECT_EQ(device->ItemValue(0x2A), 900u);
    EXPECT_EQ(device->ItemValue(0x29), 400u);

    // The acknowledged-write form turns false into the I/O error.
    try {
        // A lambda that returns bool counts as an acknowledged write, so false becomes an IoError
        // even though nothing but the unlock was sent.
        controller->WriteAuthorizedAsync(kPassPhrase, [] { return false; });
        FAIL() << "an unacknowledged write must fail";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "Device did not acknowledge the command.");
    }
    // A failing action clears the mark and releases the gate.
    EXPECT_THROW(controller->WriteAuthorizedAsync(kPassPhrase, [] { throw InvalidDataError("boom"); }),
                 InvalidDataError);
    // Both are checked after an exception: a gate left shut would block every later operation, and
    // a mark left behind would outlast its session.
    EXPECT_FALSE(controller->IsBusy());
    EXPECT_EQ(VX640ControllerTestAccess::CurrentSession(*controller), nullptr);
}

TEST_F(ProtectedWriteTest, MissingPassPhrasesFailBeforeAnyTraffic) {
    // An absent pass phrase and an empty one must be treated alike, so each call below runs with
    // both.
    const std::vector<std::optional<std::string_view>> missing{std::nullopt, std::string_view{}};
    // The block and the coefficients are valid, which leaves the pass phrase as the one thing
    // wrong. The calibration and storage calls have a message of their own.
    const std::vector<uint8_t> block(2048, 0x11);
    const std::vector<double> coefficients{300.0, 0.5};
    for (const auto& password : missing) {
        SCOPED_TRACE(password ? "empty" : "absent");
        const std::string missingPassword = "Missing password. (Parameter 'password')";
        const std::string missingUnlock = "解锁密码不能为空。 (Parameter 'password')";
        EXPECT_EQ(FailureText([&] { controller->WriteAuthorizedAsync(password, [] {}); }), missingPassword);
        EXPECT_EQ(FailureText([&] { controller->SetDeviceAddressAuthorized(5, password); }), missingPassword);
        EXPECT_EQ(FailureText([&] { controller->SetSerialNumberAuthorized("SN", password); }), missingPassword);
        EXPECT_EQ(FailureText([&] { controller->SetWavelengthAuthorized(0x29, 1, password); }), missingPassword);
        EXPECT_EQ(FailureText([&] { controller->SetMasterMode(password); }), missingPassword);
        EXPECT_EQ(FailureText([&] { controller->UnlockAndWriteWavelengthCalibrationAsync(coefficients, password); }),
                  missingUnlock);
        EXPECT_EQ(FailureText([&] { controller->UnlockAndWriteUserStorageAsync(0x52, block, password); }),
                  missingUnlock);
    }
    EXPECT_TRUE(device->Requests().empty());
    // Stronger than an empty request log: the port was not even opened.
    EXPECT_EQ(sessions.load(), 0);
}

TEST_F(ProtectedWriteTest, ArgumentsAreCheckedBeforeTheUnlock) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const std::string outOfRange = "Specified argument was out of the range of valid values.";
    // Except in the last row the pass phrase is correct, so the argument alone can cause the
    // failure. Most values lie just past a limit: 41 characters against 40, 2047 bytes against
    // 2048, block 0x5A after the last one, 0x59. The degree sign is two UTF-8 bytes, neither of
    // them ASCII.
    const std::vector<Case> cases{
        {"wavelength 70000", [&] { controller->SetWavelengthAuthorized(0x29, 70000, kPassPhrase); },
         outOfRange + " (Parameter 'value')"},
        {"wavelength -1", [&] { controller->SetWavelengthAuthorized(0x2A, -1, kPassPhrase); },
         outOfRange + " (Parameter 'value')"},
        {"wavelength item 0x28", [&] { controller->SetWavelengthAuthorized(0x28, 10, kPassPhrase); },
         outOfRange + " (Parameter 'item')"},
        {"address 256", [&] { controller->SetDeviceAddressAuthorized(256, kPassPhrase); },
         outOfRange + " (Parameter 'address')"},
        {"serial empty", [&] { controller->SetSerialNumberAuthorized("", kPassPhrase); },
         "Expected 1–40 ASCII characters."},
        {"serial 41", [&] { controller->SetSerialNumberAuthorized(std::string(41, 'A'), kPassPhrase); },
         "Expected 1–40 ASCII characters."},
        {"serial degree sign", [&] { controller->SetSerialNumberAuthorized("SN\xC2\xB0", kPassPhrase); },
         "Expected 1–40 ASCII characters."},
        {"storage 2047 bytes",
         [&] { controller->UnlockAndWriteUserStorageAsync(0x52, std::vector<uint8_t>(2047), kPassPhrase); },
         "自定义存储区必须恰好写入 2048 字节。 (Parameter 'data')"},
        {"storage block 0x5A",
         [&] { controller->UnlockAndWriteUserStorageAsync(0x5A, std::vector<uint8_t>(2048), kPassPhrase); },
         outOfRange + " (Parameter 'block')"},
        {"no coefficients", [&] { controller->UnlockAndWriteWavelengthCalibrationAsync({}, kPassPhrase); },
         "Calibration coefficients must be nonempty and finite. (Parameter 'coefficient')"},
        {"NaN coefficient",
         [&] {
             // The first coefficient is finite, so the check has to look past it to find the NaN.
             const std::vector<double> c{1.0, std::nan("")};
             controller->UnlockAndWriteWavelengthCalibrationAsync(c, kPassPhrase);
         },
         "Calibration coefficients must be nonempty and finite. (Parameter 'coefficient')"},
        // 16 characters of three bytes each do not fit the 17-byte field.
        {"pass phrase too wide", [&] { controller->SetWavelengthAuthorized(0x29, 1, "密码密码密码密码"); },
         "Encoded string exceeds the parameter width. (Parameter 'parament1')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Only the argument error is caught; a time-out or a device refusal would escape and
            // fail the test, as it would mean that the call had already gone to the device.
            c.call();
            ADD_FAILURE() << "expected an argument error";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_TRUE(device->Requests().empty()) << "nothing may reach the device";
}

TEST_F(ProtectedWriteTest, UnlockRefusedOrSilentMeansNoWrite) {
    // Wrong pass phrase: the device's refusal (code 4) passes through.
    try {
        // The device's own exception must come out unchanged, so that callers can tell a wrong
        // pass phrase by its code.
        controller->SetWavelengthAuthorized(0x29, 123, kWrongPassPhrase);
        FAIL() << "a refused unlock must fail";
    } catch (const protocol::VX640DeviceException& e) {
        EXPECT_EQ(e.ErrorCode(), 4);
    }
    // No answer to the unlock: a time-out.
    device->AddFault(Fault::Silence(), 1, FaultFilter{.item = kUnlockItem});
    // One unanswered request is enough. If the unlock were repeated, the second try would succeed
    // and the write would follow.
    EXPECT_THROW(controller->SetWavelengthAuthorized(0x29, 123, kPassPhrase), TimeoutError);

    // The log has not been cleared since the start of the test, so this covers both failed
    // attempts.
    EXPECT_FALSE(AnyRequest(*device, kWrite, 0x29));
    EXPECT_NE(device->ItemValue(0x29), 123u);
    EXPECT_FALSE(controller->IsBusy());
}

TEST_F(ProtectedWriteTest, GateIsHeldFromTheUnlockToTheLastReply) {
    // Holds back the unlock reply, which leaves time to try a second operation while the first is
    // between its unlock and its write.
    device->AddFault(Fault::Delay(150ms), 1, FaultFilter{.item = kUnlockItem});
    auto write = std::async(std::launch::async, [&] { controller->SetWavelengthAuthorized(0x29, 777, kPassPhrase); });
    // The unlock has reached the device and is not answered yet.
    ASSERT_TRUE(WaitUntil([&] { return !device->Requests().empty(); }, 2s));
    // The read is refused at once and not queued, although the first operation has not sent its
    // write yet.
    EXPECT_EQ(FailureText([&] { controller->ReadWavelengthAsync(0x29); }), "设备正忙，请等待当前操作完成。");
    // The bounded wait reports a stuck write as a failure. `get()` then rethrows anything the
    // write threw on its thread.
    ASSERT_EQ(write.wait_for(5s), std::future_status::ready);
    write.get();
    // Nothing stands between unlock and write: the refused read left no trace on the device.
    EXPECT_EQ(Requests(*device), (std::vector<Request>{{1, kWrite, kUnlockItem}, {1, kWrite, 0x29}}));
}

// ---- The unlock window -------------------------------------------------------------------------

TEST_F(ProtectedWriteTest, AnUnlockAcknowledgedTooLateSendsNoWrite) {
    // 150 ms of real delay on the unlock reply reads 15 s on a stopwatch that runs 100 times fast;
    // an undelayed reply reads well under 10 s on it.
    SpeedUpStopwatch(100);
    const std::vector<uint8_t> block = Pattern(2048, 3);
    const std::vector<double> coefficients{310.0, 0.25};
    // `writtenItem` is the item that must not be written after a late unlock and must be written
    // after a prompt one.
    struct Case {
        const char* name;
        std::function<void()> call;
        uint8_t writtenItem;
        std::string message;
    };
    // Three sequences that check the unlock's age on their own, each with its own message. The
    // calibration also reads the serial number first, which the fault filter leaves alone.
    const std::vector<Case> cases{
        {"authorized write", [&] { controller->SetWavelengthAuthorized(0x29, 555, kPassPhrase); }, 0x29,
         "Unlock expired before the write."},
        {"calibration", [&] { controller->UnlockAndWriteWavelengthCalibrationAsync(coefficients, kPassPhrase); }, 0x51,
         "解锁已超过 10 秒，未发送校准系数写入请求。"},
        {"user storage", [&] { controller->UnlockAndWriteUserStorageAsync(0x53, block, kPassPhrase); }, 0x53,
         "解锁已超过 10 秒，未发送写入请求。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty log, as the prompt run of the case before did send a
        // write.
        device->ClearRequests();
        device->ClearFaults();
        device->AddFault(Fault::Delay(150ms), 1, FaultFilter{.item = kUnlockItem});
        try {
            c.call();
            ADD_FAILURE() << "a late unlock must fail";
        } catch (const TimeoutError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Without this the next check could pass for the wrong reason, with nothing sent at all.
        ASSERT_TRUE(AnyRequest(*device, kWrite, kUnlockItem));
        EXPECT_FALSE(AnyRequest(*device, kWrite, c.writtenItem)) << "no write may follow a late unlock";

        // The same sequence with a prompt unlock goes through on the same fast stopwatch.
        device->ClearRequests();
        device->ClearFaults();
        EXPECT_NO_THROW(c.call());
        EXPECT_TRUE(AnyRequest(*device, kWrite, c.writtenItem));
    }
}

// ---- Wavelength calibration ------------------------------------------------------------------

TEST_F(ProtectedWriteTest, ThreeCoefficientsAreReadBackPaddedAndApplied) {
    // Three coefficients for eight places in the device: the rest must be written as zeros.
    const std::vector<double> written{198.25, 0.3871, -1.5e-5};
    EXPECT_TRUE(controller->UnlockAndWriteWavelengthCalibrationAsync(written, kPassPhrase));

    EXPECT_EQ(sessions.load(), 1);
    // The order matters. The serial number is checked before the pass phrase is sent, and the item
    // is read back after the write, all in one session.
    EXPECT_EQ(Requests(*device),
              (std::vector<Request>{{1, kRead, 0x09}, {1, kWrite, kUnlockItem}, {1, kWrite, 0x51}, {1, kRead, 0x51}}));
    const std::vector<double> padded{198.25, 0.3871, -1.5e-5, 0, 0, 0, 0, 0};
    EXPECT_EQ(device->Calibration(), padded);

    // After a successful read-back the controller adopts the eight padded values, not the three it
    // was given.
    const CalibrationState calibration = controller->Calibration();
    ASSERT_TRUE(calibration.ReadCoefficients.has_value());
    EXPECT_EQ(*calibration.ReadCoefficients, padded);
    EXPECT_TRUE(calibration.HasReadCalibration);
    // Computed from the three coefficients, while the controller holds eight. The results can
    // still be compared for equality, because the added terms are zero.
    const std::vector<double> expected =
        protocol::VX640Protocol::MathMethod::WavelengthCalibrate(written, calibration.PixelIndexTable);
    EXPECT_EQ(calibration.CalibratedWavelengths, expected);
    EXPECT_EQ(controller->CalculateCalibratedWavelengths(calibration.PixelIndexTable), expected);
    // The polynomial worked by hand for pixel 100: 198.25 + 38.71 - 0.15 = 236.81. That element
    // 100 belongs to pixel 100 also shows that the index table starts at 0.
    EXPECT_DOUBLE_EQ(expected[100], 198.25 + 0.3871 * 100 - 1.5e-5 * 100 * 100);
}

TEST_F(ProtectedWriteTest, OnlyTheFirstEightCoefficientsAreWritten) {
    // The last two values, 5 and 6, are dropped without an error. The read-back must be compared
    // with the first eight alone, or the call would fail.
    const std::vector<double> ten{400, 0.1, 1e-6, 1e-9, 1e-12, 1e-15, 1e-18, 1e-21, 5, 6};
    EXPECT_TRUE(controller->UnlockAndWriteWavelengthCalibrationAsync(ten, kPassPhrase));
    EXPECT_EQ(device->Calibration(), std::vector<double>(ten.begin(), ten.begin() + 8));
}

TEST_F(ProtectedWriteTest, AnotherDeviceBehindThePortFailsBeforeTheUnlock) {
    const std::vector<double> before = device->Calibration();
    // Changed after the connection was made, so the controller still expects the old number, as if
    // another device had been plugged in.
    device->SetSerialNumber("INTRUDER-7");
    try {
        controller->UnlockAndWriteWavelengthCalibrationAsync(std::vector<double>{250.0, 0.5}, kPassPhrase);
        FAIL() << "a different device must be refused";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "设备序列号 INTRUDER-7 与待写入设备 VX640SIM0001 不一致。");
    }
    // The serial read is the only request. The pass phrase is not sent to a device other than the
    // expected one.
    EXPECT_EQ(Requests(*device), (std::vector<Request>{{1, kRead, 0x09}}));
    EXPECT_FALSE(device->Unlocked());
    EXPECT_EQ(device->Calibration(), before);
}

TEST_F(ProtectedWriteTest, CalibrationFailuresAfterTheSerialCheck) {
    const std::vector<double> coefficients{250.0, 0.5};
    const CalibrationState before = controller->Calibration();
    // `arrange` stages one fault, so each case breaks a different step of the same sequence.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string prefix;  // the start of the message
    };
    // The wording tells how far the sequence got. A failed unlock is named as such, a refused
    // write shows the device's text alone, and a failed read-back says that the write had been
    // acknowledged. Item 0x51 is both written and read, so those two filters need the command as
    // well; filtered by item alone, the read-back case would hit the write.
    const std::vector<Case> cases{
        {"unlock refused", [&] { device->AddFault(Fault::ErrorReply(0x0004), 1, FaultFilter{.item = kUnlockItem}); },
         "工程模式解锁失败：VX640 设备 0x01 拒绝命令"},
        {"unlock unanswered", [&] { device->AddFault(Fault::Silence(), 1, FaultFilter{.item = kUnlockItem}); },
         "工程模式解锁失败："},
        {"write refused",
         [&] { device->AddFault(Fault::ErrorReply(0x0002), 1, FaultFilter{.command = kWrite, .item = 0x51}); },
         "VX640 设备 0x01 拒绝命令"},
        {"read-back refused",
         [&] { device->AddFault(Fault::ErrorReply(0x0002), 1, FaultFilter{.command = kRead, .item = 0x51}); },
         "波长校准系数写入已收到应答，但读回验证失败：VX640 设备 0x01 拒绝命令"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes whatever the previous case staged, so that exactly one fault is active.
        device->ClearFaults();
        c.arrange();
        try {
            controller->UnlockAndWriteWavelengthCalibrationAsync(coefficients, kPassPhrase);
            ADD_FAILURE() << "expected an I/O error";
        } catch (const IoError& e) {
            // `rfind(prefix, 0)` tries position 0 and nothing else, so 0 means that the text
            // starts with the prefix. `c.prefix` stops where the rest of the device's text would
            // begin.
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
        EXPECT_FALSE(controller->IsBusy());
    }
    // A failed sequence leaves the controller's calibration as it was.
    EXPECT_EQ(controller->Calibration().ReadCoefficients, before.ReadCoefficients);
    // Both the coefficients and the wavelengths derived from them are checked, since a partial
    // update would leave them out of step.
    EXPECT_EQ(controller->Calibration().CalibratedWavelengths, before.CalibratedWavelengths);
}

TEST_F(ProtectedWriteTest, ACalibrationThatReadsBackDifferentlyIsReported) {
    // The device stores what it is sent, so the difference is staged by changing its block right
    // after it acknowledged the write (the simulator serves the read-back only after this).
    const CalibrationState before = controller->Calibration();
    device->SetObserver([&](const sim::RecordedRequest& r) {
        // Reacts to the calibration write and not to the read-back of the same item. The changed
        // block differs from the padded one by 1e-9 in the third place, so even a tiny deviation
        // has to be noticed.
        if (r.bytes.size() > 3 && r.bytes[1] == kWrite && r.bytes[3] == 0x51)
            device->SetCalibration({260.0, 0.75, 1e-9});
    });
    EXPECT_EQ(FailureText([&] {
                  controller->UnlockAndWriteWavelengthCalibrationAsync(std::vector<double>{260.0, 0.75}, kPassPhrase);
              }),
              "波长校准系数读回值与写入值不一致，请读取设备系数检查。");
    // Removed so that the observer does not change the calibration again on a later write.
    device->SetObserver({});
    // Shows that the mismatch was found by reading the device.
    EXPECT_TRUE(AnyRequest(*device, kRead, 0x51));
    EXPECT_EQ(controller->Calibration().ReadCoefficients, before.ReadCoefficients);
}

// ---- User storage ----------------------------------------------------------------------------

TEST_F(ProtectedWriteTest, UserStorageBlocksAreWrittenAndReadWhole) {
    // The first and last of the eight blocks, which are numbers 0 and 7 in the simulator.
    for (int32_t block : {0x52, 0x59}) {
        SCOPED_TRACE(block);
        // The block number is the seed, so data stored in the wrong block would not match.
        const std::vector<uint8_t> data = Pattern(2048, static_cast<uint8_t>(block));
        device->ClearRequests();
        sessions = 0;
        controller->UnlockAndWriteUserStorageAsync(block, data, kPassPhrase);
        // Session and request counts are taken before the read below, which adds traffic of its
        // own.
        EXPECT_EQ(sessions.load(), 1);
        EXPECT_EQ(Requests(*device),
                  (std::vector<Request>{{1, kWrite, kUnlockItem}, {1, kWrite, static_cast<uint8_t>(block)}}));
        EXPECT_EQ(device->UserStorage(block - 0x52), data);
        EXPECT_EQ(controller->ReadUserStorageAsync(block), data);
    }
    // A block the device filled itself reads back unchanged.
    const std::vector<uint8_t> own = Pattern(2048, 0xC3);
    device->SetUserStorage(4, own);
    // 0x56 - 0x52 = 4, the block filled above. This read does not rely on the controller's own
    // write path.
    EXPECT_EQ(controller->ReadUserStorageAsync(0x56), own);
    // One below the first storage block, and the item that holds the calibration.
    EXPECT_THROW(controller->ReadUserStorageAsync(0x51), ArgumentOutOfRangeError);
}

TEST_F(ProtectedWriteTest, UserStorageRefusalsAndMalformedReplies) {
    const std::vector<uint8_t> data = Pattern(2048, 9);
    // A wrong pass phrase is the device's refusal; no write follows.
    EXPECT_THROW(controller->UnlockAndWriteUserStorageAsync(0x54, data, kWrongPassPhrase),
                 protocol::VX640DeviceException);
    // Checked before the blocks below are read, while the log holds just the refused unlock.
    EXPECT_FALSE(AnyRequest(*device, kWrite, 0x54));

    // A reply frame that is not a read response: the parser's own check.
    const std::vector<uint8_t> shortFrame(2057, 0);
    EXPECT_EQ(FailureText([&] { VX640Controller::ParseUserStorageResponse(shortFrame); }),
              "自定义存储区响应必须包含完整的 2048 字节。");
    // A complete reply is 8 + 2048 + 2 = 2058 bytes, so the frame above is one byte short. This
    // one has the right size, but its length field in bytes 6 and 7 says 0x07FF or 2047, which
    // must be refused as well.
    std::vector<uint8_t> wrongLength(2058, 0);
    wrongLength[1] = 0xA5;
    wrongLength[6] = 0x07;
    wrongLength[7] = 0xFF;
    EXPECT_THROW(VX640Controller::ParseUserStorageResponse(wrongLength), InvalidDataError);
    // With 0x0800 or 2048 in the length field the same frame is accepted. The marker at frame byte
    // 100 comes out at 92, which proves that the 8 header bytes are cut off.
    wrongLength[6] = 0x08;
    wrongLength[7] = 0x00;
    wrongLength[100] = 0x5A;
    const auto payload = VX640Controller::ParseUserStorageResponse(wrongLength);
    ASSERT_EQ(payload.size(), 2048u);
    EXPECT_EQ(payload[92], 0x5A);

    // A device whose block is shorter than 2048 bytes.
    device->SetItem(0x57, std::vector<uint8_t>(100, 1));
    EXPECT_EQ(FailureText([&] { controller->ReadUserStorageAsync(0x57); }),
              "自定义存储区响应必须包含完整的 2048 字节。");
}

// ---- Wavelength range --------------------------------------------------------------------------

TEST_F(ProtectedWriteTest, WavelengthWritesOutsideAnAuthorizedSession) {
    // Locked: the refusal frame is the reply, which is not an acknowledgement.
    try {
        // A refusal reaches the caller as invalid data, not as the device's exception that the
        // authorized calls pass on.
        controller->WriteWavelengthAsync(0x2A, 1000);
        FAIL() << "a locked device must not acknowledge";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "波长写入未得到有效的成功应答。");
    }
    // After a bare unlock the plain write goes through.
    EXPECT_TRUE(controller->SetMasterMode(kPassPhrase));
    EXPECT_TRUE(device->Unlocked());
    // The unlock was sent by a separate call, so the unlocked state lives in the device and
    // carries over to this write.
    controller->WriteWavelengthAsync(0x2A, 1000);
    EXPECT_EQ(controller->ReadWavelengthAsync(0x2A), 1000);
    // The first entry is the refused write: it did go out, and the refusal came from the device.
    EXPECT_EQ(Requests(*device),
              (std::vector<Request>{{1, kWrite, 0x2A}, {1, kWrite, kUnlockItem}, {1, kWrite, 0x2A}, {1, kRead, 0x2A}}));
    // Both limits from just outside: 0x2B follows the last wavelength item, and 65536 is one more
    // than 16 bits can hold.
    EXPECT_THROW(controller->ReadWavelengthAsync(0x2B), ArgumentOutOfRangeError);
    EXPECT_THROW(controller->WriteWavelengthAsync(0x29, 65536), ArgumentOutOfRangeError);
}

// ---- Device address ----------------------------------------------------------------------------

TEST_F(ProtectedWriteTest, ANewDeviceAddressIsUsedByEveryLaterRequest) {
    // The unlock and the address write still go to address 1; the controller switches to 7 once
    // the change is made.
    controller->SetDeviceAddressAuthorized(7, kPassPhrase);
    EXPECT_EQ(controller->DeviceAddress(), 7);
    EXPECT_EQ(device->Address(), 7);
    device->SetAddressPolicy(sim::AddressPolicy::OwnOnly);  // the factory address no longer answers

    // Later sessions of every kind.
    EXPECT_EQ(controller->GetSerialNumberCore(1), "VX640SIM0001");
    controller->ReadWavelengthAsync(0x29);
    controller->ReadUserStorageAsync(0x52);
    controller->SetWavelengthAuthorized(0x29, 640, kPassPhrase);
    controller->UnlockAndWriteWavelengthCalibrationAsync(std::vector<double>{333.0, 0.5}, kPassPhrase);
    controller->UnlockAndWriteUserStorageAsync(0x52, Pattern(2048, 1), kPassPhrase);

    // Inside one session, the requests after the change already carry the new address.
    controller->WriteAuthorizedAsync(kPassPhrase, [&] {
        // This request still carries 7, and the wavelength write that follows in the same session
        // carries 9.
        ASSERT_TRUE(controller->WriteDeviceAddress(9));
        controller->WriteWavelengthAsync(0x2A, 950);
    });
    EXPECT_EQ(device->Address(), 9);
    EXPECT_EQ(device->ItemValue(0x2A), 950u);

    const auto requests = Requests(*device);
    // Fatal, as the fixed indexes below need these entries and `size() - 1` would wrap around on
    // an empty log.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0], (Request{1, kWrite, kUnlockItem}));
    EXPECT_EQ(requests[1], (Request{1, kWrite, 0x1C}));
    const auto last = requests.size() - 1;
    EXPECT_EQ(requests[last], (Request{9, kWrite, 0x2A}));
    // Covers all sessions between the two changes, including the second unlock and the write that
    // sets address 9.
    for (std::size_t i = 2; i < last; ++i) EXPECT_EQ(requests[i].address, 7) << "request " << i << ": " << requests[i];
}

// ---- Serial number -------------------------------------------------------------------------------

TEST_F(ProtectedWriteTest, ANewSerialNumberShowsAtOnceInTheDeviceRecord) {
    // The controller reads the number back after writing it and updates its record from that, so
    // no reconnect is needed.
    controller->SetSerialNumberAuthorized("SN-2025-0042", kPassPhrase);
    EXPECT_EQ(device->SerialNumber(), "SN-2025-0042");
    EXPECT_EQ(controller->SerialNumber(), "SN-2025-0042");
    EXPECT_EQ(controller->DeviceInfo().serialNumber, "SN-2025-0042");
    EXPECT_EQ(Requests(*device), (std::vector<Request>{{1, kWrite, kUnlockItem}, {1, kWrite, 0x09}, {1, kRead, 0x09}}));
    // The data field holds exactly the characters.
    const auto write = device->Requests().at(1).bytes;
    // 8 header bytes, 12 characters and 2 CRC bytes: unlike the pass phrase, the serial number is
    // not padded.
    EXPECT_EQ(write.size(), 8u + 12u + 2u);

    // The calibration write now expects the new serial number.
    EXPECT_TRUE(controller->UnlockAndWriteWavelengthCalibrationAsync(std::vector<double>{300.0, 0.5}, kPassPhrase));

    // 40 characters are the most.
    const std::string longest(40, 'Z');
    // The upper limit itself must pass; 41 characters are refused in the argument checks.
    controller->SetSerialNumberAuthorized(longest, kPassPhrase);
    EXPECT_EQ(controller->SerialNumber(), longest);
}

TEST_F(ProtectedWriteTest, ASerialNumberThatReadsBackDifferentlyFailsVerification) {
    // The device drops trailing NULs when it is read, so this one never reads back equal.
    const std::string withNul("SN-1\0", 5);
    // The explicit length of 5 keeps the NUL in the string, and it passes the ASCII check. The
    // device returns 4 characters, so the comparison fails.
    EXPECT_EQ(FailureText([&] { controller->SetSerialNumberAuthorized(withNul, kPassPhrase); }),
              "Serial number verification failed.");
    EXPECT_EQ(controller->SerialNumber(), "SN-1") << "the record holds what the device reports";
}

// ---- Bare unlock ---------------------------------------------------------------------------------

TEST_F(ProtectedWriteTest, MasterModeSendsOnlyTheUnlock) {
    EXPECT_TRUE(controller->SetMasterMode(kPassPhrase));
    EXPECT_TRUE(device->Unlocked());
    // Checked before the second attempt, which adds another unlock to the log.
    EXPECT_EQ(Requests(*device), (std::vector<Request>{{1, kWrite, kUnlockItem}}));

    // Locks the device again, so that the last check shows the effect of the wrong pass phrase and
    // not of the earlier unlock.
    device->Relock();
    EXPECT_THROW(controller->SetMasterMode(kWrongPassPhrase), protocol::VX640DeviceException);
    EXPECT_FALSE(device->Unlocked());

    // A controller without a connection reports the failure and answers false.
    controller->SetPropagateItemErrors(false);
    std::vector<std::string> reported;
    controller->SubscribeErrorInfosUpdated(
        [&](VX640Controller&, const ErrorInfoEventArgs& e) { reported.push_back(e.ErrorInformation); });
    // With propagation off the same refusal no longer throws: the caller gets false and the text
    // goes to the subscribers.
    EXPECT_FALSE(controller->SetMasterMode(kWrongPassPhrase));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("拒绝命令"), std::string::npos);
}

// ---- Pass phrases stay out of every message ----------------------------------------------------

TEST_F(ProtectedWriteTest, NoMessageEverCarriesThePassPhrase) {
    // Collects both the texts of thrown errors and those sent to subscribers, so one loop at the
    // end can search them all.
    std::vector<std::string> texts;
    controller->SubscribeErrorInfosUpdated(
        [&](VX640Controller&, const ErrorInfoEventArgs& e) { texts.push_back(e.ErrorInformation); });
    const std::vector<uint8_t> block = Pattern(2048, 5);
    const std::vector<double> coefficients{280.0, 0.4};
    // Each way of sending a pass phrase, with one the device refuses. The last entry is 10
    // characters of 3 bytes each, 30 bytes for a 17-byte field, so it fails while the frame is
    // being built and the staged faults do not touch it.
    const std::vector<std::function<void()>> calls{
        [&] { controller->SetWavelengthAuthorized(0x29, 10, kWrongPassPhrase); },
        [&] { controller->SetDeviceAddressAuthorized(3, kWrongPassPhrase); },
        [&] { controller->SetSerialNumberAuthorized("X", kWrongPassPhrase); },
        [&] { controller->UnlockAndWriteWavelengthCalibrationAsync(coefficients, kWrongPassPhrase); },
        [&] { controller->UnlockAndWriteUserStorageAsync(0x52, block, kWrongPassPhrase); },
        [&] { controller->SetMasterMode(kWrongPassPhrase); },
        [&] { controller->SetWavelengthAuthorized(0x29, 10, "密码密码密码密码密码"); },
    };
    std::size_t failures = 0;
    // A call that merely returns false adds an empty text and is not counted as a failure.
    const auto record = [&](const std::function<void()>& call) {
        std::string text = FailureText(call);
        if (!text.empty()) ++failures;
        texts.push_back(std::move(text));
    };
    const auto runAll = [&](bool silentUnlock) {
        for (const auto& call : calls) record(call);
        // The device answers nothing to the unlock (time-outs name the reply, never the request).
        if (silentUnlock) {
            // Persistent, because all the calls that follow must meet the fault. It is cleared
            // before the next kind is staged, so the two do not mix.
            device->AddFault(Fault::Silence(), sim::kPersistent, FaultFilter{.item = kUnlockItem});
            for (const auto& call : calls) record(call);
            device->ClearFaults();
        }
        // A garbled reply to the unlock.
        device->AddFault(Fault::CorruptCrc(), sim::kPersistent, FaultFilter{.item = kUnlockItem});
        for (const auto& call : calls) record(call);
        device->ClearFaults();
    };
    // Three passes over the calls with errors thrown: refused, silent and garbled unlocks. The
    // second run makes two more, without the silent one.
    runAll(true);
    controller->SetPropagateItemErrors(false);  // failures now also go through the notification
    runAll(false);

    for (const std::string& text : texts) {
        // The shortened form is searched for as well, because that is what the unlock frame
        // carries and what a dump of the frame would show.
        for (const char* secret : {kWrongPassPhrase, kPassPhrase, kPassPhraseCut, "Wr0ng-Phrase", "密码密码"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // Every call fails, except the bare unlock once failures are only reported (it answers false).
    EXPECT_EQ(failures, 5 * calls.size() - 2);
    EXPECT_GT(texts.size(), failures) << "the notification must have carried failures too";
}

}  // namespace
}  // namespace corvane::controller

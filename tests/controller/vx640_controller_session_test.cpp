// The controller's operation gate, serial sessions, retried exchanges, close and notifications,
// on an in-memory line whose event log shows every open, close, input discard and request.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "controller/vx640_controller.hpp"
#include "protocol/sender.hpp"
#include "support/process_counts.hpp"
#include "support/read_response.hpp"
#include "support/scripted_port.hpp"
#include "support/vx640_controller_test_access.hpp"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedLine;
using Kind = ScriptedLine::EventKind;
namespace frames = testsupport::frames;

// Compared with the exception's full text in two tests, so a change of wording in the controller
// must be made here too.
constexpr const char* kBusy = "设备正忙，请等待当前操作完成。";

std::vector<uint8_t> ReadRequest(protocol::FuncItem item) {
    return protocol::VX640Protocol::Sender::GetReadCommand(item);
}

// Answers every read with the payload 00 0A.
ScriptedLine::Answer Payload10(std::span<const uint8_t> request) {
    // Read high byte first this is 0 * 256 + 10 = 10, the value the tests expect from
    // GetAverageTimes.
    const uint8_t payload[] = {0x00, 0x0A};
    return frames::ReadReply(request, payload);
}

using testkit::ThreadCount;
using testkit::ThreadCountOnceSettled;

// Holds the first request inside the port's Write until Release().
class WriteGate {
public:
    void Install(ScriptedLine& line) {
        // The hook captures this, so the gate must outlive the writes it holds. The tests declare
        // the gate before the future that runs the operation, and that future's destructor waits
        // for its thread before the gate goes.
        line.SetWriteHook([this](std::span<const uint8_t>) {
            std::unique_lock lock(m_);
            // Only the first write is held. used_ is never reset, so later requests pass straight
            // through.
            if (used_) return;
            used_ = true;
            entered_ = true;
            cv_.notify_all();
            // Waiting gives up the lock, which lets WaitEntered and Release take it. The 10 s
            // limit ends the write even if a failed test never calls Release.
            cv_.wait_for(lock, 10s, [this] { return released_; });
        });
    }
    bool WaitEntered() {
        std::unique_lock lock(m_);
        // The predicate covers a write that arrived before this call, whose notification would
        // otherwise be missed. False means no request reached the port within 5 s.
        return cv_.wait_for(lock, 5s, [this] { return entered_; });
    }
    void Release() {
        std::lock_guard lock(m_);
        // The flag stays set, so a Release that comes before the first write lets that write
        // through without waiting.
        released_ = true;
        cv_.notify_all();
    }

private:
    // Guards the three flags below, which the test's thread and the writing thread share.
    std::mutex m_;
    std::condition_variable cv_;
    bool used_ = false, entered_ = false, released_ = false;
};

class ControllerSessionTest : public ::testing::Test {
protected:
    void SetUp() override { line->SetResponder(Payload10); }

    // Declared before the controller because the controller's initializer calls line->Factory().
    // Members are destroyed in reverse order, so the fixture's hold on the line also outlasts the
    // controller.
    std::shared_ptr<ScriptedLine> line = std::make_shared<ScriptedLine>();
    std::unique_ptr<VX640Controller> controller = std::make_unique<VX640Controller>("mem0", line->Factory());
};

TEST_F(ControllerSessionTest, SecondOperationFailsAtOnceWhileTheFirstCompletes) {
    WriteGate gate;
    gate.Install(*line);
    auto first = std::async(std::launch::async, [&] { return controller->GetAverageTimes(); });
    // Past this point the first operation is known to be inside its write, so the checks below run
    // while it holds the gate and do not depend on timing.
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_TRUE(controller->IsBusy());

    // The second caller must not queue: run it aside and bound the wait.
    auto second = std::async(std::launch::async, [&]() -> std::string {
        try {
            controller->HandleSerialData(ReadRequest(protocol::FuncItem::Temperature), 50, 64, 3);
            return "no failure";
        } catch (const InvalidOperationError& e) {
            return e.what();
        }
    });
    const bool answered = second.wait_for(2s) == std::future_status::ready;
    // The futures' destructors wait for their threads. If the second call did queue, releasing the
    // first here lets both finish before the assertion leaves the test.
    if (!answered) gate.Release();
    ASSERT_TRUE(answered) << "the second operation waited for the gate";
    EXPECT_EQ(second.get(), kBusy);

    // The port name may change case during the operation, not name another port.
    controller->_devicePortName(std::string("MEM0"));
    // The setter takes over the new spelling; it does not just accept it and keep "mem0".
    EXPECT_EQ(controller->_devicePortName(), "MEM0");
    try {
        controller->_devicePortName(std::string("mem1"));
        ADD_FAILURE() << "port switch accepted";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "通信期间不能切换设备端口。");
    }

    gate.Release();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), 10);
    EXPECT_FALSE(controller->IsBusy());
    // One write in total shows that the refused operation sent nothing to the port.
    EXPECT_EQ(line->Writes().size(), 1u);
    EXPECT_EQ(line->OpenPorts(), 0);
}

TEST_F(ControllerSessionTest, TwoTimeOutsThenAnAnswerSucceedsOnTheThirdAttempt) {
    // The two queued silences are used up first; after them the fixture's responder answers the
    // third request.
    line->Queue(std::nullopt);
    line->Queue(std::nullopt);
    const auto request = ReadRequest(protocol::FuncItem::AverageTimes);
    // The last argument counts attempts in total, not retries after the first: 3 allows the first
    // request and two repeats.
    const auto reply = controller->HandleSerialData(request, 50, 64, 3);
    EXPECT_EQ(reply, *Payload10(request));

    const auto events = line->Events();
    std::vector<Kind> kinds;
    for (const auto& e : events) kinds.push_back(e.kind);
    // All attempts share one open port, and the input is discarded before each write so that late
    // bytes from an earlier attempt cannot be taken for the new reply.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Open, Kind::Discard, Kind::Write, Kind::Discard, Kind::Write,
                                        Kind::Discard, Kind::Write, Kind::Close}));
    // Each retry waits out the 250 ms first-byte time-out and then the 100 ms pause before the
    // input is flushed again.
    for (std::size_t i : {std::size_t{2}, std::size_t{4}}) {
        // Events 2 and 4 are the first and second Write, and events 3 and 5 the Discards that
        // begin the next attempts. i / 2 therefore names attempts 1 and 2 in the message.
        const auto gap = events[i + 1].at - events[i].at;
        // The nominal sum is 250 + 100 = 350 ms; the bound leaves 10 ms for clock and timer
        // granularity. There is no upper bound, so a slow machine does not fail the test.
        EXPECT_GE(gap, 340ms) << "attempt " << i / 2;
    }
}

TEST_F(ControllerSessionTest, OnlyTimeOutsAndBadFramesAreRetried) {
    const auto truncated = [](std::span<const uint8_t> r) -> ScriptedLine::Answer {
        auto full = *Payload10(r);
        // The reply begins correctly but ends early, so the reader is left waiting for bytes. That
        // is why the table expects a time-out here and not invalid data.
        full.resize(5);
        return full;
    };
    const auto badCrc = [](std::span<const uint8_t> r) -> ScriptedLine::Answer {
        auto full = *Payload10(r);
        // Flips one bit and keeps the length, so the frame arrives complete and fails on its check
        // value alone.
        full.back() ^= 0x01;
        return full;
    };
    const auto refusal = [](std::span<const uint8_t> r) -> ScriptedLine::Answer { return frames::ReadRefusal(r, 2); };
    const auto silence = [](std::span<const uint8_t>) -> ScriptedLine::Answer { return std::nullopt; };

    struct Case {
        const char* name;
        ScriptedLine::Responder answer;
        std::size_t writes;
        int kind;  // 0 time-out, 1 invalid data, 2 device refusal
    };
    // A refusal is a definite answer from the device, so it is expected after one write. The other
    // three cases use up all 3 attempts, and the error of that kind is then thrown.
    const Case cases[] = {
        {"silence", silence, 3, 0},
        {"truncated", truncated, 3, 0},
        {"bad CRC", badCrc, 3, 1},
        {"refusal", refusal, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own line and controller, so the write and discard counts start from
        // zero.
        auto ln = std::make_shared<ScriptedLine>();
        ln->SetResponder(c.answer);
        VX640Controller ctl("mem0", ln->Factory());
        // Stays at -1 if the call returns without throwing, which matches no case and fails the
        // comparison below.
        int kind = -1;
        try {
            ctl.HandleSerialData(ReadRequest(protocol::FuncItem::Humidity), 50, 64, 3);
        } catch (const TimeoutError&) {
            kind = 0;
        } catch (const InvalidDataError&) {
            kind = 1;
        } catch (const protocol::VX640DeviceException& e) {
            kind = 2;
            EXPECT_EQ(e.ErrorCode(), 2);
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(ln->Writes().size(), c.writes);
        // One discard for each attempt. The cast is there because Count gives a signed number and
        // writes is unsigned.
        EXPECT_EQ(ln->Count(Kind::Discard), static_cast<int>(c.writes));
        EXPECT_EQ(ln->OpenPorts(), 0);
        EXPECT_FALSE(ctl.IsBusy());
    }
}

TEST_F(ControllerSessionTest, NonPositiveAttemptCountFailsBeforeThePortIsTouched) {
    for (int retries : {0, -1}) {
        try {
            controller->HandleSerialData(ReadRequest(protocol::FuncItem::Humidity), 50, 64, retries);
            ADD_FAILURE() << "accepted " << retries;
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), "maxRetries");
        }
    }
    // Stricter than checking for open ports: the argument must be rejected before a port object is
    // even created.
    EXPECT_EQ(line->PortsCreated(), 0);
    EXPECT_FALSE(controller->IsBusy());
}

TEST_F(ControllerSessionTest, SessionPreconditions) {
    // Turns the outcome of a call into text. It catches std::exception, so these checks fix the
    // message but not the exception type.
    auto message = [](auto&& call) -> std::string {
        try {
            call();
            return "no failure";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    const auto noop = [] { return 0; };
    EXPECT_EQ(message([&] { controller->RunSerialSessionAsync("", noop, {}, false); }), "请先选择设备端口。");
    // A name made only of white space is treated like an empty one.
    EXPECT_EQ(message([&] { controller->RunSerialSessionAsync(" \t", noop, {}, false); }), "请先选择设备端口。");
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(controller->RunSerialSessionAsync("mem0", noop, cancelled.get_token(), false), CancelledError);
    // ExchangeWithRetriesAsync opens no session of its own and must be called inside one, whereas
    // HandleSerialData works without a surrounding session.
    EXPECT_EQ(message([&] {
                  controller->ExchangeWithRetriesAsync(ReadRequest(protocol::FuncItem::Humidity), 50, 64, 3, {});
              }),
              "No active serial session.");
    // Covers the four calls above: all of them must fail before a port is created.
    EXPECT_EQ(line->PortsCreated(), 0);

    // Closing comes last because a closed controller refuses sessions with a different error,
    // which would hide the preconditions checked above.
    controller->CloseManagedAsync();
    try {
        controller->RunSerialSessionAsync("mem0", noop, {}, false);
        ADD_FAILURE() << "closed controller ran a session";
    } catch (const ObjectDisposedError& e) {
        EXPECT_EQ(e.ObjectName(), "VX640Controller");
    }
    EXPECT_FALSE(controller->IsBusy());
}

TEST_F(ControllerSessionTest, OneSessionPerOperationSharedByItsStepsOnly) {
    // Despite its name, RunSerialSessionAsync hands back the step's own result directly, here the
    // 10 from the last read.
    const int value = controller->RunSerialSessionAsync(
        "mem0",
        [&] {
            EXPECT_NE(VX640ControllerTestAccess::CurrentSession(*controller), nullptr);
            // The gate is already held by this session. The nested call must join it instead of
            // being refused as busy, and must not open the port again.
            controller->GetAverageTimes();
            // Another thread neither sees this session nor gets in.
            auto other = std::async(std::launch::async, [&]() -> std::string {
                if (VX640ControllerTestAccess::CurrentSession(*controller) != nullptr) return "session visible";
                try {
                    controller->GetAverageTimes();
                    return "no failure";
                } catch (const InvalidOperationError& e) {
                    return e.what();
                }
            });
            // The gate is not released until this lambda returns, so the other thread can only
            // become ready in time by being refused at once.
            EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
            EXPECT_EQ(other.get(), kBusy);
            return controller->GetAverageTimes();
        },
        {}, false);
    EXPECT_EQ(value, 10);
    EXPECT_EQ(line->Count(Kind::Open), 1);
    EXPECT_EQ(line->Count(Kind::Close), 1);
    // The two reads made on the session's own thread; the other thread's refused call adds none.
    EXPECT_EQ(line->Writes().size(), 2u);
    EXPECT_EQ(VX640ControllerTestAccess::CurrentSession(*controller), nullptr);
}

TEST_F(ControllerSessionTest, FailedOperationPassesThroughAndLeavesTheControllerUsable) {
    // A type local to this test. Catching it shows that the operation's exception arrives
    // unwrapped and with its own type.
    struct Marker : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    try {
        controller->RunSerialSessionAsync(
            "mem0", [&]() -> int { throw Marker("marker"); }, {}, false);
        ADD_FAILURE() << "no failure";
    } catch (const Marker& e) {
        EXPECT_STREQ(e.what(), "marker");
    }
    EXPECT_FALSE(controller->IsBusy());
    EXPECT_EQ(line->OpenPorts(), 0);
    EXPECT_EQ(VX640ControllerTestAccess::CurrentSession(*controller), nullptr);
    // A complete read after the failure shows that both the gate and the port were given back.
    EXPECT_EQ(controller->GetAverageTimes(), 10);
    EXPECT_EQ(line->Count(Kind::Open), line->Count(Kind::Close));
}

TEST_F(ControllerSessionTest, AddressReadAppliesToLaterRequestsAndResetsOnAnotherPort) {
    line->SetResponder([](std::span<const uint8_t> r) -> ScriptedLine::Answer {
        // Byte 3 of the request tells which item is read, so the address query gets 00 07 and
        // other reads get the usual 00 0A.
        if (r[3] == protocol::ToCode(protocol::FuncItem::DeviceAddressCode)) {
            const uint8_t payload[] = {0x00, 0x07};
            return frames::ReadReply(r, payload);
        }
        return Payload10(r);
    });
    controller->RunSerialSessionAsync(
        "mem0",
        [&] {
            EXPECT_EQ(controller->GetDeviceAddressCodeCore(1), 7);
            controller->GetAverageTimes();
            controller->GetHumidity();
        },
        {}, false);
    const auto writes = line->Writes();
    ASSERT_EQ(writes.size(), 3u);
    // Byte 0 is the address a request is sent to. The address query itself still goes to 1, and
    // the two requests after its reply of 7 go to 7 within the same session.
    EXPECT_EQ(writes[0][0], 1);
    EXPECT_EQ(writes[1][0], 7);
    EXPECT_EQ(writes[2][0], 7);
    EXPECT_EQ(controller->DeviceAddress(), 7);

    // The same port in another case keeps the address; another port returns it to 1.
    controller->RunSerialSessionAsync(
        "MEM0", [] {}, {}, false);
    EXPECT_EQ(controller->DeviceAddress(), 7);
    // The step is empty and exchanges nothing, so the return to address 1 comes from the change of
    // port name alone.
    controller->RunSerialSessionAsync(
        "mem9", [] {}, {}, false);
    EXPECT_EQ(controller->DeviceAddress(), 1);
    EXPECT_EQ(controller->_devicePortName(), "mem9");
}

TEST_F(ControllerSessionTest, AddressReplyOtherThanZeroAndAddressFails) {
    // A valid reply is exactly two bytes, zero and then the address. These break it in turn by a
    // first byte of 01, by one byte too few and by one byte too many.
    for (std::vector<uint8_t> payload :
         {std::vector<uint8_t>{0x01, 0x07}, std::vector<uint8_t>{0x07}, std::vector<uint8_t>{0x00, 0x07, 0x00}}) {
        // The payload is captured by value because the line keeps the responder after this loop
        // variable has gone.
        line->SetResponder(
            [payload](std::span<const uint8_t> r) -> ScriptedLine::Answer { return frames::ReadReply(r, payload); });
        try {
            controller->GetDeviceAddressCodeCore(1);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentNullError& e) {
            // The message text travels in the exception's parameter name, so it is checked there
            // and not through what().
            EXPECT_EQ(e.ParamName(), "获取设备地址错误");
        }
        EXPECT_EQ(controller->DeviceAddress(), 1);
    }
}

TEST_F(ControllerSessionTest, CloseWaitsForTheRunningOperationAndLeavesNoThread) {
    // A sanitizer runtime may start a helper thread of its own when the process creates its
    // first thread; one short-lived thread first keeps that out of the comparison.
    std::thread([] {}).join();
    // Taken before the operation and close threads exist, as the baseline for both comparisons at
    // the end.
    const int threadsBefore = ThreadCount();
    WriteGate gate;
    gate.Install(*line);
    auto operation = std::async(std::launch::async, [&] { return controller->GetAverageTimes(); });
    ASSERT_TRUE(gate.WaitEntered());
    auto close = std::async(std::launch::async, [&] { controller->CloseManagedAsync(); });
    // The time-out is the wanted result: the operation is still held in its write, so the close
    // must not have finished.
    EXPECT_EQ(close.wait_for(200ms), std::future_status::timeout) << "close did not wait for the operation";
    // The closed flag is set when closing begins, not when it ends; the close is still waiting at
    // this point.
    EXPECT_TRUE(controller->IsClosed());
    gate.Release();
    ASSERT_EQ(close.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(operation.wait_for(5s), std::future_status::ready);
    // The close lets the running operation finish and deliver its answer; it does not cancel it.
    EXPECT_EQ(operation.get(), 10);
    EXPECT_FALSE(controller->IsBusy());
    EXPECT_FALSE(controller->IsIdentified());
    EXPECT_THROW(controller->GetAverageTimes(), ObjectDisposedError);
    controller->CloseManagedAsync();  // twice is harmless
    close.get();
    operation = {};
    EXPECT_EQ(ThreadCountOnceSettled(threadsBefore), threadsBefore);
    // The threads are counted after the close and again after destruction, so a thread that only
    // the destructor ended would already fail the first count.
    controller.reset();
    EXPECT_EQ(ThreadCountOnceSettled(threadsBefore), threadsBefore);
    EXPECT_EQ(line->OpenPorts(), 0);
}

TEST_F(ControllerSessionTest, ErrorInformationReachesEverySubscriberThatDoesNotFail) {
    std::vector<std::string> received;
    // Subscribed first so that its exception comes before the recording subscriber is called.
    controller->SubscribeErrorInfosUpdated(
        [](VX640Controller&, const ErrorInfoEventArgs&) { throw std::runtime_error("subscriber failure"); });
    const uint64_t id = controller->SubscribeErrorInfosUpdated(
        [&](VX640Controller&, const ErrorInfoEventArgs& a) { received.push_back(a.ErrorInformation); });
    controller->OnErrorInfosUpdated(std::string("boom"));
    // Without a text the message falls back to "Unknown Error".
    controller->OnErrorInfosUpdated(std::nullopt);
    ASSERT_EQ(received.size(), 2u);
    // Nothing stands between the two spaces after "DeviceSN:", as this controller has identified
    // no device and has no serial number. The pattern checks the form of the time, not its value.
    const std::regex boom(R"(^boom DeviceSN:  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");
    const std::regex unknown(R"(^Unknown Error DeviceSN:  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");
    EXPECT_TRUE(std::regex_match(received[0], boom)) << received[0];
    EXPECT_TRUE(std::regex_match(received[1], unknown)) << received[1];
    EXPECT_TRUE(controller->UnsubscribeErrorInfosUpdated(id));
    // Removing an id that is already gone reports false and does not throw.
    EXPECT_FALSE(controller->UnsubscribeErrorInfosUpdated(id));
    controller->OnErrorInfosUpdated(std::string("again"));
    EXPECT_EQ(received.size(), 2u);
}

TEST_F(ControllerSessionTest, FailingSpectrumSubscriberDoesNotStopTheOthers) {
    std::vector<int> calls;
    std::vector<std::string> errors;
    SpectrumModels spectrum;
    spectrum.Values = {1, 2, 3};
    spectrum.SerialNumber = "SN1";
    controller->SubscribeSpectraUpdated([&](VX640Controller&, const SpectraUpdatedEventArgs& a) {
        calls.push_back(1);
        EXPECT_EQ(a.Spectrum.Values, spectrum.Values);
    });
    controller->SubscribeSpectraUpdated([&](VX640Controller&, const SpectraUpdatedEventArgs&) {
        calls.push_back(2);
        // The failing subscriber sits in the middle, so the 3 recorded after it proves that
        // delivery went on.
        throw std::runtime_error("bad");
    });
    controller->SubscribeSpectraUpdated([&](VX640Controller&, const SpectraUpdatedEventArgs& a) {
        calls.push_back(3);
        EXPECT_EQ(a.Spectrum.SerialNumber, "SN1");
    });
    controller->SubscribeErrorInfosUpdated(
        [&](VX640Controller&, const ErrorInfoEventArgs& a) { errors.push_back(a.ErrorInformation); });
    controller->RaiseSpectraUpdated(spectrum);
    // Also fixes the order: subscribers are called in the order in which they subscribed.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves out
    // the serial number and time that follow.
    EXPECT_EQ(errors[0].rfind("光谱订阅者处理失败：bad DeviceSN:", 0), 0u) << errors[0];
    EXPECT_EQ(VX640ControllerTestAccess::LastPublishedSpectrum(*controller).Values, spectrum.Values);
}

// Each subscriber's arguments are its own: one that takes them apart (as the export hands their
// arrays to the host's callback) changes neither another subscriber's copy nor the published one.
TEST_F(ControllerSessionTest, SpectrumSubscribersMayChangeTheirOwnCopy) {
    SpectrumModels spectrum;
    spectrum.Values = {1, 2, 3};
    spectrum.XValues = {400.0, 401.0, 402.0};
    std::vector<std::vector<int32_t>> seen;
    for (int k = 0; k < 3; ++k) {
        controller->SubscribeSpectraUpdated([&](VX640Controller&, SpectraUpdatedEventArgs& a) {
            // Recorded before the change below. If the arguments were shared, the second
            // subscriber would record -1, 2, 3 instead of 1, 2, 3.
            seen.push_back(a.Spectrum.Values);
            a.Spectrum.Values[0] = -1;
            a.Spectrum.XValues.clear();
        });
    }
    controller->RaiseSpectraUpdated(spectrum);
    EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>(3, spectrum.Values)));
    EXPECT_EQ(VX640ControllerTestAccess::LastPublishedSpectrum(*controller).Values, spectrum.Values);
    EXPECT_EQ(VX640ControllerTestAccess::LastPublishedSpectrum(*controller).XValues, spectrum.XValues);
}

TEST_F(ControllerSessionTest, AcquisitionPortAndSensorHooks) {
    VX640Controller unnamed(line->Factory());
    try {
        unnamed.OpenAcquisitionPort({});
        ADD_FAILURE() << "opened without a port name";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "请先选择并初始化设备。");
    }
    try {
        // The fixture's controller has a port name but has never identified a device, which is a
        // separate condition from the missing name above.
        controller->GetAcquisitionSensor();
        ADD_FAILURE() << "unidentified controller gave a sensor";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), "设备尚未初始化或通信已失败，请重新初始化设备。");
    }

    std::stop_source cancelled;
    cancelled.request_stop();
    // A stop requested beforehand must end the call with no port left open, as the next check
    // shows.
    EXPECT_THROW(controller->OpenAcquisitionPort(cancelled.get_token()), CancelledError);
    EXPECT_EQ(line->OpenPorts(), 0);

    // The port is returned already open, and the caller has to close it.
    auto port = controller->OpenAcquisitionPort({});
    ASSERT_TRUE(port->IsOpen());
    EXPECT_EQ(port->Settings().baudRate, 115200);
    EXPECT_EQ(port->Settings().readBufferSize, 32768);
    EXPECT_EQ(port->Settings().writeBufferSize, 4096);
    EXPECT_EQ(port->Settings().readTimeout, 100ms);
    EXPECT_EQ(port->Settings().writeTimeout, 1000ms);
    // The input is discarded as the last step of opening, so an acquisition does not begin with
    // bytes left over from before.
    EXPECT_EQ(line->Events().back().kind, Kind::Discard);
    port->Close();

    // No acquisition: the stop signal is already complete.
    EXPECT_TRUE(controller->StopAsync()->IsCompleted());
    EXPECT_FALSE(controller->IsAcquiring());
}

TEST_F(ControllerSessionTest, VersionText) {
    // The second byte is padded to at least two digits and the first is not: 5 becomes "05", 10
    // stays "10" and 123 keeps its three digits.
    const std::pair<std::vector<uint8_t>, std::string> cases[] = {
        {{1, 5}, "1.05"}, {{2, 10}, "2.10"}, {{0, 123}, "0.123"}, {{255, 0}, "255.00"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(VX640Controller::FormatVersion(bytes), text);
    // None, one too few and one too many: only exactly two bytes are accepted, and extra bytes are
    // not ignored.
    for (std::vector<uint8_t> bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{1}, std::vector<uint8_t>{1, 2, 3}}) {
        try {
            VX640Controller::FormatVersion(bad);
            ADD_FAILURE() << bad.size() << " bytes accepted";
        } catch (const InvalidDataError& e) {
            EXPECT_STREQ(e.what(), "此寄存器必须返回 2 字节数据。");
        }
    }
}

}  // namespace
}  // namespace corvane::controller

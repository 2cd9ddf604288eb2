// The spectrometer prober: parallel probes under their time-out, failure kinds and messages,
// device keys, connects, the operation bracket and the shutdown.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>

#include "controller/vx640_controller.hpp"
#include "management/vx640_device_manager.hpp"
#include "tests/management/management_support.hpp"

namespace {

using namespace mgmttest;
using corvane::controller::VX640Controller;
using corvane::management::VX640DeviceManager;
using corvane::management::VX640DeviceState;
using corvane::sim::Fault;
using corvane::sim::kPersistent;
using Clock = std::chrono::steady_clock;

// Returns a pointer into rows, or null if the port has no row. The pointer is valid only while
// that vector lives unchanged, so callers keep the result of GetDeviceStates in a variable first.
const VX640DeviceState* RowOf(const std::vector<VX640DeviceState>& rows, const std::string& port) {
    for (const auto& r : rows)
        if (r.PortName == port) return &r;
    return nullptr;
}

// A probe step for ports named "hang-*" that never answers: it waits until its token is
// cancelled (at most 20 s) and counts the probes still running. Other ports get the real probe.
struct HangingProbe {
    // Atomic because several probes run at once while the test thread reads the counters.
    std::atomic<int> running{0};
    std::atomic<int> cancelled{0};

    // The returned step keeps a pointer to this object, so the object must outlive the manager
    // that runs the step. The tests declare it before the manager for that reason.
    VX640DeviceManager::DeviceStep Step() {
        return [this](VX640Controller& c, const std::string& port, std::stop_token token) {
            if (!port.starts_with("hang-")) return c.ProbeAsync(port, token);
            ++running;
            // Nothing notifies this condition variable. It and its mutex are local and serve only
            // to make a wait that a stop token can interrupt.
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate is always false, so the wait returns false both when stopped and after
            // 20 s. The token itself has to be asked which of the two happened.
            const bool stopped = cv.wait_for(lock, token, 20s, [] { return false; }) || token.stop_requested();
            if (stopped) ++cancelled;
            // Lowered after cancelled is raised, so whoever reads 0 here finds the number of
            // cancelled probes complete.
            --running;
            // The step ends the same way for each kind of stop. The manager decides whether that
            // means a probe time-out, recorded in the row, or a cancelled search, thrown to the
            // caller.
            throw corvane::CancelledError();
        };
    }
};

// Mixes two hanging ports with two answering ones, and checks that the hanging ones cost one
// shared time-out and do not hide the devices found.
TEST(VX640Prober, ASilentPortTimesOutWhileTheOthersAreProbed) {
    auto vxA = StartVx640("VX-P-A");
    auto vxB = StartVx640("VX-P-B");
    HangingProbe hanging;
    const std::vector<std::string> ports = {"hang-1", vxA->PortPath(), "hang-2", vxB->PortPath()};
    VX640DeviceManager manager([ports] { return ports; }, hanging.Step(), {}, {});

    const auto start = Clock::now();
    // The result is true because devices were found, even though two ports failed. A search that
    // finds none returns false, as in the last test of this group.
    EXPECT_TRUE(manager.SearchDevice(true));
    const auto elapsed = Clock::now() - start;

    // Two ports ran into the 2.5 s probe time-out at the same time, not one after the other.
    EXPECT_GE(elapsed, 2400ms);
    // Two time-outs in a row would need at least 2 x 2.5 s = 5 s, so staying below that proves the
    // overlap. The lower bound of 2400 ms leaves 100 ms for timer tolerance.
    EXPECT_LT(elapsed, 2 * VX640DeviceManager::kDefaultProbeTimeout);
    const auto rows = manager.GetDeviceStates();
    ASSERT_EQ(rows.size(), 4u);
    for (const char* port : {"hang-1", "hang-2"}) {
        const VX640DeviceState* row = RowOf(rows, port);
        ASSERT_NE(row, nullptr);
        // The step threw CancelledError, but the stop came from the time limit and not from the
        // caller, so the row records a time-out.
        EXPECT_EQ(row->FailureKind, 3);
        EXPECT_EQ(row->FailureText, "端口 " + std::string(port) + " 探测超时。");
        EXPECT_FALSE(row->Identified);
        EXPECT_EQ(row->StateCode, 6);
    }
    const auto devices = manager.Devices();
    ASSERT_EQ(devices.size(), 2u);
    std::vector<std::string> serials = {devices[0].SerialNumber, devices[1].SerialNumber};
    // Sorting keeps the check independent of the order in which the devices are listed.
    std::ranges::sort(serials);
    EXPECT_EQ(serials, (std::vector<std::string>{"VX-P-A", "VX-P-B"}));
    EXPECT_EQ(devices[0].FirmwareVersion, "2.15");
    EXPECT_EQ(devices[0].StateCode, 0);  // a probe does not initialise

    manager.Dispose();
    // The counters are read after Dispose, which must not leave a probe behind. Two cancelled
    // probes mean that both hanging steps were ended by their token and neither ran through its 20
    // s.
    EXPECT_EQ(hanging.running.load(), 0);
    EXPECT_EQ(hanging.cancelled.load(), 2);
    // Shutdown moves each row to state 7, both the failed ones, which had 6, and the identified
    // ones, which had 0.
    for (const auto& row : manager.GetDeviceStates()) EXPECT_EQ(row.StateCode, 7) << row.PortName;
}

// Gives five ports five different outcomes in one search, then repeats the search with a second
// manager after some of the causes are removed.
TEST(VX640Prober, RecordsWhyEachPortFailed) {
    auto good = StartVx640("VX-GOOD");
    auto foreign = StartVx640("VX-FOREIGN");
    foreign->SetItemValue(0x12, 0xFFFF, 2);  // a sensor id the catalogue does not know
    auto blank = StartVx640("VX-BLANK");
    blank->SetSerialNumber("");
    auto silent = StartVx640("VX-SILENT");
    // The fault is persistent so that repeated requests stay unanswered as well; a single lost
    // answer might be made up for by a retry.
    silent->AddFault(Fault::Silence(), kPersistent);
    auto held = StartVx640("VX-HELD");
    auto holder = corvane::serial::CreatePlatformPort(held->PortPath());
    holder->Open();  // another program has the port

    const std::vector<std::string> ports = {good->PortPath(), foreign->PortPath(), blank->PortPath(),
                                            silent->PortPath(), held->PortPath()};
    VX640DeviceManager manager([ports] { return ports; }, {}, {}, {});
    EXPECT_TRUE(manager.SearchDevice(true));
    const auto rows = manager.GetDeviceStates();

    struct Expect {
        std::string port;
        int32_t kind;
        std::string textPrefix;  // empty: no failure
    };
    // Kind 0 is success, 1 an unsupported device, 2 a port that cannot be opened, 3 no answer in
    // time and 4 a missing serial number.
    const Expect expected[] = {
        {good->PortPath(), 0, ""},
        {foreign->PortPath(), 1, "端口 " + foreign->PortPath() + " 不是支持的 VX640 光谱仪。"},
        {blank->PortPath(), 4, "端口 " + blank->PortPath() + "：未读到有效的出厂序列号，请检查通信后重试。"},
        {silent->PortPath(), 3, "端口 " + silent->PortPath() + "："},
        {held->PortPath(), 2, "端口 " + held->PortPath() + "：无法访问串口，可能已被其他程序占用或没有访问权限。"},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.port);
        const VX640DeviceState* row = RowOf(rows, e.port);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->FailureKind, e.kind);
        EXPECT_EQ(row->Identified, e.kind == 0);
        // A found device is in state 0 and a listed port that failed is in state 6.
        EXPECT_EQ(row->StateCode, e.kind == 0 ? 0 : 6);
        if (e.textPrefix.empty()) {
            EXPECT_FALSE(row->FailureText.has_value());
        } else {
            ASSERT_TRUE(row->FailureText.has_value());
            // Kinds 1 and 4 have a fixed text that can be compared whole. Kinds 2 and 3 append the
            // message of the underlying error, so the prefix is compared and something must follow
            // it.
            if (e.kind == 1 || e.kind == 4) {
                EXPECT_EQ(*row->FailureText, e.textPrefix);
            } else {  // followed by the error's own message
                EXPECT_TRUE(row->FailureText->starts_with(e.textPrefix)) << *row->FailureText;
                EXPECT_GT(row->FailureText->size(), e.textPrefix.size());
            }
        }
    }
    const auto devices = manager.Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].SerialNumber, "VX-GOOD");

    // The ports come back once they are fixed; a port that is gone shows as absent.
    holder->Close();
    blank->SetSerialNumber("VX-NOW-SET");
    std::vector<std::string> listed = {good->PortPath(), blank->PortPath(), held->PortPath()};
    // The list is captured by reference, unlike in the first manager, so changing it below changes
    // what the next search sees.
    VX640DeviceManager second([&listed] { return listed; }, {}, {}, {});
    EXPECT_TRUE(second.SearchDevice(true));
    EXPECT_EQ(second.Devices().size(), 3u);
    // Two ports vanish from the list. Their rows stay, but go from identified to state 5, and
    // Devices shrinks from 3 entries to 1.
    listed = {good->PortPath()};
    EXPECT_TRUE(second.SearchDevice(true));
    const auto after = second.GetDeviceStates();
    EXPECT_EQ(RowOf(after, good->PortPath())->StateCode, 0);
    EXPECT_EQ(RowOf(after, blank->PortPath())->StateCode, 5);
    EXPECT_FALSE(RowOf(after, blank->PortPath())->Identified);
    EXPECT_EQ(second.Devices().size(), 1u);
}

// Checks how a device key is split, and that a bad key fails with its own message before any
// device is needed.
TEST(VX640Prober, KeysNameAPortAndOptionallyTheExpectedSerialNumber) {
    struct Key {
        std::string key;
        std::string port;
        std::optional<std::string> serial;
    };
    // Blanks around the port are dropped and a middle part VX640 is skipped, so the second and
    // third keys give the same pair. A trailing colon with nothing after it means no expected
    // serial number, not an empty one.
    const Key keys[] = {
        {"COM3", "COM3", std::nullopt},
        {" COM3 :ABC123", "COM3", "ABC123"},
        {"COM3:VX640:ABC123", "COM3", "ABC123"},
        {"/dev/ttyUSB0:", "/dev/ttyUSB0", std::nullopt},
    };
    for (const Key& k : keys) {
        EXPECT_EQ(VX640DeviceManager::ParsePort(k.key), k.port) << k.key;
        EXPECT_EQ(VX640DeviceManager::ParseExpectedSerialNumber(k.key), k.serial) << k.key;
    }

    VX640DeviceManager manager([] { return std::vector<std::string>{}; }, {}, {}, {});
    struct Bad {
        std::string key;
        std::string message;
    };
    // The messages name different parameters: the first two keys fail because no port can be read
    // from them, while the third splits correctly but names another kind of device.
    const Bad bad[] = {
        {"  ", "请选择设备端口。 (Parameter 'value')"},
        {":ABC123", "设备端口不能为空。 (Parameter 'value')"},
        {"COM3:QB730:ABC123", "QB730 设备不能映射为 VX640 控制器。 (Parameter 'portOrDeviceKey')"},
    };
    for (const Bad& b : bad) {
        try {
            manager.GetControllerAsync(b.key);
            ADD_FAILURE() << "no failure for " << b.key;
        } catch (const corvane::ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
    // A time-out of 0 ms is refused by the constructor, before any search can use it.
    EXPECT_THROW(VX640DeviceManager({}, {}, {}, VX640DeviceManager::Options{0ms}), corvane::ArgumentOutOfRangeError);
}

TEST(VX640Prober, ConnectInitialisesAndChecksTheSerialNumber) {
    auto vx = StartVx640("VX-CONNECT");
    auto foreign = StartVx640("VX-UNKNOWN-SENSOR");
    foreign->SetItemValue(0x12, 0xFFFF, 2);
    // The port list is empty, so this test also shows that a connect works without an earlier
    // search that listed the port.
    VX640DeviceManager manager([] { return std::vector<std::string>{}; }, {}, {}, {});

    auto controller = manager.GetControllerAsync(vx->PortPath() + ":VX640:VX-CONNECT");
    ASSERT_TRUE(controller);
    EXPECT_TRUE(controller->IsIdentified());
    auto rows = manager.GetDeviceStates();
    auto row = RowOf(rows, vx->PortPath());
    ASSERT_NE(row, nullptr);
    // State 2 marks an initialised controller. A port that was only probed stays at 0.
    EXPECT_EQ(row->StateCode, 2);
    EXPECT_EQ(row->SerialNumber, "VX-CONNECT");

    // An identified controller is reused without another initialisation.
    vx->ClearRequests();
    // The key without a serial number leads to the same controller object, and the empty request
    // log shows that the device was not asked again.
    EXPECT_EQ(manager.GetControllerAsync(vx->PortPath()), controller);
    EXPECT_EQ(vx->RequestCount(), 0u);

    try {
        // The expected serial number is checked for a reused controller too, so an existing
        // connection does not bypass it.
        manager.GetControllerAsync(vx->PortPath() + ":OTHER");
        ADD_FAILURE() << "a changed serial number was accepted";
    } catch (const corvane::InvalidOperationError& e) {
        EXPECT_EQ(std::string(e.what()), "端口 " + vx->PortPath() + " 的序列号已改变，请刷新设备列表后重新选择。");
    }
    try {
        manager.GetControllerAsync(foreign->PortPath());
        ADD_FAILURE() << "an unknown sensor was initialised";
    } catch (const corvane::InvalidOperationError& e) {
        EXPECT_EQ(std::string(e.what()), "设备 " + foreign->PortPath() + " 初始化失败。");
    }
    // The assignment replaces the vector, which leaves the old row pointer invalid. It has to be
    // looked up again before use.
    rows = manager.GetDeviceStates();
    row = RowOf(rows, foreign->PortPath());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->FailureKind, 4);
    EXPECT_EQ(row->StateCode, 5);  // failed, and never listed by a search

    manager.Dispose();
    EXPECT_THROW(manager.SearchDevice(true), corvane::ObjectDisposedError);
    EXPECT_THROW(manager.GetControllerAsync(vx->PortPath()), corvane::ObjectDisposedError);
    // The test still holds the controller, so the object exists, but shutdown has closed it.
    // Holding a controller does not keep its port open.
    EXPECT_TRUE(controller->IsClosed());
}

TEST(VX640Prober, CancellingASearchEndsItAndShutdownLeavesNoProbeRunning) {
    HangingProbe hanging;
    VX640DeviceManager manager([] { return std::vector<std::string>{"hang-1", "hang-2"}; }, hanging.Step(), {}, {});
    std::stop_source cancel;
    auto search = std::async(std::launch::async, [&] { return manager.SearchDevice(true, cancel.get_token()); });
    // Waits until both probes are inside their step. A stop requested earlier could end the search
    // before it started them, and the counts below would then be wrong.
    ASSERT_TRUE(Eventually([&] { return hanging.running.load() == 2; }));
    cancel.request_stop();
    // A stop from the caller comes out as CancelledError, whereas a probe that runs into its time
    // limit becomes a row with failure kind 3.
    EXPECT_THROW(search.get(), corvane::CancelledError);
    manager.Dispose();
    EXPECT_EQ(hanging.running.load(), 0);
    EXPECT_EQ(hanging.cancelled.load(), 2);
}

// Starts two searches on one manager at the same time and measures inside the probe step whether
// they ever overlap.
TEST(VX640Prober, TwoSearchesRunOneAfterTheOther) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> probes{0};
    auto step = [&](VX640Controller&, const std::string&, std::stop_token) {
        const int now = ++inside;
        // Raises most to now if now is larger. A failed exchange loads the current value into
        // seen, so the loop ends as soon as another thread has stored an equal or larger number.
        // With now 1 and most 0 it stores 1; for a second probe at 1 it does nothing.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
        ++probes;
        // Keeps the step busy long enough for the other search to overlap it if nothing held that
        // search back.
        std::this_thread::sleep_for(100ms);
        --inside;
        // False means that the port answered as no supported device. That is a normal result,
        // recorded as kind 1, and not an error.
        return false;
    };
    VX640DeviceManager manager([] { return std::vector<std::string>{"port-1"}; }, step, {}, {});
    auto first = std::async(std::launch::async, [&] { return manager.SearchDevice(true); });
    auto second = std::async(std::launch::async, [&] { return manager.SearchDevice(true); });
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    // The second search probes again and does not take over the result of the first; the two still
    // share a single row for the port.
    EXPECT_EQ(probes.load(), 2);
    EXPECT_EQ(most.load(), 1);
    const auto rows = manager.GetDeviceStates();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FailureKind, 1);
    EXPECT_EQ(rows[0].FailureText, "端口 port-1 不是支持的 VX640 光谱仪。");
}

}  // namespace

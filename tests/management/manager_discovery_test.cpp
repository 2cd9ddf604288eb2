// Discovery through the manager exports over simulated devices on pseudo-terminals; the port list
// comes from the registry's port-source seam.
#include <atomic>
#include <future>
#include <thread>

#include "tests/management/management_support.hpp"

namespace {

using namespace mgmttest;
using corvane::sim::Fault;
using corvane::sim::kPersistent;
using Clock = std::chrono::steady_clock;

// The second byte of a read request tells the dialects apart, which lets the tests see from a
// simulator's log which kind of probe reached its port.
constexpr uint8_t kVx640Read = 0xA5;
constexpr uint8_t kQb730Read = 0xA3;

// Counts the logged requests with this command byte. Requests of a single byte have no command and
// are skipped, which also keeps the index in range.
size_t RequestsWithCommand(const corvane::sim::Simulator& sim, uint8_t command) {
    size_t n = 0;
    for (const auto& r : sim.Requests())
        if (r.bytes.size() > 1 && r.bytes[1] == command) ++n;
    return n;
}

TEST(ManagerDiscovery, FindsSpectrometersAndABoardOrderedByPortName) {
    auto vxA = StartVx640("VXA-0001");
    auto vxB = StartVx640("VXB-0002");
    auto board = StartQb730("QB730-0003");
    // Board first and the spectrometers reversed, so the list handed in follows no deliberate
    // order. Pseudo-terminal names are known only at run time, hence the expected order is
    // computed below with SortedPorts.
    const std::vector<std::string> ports = {board->PortPath(), vxB->PortPath(), vxA->PortPath()};
    PortListSeam seam(ports);

    ManagerHandle manager;
    // Starts at a value the discovery cannot return here, so the check for 3 proves that the call
    // wrote it.
    size_t count = 99;
    ASSERT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, 0, &count), VX640NET_OK) << LastError();
    ASSERT_EQ(count, 3u);
    const auto rows = ListOf(manager, count);

    std::vector<std::string> listed;
    for (const auto& r : rows) listed.push_back(r.port);
    EXPECT_EQ(listed, SortedPorts(ports));
    for (const auto& r : rows) {
        if (r.port == board->PortPath()) {
            EXPECT_EQ(r.protocol, VX640NET_PROTOCOL_QB730);
            EXPECT_EQ(r.serial, "QB730-0003");
            // A board is listed without a firmware version, while a spectrometer reports one.
            EXPECT_EQ(r.firmware, "");
        } else {
            EXPECT_EQ(r.protocol, VX640NET_PROTOCOL_VX640);
            EXPECT_EQ(r.serial, r.port == vxA->PortPath() ? "VXA-0001" : "VXB-0002");
            EXPECT_EQ(r.firmware, "2.15");
        }
    }
    // The spectrometer ports were never tried as boards.
    EXPECT_EQ(RequestsWithCommand(*vxA, kQb730Read), 0u);
    // Discovery keeps nothing open.
    for (const auto& p : ports) EXPECT_TRUE(PortIsFree(p)) << p;

    VX640NetDeviceInfo info{};
    // The caller states the structure's size before the call, as ListOf does too.
    info.struct_size = sizeof info;
    // With three entries the valid indexes are 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(VX640Net_ManagerGetDevice(manager, 3, &info), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid device index.");
}

TEST(ManagerDiscovery, ProtocolFilterDecidesWhichKindIsProbed) {
    auto vx = StartVx640("VX-FILTER");
    auto board = StartQb730("QB-FILTER");
    PortListSeam seam({vx->PortPath(), board->PortPath()});

    struct Case {
        int32_t protocol;
        std::vector<int32_t> kinds;  // protocols of the entries found, in port order
        bool spectrometerProbes;     // VX640 requests reached any port
        bool boardProbes;            // QB730 requests reached any port
    };
    // Which port sorts first depends on the names the system hands out, so the expected kinds are
    // arranged by the same case-insensitive comparison. In these lists 1 stands for VX640 and 2
    // for QB730.
    const bool vxFirst = corvane::serial::CompareOrdinalIgnoreCase(vx->PortPath(), board->PortPath()) < 0;
    const std::vector<int32_t> both = vxFirst ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{2, 1};
    const Case cases[] = {
        {VX640NET_PROTOCOL_ANY, both, true, true},
        {VX640NET_PROTOCOL_VX640, {1}, true, false},
        {VX640NET_PROTOCOL_QB730, {2}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol));
        // The logs would otherwise still hold the previous round's requests, and the checks for
        // absent probes would fail.
        vx->ClearRequests();
        board->ClearRequests();
        ManagerHandle manager;
        size_t count = 0;
        ASSERT_EQ(VX640Net_ManagerDiscover(manager, c.protocol, 0, &count), VX640NET_OK) << LastError();
        std::vector<int32_t> kinds;
        for (const auto& r : ListOf(manager, count)) kinds.push_back(r.protocol);
        EXPECT_EQ(kinds, c.kinds);
        // Summed over both simulators, because a probe of an excluded kind would be wrong on
        // either port, not just on that of its own device.
        const size_t vxRequests = RequestsWithCommand(*vx, kVx640Read) + RequestsWithCommand(*board, kVx640Read);
        const size_t boardRequests = RequestsWithCommand(*vx, kQb730Read) + RequestsWithCommand(*board, kQb730Read);
        // Only whether requests arrived matters; their number is printed on failure but not fixed.
        EXPECT_EQ(vxRequests > 0, c.spectrometerProbes) << vxRequests;
        EXPECT_EQ(boardRequests > 0, c.boardProbes) << boardRequests;
    }

    ManagerHandle manager;
    // Preset to 7 to show that a refused call resets the count to 0 instead of leaving it alone.
    size_t count = 7;
    EXPECT_EQ(VX640Net_ManagerDiscover(manager, 3, 0, &count), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Unknown device protocol.");
    EXPECT_EQ(count, 0u);
}

TEST(ManagerDiscovery, BoardOptionsApplyToTheNextDiscovery) {
    auto board = StartQb730("QB-ADDR-1", 0x01);
    PortListSeam seam({board->PortPath()});
    ManagerHandle manager;
    size_t count = 0;
    // Finding no board is not an error: the call returns OK with a count of 0.
    ASSERT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_QB730, 0, &count), VX640NET_OK) << LastError();
    EXPECT_EQ(count, 0u);  // looked for address 0x51

    // A zero baud rate or a zero address is refused, each tried here with the other value valid.
    EXPECT_EQ(VX640Net_ManagerSetQB730Options(manager, 0, 1), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640Net_ManagerSetQB730Options(manager, 9600, 0), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid QB730 baud rate or address.");
    // The options stay with the manager, so the same handle is used again below.
    ASSERT_EQ(VX640Net_ManagerSetQB730Options(manager, 9600, 1), VX640NET_OK);
    // Drops what the first discovery sent, so that the front request below belongs to the second
    // one.
    board->ClearRequests();
    ASSERT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_QB730, 0, &count), VX640NET_OK) << LastError();
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ListOf(manager, 1)[0].serial, "QB-ADDR-1");
    const auto requests = board->Requests();
    ASSERT_FALSE(requests.empty());
    // The first byte of a request is the address, which shows that the new option reached the
    // line.
    EXPECT_EQ(requests.front().bytes[0], 0x01);
}

TEST(ManagerDiscovery, SpectrometersAreProbedInParallel) {
    // Each reply comes 150 ms late, so one probe (four requests) takes about 0.6 s; three probes
    // one after the other would take at least 1.8 s.
    constexpr auto kDelay = 150ms;
    std::vector<std::unique_ptr<corvane::sim::Vx640Simulator>> sims;
    std::vector<std::string> ports;
    for (int i = 0; i < 3; ++i) {
        sims.push_back(StartVx640("VX-PAR-" + std::to_string(i)));
        // Persistent, so the delay applies to every reply of a probe and not just to the first.
        sims.back()->AddFault(Fault::Delay(kDelay), kPersistent);
        ports.push_back(sims.back()->PortPath());
    }
    PortListSeam seam(ports);
    ManagerHandle manager;
    size_t count = 0;
    const auto start = Clock::now();
    ASSERT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_VX640, 0, &count), VX640NET_OK) << LastError();
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(count, 3u);
    // The limit is derived from the requests really logged, so it grows with the probe: four
    // requests give 3 x 4 x 150 ms = 1800 ms, five would give 2250 ms. The check for at least four
    // keeps the limit from shrinking to where even parallel probes would miss it.
    const size_t requestsPerProbe = sims[0]->RequestCount();
    ASSERT_GE(requestsPerProbe, 4u);
    EXPECT_LT(elapsed, 3 * requestsPerProbe * kDelay) << "probes ran one after the other";
}

// A discovery that runs for a while: the spectrometer answers every request 200 ms late.
class RunningDiscovery : public ::testing::Test {
protected:
    // The delay keeps a discovery busy long enough for the test to make other calls meanwhile. A
    // test can replace the fault later, as the cancellation test does.
    void SetUp() override {
        slow_ = StartVx640("VX-SLOW");
        slow_->AddFault(Fault::Delay(200ms), kPersistent);
    }
    // Belongs to the fixture, so it outlives the managers, seams and futures that are local to a
    // test body.
    std::unique_ptr<corvane::sim::Vx640Simulator> slow_;
};

TEST_F(RunningDiscovery, RefusesASecondDiscoveryNewConnectsAndTheManagersDestruction) {
    auto active = StartVx640("VX-ACTIVE");
    auto board = StartQb730("QB-FREE");
    ManagerHandle owner;
    int64_t device = 0;
    // Connected before the discovery starts, so this port already has an owner when the discovery
    // comes to it.
    ASSERT_EQ(VX640Net_ManagerConnect(owner, VX640NET_PROTOCOL_VX640, active->PortPath().c_str(), nullptr, 0, &device),
              VX640NET_OK)
        << LastError();

    PortListSeam seam({slow_->PortPath(), active->PortPath(), board->PortPath()});
    ManagerHandle manager;
    size_t count = 0;
    // The worker fetches its message right after its own call, since this thread goes on to make
    // failing calls with messages of their own. It also writes count by reference, so count must
    // not be read before get() has returned.
    auto discovery = std::async(std::launch::async, [&] {
        const int32_t rc = VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, 0, &count);
        return std::make_pair(rc, LastError());
    });
    // The refusals below exist only while a discovery runs. Should this assertion leave the test
    // early, the future's destructor still waits for the worker, and being declared after manager
    // and count it is destroyed before them.
    ASSERT_TRUE(Eventually([] { return Ports::IsDiscovering(); }));

    ManagerHandle other;
    size_t otherCount = 5;
    // A different manager is refused as well: only one discovery runs at a time in the process,
    // not one per manager. The refused call sets its count to 0.
    EXPECT_EQ(VX640Net_ManagerDiscover(other, VX640NET_PROTOCOL_ANY, 0, &otherCount), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Discovery in progress.");
    EXPECT_EQ(otherCount, 0u);

    // The refusal leaves the manager intact, and its list is read below once the discovery has
    // ended.
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Stop active calls before closing the manager.");

    int64_t boardDevice = 0;
    // Nobody has connected to the board, yet its port is on the discovery's list and therefore
    // closed to new connections until the discovery ends.
    EXPECT_EQ(
        VX640Net_ManagerConnect(other, VX640NET_PROTOCOL_QB730, board->PortPath().c_str(), nullptr, 0, &boardDevice),
        VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Port is reserved.");
    // An active port is shared during a discovery.
    int64_t shared = 0;
    EXPECT_EQ(
        VX640Net_ManagerConnect(other, VX640NET_PROTOCOL_VX640, active->PortPath().c_str(), "VX-ACTIVE", 0, &shared),
        VX640NET_OK)
        << LastError();

    // Waits for the worker; from here on count and the manager's list are settled.
    const auto [rc, message] = discovery.get();
    ASSERT_EQ(rc, VX640NET_OK) << message;
    const auto rows = ListOf(manager, count);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& r : rows) found.emplace_back(r.port, r.serial);
    // The active port must be listed with its serial number although other managers hold it open.
    // The vector is sorted below because the comparison also covers the order.
    std::vector<std::pair<std::string, std::string>> expected = {
        {slow_->PortPath(), "VX-SLOW"}, {active->PortPath(), "VX-ACTIVE"}, {board->PortPath(), "QB-FREE"}};
    std::ranges::stable_sort(expected, [](const auto& a, const auto& b) {
        return corvane::serial::CompareOrdinalIgnoreCase(a.first, b.first) < 0;
    });
    EXPECT_EQ(found, expected);

    // The next discovery runs once the first has returned.
    EXPECT_EQ(VX640Net_ManagerDiscover(other, VX640NET_PROTOCOL_VX640, 0, &otherCount), VX640NET_OK) << LastError();
    // The filter leaves out the board, so the slow and the active spectrometer remain.
    EXPECT_EQ(otherCount, 2u);
}

TEST_F(RunningDiscovery, CancellationEndsItKeepsThePreviousListAndClosesItsPorts) {
    auto quick = StartVx640("VX-QUICK");
    PortListSeam seam({slow_->PortPath(), quick->PortPath()});
    ManagerHandle manager;
    size_t count = 0;
    // Fills the list that the cancelled discovery must leave untouched.
    ASSERT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_VX640, 0, &count), VX640NET_OK) << LastError();
    ASSERT_EQ(count, 2u);
    const auto before = ListOf(manager, count);

    // Now both devices stay silent, so the discovery cannot end before its probes time out
    // (2.5 s); it is cancelled while it waits for them.
    slow_->ClearFaults();
    slow_->AddFault(Fault::Silence(), kPersistent);
    quick->AddFault(Fault::Silence(), kPersistent);
    // The first discovery left requests in the log; without clearing them the wait below would be
    // over at once, possibly before the second discovery reached the device.
    slow_->ClearRequests();
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
    size_t second = 99;
    auto discovery = std::async(std::launch::async, [&] {
        const int32_t rc = VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, cancel, &second);
        return std::make_pair(rc, LastError());
    });
    // A request on the line proves that the discovery is under way and holds the cancel handle,
    // which the next two calls depend on.
    ASSERT_TRUE(slow_->WaitForRequests(1, 2000ms)) << "the discovery did not reach the device";
    // A handle in use cannot be destroyed, and the refused attempt does no harm to it: the request
    // on the same handle still succeeds.
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Handle is in use.");
    EXPECT_EQ(VX640Net_CancelRequest(cancel), VX640NET_OK);
    const auto [rc, message] = discovery.get();
    EXPECT_EQ(rc, VX640NET_CANCELLED);
    EXPECT_EQ(message, "The operation was canceled.");
    // The count of the cancelled call is 0 even though the manager keeps its two earlier entries,
    // so the list below is read with a literal 2.
    EXPECT_EQ(second, 0u);

    const auto after = ListOf(manager, 2);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].port, before[i].port);
        EXPECT_EQ(after[i].serial, before[i].serial);
    }
    // By the time the cancelled call has returned, the process is open for another discovery and
    // the probed ports are closed.
    EXPECT_FALSE(Ports::IsDiscovering());
    EXPECT_TRUE(PortIsFree(slow_->PortPath()));
    EXPECT_TRUE(PortIsFree(quick->PortPath()));

    // A source serves one cancellation: the next discovery with it fails at once.
    EXPECT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, cancel, &second), VX640NET_CANCELLED);
    // Destruction succeeds now that no call uses the handle, even after it has been triggered.
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
}

}  // namespace

// The port registry and connections through the manager exports: sharing, closing, the rules
// that refuse a connect, reservations, device information and the device-call frames.
#include <cctype>
#include <cstring>
#include <future>

#include "abi/device_calls.hpp"
#include "tests/management/management_support.hpp"

namespace {

using namespace mgmttest;
using corvane::AbiError;
using corvane::controller::VX640Controller;
namespace Exports = corvane::abi::Exports;

// Gives a port name a different letter case. The cast to unsigned char is needed because
// std::toupper is undefined for a negative value other than EOF, and a plain char above 0x7F may
// be negative.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Passes serial on unchanged, so a null pointer and an empty string stay two different requests.
// The tests rely on this: null connects to whichever device answers, while an empty text is
// refused. A cancel value of 0 means the call has no cancel handle.
int32_t Connect(int64_t manager, int32_t protocol, const std::string& port, const char* serial, int64_t* device,
                int64_t cancel = 0) {
    return VX640Net_ManagerConnect(manager, protocol, port.c_str(), serial, cancel, device);
}

// The port is neither active nor reserved, and nothing holds it open.
void ExpectPortFree(const std::string& port) {
    EXPECT_EQ(Ports::Active(port), nullptr) << port;
    EXPECT_FALSE(Ports::IsReserved(port)) << port;
    EXPECT_TRUE(PortIsFree(port)) << port;
}

TEST(PortRegistry, KeyTrimsAndDropsTheDeviceNamespacePrefix) {
    EXPECT_EQ(Ports::Key("  \\\\.\\COM12 "), "COM12");
    // The key keeps its letter case, so matching without regard to case is left to the lookup and
    // is not done by Key.
    EXPECT_EQ(Ports::Key("com3"), "com3");
    EXPECT_EQ(Ports::Key("/dev/ttyUSB0"), "/dev/ttyUSB0");
    // The third entry becomes empty only once the prefix is removed, so the check for a missing
    // name has to look at the stripped text.
    for (const char* blank : {"", "   ", "\\\\.\\"}) {
        try {
            Ports::Key(blank);
            ADD_FAILURE() << "accepted '" << blank << "'";
        } catch (const corvane::ArgumentError& e) {
            EXPECT_STREQ(e.what(), "Missing port name.");
        }
    }
}

// Follows one connection through handles of two managers: the reference count goes from 1 to 2 and
// back to 1, and the last close ends the connection.
TEST(PortRegistry, HandlesOfOneDeviceShareItsConnection) {
    auto vx = StartVx640("VX-SHARE");
    ManagerHandle first, second;
    int64_t a = 0, b = 0;
    ASSERT_EQ(Connect(first, VX640NET_PROTOCOL_VX640, vx->PortPath(), nullptr, &a), VX640NET_OK) << LastError();
    // Port names compare without regard to case: the upper-case name finds the live connection.
    vx->ClearRequests();
    ASSERT_EQ(Connect(second, VX640NET_PROTOCOL_VX640, Upper(vx->PortPath()), "VX-SHARE", &b), VX640NET_OK)
        << LastError();
    EXPECT_EQ(vx->RequestCount(), 0u);  // shared, not contacted
    // The connection is shared but each connect gets its own handle, which is why a can be closed
    // below without disturbing b.
    EXPECT_NE(a, b);
    auto connection = Ports::Active(vx->PortPath());
    ASSERT_NE(connection, nullptr);
    // The count is 2 although the local variable also refers to the connection, so it counts open
    // device handles and not every reference in the program.
    EXPECT_EQ(connection->ReferenceCount(), 2);

    ASSERT_EQ(VX640Net_DeviceClose(a), VX640NET_OK);
    EXPECT_EQ(connection->ReferenceCount(), 1);
    EXPECT_EQ(Ports::Active(vx->PortPath()), connection);
    const int64_t integration = Exports::WithDevice(b, [](VX640Controller& c) { return c.GetIntegrationTime(); });
    EXPECT_GT(integration, 0);
    // The request log was cleared before the second connect, and that connect sent nothing. The
    // requests seen now therefore come from the read through b, which shows that the link survived
    // the close of a.
    EXPECT_GT(vx->RequestCount(), 0u);

    // A closed handle stays invalid even while its connection lives on through b. The refused
    // second close must not use up the reference of b, whose own close succeeds below.
    EXPECT_EQ(VX640Net_DeviceClose(a), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(LastError(), "Invalid, closed or mismatched handle.");
    // A manager handle is not a device; the manager keeps working.
    EXPECT_EQ(VX640Net_DeviceClose(first), VX640NET_INVALID_HANDLE);
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    // No discovery has run on this manager, so even index 0 is out of range. A connect alone does
    // not make the device reachable by index.
    EXPECT_EQ(VX640Net_ManagerGetDevice(first, 0, &info), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Invalid device index.");

    // With b the count falls from 1 to 0, which closes the controller and releases the port.
    ASSERT_EQ(VX640Net_DeviceClose(b), VX640NET_OK);
    EXPECT_TRUE(connection->Spectrometer().IsClosed());
    ExpectPortFree(vx->PortPath());
}

// Keeps one spectrometer connected while a table of connects is refused, then checks that no
// refusal left a port open or changed the reference count.
TEST(PortRegistry, RefusesAnotherDeviceOnAnActivePortAndLeavesFailedPortsFree) {
    auto vx = StartVx640("VX-RULES");
    auto board = StartQb730("QB-RULES");
    auto other = StartVx640("VX-NEW");
    ManagerHandle manager;
    int64_t device = 0;
    ASSERT_EQ(Connect(manager, VX640NET_PROTOCOL_VX640, vx->PortPath(), nullptr, &device), VX640NET_OK) << LastError();

    struct Refusal {
        const char* what;
        int32_t protocol;
        std::string port;
        const char* serial;
        int32_t code;
        // Empty means that the text is not compared, as in the time-out row, where just the code
        // is checked.
        std::string message;
    };
    // The same empty serial number fails in three ways. On the active port it differs from
    // VX-RULES and gives BUSY, on a new spectrometer it does not match the device and gives
    // NOT_FOUND, and for a board it is an invalid argument.
    const Refusal refusals[] = {
        {"board on the spectrometer's port", VX640NET_PROTOCOL_QB730, vx->PortPath(), nullptr, VX640NET_BUSY,
         "Port has a different active device."},
        {"other serial number", VX640NET_PROTOCOL_VX640, vx->PortPath(), "VX-OTHER", VX640NET_BUSY,
         "Port has a different active device."},
        {"empty serial number on an active port", VX640NET_PROTOCOL_VX640, vx->PortPath(), "", VX640NET_BUSY,
         "Port has a different active device."},
        {"empty serial number on a new spectrometer", VX640NET_PROTOCOL_VX640, other->PortPath(), "",
         VX640NET_NOT_FOUND, "Device serial number changed."},
        {"empty serial number on a new board", VX640NET_PROTOCOL_QB730, board->PortPath(), "",
         VX640NET_INVALID_ARGUMENT, "Serial number is required. (Parameter 'serialNumber')"},
        {"spectrometer on a board's port", VX640NET_PROTOCOL_VX640, board->PortPath(), nullptr, VX640NET_TIMEOUT, ""},
        {"protocol 0", VX640NET_PROTOCOL_ANY, other->PortPath(), nullptr, VX640NET_INVALID_ARGUMENT,
         "Unknown device protocol."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // Starts at a value other than 0 so that the check below proves a failed connect
        // overwrites the output handle with 0.
        int64_t refused = 77;
        EXPECT_EQ(Connect(manager, r.protocol, r.port, r.serial, &refused), r.code) << LastError();
        if (!r.message.empty()) {
            EXPECT_EQ(LastError(), r.message);
        }
        EXPECT_EQ(refused, 0);
        // The spectrometer's port is left out because the first connect still holds it. The other
        // ports must be free after each refusal, or the next row using them would meet a leftover
        // connection.
        if (r.port != vx->PortPath()) ExpectPortFree(r.port);
    }
    // Three rows aimed at the active port. A refusal that kept its reference would make this count
    // larger than 1.
    EXPECT_EQ(Ports::Active(vx->PortPath())->ReferenceCount(), 1);

    // A cancelled connect leaves the port free as well.
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
    // The cancel is requested before the connect starts, so the result does not depend on timing.
    ASSERT_EQ(VX640Net_CancelRequest(cancel), VX640NET_OK);
    int64_t cancelled = 0;
    EXPECT_EQ(Connect(manager, VX640NET_PROTOCOL_VX640, other->PortPath(), nullptr, &cancelled, cancel),
              VX640NET_CANCELLED);
    ExpectPortFree(other->PortPath());
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);

    // Destroying the manager closes its device and frees the port.
    ASSERT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK);
    EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_INVALID_HANDLE);
    ExpectPortFree(vx->PortPath());
}

// Covers the limit of one board per manager, the filling of the device information and the check
// that a handle is used for its own kind of device.
TEST(PortRegistry, AManagerHoldsOneBoard) {
    auto boardA = StartQb730("QB-A");
    auto boardB = StartQb730("QB-B");
    ManagerHandle manager;
    int64_t a = 0;
    ASSERT_EQ(Connect(manager, VX640NET_PROTOCOL_QB730, boardA->PortPath(), "QB-A", &a), VX640NET_OK) << LastError();

    VX640NetDeviceInfo info;
    // The 0xCD fill makes bytes that the call does not write visible. The size has to be set after
    // it, since the fill overwrites struct_size too.
    std::memset(&info, 0xCD, sizeof info);
    info.struct_size = sizeof info;
    ASSERT_EQ(VX640Net_DeviceGetInfo(a, &info), VX640NET_OK) << LastError();
    EXPECT_EQ(info.struct_size, sizeof info);
    EXPECT_EQ(info.protocol, VX640NET_PROTOCOL_QB730);
    EXPECT_STREQ(info.port, boardA->PortPath().c_str());
    EXPECT_STREQ(info.serial_number, "QB-A");
    EXPECT_STREQ(info.firmware_version, "");
    EXPECT_EQ(info.port[sizeof info.port - 1], 0);  // the rest of each field is zero
    VX640NetDeviceInfo untouched;
    std::memset(&untouched, 0xCD, sizeof untouched);
    // One byte less than the real size must be refused. The comparison with the copy then shows
    // that the refused call wrote nothing into the caller's struct.
    untouched.struct_size = sizeof untouched - 1;
    VX640NetDeviceInfo copy = untouched;
    EXPECT_EQ(VX640Net_DeviceGetInfo(a, &untouched), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Initialize struct_size with sizeof(struct).");
    EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);

    int64_t b = 0;
    // The refusal concerns the manager and not the port: QB-B is free before and after, but this
    // manager still holds QB-A.
    EXPECT_EQ(Connect(manager, VX640NET_PROTOCOL_QB730, boardB->PortPath(), nullptr, &b), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Disconnect the current QB730 before switching boards.");
    ExpectPortFree(boardB->PortPath());
    int64_t again = 0;
    ASSERT_EQ(Connect(manager, VX640NET_PROTOCOL_QB730, boardA->PortPath(), nullptr, &again), VX640NET_OK)
        << LastError();
    // A second connect to the board already held is allowed and shares it, so the count rises from
    // 1 to 2.
    EXPECT_EQ(Ports::Active(boardA->PortPath())->ReferenceCount(), 2);

    // Another manager that reaches boards differently does not share the board.
    ManagerHandle other;
    // The options have to be set before the connect, because they take part in deciding whether
    // the active connection matches the request.
    ASSERT_EQ(VX640Net_ManagerSetQB730Options(other, 9600, 0x51), VX640NET_OK);
    int64_t refused = 0;
    EXPECT_EQ(Connect(other, VX640NET_PROTOCOL_QB730, boardA->PortPath(), nullptr, &refused), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Port has a different active device.");

    // A board connection is not a spectrometer; the busy flag is free again afterwards.
    try {
        // The kind of device is checked before the callback runs. If that early exit left the busy
        // flag set, the board call further down would be refused.
        Exports::WithDevice(a, [](VX640Controller&) { return 0; });
        ADD_FAILURE() << "a board served as a spectrometer";
    } catch (const AbiError& e) {
        EXPECT_EQ(e.Code(), VX640NET_INVALID_HANDLE);
        EXPECT_STREQ(e.what(), "Expected VX640.");
    }
    EXPECT_FALSE(Ports::Active(boardA->PortPath())->IsBusy());
    const auto serial = Exports::WithBoard(
        a, [](corvane::board::QB730DeviceManager& board) { return board.Controller().ReadSerialNumberAsync(); });
    EXPECT_EQ(serial, "QB-A");

    // Both a and again are still open here. Destroying the manager has to give back both
    // references, or the port would stay taken.
    ASSERT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK);
    EXPECT_EQ(VX640Net_DeviceGetInfo(a, &info), VX640NET_INVALID_HANDLE);
    ExpectPortFree(boardA->PortPath());
}

TEST(PortRegistry, AnExclusiveJobKeepsConnectsAndDiscoveriesOff) {
    auto vx = StartVx640("VX-EXCL");
    PortListSeam seam({vx->PortPath()});
    ManagerHandle manager;
    // The checks run inside the job, while the reservation is in force. The outer call returns
    // once they are done.
    Ports::Exclusive(vx->PortPath(), [&] {
        int64_t device = 0;
        EXPECT_EQ(Connect(manager, VX640NET_PROTOCOL_VX640, vx->PortPath(), nullptr, &device), VX640NET_BUSY);
        EXPECT_EQ(LastError(), "Port is reserved.");
        try {
            // The reservation is not re-entrant: even a nested request from the job that holds the
            // port is refused.
            Ports::Exclusive(vx->PortPath(), [] {});
            ADD_FAILURE() << "a second exclusive job ran";
        } catch (const AbiError& e) {
            EXPECT_EQ(e.Code(), VX640NET_BUSY);
        }
        // Starts at 9 so that a 0 must have been written. Discovery does not fail on a reserved
        // port; it succeeds and reports no device, and the request count below shows that it did
        // not contact the port.
        size_t count = 9;
        EXPECT_EQ(VX640Net_ManagerDiscover(manager, VX640NET_PROTOCOL_ANY, 0, &count), VX640NET_OK) << LastError();
        EXPECT_EQ(count, 0u);
    });
    EXPECT_EQ(vx->RequestCount(), 0u);
    EXPECT_FALSE(Ports::IsReserved(vx->PortPath()));
}

// Checks that device information follows a later read of the serial number, and which calls may
// overlap an exclusive one.
TEST(PortRegistry, DeviceCallsSeeTheCurrentIdentityAndTheBusyRules) {
    auto vx = StartVx640("VX-BEFORE");
    ManagerHandle manager;
    int64_t device = 0;
    ASSERT_EQ(Connect(manager, VX640NET_PROTOCOL_VX640, vx->PortPath(), nullptr, &device), VX640NET_OK) << LastError();

    // The device information follows the serial number the device reports now.
    vx->SetSerialNumber("VX-AFTER");
    // This read gives the controller the new serial number. The information call below must then
    // show VX-AFTER and not the number seen at connect.
    Exports::WithDevice(device, [](VX640Controller& c) { return c.GetSerialNumberCore(1); });
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(VX640Net_DeviceGetInfo(device, &info), VX640NET_OK) << LastError();
    EXPECT_STREQ(info.serial_number, "VX-AFTER");
    EXPECT_STREQ(info.firmware_version, "2.15");
    EXPECT_EQ(info.protocol, VX640NET_PROTOCOL_VX640);

    // While one exclusive call runs: a second is refused at once, information and a lease-only
    // call still work, and the handle cannot be closed.
    std::promise<void> entered, leave;
    // Holds the device from a second thread. The future is declared after the promises, so on an
    // early return it is destroyed first and waits for the thread while they still exist.
    auto running = std::async(std::launch::async, [&] {
        Exports::WithDevice(device, [&](VX640Controller&) {
            entered.set_value();
            // The limit lets this thread finish if the assertion below ends the test before leave
            // is set. Without it the destructor of the future would wait forever.
            leave.get_future().wait_for(10s);
            return 0;
        });
    });
    // Waits until the first call is inside its callback. Otherwise the second call could get the
    // device first and the BUSY check would depend on timing.
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    try {
        Exports::WithDevice(device, [](VX640Controller&) { return 0; });
        ADD_FAILURE() << "a second exclusive call ran";
    } catch (const AbiError& e) {
        EXPECT_EQ(e.Code(), VX640NET_BUSY);
        EXPECT_STREQ(e.what(), "Device in use.");
    }
    EXPECT_EQ(VX640Net_DeviceGetInfo(device, &info), VX640NET_OK);
    EXPECT_TRUE(Exports::WithSpectrometerLease(device, [](VX640Controller& c) { return c.IsIdentified(); }));
    EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Handle is in use.");
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Stop active calls before closing the manager.");
    leave.set_value();
    // The call has to be completely over before the close, or the handle could still count as in
    // use. It also rethrows any error from the thread.
    running.get();

    // The close refused with BUSY changed nothing: the same handle now closes normally, and just
    // the second attempt finds it invalid.
    EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_OK);
    EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_INVALID_HANDLE);
    ExpectPortFree(vx->PortPath());
}

}  // namespace

// Connection options, response time-outs and the board transport.
#include <gtest/gtest.h>

#include <functional>

#include "common/errors.hpp"
#include "serial/serial_options.hpp"
#include "serial/serial_transport.hpp"
#include "support/pty_pair.hpp"

using namespace corvane;
using namespace corvane::serial;
using namespace std::chrono_literals;

namespace {

// Checks the value types that hold serial connection settings and the transport that builds a port
// from them. Refused values sit in a table whose rows pair a constructor call with the error it
// must raise, and one loop runs the rows. Accepted values are read back unchanged, and the
// transport is taken through creation, open and disposal on a pseudo-terminal.
const std::string kOutOfRange = "Specified argument was out of the range of valid values.";

struct Invalid {
    const char* what;
    // Deferred, so that the exception is raised inside the loop's try block and not while the
    // table is being built.
    std::function<void()> construct;
    bool outOfRange;  // ArgumentOutOfRangeError, else a plain ArgumentError
    std::string param;
    std::string message;
};

TEST(SerialValues, InvalidValuesFailWithTheirMessages) {
    // A bad frame or inter-byte time-out is reported under firstByteTimeout too, and blanks
    // outside ASCII count as an empty port name.
    const Invalid cases[] = {
        {"empty port", [] { SerialConnectionOptions("", 9600, 1); }, false, "portName", "请选择串口。"},
        {"three spaces", [] { SerialConnectionOptions("   ", 9600, 1); }, false, "portName", "请选择串口。"},
        {"unicode spaces", [] { SerialConnectionOptions("\t\xE3\x80\x80\xC2\xA0", 9600, 1); }, false, "portName",
         "请选择串口。"},
        {"baud 0", [] { SerialConnectionOptions("COM1", 0, 1); }, true, "baudRate", kOutOfRange},
        {"baud negative", [] { SerialConnectionOptions("COM1", -115200, 1); }, true, "baudRate", kOutOfRange},
        {"address 0", [] { SerialConnectionOptions("COM1", 9600, 0); }, true, "deviceAddress", kOutOfRange},
        {"first byte 0", [] { CommunicationTimeouts(0ms, 1ms, 1ms); }, true, "firstByteTimeout", kOutOfRange},
        {"frame 0", [] { CommunicationTimeouts(1ms, 0ms, 1ms); }, true, "firstByteTimeout", kOutOfRange},
        {"inter-byte negative", [] { CommunicationTimeouts(1ms, 1ms, -5ms); }, true, "firstByteTimeout", kOutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.construct();
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& e) {
            // Both error types arrive through the base class, so the cast tells them apart and
            // fails the row in either direction.
            EXPECT_EQ(dynamic_cast<const ArgumentOutOfRangeError*>(&e) != nullptr, c.outOfRange);
            EXPECT_EQ(e.ParamName(), c.param);
            EXPECT_EQ(std::string(e.what()), c.message + " (Parameter '" + c.param + "')");
        }
    }
}

TEST(SerialValues, ValidValuesAreKept) {
    // The blanks around the name survive: an all-blank name is refused, but nothing is trimmed.
    const SerialConnectionOptions options(" COM7 ", 57600, 0xF7);
    EXPECT_EQ(options.PortName(), " COM7 ");
    EXPECT_EQ(options.BaudRate(), 57600);
    EXPECT_EQ(options.DeviceAddress(), 0xF7);

    const CommunicationTimeouts t(1500ms, 2000ms, 250ms);
    const CommunicationTimeouts copy = t;
    EXPECT_EQ(copy.FirstByteTimeout(), 1500ms);
    EXPECT_EQ(copy.FrameTimeout(), 2000ms);
    EXPECT_EQ(copy.InterByteTimeout(), 250ms);
}

TEST(SerialPortTransport, CreatesAConfiguredClosedPortAndReleasesItOnDispose) {
    corvane::testsupport::PtyPair pty;
    SerialPortTransport transport(pty.SlavePath(), 57600);
    ISerialPort& port = transport.Port();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.PortName(), pty.SlavePath());
    EXPECT_EQ(port.Settings().baudRate, 57600);
    EXPECT_EQ(port.Settings().readTimeout, 100ms);
    EXPECT_EQ(port.Settings().writeTimeout, 1000ms);

    port.Open();
    // A second port object on the same path shows that the first one holds it exclusively until
    // Dispose.
    auto other = CreatePlatformPort(pty.SlavePath());
    EXPECT_THROW(other->Open(), AccessDeniedError);
    transport.Dispose();
    EXPECT_NO_THROW(other->Open()) << "Dispose closed the port";
    EXPECT_THROW(transport.Port(), ObjectDisposedError);
    // Disposing twice must not throw.
    transport.Dispose();
}

}  // namespace

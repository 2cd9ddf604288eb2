// Serial-port enumeration export.
#include "abi/abi.hpp"
#include "corvane/corvane.h"
#include "serial/serial_port_discovery.hpp"

using namespace corvane;

CORVANE_EXPORT DBUpdate_EnumeratePorts(DBUpdatePortCallback callback, void* user) {
    return abi::GuardCall([&] {
        if (callback == nullptr) throw ArgumentError("Missing port callback.");
        for (const auto& port : serial::SerialPortDiscovery::GetPorts())
            callback(port.Name().c_str(), port.Description().c_str(), user);
    });
}

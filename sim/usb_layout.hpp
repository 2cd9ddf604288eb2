// Simulated devices as USB serial adapters: a private mount namespace in which each simulator's
// pseudo-terminal is a /dev/ttyUSBn or /dev/ttyACMn node with the /sys/class/tty entry and the
// /sys/devices tree that the kernel creates for a usb-serial converter or a CDC-ACM device. A port
// enumeration that walks /sys/class/tty (as the library's does) then finds them like real
// hardware. Nothing of this is visible outside the namespace.
//
// Linux only. EnterPrivateMountNamespace() must run while the process has a single thread (a
// user namespace cannot be entered otherwise, and a later fork must not copy held locks).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::sim {

// How the kernel would name the port: ttyUSBn (usb-serial converter) or ttyACMn (CDC-ACM).
enum class UsbBus { UsbSerial, CdcAcm };

struct UsbPort {
    std::string terminal;  // what the node shows: the simulator's /dev/pts/N
    UsbBus bus = UsbBus::UsbSerial;
    std::string name;     // "ttyUSB0"; AssignUsbNames fills it
    std::string product;  // optional USB descriptor texts (sysfs attributes of the USB device)
    std::string serial;
};

// Names the ports in order: ttyUSB0, ttyUSB1, ... for usb-serial ones, ttyACM0, ... for CDC-ACM.
void AssignUsbNames(std::vector<UsbPort>& ports);

enum class HostTerminals {
    // The machine's own terminals stay listed (all but its ttyUSB and ttyACM ports, which the
    // simulated ones replace) and its /dev and /sys/devices stay usable.
    Keep,
    // Only the simulated ports, plus what every PC lists besides them: two virtual terminals
    // (console, ptmx) and a phantom 8250 port ttyS0 with no UART behind its node. For tests that
    // need the same port list on every machine.
    Replace,
};

// The namespace cannot be made here; what() says why and what to do.
class NamespaceRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Moves the calling process into a private mount namespace whose mounts do not propagate back:
// directly as root, otherwise through a new user namespace that maps the caller's user and group
// to themselves. Throws NamespaceRefused.
void EnterPrivateMountNamespace();

// In that namespace, builds the nodes and sysfs entries of `ports` (named) over /dev,
// /sys/devices and /sys/class/tty. The terminals must exist (start the simulators first).
// Throws std::runtime_error naming the step that failed.
void BuildUsbLayout(const std::vector<UsbPort>& ports, HostTerminals host = HostTerminals::Keep);

}  // namespace corvane::sim

// Builds each replacement tree (/dev, /sys/devices, /sys/class/tty) on its own tmpfs in a
// staging directory while the real trees are still visible, then moves it over its target.
#include "sim/usb_layout.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace corvane::sim {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& step, int error) {
    throw std::runtime_error(step + ": " + std::strerror(error));
}

void Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
           const char* data = nullptr) {
    if (::mount(source.c_str(), target.c_str(), type, flags, data) != 0)
        Fail((flags & MS_MOVE ? "moving " : "mounting ") + source + " to " + target, errno);
}

void MakeDirectory(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw std::runtime_error("creating " + path.string() + ": " + ec.message());
}

void MakeLink(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) throw std::runtime_error("linking " + link.string() + ": " + ec.message());
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("writing " + path.string());
}

// An empty file to mount a node (or any non-directory) on.
void MakeMountPoint(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) Fail("creating " + path.string(), errno);
    ::close(fd);
}

// Binds `source` (a directory with everything mounted below it, or a single node) at `target`.
void BindInto(const fs::path& source, const fs::path& target, bool directory) {
    if (directory) {
        MakeDirectory(target);
        Mount(source, target, nullptr, MS_BIND | MS_REC);
    } else {
        MakeMountPoint(target);
        Mount(source, target, nullptr, MS_BIND);
    }
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The machine's own USB serial ports: the simulated ones take their names.
bool IsUsbSerialName(const std::string& name) { return StartsWith(name, "ttyUSB") || StartsWith(name, "ttyACM"); }

void WriteUserNamespaceMaps(uid_t uid, gid_t gid) {
    auto write = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        const ssize_t n = ::write(fd, text.data(), text.size());
        const int error = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
        ::close(fd);
        return error;
    };
    int error = write("/proc/self/setgroups", "deny");
    if (error != 0 && error != ENOENT) Fail("/proc/self/setgroups", error);
    if ((error = write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) != 0)
        Fail("/proc/self/uid_map", error);
    if ((error = write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) != 0)
        Fail("/proc/self/gid_map", error);
}

std::string Advice() {
    return "Run it as root (for example with sudo), or allow unprivileged user namespaces "
           "(sysctl user.max_user_namespaces=10000; on kernels that have them also "
           "kernel.unprivileged_userns_clone=1 and kernel.apparmor_restrict_unprivileged_userns=0). "
           "In a container, give it CAP_SYS_ADMIN. Without a namespace, use the ports that "
           "corvane-sim prints (hosts that take a port name work; discovery does not see them).";
}

// A USB device with one interface, as the kernel's sysfs shows it, below `root`.
void BuildUsbDevice(const fs::path& root, const fs::path& devicesInTarget, const fs::path& classDir,
                    const UsbPort& port, int index) {
    const std::string device = "1-" + std::to_string(index + 1);
    const fs::path usbDevice = root / device;
    const fs::path iface = usbDevice / (device + ":1.0");
    MakeDirectory(iface);
    if (!port.product.empty()) WriteFile(usbDevice / "product", port.product + "\n");
    if (!port.serial.empty()) WriteFile(usbDevice / "serial", port.serial + "\n");
    fs::path tty;
    if (port.bus == UsbBus::UsbSerial) {
        // usb-serial: the interface carries a port device ttyUSBn whose tty sits below it.
        tty = iface / port.name / "tty" / port.name;
        MakeDirectory(tty);
        MakeLink(tty / "device", "../../../" + port.name);
    } else {
        // CDC-ACM: the tty sits directly below the interface.
        tty = iface / "tty" / port.name;
        MakeDirectory(tty);
        MakeLink(tty / "device", "../../../" + iface.filename().string());
    }
    WriteFile(tty / "dev", (port.bus == UsbBus::UsbSerial ? "188:" : "166:") + std::to_string(index) + "\n");
    // The class entry as the kernel writes it: relative, through /sys/devices.
    MakeLink(classDir / port.name, fs::path("../../devices") / fs::relative(tty, devicesInTarget));
}

}  // namespace

void AssignUsbNames(std::vector<UsbPort>& ports) {
    int usb = 0, acm = 0;
    for (auto& p : ports)
        p.name = p.bus == UsbBus::UsbSerial ? "ttyUSB" + std::to_string(usb++) : "ttyACM" + std::to_string(acm++);
}

void EnterPrivateMountNamespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    std::string reason;
    bool entered = false;
    if (::unshare(CLONE_NEWNS) == 0) {
        entered = true;
    } else {
        reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        // Without the privilege here, a user namespace of our own gives it.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            try {
                WriteUserNamespaceMaps(uid, gid);
            } catch (const std::exception& e) {
                throw NamespaceRefused(std::string("cannot map the user into a user namespace (") + e.what() + "). " +
                                       Advice());
            }
            entered = true;
        } else {
            reason += std::string("; unshare(CLONE_NEWUSER): ") + std::strerror(errno);
        }
    }
    if (!entered) throw NamespaceRefused("cannot create a private mount namespace (" + reason + "). " + Advice());
    // Nothing mounted from here on may propagate to the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw NamespaceRefused(std::string("cannot make the mounts private (") + std::strerror(errno) + "). " +
                               Advice());
}

void BuildUsbLayout(const std::vector<UsbPort>& ports, HostTerminals host) {
    std::set<std::string> names;
    for (const auto& p : ports) {
        if (p.name.empty() || p.name.find('/') != std::string::npos) throw std::runtime_error("unnamed port");
        names.insert(p.name);
    }

    char stagingTemplate[] = "/tmp/corvane-sim-XXXXXX";
    if (!::mkdtemp(stagingTemplate)) Fail("creating a staging directory", errno);
    const fs::path staging = stagingTemplate;
    struct Cleanup {
        fs::path dir;
        bool mounted = false;
        ~Cleanup() {
            if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
            ::rmdir(dir.c_str());
        }
    } cleanup{staging};
    Mount("none", staging, "tmpfs", MS_NOSUID, "mode=0755");
    cleanup.mounted = true;
    const fs::path dev = staging / "dev", devices = staging / "devices", klass = staging / "tty";
    for (const auto& d : {dev, devices, klass}) {
        MakeDirectory(d);
        Mount("none", d, "tmpfs", MS_NOSUID, "mode=0755");
    }

    // /dev: the machine's entries (less its USB serial ports), then the simulated nodes.
    if (host == HostTerminals::Keep) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/dev", ec)) {
            const std::string name = entry.path().filename().string();
            if (IsUsbSerialName(name) || name == "serial" || names.count(name)) continue;
            const auto status = entry.symlink_status();
            if (fs::is_symlink(status))
                MakeLink(dev / name, fs::read_symlink(entry.path()));
            else
                BindInto(entry.path(), dev / name, fs::is_directory(status));
        }
        if (ec) throw std::runtime_error("listing /dev: " + ec.message());
    } else {
        // What a host process needs besides the ports.
        for (const char* name : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"})
            if (fs::exists(fs::path("/dev") / name)) BindInto(fs::path("/dev") / name, dev / name, false);
        for (const char* name : {"pts", "shm"})
            if (fs::is_directory(fs::path("/dev") / name)) BindInto(fs::path("/dev") / name, dev / name, true);
        MakeLink(dev / "fd", "/proc/self/fd");
        MakeMountPoint(dev / "ttyS0");  // the phantom port's node: no UART behind it
    }
    for (const auto& p : ports) BindInto(p.terminal, dev / p.name, false);

    // /sys/devices: the machine's devices (so that, say, the CPU list stays readable), and the
    // simulated adapters below a USB host controller of their own.
    if (host == HostTerminals::Keep) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/sys/devices", ec))
            BindInto(entry.path(), devices / entry.path().filename(), fs::is_directory(entry.symlink_status()));
        if (ec) throw std::runtime_error("listing /sys/devices: " + ec.message());
    }
    const fs::path controller =
        host == HostTerminals::Keep ? fs::path("corvane-sim/usb1") : fs::path("pci0000:00/0000:00:14.0/usb1");
    if (host == HostTerminals::Keep && fs::exists(devices / controller.begin()->string()))
        throw std::runtime_error("/sys/devices/" + controller.begin()->string() + " exists already");
    MakeDirectory(devices / controller);
    int index = 0;
    for (const auto& p : ports) BuildUsbDevice(devices / controller, devices, klass, p, index++);

    // /sys/class/tty: the machine's terminals (less its USB serial ports) or the usual decoys.
    if (host == HostTerminals::Keep) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/sys/class/tty", ec)) {
            const std::string name = entry.path().filename().string();
            if (IsUsbSerialName(name) || names.count(name)) continue;
            if (fs::is_symlink(entry.symlink_status())) MakeLink(klass / name, fs::read_symlink(entry.path()));
        }
        if (ec) throw std::runtime_error("listing /sys/class/tty: " + ec.message());
    } else {
        // Virtual terminals have no device link.
        for (const char* name : {"console", "ptmx"}) {
            MakeDirectory(devices / "virtual/tty" / name);
            MakeLink(klass / name, fs::path("../../devices/virtual/tty") / name);
        }
        // A phantom 8250 port: served by the 8250 driver, with no UART behind its node.
        const fs::path uart = devices / "platform/serial8250";
        MakeDirectory(uart / "tty/ttyS0");
        MakeDirectory(devices / "platform/drivers/serial8250");
        MakeLink(uart / "driver", "../drivers/serial8250");
        MakeLink(uart / "tty/ttyS0/device", "../../../serial8250");
        MakeLink(klass / "ttyS0", "../../devices/platform/serial8250/tty/ttyS0");
    }

    // Everything is in place: cover the real trees.
    Mount(dev, "/dev", nullptr, MS_MOVE);
    Mount(devices, "/sys/devices", nullptr, MS_MOVE);
    Mount(klass, "/sys/class/tty", nullptr, MS_MOVE);
}

}  // namespace corvane::sim

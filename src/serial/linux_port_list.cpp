// The Linux port list: the kernel's terminals in sysfs, less the virtual ones (consoles, vt's,
// pseudo-terminals) and the phantom 8250 ports that most PCs register without a UART behind them.
#ifndef _WIN32

#  include <fcntl.h>
#  include <sys/ioctl.h>
#  include <unistd.h>

#  if defined(__linux__)
#    include <linux/serial.h>
#  endif

#  include <algorithm>
#  include <cerrno>
#  include <system_error>

#  include "common/errors.hpp"
#  include "common/utf8.hpp"
#  include "serial/serial_port_discovery.hpp"

namespace corvane::serial {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies inside `root` (both canonical), comparing whole components.
bool IsWithin(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Whether the device or one of its parents is bound to the 8250 platform driver. Since the
// serial core gained its own bus, the tty's device is a port device whose grandparent carries
// that driver; before, the tty's device was bound to it directly.
bool ServedBy8250(fs::path device, const fs::path& devicesRoot) {
    std::error_code ec;
    while (IsWithin(device, devicesRoot) && device != devicesRoot) {
        const fs::path driver = fs::read_symlink(device / "driver", ec);
        if (!ec && driver.filename() == "serial8250") return true;
        device = device.parent_path();
    }
    return false;
}

fs::path CanonicalOr(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    return ec ? path.lexically_normal() : c;
}

}  // namespace

namespace detail {

bool ProbeRealUart(const std::string& devicePath) {
#  if defined(__linux__) && defined(TIOCGSERIAL)
    int fd;
    do {
        fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == EBUSY;  // held exclusively by another program: it is in use, so real
    serial_struct info{};
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) == 0;
    ::close(fd);
    constexpr int kPortUnknown = 0;
    return known && info.type != kPortUnknown;
#  else
    (void)devicePath;
    return true;
#  endif
}

std::vector<std::string> ListLinuxPortNames(const fs::path& sysfsRoot, const fs::path& devRoot,
                                            const UartProbe& isRealUart) {
    const fs::path classDir = sysfsRoot / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(classDir, ec);
    if (ec) throw IoError("Cannot list the serial ports (" + classDir.string() + ": " + ec.message() + ").");

    const fs::path devicesRoot = CanonicalOr(sysfsRoot / "devices");
    const fs::path virtualRoot = devicesRoot / "virtual";
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string entry = it->path().filename().string();
        if (!utf8::IsValid(entry)) continue;  // names reach the host as UTF-8

        std::error_code linkError;
        const fs::path device = fs::canonical(it->path() / "device", linkError);
        if (linkError) continue;  // no (or a dangling) device link: a virtual terminal
        if (IsWithin(device, virtualRoot)) continue;

        std::replace(entry.begin(), entry.end(), '!', '/');  // sysfs spells '/' in names as '!'
        const fs::path node = devRoot / entry;
        std::error_code nodeError;
        if (!fs::exists(node, nodeError)) continue;  // no device node: nothing could open it

        if (ServedBy8250(device, devicesRoot) && !(isRealUart && isRealUart(node.string()))) continue;
        names.push_back(node.string());
    }
    if (ec) throw IoError("Cannot list the serial ports (" + classDir.string() + ": " + ec.message() + ").");
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace detail

std::vector<std::string> GetPlatformPortNames() {
#  if defined(__linux__)
    return detail::ListLinuxPortNames("/sys", "/dev", detail::ProbeRealUart);
#  else
    throw NotSupportedError("Listing serial ports is not supported on this platform.");
#  endif
}

}  // namespace corvane::serial

#endif  // !_WIN32

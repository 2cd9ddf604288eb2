// corvane doctor: why a device does not show up. For the ports named on the command line (every
// serial port the system lists when none is named): whether this user may open it and why not,
// which processes hold it, whether a spectrometer, an LED board or a board firmware console
// answers there, and what to do about each problem found. Nothing is sent to a port that another
// process has open.
#include "commands.hpp"
#include "common.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#ifdef _WIN32
#  include <windows.h>
#else
#  include <dirent.h>
#  include <fcntl.h>
#  include <grp.h>
#  include <pwd.h>
#  include <sys/file.h>
#  include <sys/ioctl.h>
#  include <sys/stat.h>
#  include <sys/statfs.h>
#  include <sys/sysmacros.h>
#  include <termios.h>
#  include <unistd.h>
#endif

namespace corvane::tool {

namespace {

#ifdef _WIN32
// Windows has no numeric users and groups; the report's fields stay empty there.
using uid_t = unsigned long;
using gid_t = unsigned long;
#endif

struct Finding {
    std::string id;       // stable name, listed in docs/troubleshooting.md
    bool problem = true;  // false: information (a device found, a port that is fine)
    std::string message;
    std::string fix;  // what to do; empty when nothing is to be done
};

struct Holder {
    long pid = 0;
    std::string command;
};

struct PortReport {
    std::string port;
    bool exists = false;
    std::string owner, group, mode;
    gid_t gid = 0;
    std::string access;  // ok, permission_denied, busy, missing, not_a_terminal, in_use, invalid_name, gone, error
    std::vector<Holder> holders;
    int uninspected = 0;    // processes whose descriptors this user may not read
    nlohmann::json device;  // null, or {kind, serial_number, firmware_version, ...}
    std::vector<Finding> findings;
};

struct UserInfo {
    uid_t uid = 0;
    std::string name;
    std::vector<gid_t> groups;  // the groups in effect for this process
};

std::string HolderList(const std::vector<Holder>& holders) {
    std::string text;
    for (const auto& h : holders) text += fmt::format("{}{} (pid {})", text.empty() ? "" : ", ", h.command, h.pid);
    return text;
}

#ifndef _WIN32
// The user and group database functions return static storage; the port checks run in parallel.
std::mutex gDatabaseLock;

std::string UserName(uid_t uid) {
    std::lock_guard lock(gDatabaseLock);
    if (const passwd* entry = getpwuid(uid)) return entry->pw_name;
    return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    std::lock_guard lock(gDatabaseLock);
    if (const group* entry = getgrgid(gid)) return entry->gr_name;
    return std::to_string(gid);
}

UserInfo CurrentUser() {
    UserInfo user;
    user.uid = geteuid();
    user.name = UserName(user.uid);
    const int count = getgroups(0, nullptr);
    user.groups.resize(count > 0 ? count : 0);
    if (count > 0) user.groups.resize(getgroups(count, user.groups.data()));
    if (std::find(user.groups.begin(), user.groups.end(), getegid()) == user.groups.end())
        user.groups.push_back(getegid());
    return user;
}

// Whether the group database lists the user in the group (or it is the user's primary group),
// whatever the running session's groups are.
bool ListedInGroup(const UserInfo& user, gid_t gid) {
    std::lock_guard lock(gDatabaseLock);
    if (const passwd* entry = getpwuid(user.uid); entry != nullptr && entry->pw_gid == gid) return true;
    const group* entry = getgrgid(gid);
    if (entry == nullptr) return false;
    for (char** member = entry->gr_mem; *member != nullptr; ++member)
        if (user.name == *member) return true;
    return false;
}

std::string ModeString(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISREG(mode) ? "-" : "?";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
    return text;
}

constexpr long kDevptsMagic = 0x1cd1;  // statfs f_type of a devpts file system

// Index of a pseudo-terminal slave from its device number (majors 136-143), or -1.
long PtyIndex(dev_t rdev) {
    const unsigned int m = major(rdev);
    return m >= 136 && m <= 143 ? static_cast<long>((m - 136) * 256 + minor(rdev)) : -1;
}

// Whether an open file is the node examined: on a devpts file system the numbers repeat in every
// instance (containers, private namespaces), so the node itself (file system and inode) must
// match; any other device node is the device its number names.
bool SameNode(const struct stat& node, bool onDevpts, const struct stat& open) {
    if (!S_ISCHR(open.st_mode) || open.st_rdev != node.st_rdev) return false;
    return !onDevpts || (open.st_dev == node.st_dev && open.st_ino == node.st_ino);
}

// Whether descriptor `fd` of process `pid` is the master of pseudo-terminal `index` (the process
// is the device's side of the line, as corvane-sim or a terminal emulator is).
bool IsMasterOf(long pid, const char* fd, long index) {
    std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, fd));
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("tty-index:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) == index;
    return false;
}

// Processes (other than this one) with the device open, found through /proc/<pid>/fd. A process
// that also holds the master of a pseudo-terminal is the device behind it, not a user of it.
void FindHolders(const std::string& path, const struct stat& device, PortReport& report) {
    struct statfs fs {};
    const bool onDevpts = statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kDevptsMagic;
    const long ptyIndex = PtyIndex(device.st_rdev);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    const long self = static_cast<long>(getpid());
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        const std::string fdDir = fmt::format("/proc/{}/fd", pid);
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            if (errno == EACCES) ++report.uninspected;
            continue;
        }
        bool holds = false, master = false;
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            struct stat target {};
            if (stat((fdDir + "/" + fd->d_name).c_str(), &target) != 0) continue;
            if (SameNode(device, onDevpts, target))
                holds = true;
            else if (ptyIndex >= 0 && S_ISCHR(target.st_mode) && major(target.st_rdev) == 5 &&
                     minor(target.st_rdev) == 2 && IsMasterOf(pid, fd->d_name, ptyIndex))
                master = true;
        }
        closedir(fds);
        if (!holds || master) continue;
        std::string command;
        std::ifstream comm(fmt::format("/proc/{}/comm", pid));
        std::getline(comm, command);
        report.holders.push_back({pid, command});
    }
    closedir(proc);
}

// The process that holds the lock on the node (the library's claim, and that of other programs
// using flock), from /proc/locks: "N: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> ...".
long LockHolder(const struct stat& node) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(node.st_dev), minor(node.st_dev), node.st_ino);
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, where;
        if (!(fields >> id >> kind)) continue;
        if (kind == "->") fields >> kind;  // a waiting lock
        if (fields >> mode >> access >> pid >> where && where == file) return std::strtol(pid.c_str(), nullptr, 10);
    }
    return 0;
}

// The "busy" finding of a port another program claims (`claim`: how it holds the port), naming
// the processes it is open in when they are known. The fix names the lock's owner when there is
// one (`owner` > 0), otherwise it is `otherwise`.
void ClaimedElsewhere(PortReport& report, std::string_view claim, long owner, std::string_view otherwise) {
    report.access = "busy";
    report.findings.push_back(
        {"busy", true,
         fmt::format("{} is {} by another program{}.", report.port, claim,
                     report.holders.empty() ? "" : "; it is open in " + HolderList(report.holders)),
         owner > 0 ? fmt::format("Close the program with pid {}, or end it: kill {}", owner, owner)
                   : std::string(otherwise)});
}

// Opens the port as the library does (read and write, no controlling terminal, exclusive claim)
// and closes it again, to tell why the library could not.
void CheckAccess(const UserInfo& user, PortReport& report) {
    // The library takes port names as UTF-8 and refuses others before it opens anything.
    if (!IsValidUtf8(report.port)) {
        report.access = "invalid_name";
        report.findings.push_back(
            {"invalid_name", true,
             fmt::format("{} is not a valid UTF-8 name; the library refuses it.", TerminalSafe(report.port)),
             "Name the port by a UTF-8 path, for example a link with a plain name to the node."});
        return;
    }
    struct stat info {};
    if (stat(report.port.c_str(), &info) != 0) {
        report.access = "missing";
        report.findings.push_back({"missing", true, fmt::format("{} does not exist.", report.port),
                                   "Check the name (corvane ports lists the ports); a USB adapter that was "
                                   "unplugged or is restarting comes back, maybe under another name."});
        return;
    }
    report.exists = true;
    report.owner = UserName(info.st_uid);
    report.group = GroupName(info.st_gid);
    report.gid = info.st_gid;
    report.mode = ModeString(info.st_mode);
    FindHolders(report.port, info, report);
    if (!S_ISCHR(info.st_mode)) {
        report.access = "not_a_terminal";
        report.findings.push_back({"not_a_terminal", true, fmt::format("{} is not a device node.", report.port),
                                   "Name the serial port's device node, for example /dev/ttyUSB0."});
        return;
    }
    const int fd = open(report.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            report.access = "permission_denied";
            const bool groupGrants = (info.st_mode & 060) == 060;
            const bool inSession = std::find(user.groups.begin(), user.groups.end(), info.st_gid) != user.groups.end();
            const std::string what = fmt::format("{} may not open {} (owner {}, group {}, {}).", user.name, report.port,
                                                 report.owner, report.group, report.mode);
            if (groupGrants && !inSession && ListedInGroup(user, info.st_gid)) {
                report.findings.push_back(
                    {"group_not_active", true,
                     what + fmt::format(" {} is in group {}, but this session started before that.", user.name,
                                        report.group),
                     "Log out and back in (or start a new login shell: su - " + user.name + ")."});
            } else if (groupGrants && !inSession) {
                report.findings.push_back(
                    {"not_in_group", true, what + fmt::format(" {} is not in group {}.", user.name, report.group),
                     fmt::format("sudo usermod -aG {} {}   then log out and back in.", report.group, user.name)});
            } else {
                report.findings.push_back(
                    {"permission_denied", true, what + " Its group may not read and write it.",
                     "Install the udev rules (docs/udev.md), which give such ports to group dialout with mode "
                     "0660, and replug the device; or for now: sudo chmod 0660 " +
                         report.port});
            }
            return;
        }
        if (error == EBUSY) {
            // TIOCEXCL: the claim names no owner; the lock, when there is one, does.
            ClaimedElsewhere(report, "claimed exclusively", LockHolder(info),
                             "Close the program that uses the port (one of those it is open in).");
            return;
        }
        report.access = (error == ENXIO || error == ENODEV || error == EIO) ? "gone" : "error";
        report.findings.push_back({report.access == "gone" ? "gone" : "open_failed", true,
                                   fmt::format("{} cannot be opened: {}.", report.port, std::strerror(error)),
                                   report.access == "gone"
                                       ? "The device behind the node is gone: replug it and check dmesg."
                                       : "See the system's log (dmesg) for the driver's view of the port."});
        return;
    }
    // The library claims ports with TIOCEXCL and a lock; root opens through TIOCEXCL, the lock
    // still shows another claim, and /proc/locks names its owner.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    int exclusive = 0;
#  ifdef TIOCGEXCL
    // Root opens a port in exclusive mode all the same; the library does not use it then.
    if (!locked && ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = 0;
#  endif
    termios settings{};
    const bool terminal = tcgetattr(fd, &settings) == 0;
    close(fd);
    if (locked) {
        const long owner = LockHolder(info);
        const auto holder =
            std::find_if(report.holders.begin(), report.holders.end(), [&](const Holder& h) { return h.pid == owner; });
        if (holder != report.holders.end()) {
            report.access = "busy";
            report.findings.push_back(
                {"busy", true, fmt::format("{} is claimed by {} (pid {}).", report.port, holder->command, owner),
                 fmt::format("Close that program, or end it: kill {}", owner)});
        } else {
            ClaimedElsewhere(report, "claimed", owner, "Close the program that uses the port.");
        }
        return;
    }
    if (exclusive != 0) {
        // Without the lock there is no owner to name.
        ClaimedElsewhere(report, "claimed exclusively", 0,
                         "Close the program that uses the port (one of those it is open in).");
        return;
    }
    if (!terminal) {
        report.access = "not_a_terminal";
        report.findings.push_back({"not_a_terminal", true, fmt::format("{} is not a serial port.", report.port),
                                   "Name the serial port's device node, for example /dev/ttyUSB0."});
        return;
    }
    if (!report.holders.empty()) {
        // Open without a claim: a request from here would land in that program's conversation.
        report.access = "in_use";
        report.findings.push_back(
            {"in_use", true,
             fmt::format("{} is open in {}; nothing is sent to a port another program uses.", report.port,
                         HolderList(report.holders)),
             fmt::format("Close that program, or end it: kill {}; then run corvane doctor {} again.",
                         report.holders.front().pid, report.port)});
        return;
    }
    report.access = "ok";
}

#else
std::string GroupName(gid_t gid) { return std::to_string(gid); }

UserInfo CurrentUser() {
    UserInfo user;
    char name[256];
    DWORD size = sizeof name;
    user.name = ::GetUserNameA(name, &size) ? std::string(name) : std::string();
    return user;
}

std::string SystemMessage(DWORD error) {
    char* text = nullptr;
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : fmt::format("error {}", error);
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message;
}

// Opens the port as the library does (read and write, not shared) and closes it again, to tell
// why the library could not. Windows names no program that holds a port.
void CheckAccess(const UserInfo&, PortReport& report) {
    std::string path = report.port;
    if (path.rfind("\\\\.\\", 0) != 0) path = "\\\\.\\" + path;  // COM10 and up need the device namespace
    std::wstring wide(path.size() + 1, L'\0');
    wide.resize(static_cast<size_t>(std::max(
        0, ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), static_cast<int>(wide.size())) - 1)));
    HANDLE port = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            report.access = "missing";
            report.findings.push_back({"missing", true, fmt::format("{} does not exist.", report.port),
                                       "Check the name (corvane ports lists the ports); a USB adapter that was "
                                       "unplugged or is restarting comes back, maybe under another name."});
            return;
        }
        report.exists = true;
        // A serial driver refuses a second open with access denied; wine refuses a port whose host
        // device another program holds in exclusive mode with a lock violation.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_BUSY ||
            error == ERROR_LOCK_VIOLATION) {
            report.access = "busy";
            report.findings.push_back({"busy", true, fmt::format("{} is in use by another program.", report.port),
                                       "Close the program that uses the port."});
            return;
        }
        report.access = "error";
        report.findings.push_back({"open_failed", true,
                                   fmt::format("{} cannot be opened: {}.", report.port, SystemMessage(error)),
                                   "See the port's state in the Device Manager."});
        return;
    }
    report.exists = true;
    DCB settings{};
    settings.DCBlength = sizeof settings;
    const bool serial = ::GetCommState(port, &settings) != 0;
    ::CloseHandle(port);
    if (!serial) {
        report.access = "not_a_terminal";
        report.findings.push_back({"not_a_terminal", true, fmt::format("{} is not a serial port.", report.port),
                                   "Name the serial port, for example COM3."});
        return;
    }
    report.access = "ok";
}
#endif

// Asks the port, in turn, for a spectrometer, an LED board and a board firmware console.
void Probe(PortReport& report, int32_t boardBaud, int boardAddress) {
    const PortInUse use;  // a signal meanwhile waits until the port is released
    {
        Manager manager;
        int64_t device = 0;
        const int32_t result = VX640Net_ManagerConnect(manager.handle(), VX640NET_PROTOCOL_VX640, report.port.c_str(),
                                                       nullptr, 0, &device);
        if (result == VX640NET_IO_ERROR || result == VX640NET_BUSY) {
            // The port opened here a moment ago; the library could not use it (claimed in between,
            // or unplugged).
            report.findings.push_back({"open_failed", true, LastError(),
                                       "Run corvane doctor again; if this stays, see the port's other findings."});
            return;
        }
        if (result == VX640NET_OK) {
            VX640NetDeviceInfo info{};
            info.struct_size = sizeof info;
            VX640Net_DeviceGetInfo(device, &info);
            VX640Net_DeviceClose(device);
            report.device = {{"kind", "spectrometer"},
                             {"serial_number", info.serial_number},
                             {"firmware_version", info.firmware_version}};
            report.findings.push_back({"spectrometer", false,
                                       fmt::format("A VX640 spectrometer answers: serial {}, firmware {}.",
                                                   info.serial_number, info.firmware_version),
                                       ""});
            return;
        }
        if (VX640Net_ManagerSetQB730Options(manager.handle(), boardBaud, static_cast<uint8_t>(boardAddress)) ==
                VX640NET_OK &&
            VX640Net_ManagerConnect(manager.handle(), VX640NET_PROTOCOL_QB730, report.port.c_str(), nullptr, 0,
                                    &device) == VX640NET_OK) {
            VX640NetDeviceInfo info{};
            info.struct_size = sizeof info;
            VX640Net_DeviceGetInfo(device, &info);
            VX640Net_DeviceClose(device);
            report.device = {{"kind", "board"}, {"serial_number", info.serial_number}};
            report.findings.push_back(
                {"board", false, fmt::format("A QB730 LED board answers: serial {}.", info.serial_number), ""});
            return;
        }
    }
    DBUpdateOptions options{};
    options.struct_size = sizeof options;
    int64_t result = 0;
    if (DBUpdate_GetDefaultOptions(&options) == VX640NET_OK &&
        DBUpdate_Query(report.port.c_str(), &options, 0, &result) == VX640NET_OK) {
        DBUpdateResultInfo info{};
        info.struct_size = sizeof info;
        DBUpdate_GetResultInfo(result, &info);
        // Runs on a worker thread: no Fail here, which would end the command from the wrong thread.
        const auto text = [&](int32_t field) {
            std::string value(256, '\0');
            size_t required = 0;
            int32_t code = DBUpdate_GetResultText(result, field, value.data(), value.size(), &required);
            if (code == VX640NET_BUFFER_ERROR) {
                value.resize(required);
                code = DBUpdate_GetResultText(result, field, value.data(), value.size(), &required);
            }
            value.resize(code == VX640NET_OK && required > 0 ? required - 1 : 0);
            return value;
        };
        if (info.status == DBUPDATE_STATUS_SUCCEEDED) {
            const std::string version = text(DBUPDATE_RESULT_FIELD_FIRMWARE_VERSION);
            const std::string board = text(DBUPDATE_RESULT_FIELD_BOARD);
            report.device = {{"kind", "firmware_console"}, {"firmware_version", version}, {"board", board}};
            report.findings.push_back({"firmware_console", false,
                                       fmt::format("A board firmware console answers: firmware {}{}.", version,
                                                   board.empty() ? "" : ", board " + board),
                                       "This is the port for corvane query and corvane update."});
            DBUpdate_ResultDestroy(result);
            return;
        }
        const bool answered = info.status == DBUPDATE_STATUS_UNRECOGNIZED_REPLY;
        DBUpdate_ResultDestroy(result);
        if (answered) {
            report.device = {{"kind", "unknown"}};
            report.findings.push_back(
                {"unrecognized", true,
                 fmt::format("Something answers on {}, but not as a spectrometer, a board or a firmware console.",
                             report.port),
                 "Check that this is the device's port; another baud rate or address (--board-baud, "
                 "--board-address) may be needed for a board."});
            return;
        }
    }
    report.findings.push_back(
        {"silent", true, fmt::format("Nothing answers on {}.", report.port),
         fmt::format("Check the device's power and cable. An RS-232 device must be set to the port's baud rate; a "
                     "board must use {} baud and address 0x{:02X} (or give --board-baud and --board-address).",
                     boardBaud, boardAddress)});
}

struct DoctorOptions {
    std::vector<std::string> ports;
    bool noProbe = false;
    int32_t boardBaud = 115200;
    int boardAddress = 0x51;
};

nlohmann::json ToJson(const Finding& f) {
    return {{"id", f.id}, {"problem", f.problem}, {"message", f.message}, {"fix", f.fix}};
}

void RunDoctor(const DoctorOptions& options) {
    const UserInfo user = CurrentUser();
    const std::vector<std::string> listed = ListPortNames();
    std::vector<std::string> ports;
    for (const auto& p : options.ports.empty() ? listed : options.ports)
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);

    std::vector<Finding> general;
    if (ports.empty())
        general.push_back({"no_ports", true, "The system lists no serial ports.",
#ifdef _WIN32
                           "Plug the device in and look in the Device Manager under Ports (COM & LPT): the "
                           "adapter shows there with its COM port, or elsewhere with a warning sign when its "
                           "driver is missing."});
#else
                           "Plug the device in and look at dmesg: the kernel reports the adapter and the port it "
                           "made (ttyUSB*, ttyACM*), or why it made none (a missing driver). Simulated devices "
                           "(corvane-sim) are pseudo-terminals: name them on the command line."});
#endif

    // Ports are checked in parallel: a silent one takes the probes' full time-outs.
    std::vector<PortReport> reports(ports.size());
    {
        std::vector<std::jthread> workers;
        for (size_t i = 0; i < ports.size(); ++i) {
            workers.emplace_back([&, i] {
                PortReport& report = reports[i];
                report.port = ports[i];
                try {
                    CheckAccess(user, report);
                    if (report.access == "ok" && !options.noProbe)
                        Probe(report, options.boardBaud, options.boardAddress);
                    if (report.uninspected > 0 && report.access == "busy")
                        report.findings.push_back(
                            {"holders_hidden", false,
                             fmt::format("{} processes of other users could not be inspected.", report.uninspected),
                             "Run corvane doctor as root to see every program that holds the port."});
                } catch (const std::exception& e) {
                    report.findings.push_back(
                        {"check_failed", true, fmt::format("The check failed: {}", e.what()), ""});
                }
            });
        }
    }

    const bool problems =
        std::any_of(general.begin(), general.end(), [](const Finding& f) { return f.problem; }) ||
        std::any_of(reports.begin(), reports.end(), [](const PortReport& r) {
            return std::any_of(r.findings.begin(), r.findings.end(), [](const Finding& f) { return f.problem; });
        });

    if (JsonOutput()) {
        nlohmann::json groups = nlohmann::json::array();
        for (gid_t gid : user.groups) groups.push_back(GroupName(gid));
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : reports) {
            nlohmann::json holders = nlohmann::json::array();
            for (const auto& h : r.holders) holders.push_back({{"pid", h.pid}, {"command", h.command}});
            nlohmann::json findings = nlohmann::json::array();
            for (const auto& f : r.findings) findings.push_back(ToJson(f));
            list.push_back({{"port", r.port},
                            {"listed", std::find(listed.begin(), listed.end(), r.port) != listed.end()},
                            {"exists", r.exists},
                            {"owner", r.owner},
                            {"group", r.group},
                            {"mode", r.mode},
                            {"access", r.access},
                            {"user_in_group",
                             r.exists && std::find(user.groups.begin(), user.groups.end(), r.gid) != user.groups.end()},
                            {"holders", holders},
                            {"device", r.device},
                            {"findings", findings}});
        }
        nlohmann::json generalJson = nlohmann::json::array();
        for (const auto& f : general) generalJson.push_back(ToJson(f));
        PrintJson({{"user", {{"name", user.name}, {"uid", user.uid}, {"groups", groups}}},
                   {"ports", list},
                   {"findings", generalJson},
                   {"problems", problems}});
    } else {
        std::string groups;
        for (gid_t gid : user.groups) groups += (groups.empty() ? "" : ",") + GroupName(gid);
#ifdef _WIN32
        fmt::print("user {}\n", user.name);
#else
        fmt::print("user {} (uid {}), groups {}\n", user.name, user.uid, groups);
#endif
        for (const auto& f : general) fmt::print("\nproblem: {}\n  fix: {}\n", f.message, f.fix);
        // Port names, process names and device texts are shown escaped.
        for (const auto& r : reports) {
            fmt::print("\n{}\n", TerminalSafe(r.port));
            if (r.exists && !r.mode.empty())
                fmt::print("  node: {} {}:{}\n", r.mode, TerminalSafe(r.owner), TerminalSafe(r.group));
            fmt::print("  access: {}\n", r.access);
            if (!r.holders.empty()) fmt::print("  open in: {}\n", TerminalSafe(HolderList(r.holders)));
            for (const auto& f : r.findings) {
                fmt::print("  {}: {}\n", f.problem ? "problem" : "found", TerminalSafe(f.message));
                if (!f.fix.empty()) fmt::print("    {}: {}\n", f.problem ? "fix" : "note", TerminalSafe(f.fix));
            }
        }
        fmt::print("\n{}\n", problems ? "Problems found." : "No problems found.");
    }
    std::fflush(stdout);
    if (problems) throw CLI::RuntimeError(kExitFailure);
}

}  // namespace

void AddDoctorCommand(CLI::App& app) {
    auto options = std::make_shared<DoctorOptions>();
    auto* command = app.add_subcommand(
        "doctor",
        "check the serial ports: may this user open them (and if not, why and how to fix it), which programs "
        "hold them, and what answers there; exit code 1 when a problem was found");
    command->add_option("PORT", options->ports,
                        "check only these ports (default: every port the system lists; pseudo-terminals such as "
                        "corvane-sim's are not in that list)");
    command->add_flag("--no-probe", options->noProbe, "only check the device nodes; send nothing to the devices");
    command->add_option("--board-baud", options->boardBaud, "baud rate at which boards are asked (default 115200)")
        ->check(CLI::PositiveNumber);
    command->add_option("--board-address", options->boardAddress, "board address asked (default 0x51)")
        ->check(CLI::Range(1, 255));
    command->callback([options] { RunDoctor(*options); });
}

}  // namespace corvane::tool

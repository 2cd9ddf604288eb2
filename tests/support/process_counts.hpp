// What this process holds, read from /proc: threads and descriptors, for tests that check that an
// operation leaves nothing behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testkit {

inline int ThreadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// The thread count once it is `expected`, or the last count seen after `limit`. A joined thread can
// stay listed for a moment: its joiner is woken as it exits, before it is gone from /proc (briefly
// on Linux, longer under a user-mode emulator).
inline int ThreadCountOnceSettled(int expected, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int n = ThreadCount();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = ThreadCount();
    }
    return n;
}

// Descriptors of this process open on `path`.
inline int DescriptorsOn(const std::string& path) {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            char target[512];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0 && std::string(target, static_cast<std::size_t>(len)) == path) ++n;
        }
        closedir(dir);
    }
    return n;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline long StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

inline long ResidentKiB() { return StatusKiB("VmRSS"); }

// Resets the peak resident size to the current one, so that PeakKiB() shows the peak of what
// follows; false when the kernel does not allow it.
inline bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

inline long PeakKiB() { return StatusKiB("VmHWM"); }

// Under a sanitizer, freed memory is held back in quarantine and every allocation carries shadow
// and red zones, so resident sizes say nothing about what the code under test keeps.
inline constexpr bool kResidentSizeMeaningful =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    false;
#  else
    true;
#  endif
#else
    true;
#endif

// Open descriptors of this process.
inline int DescriptorCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n - 1;  // the directory's own descriptor
}

// Number of descriptors this process holds.
inline int OpenDescriptorCount() {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++count;
    return count;
}

// Descriptors and threads of this process at one moment.
struct ProcessCounts {
    int descriptors;
    int threads;
};

inline ProcessCounts CountsNow() { return {DescriptorCount(), ThreadCount()}; }

// Threads end a moment after the calls that owned them returned: waits (up to `limit`) for both
// counts to come back to `expected`.
inline bool CountsSettleAt(const ProcessCounts& expected, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const ProcessCounts c = CountsNow();
        if (c.descriptors == expected.descriptors && c.threads == expected.threads) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace testkit

// The shared library is built for the target these tests run on and loads the C library only:
// its dynamic section names libc, libm and the loader, nothing else (no C++ runtime, no libgcc_s).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

#if defined(__x86_64__)
constexpr unsigned kTargetMachine = EM_X86_64;
constexpr const char* kLoader = "ld-linux-x86-64.so.2";
#elif defined(__aarch64__)
constexpr unsigned kTargetMachine = EM_AARCH64;
constexpr const char* kLoader = "ld-linux-aarch64.so.1";
#else
constexpr unsigned kTargetMachine = EM_NONE;
constexpr const char* kLoader = "";
#endif

// NEEDED entries as readelf prints them: "(NEEDED)  Shared library: [libc.so.6]".
std::set<std::string> NeededLibraries() {
    const std::string cmd = std::string("readelf -d '") + CORVANE_LIBRARY_PATH + "'";
    std::set<std::string> names;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::cmatch m;
        if (std::regex_search(line, m, needed)) names.insert(m[1]);
    }
    pclose(p);
    return names;
}

TEST(Dependencies, LibraryIsAnElfSharedObjectForTheTarget) {
    ASSERT_NE(kTargetMachine, unsigned{EM_NONE}) << "no expected ELF machine for this target";
    std::ifstream in(CORVANE_LIBRARY_PATH, std::ios::binary);
    Elf64_Ehdr header{};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&header), sizeof header)) << CORVANE_LIBRARY_PATH;
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(header.e_ident[EI_DATA], ELFDATA2LSB);  // both targets are little-endian
    EXPECT_EQ(header.e_type, ET_DYN);
    EXPECT_EQ(header.e_machine, kTargetMachine);
}

// An instrumented build (sanitizers) also loads the sanitizer runtimes.
bool SanitizerRuntime(const std::string& name) {
#ifdef CORVANE_SANITIZER_BUILD
    static const std::regex runtime(R"(lib(asan|ubsan|tsan|lsan)\.so\.[0-9]+)");
    return std::regex_match(name, runtime);
#else
    return false;
#endif
}

TEST(Dependencies, LibraryNeedsOnlyTheCLibraryAndTheLoader) {
    const std::set<std::string> allowed{"libc.so.6", "libm.so.6", kLoader};
    const auto needed = NeededLibraries();
    ASSERT_TRUE(needed.count("libc.so.6")) << "readelf -d listed no libc.so.6 for " << CORVANE_LIBRARY_PATH;
    for (const auto& name : needed)
        EXPECT_TRUE(allowed.count(name) || SanitizerRuntime(name)) << "unexpected NEEDED entry: " << name;
}

}  // namespace

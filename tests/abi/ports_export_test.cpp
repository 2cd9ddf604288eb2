// Port enumeration through the public header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abi_support.hpp"

using abitest::LastError;

namespace {

// Enumerates the serial ports through a C callback and checks the names, their order and the
// null-callback error. The callback copies what it is given into a Seen record passed as the user
// pointer, and the test inspects that record once the call has returned. A machine without ports
// passes too, since the checks loop over what was found.
std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

struct Seen {
    std::vector<std::string> names;
    std::vector<bool> descriptionEmpty;
    bool nullSeen = false;
};

void CORVANE_CALL Collect(const char* name, const char* description, void* user) {
    auto* seen = static_cast<Seen*>(user);
    // Building a std::string from null is undefined, so a null is flagged here and reported by the
    // test.
    if (name == nullptr || description == nullptr) {
        seen->nullSeen = true;
        return;
    }
    seen->names.emplace_back(name);
    seen->descriptionEmpty.push_back(description[0] == '\0');
}

TEST(PortsExport, CallsBackOncePerPortInOrder) {
    // Leave a failure behind to see that a success clears it.
    ASSERT_EQ(DBUpdate_EnumeratePorts(nullptr, nullptr), VX640NET_INVALID_ARGUMENT);

    Seen seen;
    ASSERT_EQ(DBUpdate_EnumeratePorts(Collect, &seen), VX640NET_OK);
    EXPECT_EQ(LastError(), "");
    EXPECT_FALSE(seen.nullSeen);
    for (std::size_t i = 0; i < seen.names.size(); ++i) {
#ifdef _WIN32
        // Names as the serial-device map lists them (COM3), without the device namespace prefix.
        EXPECT_FALSE(seen.names[i].empty());
        EXPECT_EQ(seen.names[i].find('\\'), std::string::npos) << seen.names[i];
#else
        EXPECT_EQ(seen.names[i].rfind("/dev/", 0), 0u) << seen.names[i];
        EXPECT_TRUE(seen.descriptionEmpty[i]) << "Linux has no port descriptions";
#endif
        if (i > 0) {
            const auto a = Upper(seen.names[i - 1]);
            const auto b = Upper(seen.names[i]);
            // Shorter names come first, then alphabetical order: COM3 precedes COM10, which plain
            // text order would reverse. The strict comparison also rejects duplicates.
            EXPECT_TRUE(a.size() < b.size() || (a.size() == b.size() && a < b)) << a << " before " << b;
        }
    }

    Seen again;
    ASSERT_EQ(DBUpdate_EnumeratePorts(Collect, &again), VX640NET_OK);
    EXPECT_EQ(again.names, seen.names) << "every call enumerates afresh, with the same result";
}

TEST(PortsExport, NullCallbackIsAnArgumentError) {
    EXPECT_EQ(DBUpdate_EnumeratePorts(nullptr, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing port callback.");
}

}  // namespace

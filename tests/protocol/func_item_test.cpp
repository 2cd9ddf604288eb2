// The item catalogue: which codes exist. How each item's value travels is checked by what its
// reads decode and cache (controller/vx640_parameters_test) and what its writes send and accept
// (protocol/vx640_exchange_test), not by restating the table.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/func_item.hpp"

using namespace corvane::protocol;

namespace {

bool InRange(unsigned code, unsigned low, unsigned high) { return code >= low && code <= high; }

TEST(FuncItemCatalogue, DefinedCodesAreExactlyTheKnownRanges) {
    for (unsigned code = 0; code < 256; ++code) {
        const bool undefined = InRange(code, 0x34, 0x35) || InRange(code, 0x3A, 0x4C) || InRange(code, 0x5A, 0xBF) ||
                               InRange(code, 0xCA, 0xD2) || InRange(code, 0xD5, 0xFF);
        EXPECT_EQ(FuncItemCatalogue::IsDefined(static_cast<uint8_t>(code)), !undefined) << "code " << code;
        if (const auto* info = FuncItemCatalogue::Find(static_cast<uint8_t>(code))) {
            EXPECT_EQ(ToCode(info->Item), code);
        }
    }
    // Ascending codes and distinct names.
    std::set<std::string_view> names;
    int previous = -1;
    for (const auto& info : FuncItemCatalogue::All()) {
        EXPECT_GT(static_cast<int>(ToCode(info.Item)), previous) << info.Name;
        previous = ToCode(info.Item);
        EXPECT_TRUE(names.insert(info.Name).second) << info.Name;
    }
    EXPECT_EQ(FuncItemCatalogue::All().size(), 81u);
}

}  // namespace

// Cancellation handles through the exports: creation, repeated requests, destruction, and the
// invalid-handle rules shared by every handle kind.
#include <gtest/gtest.h>

#include "abi_support.hpp"
#include "corvane/corvane.h"

namespace {

TEST(Cancel, LifecycleAndInvalidHandles) {
    EXPECT_EQ(VX640Net_CancelCreate(nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(abitest::LastError(), "Missing output pointer.");

    int64_t a = 0, b = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&a), VX640NET_OK);
    ASSERT_EQ(VX640Net_CancelCreate(&b), VX640NET_OK);
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);  // no entry was left behind by the failed call above

    EXPECT_EQ(VX640Net_CancelRequest(a), VX640NET_OK);
    EXPECT_EQ(VX640Net_CancelRequest(a), VX640NET_OK);  // a second request does nothing
    EXPECT_EQ(abitest::LastError(), "");
    EXPECT_EQ(VX640Net_CancelDestroy(a), VX640NET_OK);

    for (int64_t dead : {a, int64_t{0}, int64_t{-1}, b + 1000}) {
        EXPECT_EQ(VX640Net_CancelRequest(dead), VX640NET_INVALID_HANDLE) << dead;
        EXPECT_EQ(abitest::LastError(), "Invalid, closed or mismatched handle.");
        EXPECT_EQ(VX640Net_CancelDestroy(dead), VX640NET_INVALID_HANDLE) << dead;
    }
    EXPECT_EQ(VX640Net_CancelDestroy(b), VX640NET_OK);
}

}  // namespace

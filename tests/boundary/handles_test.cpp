// The handle table: one sequence for all kinds, kind checks, leases that block closing, and
// managers closed with what they own, all or nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "abi/handles.hpp"

namespace corvane::abi {
namespace {

// The counter lives outside the object, so the test can still read it after the table has let the
// object go. It is atomic because it may be raised on whichever thread closes the handle.
struct Counted : HandleObject {
    explicit Counted(std::atomic<int>* disposed) : disposed(disposed) {}
    void Dispose() noexcept override { ++*disposed; }
    std::atomic<int>* disposed;
};
// An owner with no behaviour of its own, used to tell closing the owner from closing what it owns.
struct Manager : HandleObject {};
// Adds nothing but a derived type, to show that a handle is matched by its real type and that
// type's bases.
struct Refined : Counted {
    using Counted::Counted;
};

// Turns an AbiError into its code and gives 0 when nothing was thrown. Other exceptions pass
// through and fail the test.
int32_t CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const AbiError& e) {
        return e.Code();
    }
    return 0;
}

TEST(Handles, OneSequenceKindChecksAndNoReuse) {
    std::atomic<int> disposed{0};
    const int64_t a = Handles::Add(std::make_shared<Counted>(&disposed));
    const int64_t b = Handles::Add(std::make_shared<CancellationSource>());
    // The next number goes to the next object whatever its kind. This holds as long as no other
    // thread adds a handle between the two calls.
    EXPECT_EQ(b, a + 1);
    EXPECT_GT(a, 0);
    EXPECT_NE(Handles::Find<Counted>(a), nullptr);
    EXPECT_EQ(CodeOf([&] { Handles::Find<Counted>(b); }), 2);
    EXPECT_EQ(CodeOf([&] { Handles::Close<Counted>(b); }), 2);  // wrong kind changes nothing
    EXPECT_NE(Handles::Find<CancellationSource>(b), nullptr);

    // A refined kind counts as its base kind.
    const int64_t r = Handles::Add(std::make_shared<Refined>(&disposed));
    EXPECT_NE(Handles::Find<Counted>(r), nullptr);

    Handles::Close<Counted>(a);
    Handles::Close<Counted>(r);
    EXPECT_EQ(disposed.load(), 2);
    EXPECT_EQ(CodeOf([&] { Handles::Find<Counted>(a); }), 2);
    const int64_t c = Handles::Add(std::make_shared<Manager>());
    EXPECT_GT(c, r);  // a closed number is never handed out again
    Handles::Close<CancellationSource>(b);
    Handles::Close<Manager>(c);
}

TEST(Handles, LeaseBlocksCloseUntilReleased) {
    std::atomic<int> disposed{0};
    const int64_t h = Handles::Add(std::make_shared<Counted>(&disposed));
    {
        auto lease = Handles::Borrow<Counted>(h);
        auto second = Handles::Borrow<Counted>(h);
        // Releases one of two leases early. The close below must still fail, so leases have to be
        // counted and not kept as a single flag.
        second.Dispose();
        try {
            Handles::Close<Counted>(h);
            FAIL() << "closed while leased";
        } catch (const AbiError& e) {
            EXPECT_EQ(e.Code(), 5);
            EXPECT_STREQ(e.what(), "Handle is in use.");
        }
        EXPECT_EQ(disposed.load(), 0);
    }
    // Both leases are gone once the block ends, and the close that was refused before now
    // succeeds.
    Handles::Close<Counted>(h);
    EXPECT_EQ(disposed.load(), 1);
}

TEST(Handles, CloseManagerIsAllOrNothing) {
    std::atomic<int> disposed{0};
    const int64_t m = Handles::Add(std::make_shared<Manager>());
    // The second argument makes the manager the owner; the object added without it below is left
    // alone when the manager closes.
    const int64_t d1 = Handles::Add(std::make_shared<Counted>(&disposed), m);
    const int64_t d2 = Handles::Add(std::make_shared<Counted>(&disposed), m);
    const int64_t other = Handles::Add(std::make_shared<Counted>(&disposed));
    EXPECT_TRUE(Handles::AnyOwned(m, [](HandleObject& o) { return dynamic_cast<Counted*>(&o) != nullptr; }));
    {
        // The lease is on the second device, so a close that disposed devices one by one would
        // already have lost d1. Finding d1 afterwards shows that leases are checked before
        // anything is closed.
        auto lease = Handles::Borrow<Counted>(d2);
        try {
            Handles::CloseManager<Manager>(m);
            FAIL() << "closed a manager whose device is in use";
        } catch (const AbiError& e) {
            EXPECT_EQ(e.Code(), 5);
            EXPECT_STREQ(e.what(), "Stop active calls before closing the manager.");
        }
        EXPECT_NE(Handles::Find<Counted>(d1), nullptr);
    }
    // d1 is a valid handle of another kind, and it fails with the same code as a handle that does
    // not exist.
    EXPECT_EQ(CodeOf([&] { Handles::CloseManager<Manager>(d1); }), 2);
    Handles::CloseManager<Manager>(m);
    EXPECT_EQ(disposed.load(), 2);
    EXPECT_EQ(CodeOf([&] { Handles::Find<Counted>(d2); }), 2);
    EXPECT_NE(Handles::Find<Counted>(other), nullptr);
    Handles::Close<Counted>(other);
}

// The source stays leased while the callback runs, so it cannot be closed under a running call.
// Borrowing it again is allowed, and that is how another thread can cancel the call.
TEST(Handles, WithCancellationHoldsTheSourceButLetsItBeCancelled) {
    const int64_t c = Handles::Add(std::make_shared<CancellationSource>());
    std::atomic<bool> inside{false};
    std::thread worker([&] {
        Handles::WithCancellation(c, [&](std::stop_token token) {
            inside = true;
            while (!token.stop_requested()) std::this_thread::yield();
        });
    });
    while (!inside) std::this_thread::yield();
    EXPECT_EQ(CodeOf([&] { Handles::Close<CancellationSource>(c); }), 5);
    Handles::Borrow<CancellationSource>(c)->Source().request_stop();
    // The worker gives its lease back when WithCancellation returns, so closing before the join
    // could still find the handle in use.
    worker.join();
    Handles::Close<CancellationSource>(c);
    // Handle 0 is "none": a token that never fires.
    EXPECT_FALSE(Handles::WithCancellation(0, [](std::stop_token t) { return t.stop_possible(); }));
}

}  // namespace
}  // namespace corvane::abi

// The process-wide handle table: opaque 64-bit handles for every object the host holds, with a
// lease count per handle so that nothing is closed under a running call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/handle_object.hpp"

namespace corvane::abi {

inline constexpr const char* kInvalidHandleMessage = "Invalid, closed or mismatched handle.";
inline constexpr const char* kHandleInUseMessage = "Handle is in use.";

// Base of every object that lives in the table (common/handle_object.hpp).
using corvane::HandleObject;

// A cancellation source the host holds.
class CancellationSource final : public HandleObject {
public:
    std::stop_source& Source() noexcept { return source_; }
    std::stop_token Token() const noexcept { return source_.get_token(); }

private:
    std::stop_source source_;
};

class Handles {
public:
    // A lease on one entry: holds the entry's lease count up until destroyed.
    template <class T>
    class Lease {
    public:
        Lease(int64_t handle, std::shared_ptr<T> value) : handle_(handle), value_(std::move(value)) {}
        Lease(Lease&& other) noexcept : handle_(std::exchange(other.handle_, 0)), value_(std::move(other.value_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease() { Dispose(); }

        void Dispose() noexcept {
            if (handle_ != 0) Handles::Release(std::exchange(handle_, 0));
        }
        int64_t Handle() const noexcept { return handle_; }
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_.get(); }
        const std::shared_ptr<T>& Value() const noexcept { return value_; }

    private:
        int64_t handle_;
        std::shared_ptr<T> value_;
    };

    // Adds an entry with no leases; returns its handle (1, 2, 3, ... never reused).
    static int64_t Add(std::shared_ptr<HandleObject> value, int64_t owner = 0);

    // The object behind `handle` when it is of kind T; otherwise "Invalid, closed or mismatched
    // handle." (code 2).
    template <class T>
    static std::shared_ptr<T> Find(int64_t handle) {
        auto typed = std::dynamic_pointer_cast<T>(FindAny(handle));
        if (!typed) throw AbiError(result::kInvalidHandle, kInvalidHandleMessage);
        return typed;
    }

    template <class T>
    static Lease<T> Borrow(int64_t handle) {
        return Lease<T>(handle, std::static_pointer_cast<T>(BorrowAny(
                                    handle, [](HandleObject& o) { return dynamic_cast<T*>(&o) != nullptr; })));
    }

    // Removes the entry (code 2 when absent or of another kind, code 5 "Handle is in use." while
    // leased), then disposes the object outside the lock.
    template <class T>
    static void Close(int64_t handle) {
        CloseIf(handle, [](HandleObject& o) { return dynamic_cast<T*>(&o) != nullptr; });
    }

    // Removes a manager and every entry it owns, all or nothing (code 5 "Stop active calls
    // before closing the manager." when any of them is leased); disposes the owned objects in
    // the order they were added.
    template <class M>
    static void CloseManager(int64_t handle) {
        CloseOwner(handle, [](HandleObject& o) { return dynamic_cast<M*>(&o) != nullptr; });
    }

    // Whether any entry owned by `owner` satisfies `test` (run under the table lock; it must
    // not block or take other locks).
    static bool AnyOwned(int64_t owner, const std::function<bool(HandleObject&)>& test);

    // Runs `action` with the token of cancellation handle `cancel` (0: never cancelled), holding
    // a lease on it for the length of the call.
    template <class F>
    static decltype(auto) WithCancellation(int64_t cancel, F&& action) {
        if (cancel == 0) return action(std::stop_token{});
        auto lease = Borrow<CancellationSource>(cancel);
        return action(lease->Token());
    }

private:
    static std::shared_ptr<HandleObject> FindAny(int64_t handle);
    static std::shared_ptr<HandleObject> BorrowAny(int64_t handle, bool (*isKind)(HandleObject&));
    static void Release(int64_t handle) noexcept;
    static void CloseIf(int64_t handle, bool (*isKind)(HandleObject&));
    static void CloseOwner(int64_t handle, bool (*isKind)(HandleObject&));
};

}  // namespace corvane::abi

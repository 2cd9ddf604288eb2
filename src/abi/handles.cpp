#include "abi/handles.hpp"

#include <map>
#include <mutex>

namespace corvane::abi {

namespace {

struct Entry {
    std::shared_ptr<HandleObject> value;
    int64_t owner = 0;
    int32_t leases = 0;
};

// One lock guards the counter, the entries and every lease count. It is never held while an
// object is disposed or any device, port or user code runs.
struct Table {
    std::mutex lock;
    int64_t counter = 0;
    std::map<int64_t, Entry> entries;  // ordered by handle, so owned entries come in creation order
};

Table& TheTable() {
    static Table* table = new Table;  // never destroyed: exports may run during process exit
    return *table;
}

Entry& FindLocked(Table& t, int64_t handle, bool (*isKind)(HandleObject&)) {
    auto it = t.entries.find(handle);
    if (it == t.entries.end() || (isKind && !isKind(*it->second.value)))
        throw AbiError(result::kInvalidHandle, kInvalidHandleMessage);
    return it->second;
}

}  // namespace

int64_t Handles::Add(std::shared_ptr<HandleObject> value, int64_t owner) {
    if (!value) throw ArgumentNullError("value");
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    const int64_t handle = ++t.counter;
    t.entries.emplace(handle, Entry{std::move(value), owner, 0});
    return handle;
}

std::shared_ptr<HandleObject> Handles::FindAny(int64_t handle) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    return FindLocked(t, handle, nullptr).value;
}

std::shared_ptr<HandleObject> Handles::BorrowAny(int64_t handle, bool (*isKind)(HandleObject&)) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    Entry& e = FindLocked(t, handle, isKind);
    ++e.leases;
    return e.value;
}

void Handles::Release(int64_t handle) noexcept {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    auto it = t.entries.find(handle);
    if (it != t.entries.end() && it->second.leases > 0) --it->second.leases;
}

void Handles::CloseIf(int64_t handle, bool (*isKind)(HandleObject&)) {
    std::shared_ptr<HandleObject> value;
    {
        Table& t = TheTable();
        std::lock_guard guard(t.lock);
        Entry& e = FindLocked(t, handle, isKind);
        if (e.leases != 0) throw AbiError(result::kBusy, kHandleInUseMessage);
        value = std::move(e.value);
        t.entries.erase(handle);
    }
    value->Dispose();
}

void Handles::CloseOwner(int64_t handle, bool (*isKind)(HandleObject&)) {
    std::vector<std::shared_ptr<HandleObject>> owned;
    {
        Table& t = TheTable();
        std::lock_guard guard(t.lock);
        Entry& manager = FindLocked(t, handle, isKind);
        bool busy = manager.leases != 0;
        for (auto& [h, e] : t.entries)
            if (e.owner == handle && e.leases != 0) busy = true;
        if (busy) throw AbiError(result::kBusy, "Stop active calls before closing the manager.");
        for (auto it = t.entries.begin(); it != t.entries.end();) {
            if (it->second.owner == handle) {
                owned.push_back(std::move(it->second.value));
                it = t.entries.erase(it);
            } else {
                ++it;
            }
        }
        t.entries.erase(handle);
    }
    for (auto& value : owned) value->Dispose();
}

bool Handles::AnyOwned(int64_t owner, const std::function<bool(HandleObject&)>& test) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    for (auto& [h, e] : t.entries)
        if (e.owner == owner && test(*e.value)) return true;
    return false;
}

}  // namespace corvane::abi

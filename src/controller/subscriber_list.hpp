// A list of notification subscribers that is replaced as a whole on every change (compare and
// swap), so that raising a notification takes a consistent snapshot without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace corvane::controller {

template <class Handler>
class SubscriberList {
public:
    struct Entry {
        uint64_t Id;
        Handler Callback;
    };
    using Snapshot = std::shared_ptr<const std::vector<Entry>>;

    SubscriberList() : list_(std::make_shared<const std::vector<Entry>>()) {}
    SubscriberList(const SubscriberList&) = delete;
    SubscriberList& operator=(const SubscriberList&) = delete;

    // Adds `handler` at the end; the id removes it again.
    uint64_t Add(Handler handler) {
        const uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
        Snapshot current = list_.load();
        for (;;) {
            auto next = std::make_shared<std::vector<Entry>>(*current);
            next->push_back(Entry{id, handler});
            if (list_.compare_exchange_weak(current, Snapshot(std::move(next)))) return id;
        }
    }

    // False when no subscriber has that id.
    bool Remove(uint64_t id) {
        Snapshot current = list_.load();
        for (;;) {
            auto next = std::make_shared<std::vector<Entry>>();
            next->reserve(current->size());
            for (const auto& e : *current)
                if (e.Id != id) next->push_back(e);
            if (next->size() == current->size()) return false;
            if (list_.compare_exchange_weak(current, Snapshot(std::move(next)))) return true;
        }
    }

    Snapshot Get() const { return list_.load(); }
    bool Empty() const { return list_.load()->empty(); }

private:
    std::atomic<Snapshot> list_;
    std::atomic<uint64_t> nextId_{1};
};

}  // namespace corvane::controller

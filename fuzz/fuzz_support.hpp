// Shared pieces of the fuzz targets: fields taken from the fuzzer's input, each handed to the code
// under test in its own exact-size heap block (so that a read one byte past it is an ASan error,
// not a read into the next field), loud failure of an invariant, and a meter of the heap bytes
// one call allocates.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace fuzz {

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant violated: %s\n", what);
    std::abort();
}

inline void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

// Reads fields from the front of the input; past its end every field is zero or empty.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : rest_(data, size) {}

    uint8_t Byte() {
        if (rest_.empty()) return 0;
        const uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }

    uint16_t U16() {
        const uint8_t high = Byte();
        const uint8_t low = Byte();
        return static_cast<uint16_t>((high << 8) | low);
    }

    // The next `count` bytes (fewer at the end), copied into a block of exactly that size.
    std::vector<uint8_t> Take(std::size_t count) {
        count = std::min(count, rest_.size());
        std::vector<uint8_t> out(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(count));
        rest_ = rest_.subspan(count);
        return out;
    }

    std::vector<uint8_t> Rest() { return Take(rest_.size()); }

private:
    std::span<const uint8_t> rest_;
};

// Counts every heap byte allocated between construction and Settle (not only the bytes still
// live), so a decoder that sizes a buffer from a length field instead of the data it was given
// is caught even when it frees the buffer again.
class HeapMeter {
public:
    HeapMeter() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
        Check(installed, "allocation hooks could not be installed");
        bytes_ = 0;
        armed_ = true;
    }
    ~HeapMeter() { armed_ = false; }
    HeapMeter(const HeapMeter&) = delete;
    HeapMeter& operator=(const HeapMeter&) = delete;

    // Stops counting and fails when more than `budget` bytes were allocated.
    void Settle(std::size_t budget, const char* what) {
        armed_ = false;
        if (bytes_ > budget) {
            std::fprintf(stderr, "%s allocated %zu bytes, budget %zu\n", what, bytes_.load(), budget);
            Fail("allocation budget exceeded");
        }
    }

    // Room for the thrown error itself: the exception object, its message and the temporaries
    // that compose the message. A fixed amount, independent of the input.
    static constexpr std::size_t kErrorSlack = 4096;

private:
    static void OnMalloc(const volatile void*, std::size_t size) {
        if (armed_) bytes_ += size;
    }
    static void OnFree(const volatile void*) {}

    static inline std::atomic<bool> armed_{false};
    static inline std::atomic<std::size_t> bytes_{0};
};

}  // namespace fuzz

// Base of the device simulators: one pseudo-terminal whose master side the simulator serves
// on its own thread, the slave path being the "serial port" that the library opens.
//
// Linux pseudo-terminal behaviour that shapes this class:
// - When no descriptor of the slave side is open, poll() on the master reports POLLHUP at
//   once and read() fails with EIO, so a server that polls the master would spin between the
//   library's port sessions (the library opens and closes its port for every operation).
//   The simulator therefore keeps one slave descriptor open itself for the life of the
//   terminal; it never reads from it (the library's descriptor is the only reader).
// - That held descriptor is put into raw mode at creation, so nothing is echoed back to the
//   master before the library configures its own descriptor.
// - Closing the master hangs the terminal up: the library's descriptor then polls
//   POLLHUP|POLLERR, reads return 0 and writes fail with EIO, and the slave path vanishes.
//   The HangUp fault and HangUp() do exactly that (the held slave descriptor is closed too).
// - The exclusive flag (TIOCEXCL) that a port layer sets lives on the terminal, not on a
//   descriptor; a well-behaved port layer clears it on close (TIOCNXCL), since the held
//   descriptor keeps the terminal alive between sessions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/fault.hpp"

namespace corvane::sim {

// Which request addresses a device answers. Replies carry the request's address byte.
enum class AddressPolicy {
    OwnOnly,        // only its own address
    OwnAndDefault,  // its own address and the factory address 0x01 (how a host finds a device
                    // whose address it does not know yet)
    Any,            // every address
};

// Which direction of an item a per-item rejection applies to.
enum class Access { Read, Write, ReadWrite };

// One request as the simulator received it.
struct RecordedRequest {
    std::vector<uint8_t> bytes;  // the complete request frame
    std::chrono::steady_clock::time_point receivedAt;
    bool crcValid = false;            // false: ignored by the device
    bool addressed = false;           // addressed to this device (answered)
    bool completed = false;           // handling finished (reply written or dropped)
    std::vector<uint8_t> reply;       // bytes written back, after faults
    std::vector<Fault::Kind> faults;  // faults that applied
};

class Simulator {
public:
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    virtual ~Simulator();

    // Creates the pseudo-terminal (if none) and starts serving. Throws std::system_error when
    // the terminal cannot be created. Calling it while running does nothing.
    void Start();
    // Stops serving and joins the thread; the port disappears. Safe to call more than once.
    void Stop();
    bool Running() const;
    // The slave path (for example /dev/pts/7) to open as a serial port; empty before Start and
    // after a hang-up.
    std::string PortPath() const;

    // Unplugs the device now: the master side closes, the library sees a hang-up, the path
    // vanishes. The serving thread ends; device state is kept.
    void HangUp();
    // Plugs the device in again on a fresh pseudo-terminal (a new path, returned).
    std::string Replug();

    // Fault knobs. `times` requests are affected (kPersistent: until ClearFaults). Every
    // matching fault applies to a request, in the order they were added.
    void AddFault(const Fault& fault, int times = 1, FaultFilter filter = {});
    void ClearFaults();
    std::size_t PendingFaults() const;

    // Request recording (thread-safe; copies). The record keeps the most recent
    // kRequestRecordLimit requests, so that a simulator serving for hours does not pile up every
    // reply it sent; RequestCount and the waits below count every request since the last
    // ClearRequests, including those no longer kept.
    static constexpr std::size_t kRequestRecordLimit = 1024;
    std::vector<RecordedRequest> Requests() const;
    std::size_t RequestCount() const;
    void ClearRequests();
    // Waits until at least `count` requests were received and handled (reply written or dropped).
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until at least `count` requests were received, answered or not (a delayed reply is
    // still pending then).
    bool WaitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;
    // Bytes that formed no request: unknown leading bytes and fragments cut off by a pause (the
    // most recent kRequestRecordLimit of them).
    std::vector<std::vector<uint8_t>> DiscardedInput() const;

    // A partial request is dropped after this pause with no new byte (default 250 ms).
    void SetInterFrameGap(std::chrono::milliseconds gap);
    // Called on the serving thread after each handled request (for logging).
    void SetObserver(std::function<void(const RecordedRequest&)> observer);

    const std::string& Kind() const noexcept { return kind_; }

protected:
    explicit Simulator(std::string kind);

    // How long the request at the start of `pending` is. NeedMore: not known yet; Skip: the
    // first byte cannot start a request.
    struct Scan {
        enum class Result { NeedMore, Complete, Skip } result;
        std::size_t length = 0;
    };
    virtual Scan ScanRequest(std::span<const uint8_t> pending) const = 0;

    // What the device does with one intact request addressed to it.
    struct Reply {
        std::vector<uint8_t> bytes;
        bool send = true;
        std::chrono::microseconds processing{0};  // time the device takes before it answers
        bool awaitTrigger = false;                // wait for the hardware trigger first
        // The state change of the request (a write), applied just before the answer goes out;
        // skipped when a Silence or ErrorReply fault stands in for the device.
        std::function<void()> commit;
        // Lazily produced reply (spectra: generated once the wait is over).
        std::function<std::vector<uint8_t>()> produce;
    };
    virtual bool IsAddressed(std::span<const uint8_t> request) const = 0;
    virtual Reply Handle(std::span<const uint8_t> request) = 0;
    // The refusal frame for the ErrorReply fault.
    virtual std::vector<uint8_t> ErrorFrame(std::span<const uint8_t> request, uint16_t code) const = 0;
    // The item (register) code of a request for fault filters: bytes 2-3 of both register
    // dialects.
    std::optional<uint16_t> ItemOf(std::span<const uint8_t> request) const;
    // Whether a device at `own` answers `requested` under `policy`.
    static bool Answers(AddressPolicy policy, uint8_t own, uint8_t requested) noexcept;

    // Hardware trigger support for subclasses: an optional automatic delay and manual firing.
    std::optional<std::chrono::milliseconds> TriggerDelay() const;
    void SetTriggerDelayInternal(std::optional<std::chrono::milliseconds> delay);
    void FireTriggerInternal();

    // Subclasses call this in their destructor so that the thread never calls into a
    // partly destroyed object.
    void StopFromDestructor() noexcept;

private:
    struct ArmedFault {
        Fault fault;
        int remaining;
        FaultFilter filter;
    };

    void Serve();
    void Process(std::vector<uint8_t>& pending, std::vector<uint8_t>& skipped);
    void HandleOne(std::vector<uint8_t> request);
    // Keeps a fragment for DiscardedInput, dropping the oldest beyond the limit; mutex_ held.
    void KeepDiscarded(std::vector<uint8_t> bytes);
    // Waits up to `duration`; false when the simulator is stopping or hanging up.
    bool Pause(std::chrono::steady_clock::duration duration);
    bool WaitForTrigger();
    // Writes all bytes to the master; false when stopping or the terminal is gone.
    bool WriteAll(std::span<const uint8_t> bytes);
    void CloseTerminal();
    void Wake() const;
    void DrainWake() const;
    bool StopRequested() const { return stop_.load() || hangUpRequested_.load(); }
    std::vector<ArmedFault> TakeFaults(std::span<const uint8_t> request);

    std::string kind_;
    mutable std::mutex mutex_;  // guards everything below that is not atomic
    mutable std::condition_variable handled_;
    std::deque<RecordedRequest> requests_;  // the most recent ones
    std::size_t requestsDropped_ = 0;       // requests recorded before the kept ones
    std::deque<std::vector<uint8_t>> discarded_;
    std::vector<ArmedFault> faults_;
    std::chrono::milliseconds gap_{250};
    std::function<void(const RecordedRequest&)> observer_;
    std::optional<std::chrono::milliseconds> triggerDelay_{std::chrono::milliseconds(50)};
    std::size_t pendingTriggers_ = 0;
    std::string path_;

    int master_ = -1;
    int slave_ = -1;  // held open, see the header comment
    int wake_ = -1;   // eventfd that interrupts every wait of the serving thread
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hangUpRequested_{false};
    std::atomic<bool> running_{false};
};

}  // namespace corvane::sim

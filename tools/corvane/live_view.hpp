// The live view's device side: one thread owns the spectrometer (continuous acquisition, settings
// writes, reconnection after an unplug), another stops a running acquisition on request, and the
// newest spectrum is kept ready as event text for every page. Nothing here waits on a page and
// nothing a page asks for waits on the device: changes are queued and answered when done.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/corvane.h"
#include "reconnect.hpp"
#include "spectrum.hpp"

namespace corvane::tool {

struct ViewSettings {
    int64_t integrationTime = 0;  // microseconds
    int32_t averageTimes = 1;
    int32_t smoothing = 0;
};

// One published spectrum, with its event text prepared once for every page.
struct PublishedSpectrum {
    Spectrum spectrum;
    uint64_t axisVersion = 0;
    std::shared_ptr<const std::string> event;          // "event: spectrum" without the x values
    std::shared_ptr<const std::string> eventWithAxis;  // the same with them
};

class LiveView {
public:
    struct Outcome {
        int status = 200;
        nlohmann::json body;
    };
    using Done = std::function<void(Outcome)>;

    // Takes over `device` (connected on `port` to the instrument `serial`, through `manager`) and
    // closes it at Shutdown. After an unplug the same instrument is looked for on `port` again.
    LiveView(int64_t manager, int64_t device, std::string port, std::string serial, const VX640SensorInfo& sensor,
             ViewSettings settings);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Called from any thread whenever the state or the newest spectrum changed; set before Start.
    void OnChange(std::function<void()> callback) { onChange_ = std::move(callback); }
    void Start();
    // Asks everything to end and wakes every waiter; does not wait.
    void RequestQuit();
    void WaitForQuit();
    // Stops the acquisition and the threads; answers queued changes; closes the device.
    void Shutdown();

    nlohmann::json State() const;
    // The state as an event, prepared once per change; `version` receives its version.
    std::shared_ptr<const std::string> StateEvent(uint64_t& version) const;
    std::shared_ptr<const PublishedSpectrum> Latest() const;
    const std::string& Serial() const { return serial_; }

    // The acquisition runs while at least one page is open.
    void ClientJoined();
    void ClientLeft();

    // Requested changes, answered through `done` (on the device thread, or at once when refused).
    // A running acquisition is stopped at once, whatever its exposure.
    void ChangeSettings(const nlohmann::json& body, Done done);
    void Pause(bool paused, Done done);

private:
    struct Change {
        std::optional<ViewSettings> settings;
        std::optional<bool> paused;
        Done done;
    };

    static void CORVANE_CALL OnSpectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user);
    void Publish(Spectrum spectrum);
    void Loop();
    void Stopper();
    Outcome Apply(const Change& change);
    bool Reconnect();
    void Disconnected(const std::string& why);
    void CloseDevice();
    void Queue(Change change);
    void StopLocked(bool now);
    bool RunnableLocked() const;
    nlohmann::json StateLocked() const;
    void StateChangedLocked();
    void Notify();

    int64_t device_;          // 0 while disconnected; changed only by the device thread
    Connection reconnected_;  // the device once it came back (with a manager of its own)
    const std::string port_, serial_;
    const VX640SensorInfo sensor_;
    std::function<void()> onChange_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ViewSettings settings_;
    bool paused_ = false, running_ = false, quit_ = false, connected_ = true, busy_ = false;
    int clients_ = 0;
    std::deque<Change> changes_;
    std::string error_;      // why the acquisition stopped (stays stopped until a resume or a change)
    std::string unplugged_;  // why the device is gone (the view reconnects by itself)
    std::string callbackError_;
    uint64_t stateVersion_ = 1;
    mutable uint64_t stateEventVersion_ = 0;
    mutable std::shared_ptr<const std::string> stateEvent_;
    std::shared_ptr<const PublishedSpectrum> latest_;
    std::atomic<bool> stopWanted_{false};  // read by the spectrum callback
    std::chrono::steady_clock::time_point hardStopAt_ = std::chrono::steady_clock::time_point::max();
    std::chrono::microseconds runExposure_{0};
    std::atomic<uint64_t> run_{0};
    std::thread loop_, stopper_;

    // Touched by the callback thread only.
    std::deque<std::chrono::steady_clock::time_point> arrivals_;
    uint64_t rateRun_ = 0;
    std::vector<double> lastX_;
    bool lastCalibrated_ = false;
    uint64_t axisVersion_ = 0;
    std::shared_ptr<const std::string> xJson_;
};

}  // namespace corvane::tool

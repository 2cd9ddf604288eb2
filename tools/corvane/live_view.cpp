#include "live_view.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common.hpp"

namespace corvane::tool {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How often a vanished device is looked for again.
constexpr auto kReconnectInterval = std::chrono::milliseconds(500);
// Exposures up to this long may finish when a stop does not need to be at once.
constexpr auto kGracefulStop = std::chrono::seconds(1);
// Time a device may take to send a full spectrum after its exposure (4 KiB at 115200 baud is 0.36 s).
constexpr auto kSendMargin = std::chrono::milliseconds(500);

// Microseconds as milliseconds, as the page shows them: 108 -> "0.108", 20000 -> "20".
std::string Milliseconds(int64_t us) {
    std::string text = fmt::format("{}.{:03}", us / 1000, us % 1000);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

LiveView::Outcome Refusal(int status, const std::string& message) { return {status, json{{"error", message}}}; }

}  // namespace

LiveView::LiveView(int64_t manager, int64_t device, std::string port, std::string serial, const VX640SensorInfo& sensor,
                   ViewSettings settings)
    : device_(device), port_(std::move(port)), serial_(std::move(serial)), sensor_(sensor), settings_(settings) {}

LiveView::~LiveView() { Shutdown(); }

void LiveView::Start() {
    loop_ = std::thread([this] { Loop(); });
    stopper_ = std::thread([this] { Stopper(); });
}

void LiveView::RequestQuit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    StopLocked(false);
}

void LiveView::WaitForQuit() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return quit_; });
}

void LiveView::Shutdown() {
    RequestQuit();
    if (loop_.joinable()) loop_.join();
    if (stopper_.joinable()) stopper_.join();
    CloseDevice();
}

void LiveView::CloseDevice() {
    Connection reconnected;
    int64_t device;
    {
        std::lock_guard lock(mutex_);
        reconnected = std::move(reconnected_);
        device = std::exchange(device_, 0);
    }
    if (reconnected)
        reconnected.Close();
    else if (device != 0)
        VX640Net_DeviceClose(device);
}

// ---- state ----

bool LiveView::RunnableLocked() const { return connected_ && !paused_ && error_.empty() && clients_ > 0 && !quit_; }

json LiveView::StateLocked() const {
    return json{
        {"port", port_},
        {"serial", serial_},
        {"sensor",
         {{"name", sensor_.sensor_name},
          {"pixels", sensor_.pixel_count},
          {"bits", sensor_.ad_resolution},
          {"min_integration_us", sensor_.min_exposure_us},
          {"max_integration_us", sensor_.max_exposure_us}}},
        {"settings", {{"integration_time_us", settings_.integrationTime}, {"average_times", settings_.averageTimes}}},
        // Acquiring, or starting now (the acquisition runs while a page is open).
        {"running", running_ || (RunnableLocked() && changes_.empty())},
        {"paused", paused_},
        {"connected", connected_},
        {"disconnected", unplugged_},
        {"error", error_},
        {"sequence", latest_ ? latest_->spectrum.info.sequence : 0}};
}

json LiveView::State() const {
    std::lock_guard lock(mutex_);
    json state = StateLocked();
    state["pages"] = clients_;
    return state;
}

std::shared_ptr<const std::string> LiveView::StateEvent(uint64_t& version) const {
    std::lock_guard lock(mutex_);
    if (stateEventVersion_ != stateVersion_) {
        stateEvent_ = std::make_shared<const std::string>("event: state\ndata: " + StateLocked().dump() + "\n\n");
        stateEventVersion_ = stateVersion_;
    }
    version = stateVersion_;
    return stateEvent_;
}

std::shared_ptr<const PublishedSpectrum> LiveView::Latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

void LiveView::StateChangedLocked() {
    ++stateVersion_;
    changed_.notify_all();
}

void LiveView::Notify() {
    if (onChange_) onChange_();
}

// ---- pages ----

void LiveView::ClientJoined() {
    {
        std::lock_guard lock(mutex_);
        ++clients_;
        StateChangedLocked();
    }
    Notify();
}

void LiveView::ClientLeft() {
    {
        std::lock_guard lock(mutex_);
        if (--clients_ == 0) StopLocked(false);  // nobody looks: release the device
        StateChangedLocked();
    }
    Notify();
}

void LiveView::Queue(Change change) {
    std::unique_lock lock(mutex_);
    if (quit_) {
        lock.unlock();
        return change.done(Refusal(503, "corvane view is stopping."));
    }
    if (busy_) {
        lock.unlock();
        return change.done(Refusal(409, "Another change is being applied; try again."));
    }
    if (change.settings && !connected_) {
        lock.unlock();
        return change.done(
            Refusal(503, fmt::format("The spectrometer on {} is disconnected; change the settings once it "
                                     "is back.",
                                     port_)));
    }
    if (change.paused && !*change.paused) {
        // A resume needs nothing from the device: the device thread starts the acquisition.
        paused_ = false;
        error_.clear();  // resume also retries a failed acquisition
        StateChangedLocked();
        json state = StateLocked();
        lock.unlock();
        Notify();
        return change.done({200, std::move(state)});
    }
    busy_ = true;
    // Settings are written to the device and a pause holds the spectrum: both end the running
    // acquisition now rather than after its exposure.
    StopLocked(true);
    changes_.push_back(std::move(change));
    changed_.notify_all();
}

void LiveView::ChangeSettings(const json& body, Done done) {
    ViewSettings wanted;
    {
        std::lock_guard lock(mutex_);
        wanted = settings_;
    }
    if (body.contains("integration_time_us")) {
        const json& v = body["integration_time_us"];
        if (!v.is_number_integer() || v.get<int64_t>() < sensor_.min_exposure_us ||
            v.get<int64_t>() > sensor_.max_exposure_us)
            return done(Refusal(
                400, fmt::format("The integration time must be from {} ms to {} ms (in steps of 0.001 ms).",
                                 Milliseconds(sensor_.min_exposure_us), Milliseconds(sensor_.max_exposure_us))));
        wanted.integrationTime = v.get<int64_t>();
    }
    if (body.contains("average_times")) {
        const json& v = body["average_times"];
        if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 128)
            return done(Refusal(400, "The averaging must be a whole number from 1 to 128."));
        wanted.averageTimes = v.get<int32_t>();
    }
    Queue(Change{wanted, std::nullopt, std::move(done)});
}

void LiveView::Pause(bool paused, Done done) { Queue(Change{std::nullopt, paused, std::move(done)}); }

// ---- device thread ----

void LiveView::Loop() {
    std::unique_lock lock(mutex_);
    auto nextAttempt = Clock::now();
    for (;;) {
        if (connected_)
            changed_.wait(lock, [&] { return quit_ || !changes_.empty() || RunnableLocked(); });
        else
            changed_.wait_until(lock, nextAttempt, [&] { return quit_ || !changes_.empty(); });
        if (quit_) break;
        if (!changes_.empty()) {
            Change change = std::move(changes_.front());
            changes_.pop_front();
            lock.unlock();
            Outcome outcome = Apply(change);
            lock.lock();
            busy_ = false;
            StateChangedLocked();
            json state = StateLocked();
            if (outcome.status != 200) state["error"] = outcome.body.value("error", "");
            outcome.body = std::move(state);
            lock.unlock();
            Notify();
            change.done(std::move(outcome));
            lock.lock();
            continue;
        }
        if (!connected_) {
            if (Clock::now() < nextAttempt) continue;
            lock.unlock();
            Reconnect();
            lock.lock();
            nextAttempt = Clock::now() + kReconnectInterval;
            continue;
        }
        stopWanted_ = false;  // any stop asked for from here on stops this run
        hardStopAt_ = Clock::time_point::max();
        ++run_;
        running_ = true;
        callbackError_.clear();
        Parameters p{settings_.integrationTime, settings_.averageTimes, settings_.smoothing};
        runExposure_ = std::chrono::microseconds(p.integration_time * p.average_times);
        const int64_t device = device_;
        StateChangedLocked();
        lock.unlock();
        Notify();
        const int32_t rc = VX640_ReadSpectra(device, &p, 0, &LiveView::OnSpectrum, this);
        const std::string message = rc == VX640NET_OK ? std::string() : LastError();
        if (rc == VX640NET_IO_ERROR) Disconnected(message);
        lock.lock();
        running_ = false;
        if (rc != VX640NET_IO_ERROR && (!callbackError_.empty() || rc != VX640NET_OK)) {
            // Stays stopped until the page resumes or changes a setting.
            error_ = !callbackError_.empty() ? callbackError_ : message;
            std::fprintf(stderr, "corvane view: acquisition stopped: %s\n", error_.c_str());
        }
        StateChangedLocked();
        lock.unlock();
        Notify();
        lock.lock();
    }
    running_ = false;
    while (!changes_.empty()) {
        Change change = std::move(changes_.front());
        changes_.pop_front();
        lock.unlock();
        change.done(Refusal(503, "corvane view is stopping."));
        lock.lock();
    }
    StateChangedLocked();
    lock.unlock();
    Notify();
}

// A stop with `now` (a change the page waits for) interrupts the running exposure at once. Any
// other stop (the last page left, the view ends) lets a short exposure finish, so that the run
// ends at a spectrum with no request left unanswered on the line for the next program; a long
// exposure is interrupted at once all the same. Caller holds mutex_.
void LiveView::StopLocked(bool now) {
    auto at = Clock::now();
    if (!now && runExposure_ <= kGracefulStop) at += runExposure_ + kSendMargin;
    if (!stopWanted_ || at < hardStopAt_) hardStopAt_ = at;
    stopWanted_ = true;
    changed_.notify_all();
}

// VX640_StopReading waits for the acquisition to end, so it runs here and never on a thread that
// serves pages. A stop asked for just before the acquisition takes the device finds nothing to
// stop: it is repeated until the acquisition has ended.
void LiveView::Stopper() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return (quit_ && !running_) || (running_ && stopWanted_); });
        if (!running_) break;
        // Until then the spectrum callback may end the run by itself.
        while (running_ && Clock::now() < hardStopAt_) changed_.wait_until(lock, hardStopAt_);
        if (!running_) continue;
        const int64_t device = device_;
        lock.unlock();
        VX640_StopReading(device);
        lock.lock();
        changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !running_; });
    }
}

LiveView::Outcome LiveView::Apply(const Change& change) {
    if (change.paused) {
        std::lock_guard lock(mutex_);
        paused_ = true;
        return {};
    }
    int64_t device;
    {
        std::lock_guard lock(mutex_);
        if (!connected_) return Refusal(503, fmt::format("The spectrometer on {} is disconnected.", port_));
        device = device_;
    }
    const ViewSettings& wanted = *change.settings;
    int32_t rc = VX640_SetIntegrationTime(device, wanted.integrationTime);
    if (rc == VX640NET_OK) rc = VX640_SetAverageTimes(device, wanted.averageTimes);
    const std::string failure = rc == VX640NET_OK ? std::string() : LastError();
    Parameters stored{};
    const bool known = VX640_GetAcquisitionParameters(device, &stored) == VX640NET_OK;
    if (rc == VX640NET_IO_ERROR) Disconnected(failure);
    std::lock_guard lock(mutex_);
    if (known) settings_ = ViewSettings{stored.integration_time, stored.average_times, stored.smoothing_coefficient};
    if (!failure.empty()) return Refusal(502, failure);
    error_.clear();  // a change restarts a failed acquisition
    return {};
}

void LiveView::Disconnected(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
        unplugged_ = why;
        StateChangedLocked();
    }
    // Nothing runs on the device now: the stopper only acts while an acquisition runs.
    CloseDevice();
    std::fprintf(stderr, "corvane view: %s on %s went away (%s); waiting for it to come back\n", serial_.c_str(),
                 port_.c_str(), why.c_str());
    Notify();
}

// The same instrument only, by the rule the long-running commands share (reconnect.hpp): another
// device on the port is not this one, and the page shows why it was not taken. Only the view's own
// port is tried: probing the machine's other ports would write to devices of other programs.
bool LiveView::Reconnect() {
    std::string why;
    Connection c = Connection::Open(VX640NET_PROTOCOL_VX640, port_, serial_, 0, why);
    int64_t integrationTime = 0;
    int32_t averageTimes = 0;
    Parameters stored{};
    int32_t rc = c ? VX640NET_OK : VX640NET_NOT_FOUND;
    if (rc == VX640NET_OK) rc = VX640_GetIntegrationTime(c.device(), &integrationTime);
    if (rc == VX640NET_OK) rc = VX640_GetAverageTimes(c.device(), &averageTimes);
    if (rc == VX640NET_OK) rc = VX640_GetAcquisitionParameters(c.device(), &stored);
    if (rc != VX640NET_OK) {
        if (why.empty()) why = LastError();
        bool changed = false;
        {
            std::lock_guard lock(mutex_);
            if (unplugged_ != why && !why.empty()) {
                unplugged_ = why;
                StateChangedLocked();
                changed = true;
            }
        }
        if (changed) Notify();
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        reconnected_ = std::move(c);
        device_ = reconnected_.device();
        connected_ = true;
        unplugged_.clear();
        error_.clear();
        settings_ = ViewSettings{stored.integration_time, stored.average_times, stored.smoothing_coefficient};
        StateChangedLocked();
    }
    std::fprintf(stderr, "corvane view: %s is back on %s\n", serial_.c_str(), port_.c_str());
    Notify();
    return true;
}

// ---- spectra ----

void CORVANE_CALL LiveView::OnSpectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user) {
    auto* self = static_cast<LiveView*>(user);
    try {
        self->Publish(CopySpectrum(info, raw, values, x));
    } catch (const std::exception& e) {
        std::lock_guard lock(self->mutex_);
        self->callbackError_ = e.what();
        self->stopWanted_ = true;
    }
    // Stops a run that started after a stop was asked for, at its first spectrum.
    if (self->stopWanted_) VX640_StopReading(self->device_);
}

void LiveView::Publish(Spectrum spectrum) {
    auto s = std::make_shared<PublishedSpectrum>();
    s->spectrum = std::move(spectrum);
    const FrameInfo& info = s->spectrum.info;
    const bool calibrated = info.wavelength_calibrated != 0;
    if (s->spectrum.x != lastX_ || calibrated != lastCalibrated_) {
        lastX_ = s->spectrum.x;
        lastCalibrated_ = calibrated;
        ++axisVersion_;
        xJson_ = std::make_shared<const std::string>(json(s->spectrum.x).dump());
    }
    s->axisVersion = axisVersion_;

    // Spectra per second over the last two seconds of arrivals of this run.
    const auto now = Clock::now();
    if (const uint64_t run = run_.load(); run != rateRun_) {
        arrivals_.clear();
        rateRun_ = run;
    }
    arrivals_.push_back(now);
    while (arrivals_.size() > 2 && now - arrivals_.front() > std::chrono::seconds(2)) arrivals_.pop_front();
    double rate = 0;
    if (arrivals_.size() >= 2)
        rate = static_cast<double>(arrivals_.size() - 1) /
               std::chrono::duration<double>(arrivals_.back() - arrivals_.front()).count();

    // Saturation: raw samples at the sensor's full scale (the A/D converter's largest value).
    const int bits = info.ad_resolution > 0 ? info.ad_resolution : sensor_.ad_resolution;
    const int64_t fullScale = bits > 0 && bits < 32 ? (int64_t{1} << bits) - 1 : 0;
    int64_t saturated = 0;
    if (fullScale > 0)
        for (int32_t v : s->spectrum.raw) saturated += v >= fullScale;

    json head{{"sequence", info.sequence},
              {"timestamp_ms", info.timestamp_ms},
              {"integration_time_us", info.integration_time},
              {"average_times", info.average_times},
              {"calibrated", calibrated},
              {"start_pixel", info.start_pixel},
              {"rate", rate},
              {"full_scale", fullScale},
              {"saturated", saturated},
              {"values", s->spectrum.values}};
    std::string text = "event: spectrum\ndata: " + head.dump();
    text.pop_back();
    s->event = std::make_shared<const std::string>(text + "}\n\n");
    s->eventWithAxis = std::make_shared<const std::string>(text + ",\"x\":" + *xJson_ + "}\n\n");

    {
        std::lock_guard lock(mutex_);
        latest_ = std::move(s);
        changed_.notify_all();
    }
    Notify();
}

}  // namespace corvane::tool

// corvane serve: keeps every instrument on the machine online and publishes it to an MQTT 5
// broker. A scanner finds the spectrometers and boards on the watched ports; each instrument,
// known by its serial number, has a worker thread that owns its connection, runs its acquisition
// and applies its commands. Retained state (service and instrument status, settings, wavelengths,
// discovery messages) is kept here and published again after every connect to the broker.
#include "commands.hpp"
#include "common.hpp"
#include "parameters.hpp"
#include "reconnect.hpp"
#include "serve_config.hpp"
#include "serve_mqtt.hpp"
#include "spectrum.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::tool {

namespace {

using namespace serve;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Samples and wavelengths are copied out of memory byte for byte, so the int32le, float32le and
// float64le content types below hold only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "binary payloads are written as little-endian");

constexpr const char* kJson = "application/json";
constexpr const char* kInt32Samples = "application/octet-stream; format=int32le";
constexpr const char* kFloat32Samples = "application/octet-stream; format=float32le";
constexpr const char* kFloat64Wavelengths = "application/octet-stream; format=float64le";
// A port that did not answer (or holds an instrument not served) is tried again after this long
// even when its node did not change.
constexpr auto kProbeRetry = std::chrono::seconds(30);
// Boards and idle spectrometers are checked this often, so that an unplug is noticed.
constexpr auto kHealthCheck = std::chrono::seconds(2);

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string ModeName(AcquisitionMode m) {
    switch (m) {
        case AcquisitionMode::Continuous: return "continuous";
        case AcquisitionMode::Interval: return "interval";
        case AcquisitionMode::Command: return "command";
    }
    return "continuous";
}

std::string SnakeCase(std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The tool's writable parameters that are reachable over MQTT: never a protected one, and not the
// three acquisition settings, which have their own keys.
const Parameter* FindWritable(const std::string& key) {
    for (const auto& p : ParameterTable()) {
        if (!p.set || p.protectedWrite || SnakeCase(p.name) != key) continue;
        const std::string name = p.name;
        // These three are range-checked by ApplySettings and written through WriteAcquisition,
        // which keeps parameters_ in step; handing out their rows would open a second way in that
        // bypasses both.
        if (name == "integration-time" || name == "average-times" || name == "smoothing") return nullptr;
        return &p;
    }
    return nullptr;
}

// Separate from FindWritable so that ApplySettings can answer that a setting is protected and not
// merely unknown.
const Parameter* FindProtected(const std::string& key) {
    for (const auto& p : ParameterTable())
        if (p.protectedWrite && SnakeCase(p.name) == key) return &p;
    return nullptr;
}

// The text the tool's parameter rows parse: numbers and text as they are, booleans as 1/0.
std::optional<std::string> ValueText(const json& v) {
    // For example, true becomes 1, the number 20 becomes the text 20 and a string passes
    // unchanged; null, arrays and objects give nullopt, which the caller reports as a refusal.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_float()) return fmt::format("{}", v.get<double>());
    return std::nullopt;
}

struct Command {
    enum class Kind { Settings, LedDuty, Acquire } kind;
    json body;
    int channel = 0;
    std::string responseTopic, correlation;
};

class Service;

// One instrument, known by its serial number for the life of the service.
class Instrument {
public:
    Instrument(Service& service, std::string serial, int32_t protocol);
    // Joins the worker before any member it uses is destroyed.
    ~Instrument() { Stop(); }

    const std::string& serial() const { return serial_; }
    int32_t protocol() const { return protocol_; }
    // Hands over a fresh connection (the instrument is back online on c.port()).
    void Attach(Connection c);
    void Enqueue(Command command);
    void Stop();

private:
    void Run();
    // Runs while the connection works; returns the failure that ended it.
    std::string Serve();
    std::string ServeSpectrometer();
    std::string ServeBoard();
    bool WaitForWork(Clock::duration timeout);
    std::optional<Command> TakeCommand();
    void Reply(const Command& c, bool applied, const std::string& reason, json extra = json::object());
    void ApplySettings(const Command& c);
    void ApplyLedDuty(const Command& c);
    std::string ApplyConfiguredSettings();
    std::string WriteAcquisition(const Parameters& p);
    json ReadSettings();
    void PublishStatus(bool online, const std::string& error);
    void PublishSettings();
    void PublishSpectrum(const FrameInfo& info, const int32_t* raw, const int32_t* values, const double* x);
    void PublishDiscovery();
    static void CORVANE_CALL OnSpectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user);
    std::string Topic(const std::string& leaf) const;

    Service& service_;
    const std::string serial_;
    const int32_t protocol_;
    const AcquisitionConfig& acquisition_;

    // Guards commands_, incoming_ and stop_, through which other threads reach the worker. The
    // worker releases it before it talks to the device, so a slow reading does not block Enqueue.
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Command> commands_;
    // A connection waiting to be picked up by Run. If another is attached before that, it replaces
    // this one, and the move assignment closes the old connection.
    std::optional<Connection> incoming_;
    bool stop_ = false;

    // Owned by the worker thread.
    Connection connection_;
    std::string port_;
    VX640SensorInfo sensor_{};
    // The acquisition settings last read from the device or accepted by it; WriteAcquisition
    // writes only what differs from them.
    Parameters parameters_{};
    json settings_ = json::object();
    std::string lastError_;
    std::atomic<int64_t> sequence_{0};  // published spectra, contiguous across reconnects
    Clock::time_point lastPublished_{};
    Clock::time_point lastPeak_{};
    std::vector<double> wavelengths_;
    std::string calibration_;
    std::vector<unsigned char> payload_;
    // Already quoted and escaped, because PublishSpectrum pastes it into hand-written JSON.
    // serial_ must stay declared above this field and spectrumTopic_, since both are initialised
    // from it.
    const std::string serialJson_ = json(serial_).dump();
    const std::string spectrumTopic_ = Topic("spectrum");
    // True while a continuous read may be running, which tells Enqueue and Stop that the read has
    // to be interrupted.
    std::atomic<bool> reading_{false};
    // Atomic because Enqueue and Stop read it from other threads; 0 while no connection is being
    // served.
    std::atomic<int64_t> device_{0};
    std::thread thread_;
};

class Service {
public:
    // Keeps a reference to `config`, so the Config must outlive the service; RunServe declares it
    // first.
    explicit Service(const Config& config, const std::string& password)
        : config_(config), base_(config.BaseTopic()), mqtt_(config, password) {}

    const Config& config() const { return config_; }
    const std::string& base() const { return base_; }
    MqttClient& mqtt() { return mqtt_; }
    int qos() const { return config_.broker.qos; }

    // Publishes a retained message and keeps it for the next connect (an empty payload clears it).
    void Retain(const std::string& topic, const std::string& payload, PublishOptions options) {
        // The caller's choice is overridden for these two: whatever goes into the map is sent
        // retained and with QoS 1.
        options.retain = true;
        options.qos = 1;
        {
            std::lock_guard lock(retainedMutex_);
            // Stored before it is sent, so a message that finds no broker connection still goes
            // out with RepublishRetained. The map keeps one message per topic, the latest.
            retained_[topic] = {payload, options};
        }
        mqtt_.Publish(topic, payload, options);
    }
    void RetainJson(const std::string& topic, const json& document) {
        PublishOptions o;
        o.contentType = kJson;
        o.utf8 = true;
        Retain(topic, document.dump(), o);
    }

    void MarkOffline(const std::string& serial) {
        std::lock_guard lock(rosterMutex_);
        roster_.MarkOffline(serial);
        scanWake_.notify_all();
    }
    void MarkOnline(const std::string& serial, const std::string& port) {
        std::lock_guard lock(rosterMutex_);
        roster_.MarkOnline(serial, port);
    }

    void Run();

private:
    json ServiceStatus(const std::string& state, const std::string& reason) const {
        json doc{{"state", state}, {"host", config_.hostName}, {"since", UtcNow()}, {"version", Version()}};
        if (!reason.empty()) doc["reason"] = reason;
        return doc;
    }
    static std::string Version() {
        char version[64] = {};
        size_t required = 0;
        return VX640Net_GetVersion(version, sizeof version, &required) == VX640NET_OK ? version : "unknown";
    }
    void RepublishRetained();
    void OnMessage(const IncomingMessage& m);
    void Scan();
    std::vector<std::string> CandidatePorts() const;
    void Adopt(Connection c);

    const Config& config_;
    const std::string base_;
    MqttClient mqtt_;

    std::mutex retainedMutex_;
    std::map<std::string, std::pair<std::string, PublishOptions>> retained_;

    // Guards roster_, instruments_ and stopping_. Stopping an instrument waits for its worker,
    // which may itself want this mutex in MarkOnline or MarkOffline, so do not hold it across
    // Instrument::Stop.
    std::mutex rosterMutex_;
    InstrumentRoster roster_;
    std::map<std::string, std::unique_ptr<Instrument>> instruments_;  // by serial number
    std::condition_variable scanWake_;
    bool stopping_ = false;

    // Identifies the device node as it was when probed. Replugging normally makes a new node with
    // another inode or change time, and Scan then probes it without waiting.
    struct ProbeRecord {
        dev_t rdev = 0;
        ino_t ino = 0;
        timespec ctime{};
        Clock::time_point at;
    };
    // This and ignored_ are used only by Scan and Adopt, both on the thread that is in
    // Service::Run, so they have no lock.
    std::map<std::string, ProbeRecord> probed_;  // ports that need not be probed again yet
    std::set<std::string> ignored_;              // serial numbers not served (logged once)
};

// ---- the instrument ----

Instrument::Instrument(Service& service, std::string serial, int32_t protocol)
    : service_(service),
      serial_(std::move(serial)),
      protocol_(protocol),
      acquisition_(service.config().AcquisitionFor(serial_)) {
    // Started last, in the body, so the worker finds the other members initialised. It waits in
    // Run until Attach hands it a connection.
    thread_ = std::thread([this] { Run(); });
}

std::string Instrument::Topic(const std::string& leaf) const {
    return service_.base() + "/" + TopicLevel(serial_) + "/" + leaf;
}

void Instrument::Attach(Connection c) {
    {
        std::lock_guard lock(mutex_);
        incoming_ = std::move(c);
    }
    wake_.notify_all();
}

void Instrument::Enqueue(Command command) {
    {
        std::lock_guard lock(mutex_);
        if (commands_.size() >= 64) return;  // a flood of commands is not queued without bound
        commands_.push_back(std::move(command));
    }
    wake_.notify_all();
    // A continuous acquisition gives the device back between two spectra.
    if (reading_) VX640_StopReading(device_);
}

// Runs twice in a normal shutdown, from Service::Run and again from the destructor; joinable()
// makes the second call harmless. The worker must not call it, since it would wait for itself.
void Instrument::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (reading_) VX640_StopReading(device_);
    if (thread_.joinable()) thread_.join();
}

// False means stop. True means either that a command is waiting or that the time ran out, and the
// caller finds out which with TakeCommand. A zero timeout only looks.
bool Instrument::WaitForWork(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout, [this] { return stop_ || !commands_.empty(); });
    return !stop_;
}

// Hands out the oldest command by value, so the lock is free again while the command runs.
std::optional<Command> Instrument::TakeCommand() {
    std::lock_guard lock(mutex_);
    if (commands_.empty()) return std::nullopt;
    Command c = std::move(commands_.front());
    commands_.pop_front();
    return c;
}

// Each round takes one connection, serves it until it fails, and tries the same port once more. If
// that fails too, the instrument is marked offline and waits for the scanner to find it and call
// Attach.
void Instrument::Run() {
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || incoming_.has_value(); });
            if (stop_) break;
            connection_ = std::move(*incoming_);
            incoming_.reset();
        }
        port_ = connection_.port();
        device_ = connection_.device();
        service_.MarkOnline(serial_, port_);
        const std::string failure = Serve();
        device_ = 0;
        connection_.Close();
        bool stopping;
        {
            std::lock_guard lock(mutex_);
            stopping = stop_;
        }
        // On a stop nothing is published here; Service::Run rewrites the retained status messages
        // itself.
        if (stopping) break;
        lastError_ = failure;
        Log(fmt::format("{} {}: offline ({})", ProtocolName(protocol_), serial_, failure));
        PublishStatus(false, failure);
        // A passing failure leaves the instrument where it was: look there once at once.
        std::string why;
        // The roster still lists the instrument as online during this attempt, so the scanner
        // keeps off the port. Only after the attempt fails does MarkOffline open the port to
        // scans.
        if (Connection again = FindBySerial(protocol_, serial_, port_, {}, 0)) {
            Attach(std::move(again));
            continue;
        }
        service_.MarkOffline(serial_);
    }
    connection_.Close();
}

std::string Instrument::Serve() {
    lastError_.clear();
    return protocol_ == VX640NET_PROTOCOL_VX640 ? ServeSpectrometer() : ServeBoard();
}

// Writes the acquisition settings to the device (as `corvane set` does) and keeps them as the
// parameters of every later acquisition; empty on success, else the library's message.
std::string Instrument::WriteAcquisition(const Parameters& p) {
    // parameters_ is updated after each accepted write, not at the end. If the integration time is
    // taken and the average count refused, it holds the new time and the old count, just as the
    // device does.
    if (p.integration_time != parameters_.integration_time) {
        if (VX640_SetIntegrationTime(device_, p.integration_time) != VX640NET_OK) return LastError();
        parameters_.integration_time = p.integration_time;
    }
    if (p.average_times != parameters_.average_times) {
        if (VX640_SetAverageTimes(device_, p.average_times) != VX640NET_OK) return LastError();
        parameters_.average_times = p.average_times;
    }
    if (p.smoothing_coefficient != parameters_.smoothing_coefficient) {
        if (VX640_SetSmoothingCoefficient(device_, p.smoothing_coefficient) != VX640NET_OK) return LastError();
        parameters_.smoothing_coefficient = p.smoothing_coefficient;
    }
    return {};
}

std::string Instrument::ApplyConfiguredSettings() {
    // Fills parameters_ with the device's present values, the baseline against which
    // WriteAcquisition decides what to write. Settings absent from the configuration thus keep the
    // device's value.
    if (VX640_GetAcquisitionParameters(device_, &parameters_) != VX640NET_OK) return LastError();
    Parameters p = parameters_;
    if (acquisition_.integrationTimeUs) p.integration_time = *acquisition_.integrationTimeUs;
    if (acquisition_.averageTimes) p.average_times = *acquisition_.averageTimes;
    if (acquisition_.smoothingCoefficient) p.smoothing_coefficient = *acquisition_.smoothingCoefficient;
    // A refusal is logged and the instrument still goes online with the values it has; only the
    // failed query above ends the connection.
    if (const std::string failure = WriteAcquisition(p); !failure.empty())
        Log(fmt::format("VX640 {}: the configured acquisition settings are refused: {}", serial_, failure));
    return {};
}

json Instrument::ReadSettings() {
    json s = json::object();
    if (protocol_ == VX640NET_PROTOCOL_QB730) {
        std::array<int32_t, QB730_LED_CHANNEL_COUNT> duties{};
        size_t count = 0;
        // If the query fails, the key is missing rather than filled with zeros; PublishSettings
        // and ServeBoard allow for that.
        if (QB730_GetLedDuty(device_, duties.data(), duties.size(), &count) == VX640NET_OK) s["led_duties"] = duties;
        return s;
    }
    s["integration_time_us"] = parameters_.integration_time;
    s["average_times"] = parameters_.average_times;
    s["smoothing_coefficient"] = parameters_.smoothing_coefficient;
    for (const auto& row : ParameterTable()) {
        // FindWritable leaves out the three acquisition settings, which were entered above from
        // parameters_ under their MQTT keys.
        if (!row.set || row.protectedWrite || !row.get || FindWritable(SnakeCase(row.name)) == nullptr) continue;
        json value;
        if (!Attempt([&] { value = row.get(device_); })) s[SnakeCase(row.name)] = value;
    }
    return s;
}

void Instrument::PublishStatus(bool online, const std::string& error) {
    json doc{{"state", online ? "online" : "offline"},
             {"serial_number", serial_},
             {"kind", ProtocolName(protocol_)},
             {"port", port_},
             {"host", service_.config().hostName},
             {"since", UtcNow()},
             {"firmware_version", connection_.firmware()},
             {"settings", settings_},
             {"last_error", error.empty() ? json(nullptr) : json(error)},
             {"spectra_published", sequence_.load()}};
    if (protocol_ == VX640NET_PROTOCOL_VX640) {
        doc["sensor"] = SensorJson(sensor_);
        doc["acquisition"] = {{"mode", ModeName(acquisition_.mode)},
                              {"interval_s", acquisition_.intervalSeconds},
                              {"max_rate_hz", acquisition_.maxRateHz}};
    }
    service_.RetainJson(Topic("status"), doc);
}

void Instrument::PublishSettings() {
    service_.RetainJson(Topic("settings"), settings_);
    // A board also gets one plain-text topic per channel, the state topic that PublishDiscovery
    // announces for its slider; the payload is the bare number, such as 500.
    if (protocol_ == VX640NET_PROTOCOL_QB730 && settings_.contains("led_duties")) {
        PublishOptions o;
        o.contentType = "text/plain";
        o.utf8 = true;
        for (size_t i = 0; i < settings_["led_duties"].size(); ++i)
            service_.Retain(Topic(fmt::format("led/{}/duty", i)), settings_["led_duties"][i].dump(), o);
    }
}

void Instrument::Reply(const Command& c, bool applied, const std::string& reason, json extra) {
    json doc = std::move(extra);
    doc["result"] = applied ? "applied" : "refused";
    doc["serial_number"] = serial_;
    if (!reason.empty()) doc["reason"] = reason;
    if (!applied) Log(fmt::format("{} {}: command refused: {}", ProtocolName(protocol_), serial_, reason));
    PublishOptions o;
    o.qos = 1;
    o.contentType = kJson;
    o.utf8 = true;
    o.correlationData = c.correlation;
    service_.mqtt().Publish(c.responseTopic.empty() ? Topic("reply") : c.responseTopic, doc.dump(), o);
}

// Works in two passes: the loop checks each key and collects the changes in `p` and `writes`, and
// only then is the device written. A return from inside the loop therefore leaves the device as it
// was.
void Instrument::ApplySettings(const Command& c) {
    if (protocol_ != VX640NET_PROTOCOL_VX640) return Reply(c, false, "a board has no settings; use led/<n>/duty/set");
    if (!c.body.is_object() || c.body.empty())
        return Reply(c, false, "the command must be a JSON object of settings, e.g. {\"integration_time_us\": 20000}");
    // Everything is checked before anything is written.
    Parameters p = parameters_;
    bool acquisition = false;
    std::vector<std::pair<const Parameter*, std::string>> writes;
    for (const auto& [key, value] : c.body.items()) {
        if (key == "integration_time_us" || key == "average_times" || key == "smoothing_coefficient") {
            // A number with a decimal point, even 20000.0, parses as a float and is refused.
            if (!value.is_number_integer()) return Reply(c, false, key + " must be a whole number");
            const int64_t v = value.get<int64_t>();
            if (key == "integration_time_us") {
                if (v < sensor_.min_exposure_us || v > sensor_.max_exposure_us)
                    return Reply(c, false,
                                 fmt::format("integration_time_us: {} is outside {}..{} for sensor {}", v,
                                             sensor_.min_exposure_us, sensor_.max_exposure_us, sensor_.sensor_name));
                p.integration_time = v;
            } else if (key == "average_times") {
                // Compared as 64-bit before the cast, because 4294967297 cut to 32 bits would
                // become 1 and pass.
                if (v < 1 || v > 128) return Reply(c, false, fmt::format("average_times: {} is outside 1..128", v));
                p.average_times = static_cast<int32_t>(v);
            } else {
                if (v < 0 || v > 10)
                    return Reply(c, false, fmt::format("smoothing_coefficient: {} is outside 0..10", v));
                p.smoothing_coefficient = static_cast<int32_t>(v);
            }
            acquisition = true;
            continue;
        }
        // Asked before FindWritable, which returns null for protected and unknown keys alike.
        if (FindProtected(key) != nullptr)
            return Reply(c, false, key + " is a protected setting and cannot be written over MQTT");
        const Parameter* row = FindWritable(key);
        if (row == nullptr) return Reply(c, false, "unknown or read-only setting " + key);
        const auto text = ValueText(value);
        if (!text) return Reply(c, false, key + " must be a number, true/false or a text");
        writes.emplace_back(row, *text);
    }
    if (acquisition)
        if (const std::string failure = WriteAcquisition(p); !failure.empty()) {
            // Some values may already have been written, so the settings are collected again,
            // published and put in the reply to show what took effect.
            settings_ = ReadSettings();
            PublishSettings();
            return Reply(c, false, failure, {{"settings", settings_}});
        }
    for (const auto& write : writes)
        if (auto failure = Attempt([&] { write.first->set(device_, write.second, std::string()); })) {
            settings_ = ReadSettings();
            PublishSettings();
            return Reply(c, false, *failure, {{"settings", settings_}});
        }
    settings_ = ReadSettings();
    PublishSettings();
    PublishStatus(true, lastError_);
    Log(fmt::format("VX640 {}: settings applied: {}", serial_, c.body.dump()));
    Reply(c, true, {}, {{"settings", settings_}});
}

void Instrument::ApplyLedDuty(const Command& c) {
    if (protocol_ != VX640NET_PROTOCOL_QB730) return Reply(c, false, "a spectrometer has no LED channels");
    if (c.channel < 0 || c.channel >= QB730_LED_CHANNEL_COUNT)
        return Reply(c, false,
                     fmt::format("LED channel {} does not exist (0..{})", c.channel, QB730_LED_CHANNEL_COUNT - 1));
    // {"duty": N} or the bare number (what Home Assistant sends).
    const json& v = c.body.is_object() && c.body.contains("duty") ? c.body["duty"] : c.body;
    // Both forms, {"duty": 500} and 500, end up in `v`; an object without duty is refused here
    // because it is not a number.
    if (!v.is_number_integer()) return Reply(c, false, "the duty must be a whole number, e.g. {\"duty\": 500}");
    const int64_t duty = v.get<int64_t>();
    if (duty < 0 || duty > QB730_LED_DUTY_MAX)
        return Reply(c, false, fmt::format("duty: {} is outside 0..{}", duty, QB730_LED_DUTY_MAX));
    // Lies outside the valid range 0..QB730_LED_DUTY_MAX, so a read-back that was not filled in
    // cannot pass for the requested duty.
    int32_t readBack = -1;
    if (QB730_SetLedDuty(device_, c.channel, static_cast<int32_t>(duty), &readBack) != VX640NET_OK)
        return Reply(c, false, LastError());
    // Done before the comparison, so that the state topics show what the board holds even when the
    // command is then refused.
    settings_ = ReadSettings();
    PublishSettings();
    json extra{{"channel", c.channel}, {"duty", duty}, {"read_back", readBack}};
    if (readBack != duty)
        return Reply(c, false, fmt::format("the board reads back {} instead of {}", readBack, duty), extra);
    Log(fmt::format("QB730 {}: LED channel {} duty {}", serial_, c.channel, duty));
    Reply(c, true, {}, extra);
}

std::string Instrument::ServeBoard() {
    settings_ = ReadSettings();
    PublishStatus(true, {});
    PublishSettings();
    PublishDiscovery();
    Log(fmt::format("QB730 {}: online on {}", serial_, port_));
    // Wakes for a command or after kHealthCheck. A command is handled and the loop starts over;
    // only a wait that ends without one leads to the query below.
    while (WaitForWork(kHealthCheck)) {
        if (auto c = TakeCommand()) {
            if (c->kind == Command::Kind::LedDuty)
                ApplyLedDuty(*c);
            else
                Reply(*c, false, "a board takes led/<n>/duty/set commands only");
            continue;
        }
        std::array<int32_t, QB730_LED_CHANNEL_COUNT> duties{};
        size_t count = 0;
        // This one query has two uses: a failure shows that the board is gone, and a difference
        // from settings_ is published, as when a duty changed without a command from here.
        if (QB730_GetLedDuty(device_, duties.data(), duties.size(), &count) != VX640NET_OK) return LastError();
        if (json(duties) != settings_["led_duties"]) {
            settings_["led_duties"] = duties;
            PublishSettings();
        }
    }
    return {};
}

std::string Instrument::ServeSpectrometer() {
    // The sensor data comes first: ApplySettings takes the exposure limits from it, and the read
    // buffers their size.
    sensor_ = {};
    sensor_.struct_size = sizeof sensor_;
    if (VX640_GetSensorInfo(device_, &sensor_) != VX640NET_OK) return LastError();
    if (std::string failure = ApplyConfiguredSettings(); !failure.empty()) return failure;
    settings_ = ReadSettings();
    // Makes the first spectrum with samples after a reconnect send the wavelengths again.
    wavelengths_.clear();
    PublishStatus(true, {});
    PublishSettings();
    PublishDiscovery();
    Log(fmt::format("VX640 {}: online on {} ({}, {} mode)", serial_, port_, sensor_.sensor_name,
                    ModeName(acquisition_.mode)));

    // Empties the queue. An empty result means carry on; any other text is a failure that ends
    // this connection.
    const auto handleCommands = [&]() -> std::string {
        while (auto c = TakeCommand()) {
            switch (c->kind) {
                case Command::Kind::Settings: ApplySettings(*c); break;
                case Command::Kind::LedDuty: ApplyLedDuty(*c); break;
                case Command::Kind::Acquire: {
                    if (acquisition_.mode == AcquisitionMode::Continuous) {
                        Reply(*c, false, "the acquisition is continuous");
                        break;
                    }
                    FrameInfo info{};
                    info.struct_size = sizeof info;
                    // At least one element: a pixel count of 0 would give empty buffers, and a
                    // negative one, cast to size_t, a huge size.
                    const size_t n = static_cast<size_t>(std::max(sensor_.pixel_count, 1));
                    std::vector<int32_t> raw(n), values(n);
                    std::vector<double> x(n);
                    if (VX640_ReadSpectraOnce(device_, &parameters_, 0, &info, raw.data(), values.data(), x.data(),
                                              n) != VX640NET_OK) {
                        std::string why = LastError();
                        Reply(*c, false, why);
                        // A failed read is treated as a lost connection: the sender has its
                        // answer, and Run then closes the device and tries to reconnect.
                        return why;
                    }
                    PublishSpectrum(info, raw.data(), values.data(), x.data());
                    Reply(*c, true, {}, {{"sequence", sequence_.load()}});
                    break;
                }
            }
            // A refused command may have been refused because the device went away.
            int64_t t = 0;
            if (VX640_GetIntegrationTime(device_, &t) != VX640NET_OK) return LastError();
        }
        return {};
    };

    if (acquisition_.mode == AcquisitionMode::Continuous) {
        // VX640_ReadSpectra holds this thread until it is stopped or fails, so commands are
        // handled between two reads: Enqueue stops the read, the loop comes round, and the
        // commands run with the device free.
        while (true) {
            if (std::string failure = handleCommands(); !failure.empty()) return failure;
            {
                // Checking commands_ and stop_ and setting reading_ under one lock ties them
                // together: a command queued earlier is seen here, and one queued later finds
                // reading_ true and calls VX640_StopReading.
                std::lock_guard lock(mutex_);
                if (stop_) return {};
                if (!commands_.empty()) continue;
                reading_ = true;
            }
            const Parameters p = parameters_;
            const int32_t rc = VX640_ReadSpectra(device_, &p, 0, &Instrument::OnSpectrum, this);
            reading_ = false;
            if (rc != VX640NET_OK) return LastError();
        }
    }
    // Due at once, so interval mode takes its first spectrum without waiting a full interval.
    Clock::time_point next = Clock::now();
    while (true) {
        const auto timeout = acquisition_.mode == AcquisitionMode::Interval
                                 ? std::max(next - Clock::now(), Clock::duration::zero())
                                 : std::chrono::duration_cast<Clock::duration>(kHealthCheck);
        if (!WaitForWork(timeout)) return {};
        if (std::string failure = handleCommands(); !failure.empty()) return failure;
        if (acquisition_.mode == AcquisitionMode::Interval && Clock::now() >= next) {
            // Counted from the planned time, not from the end of the reading, so the schedule does
            // not drift.
            next += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(acquisition_.intervalSeconds));
            // Drops missed readings instead of catching up. With a 1 s interval and reads that
            // take 3 s, the reading due at 1 starts at 3; the next would be due at 2, is moved to
            // 3, and so follows directly after it, with no backlog.
            if (next < Clock::now()) next = Clock::now();
            FrameInfo info{};
            info.struct_size = sizeof info;
            const size_t n = static_cast<size_t>(std::max(sensor_.pixel_count, 1));
            std::vector<int32_t> raw(n), values(n);
            std::vector<double> x(n);
            if (VX640_ReadSpectraOnce(device_, &parameters_, 0, &info, raw.data(), values.data(), x.data(), n) !=
                VX640NET_OK)
                return LastError();
            PublishSpectrum(info, raw.data(), values.data(), x.data());
        } else if (acquisition_.mode == AcquisitionMode::Command) {
            int64_t t = 0;
            if (VX640_GetIntegrationTime(device_, &t) != VX640NET_OK) return LastError();
        }
    }
}

void CORVANE_CALL Instrument::OnSpectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user) {
    static_cast<Instrument*>(user)->PublishSpectrum(*info, raw, values, x);
}

void Instrument::PublishSpectrum(const FrameInfo& info, const int32_t* raw, const int32_t* values, const double* x) {
    // Two clocks, both read before any work: the system clock for the time sent out, and the
    // steady clock for the rate limits, which a change of the system time must not upset.
    const auto arrived = std::chrono::system_clock::now();
    const auto now = Clock::now();
    // Without a broker connection nothing is prepared: the spectrum could not be published.
    if (!service_.mqtt().Connected()) return;
    // 0 means no limit. At 4 Hz the gap must reach 0.25 s: of spectra arriving every 100 ms, those
    // at 0 and 300 ms go out and those at 100 and 200 ms are skipped.
    if (acquisition_.maxRateHz > 0 &&
        now - lastPublished_ < std::chrono::duration<double>(1.0 / acquisition_.maxRateHz))
        return;
    lastPublished_ = now;
    const size_t n = static_cast<size_t>(std::max(info.sample_count, 0));

    // The x axis goes out retained, once per calibration (or pixel window).
    if (wavelengths_.size() != n || (n > 0 && std::memcmp(wavelengths_.data(), x, n * sizeof(double)) != 0)) {
        // The axis differs in length or in content. Bytes are compared, not numbers, so a NaN in x
        // matches itself and does not cause a new message each time.
        wavelengths_.assign(x, x + n);
        uint64_t hash = 1469598103934665603ull;  // FNV-1a over the values' bytes
        for (size_t i = 0; i < n * sizeof(double); ++i) {
            hash ^= reinterpret_cast<const unsigned char*>(x)[i];
            hash *= 1099511628211ull;
        }
        // 16 hex digits, zero-padded. Each spectrum carries the same text, which lets a subscriber
        // pair it with the retained wavelengths.
        calibration_ = fmt::format("{:016x}", hash);
        PublishOptions o;
        o.contentType = kFloat64Wavelengths;
        o.userProperties = {{"calibration", calibration_},
                            {"axis", info.wavelength_calibrated ? "wavelength_nm" : "pixel"},
                            {"start_pixel", std::to_string(info.start_pixel)},
                            {"sample_count", std::to_string(n)}};
        service_.Retain(Topic("wavelengths"), std::string(reinterpret_cast<const char*>(x), n * sizeof(double)), o);
    }

    // For 16 bits this is 65535. A resolution outside 1..30 gives INT32_MAX, so that only a sample
    // at the int32 limit counts as saturated.
    const int64_t fullScale =
        info.ad_resolution > 0 && info.ad_resolution < 31 ? (int64_t{1} << info.ad_resolution) - 1 : INT32_MAX;
    size_t saturated = 0, peak = 0;
    for (size_t i = 0; i < n; ++i) {
        // Saturation is judged on `raw`, the peak on `values`; of equal peaks the first is kept.
        if (raw[i] >= fullScale) ++saturated;
        if (values[i] > values[peak]) peak = i;
    }
    const int64_t hostTimeUs =
        std::chrono::duration_cast<std::chrono::microseconds>(arrived.time_since_epoch()).count();
    // Numbered when the client library takes the message: a spectrum that finds no broker
    // connection is not published and leaves no gap.
    const int64_t sequence = sequence_ + 1;
    // Written directly (once per spectrum, so without a JSON tree); the keys are those of
    // docs/serve/spectrum-metadata.schema.json.
    std::string peakText;
    // The text stays empty when there are no samples. The pixel is counted on the sensor, not in
    // the window: start pixel 100 and index 20 give 120.
    if (n > 0) {
        peakText =
            fmt::format(R"({{"pixel":{},"value":{})", info.start_pixel + static_cast<int32_t>(peak), values[peak]);
        // JSON has no NaN or infinity, so a wavelength that is not finite is left out instead of
        // spoiling the document.
        if (info.wavelength_calibrated && std::isfinite(x[peak]))
            peakText += fmt::format(R"(,"wavelength_nm":{})", x[peak]);
        peakText += "}";
    }
    // Doubled braces are literal ones, and the arguments must stay in the order of the
    // placeholders. The object is left open so that the peak can be added; the closing brace
    // follows after that. The result must stay valid JSON, as json::parse reads it below and would
    // throw.
    std::string meta = fmt::format(
        R"({{"serial_number":{},"sequence":{},"device_sequence":{},"host_time_us":{},"timestamp_ms":{},)"
        R"("hardware_triggered":{},"integration_time_us":{},"average_times":{},"smoothing_coefficient":{},)"
        R"("ad_resolution_bits":{},"start_pixel":{},"sample_count":{},"sample_format":"{}","wavelength_calibrated":{},)"
        R"("calibration":"{}","saturated":{},"saturated_pixels":{})",
        serialJson_, sequence, info.sequence, hostTimeUs, info.timestamp_ms, info.hardware_triggered != 0,
        info.integration_time, info.average_times, info.smoothing_coefficient, info.ad_resolution, info.start_pixel, n,
        service_.config().sampleFormat == SampleFormat::Float32 ? "float32le" : "int32le",
        info.wavelength_calibrated != 0, calibration_, saturated > 0, saturated);
    if (!peakText.empty()) meta += R"(,"peak":)" + peakText;
    meta += "}";

    PublishOptions o;
    o.qos = service_.qos();
    if (service_.config().sampleFormat == SampleFormat::Float32) {
        o.contentType = kFloat32Samples;
        payload_.resize(n * sizeof(float));
        for (size_t i = 0; i < n; ++i) {
            // Exact up to 16777216; larger counts are rounded to the nearest float.
            const float f = static_cast<float>(values[i]);
            std::memcpy(payload_.data() + i * sizeof f, &f, sizeof f);
        }
    } else {
        o.contentType = kInt32Samples;
    }
    o.userProperties = {{"sequence", std::to_string(sequence)},
                        {"host_time_us", std::to_string(hostTimeUs)},
                        {"integration_time_us", std::to_string(info.integration_time)},
                        {"average_times", std::to_string(info.average_times)},
                        {"smoothing_coefficient", std::to_string(info.smoothing_coefficient)},
                        {"start_pixel", std::to_string(info.start_pixel)},
                        {"sample_count", std::to_string(n)},
                        {"saturated", saturated > 0 ? "true" : "false"},
                        {"calibration", calibration_},
                        {"metadata", meta}};
    const bool asFloat = service_.config().sampleFormat == SampleFormat::Float32;
    // A message that is not taken ends the work here: the number is not used up, and no JSON copy
    // or peak is sent for a spectrum that did not go out.
    if (!service_.mqtt().Publish(spectrumTopic_, asFloat ? static_cast<const void*>(payload_.data()) : values,
                                 asFloat ? payload_.size() : n * sizeof(int32_t), o))
        return;
    sequence_ = sequence;

    if (service_.config().jsonSpectra) {
        json doc = json::parse(meta);
        doc["values"] = std::vector<int32_t>(values, values + n);
        PublishOptions j;
        j.qos = service_.qos();
        j.contentType = kJson;
        j.utf8 = true;
        service_.mqtt().Publish(Topic("spectrum/json"), doc.dump(), j);
    }
    // At most one peak a second, measured on the steady clock; without samples peakText is empty
    // and nothing is sent.
    if (service_.config().homeAssistant.enabled && n > 0 && now - lastPeak_ >= std::chrono::seconds(1)) {
        lastPeak_ = now;
        PublishOptions j;
        j.qos = 0;
        j.contentType = kJson;
        j.utf8 = true;
        service_.mqtt().Publish(Topic("peak"), peakText, j);
    }
}

void Instrument::PublishDiscovery() {
    const HomeAssistantConfig& ha = service_.config().homeAssistant;
    if (!ha.enabled) return;
    // Characters other than letters, digits, _ and - become _, as the id also goes into topic
    // names: serial number A/1 2 gives corvane_A_1_2.
    std::string id = "corvane_" + serial_;
    for (char& ch : id)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') ch = '_';
    const json device{{"identifiers", json::array({id})},
                      {"name", fmt::format("{} {}", ProtocolName(protocol_), serial_)},
                      {"model", ProtocolName(protocol_)},
                      {"sw_version", connection_.firmware()}};
    // With availability_mode all, an entity counts as available only when both topics say online.
    // The service topic is needed because the broker sends the will there when the connection is
    // lost, while the instrument's retained status still says online.
    const json availability = json::array({{{"topic", service_.base() + "/status"},
                                            {"value_template", "{{ value_json.state }}"},
                                            {"payload_available", "online"},
                                            {"payload_not_available", "offline"}},
                                           {{"topic", Topic("status")},
                                            {"value_template", "{{ value_json.state }}"},
                                            {"payload_available", "online"},
                                            {"payload_not_available", "offline"}}});
    if (protocol_ == VX640NET_PROTOCOL_VX640) {
        const json sensors[] = {
            {{"name", "Peak intensity"},
             {"unique_id", id + "_peak_intensity"},
             {"state_topic", Topic("peak")},
             {"value_template", "{{ value_json.value }}"},
             {"state_class", "measurement"}},
            {{"name", "Peak wavelength"},
             {"unique_id", id + "_peak_wavelength"},
             {"state_topic", Topic("peak")},
             {"value_template", "{{ value_json.wavelength_nm }}"},
             {"unit_of_measurement", "nm"},
             {"state_class", "measurement"}},
        };
        for (json config : sensors) {
            config["device"] = device;
            config["availability"] = availability;
            config["availability_mode"] = "all";
            const std::string object = config["unique_id"].get<std::string>();
            service_.RetainJson(fmt::format("{}/sensor/{}/config", ha.discoveryPrefix, object), config);
        }
        return;
    }
    for (int channel = 0; channel < QB730_LED_CHANNEL_COUNT; ++channel) {
        // The command topic is one that OnMessage parses, and the slider's bare number is a form
        // ApplyLedDuty accepts; the state topic is fed by PublishSettings.
        json config{{"name", fmt::format("LED {} duty", channel)},
                    {"unique_id", fmt::format("{}_led{}_duty", id, channel)},
                    {"command_topic", Topic(fmt::format("led/{}/duty/set", channel))},
                    {"state_topic", Topic(fmt::format("led/{}/duty", channel))},
                    {"min", 0},
                    {"max", QB730_LED_DUTY_MAX},
                    {"step", 1},
                    {"mode", "slider"},
                    {"device", device},
                    {"availability", availability},
                    {"availability_mode", "all"}};
        service_.RetainJson(
            fmt::format("{}/number/{}/config", ha.discoveryPrefix, config["unique_id"].get<std::string>()), config);
    }
}

// ---- the service ----

void Service::RepublishRetained() {
    // Copied under the lock and sent after it is released, so workers calling Retain are not held
    // up by the sending.
    std::vector<std::pair<std::string, std::pair<std::string, PublishOptions>>> copy;
    {
        std::lock_guard lock(retainedMutex_);
        copy.assign(retained_.begin(), retained_.end());
    }
    for (const auto& [topic, message] : copy) mqtt_.Publish(topic, message.first, message.second);
}

// Splits the topic, parses the payload, finds the instrument and queues the command, leaving the
// work to the instrument's thread. For base lab, the topic lab/A1/led/3/duty/set gives level A1
// and leaf led/3/duty/set. Topics of another shape are dropped without an answer.
void Service::OnMessage(const IncomingMessage& m) {
    // <base>/<serial>/settings/set, <base>/<serial>/led/<n>/duty/set, <base>/<serial>/acquire
    if (m.topic.compare(0, base_.size() + 1, base_ + "/") != 0) return;
    const std::string rest = m.topic.substr(base_.size() + 1);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return;
    const std::string level = rest.substr(0, slash), leaf = rest.substr(slash + 1);
    Command c;
    c.correlation = m.correlationData;
    c.responseTopic = m.responseTopic;
    // A reply may not be steered onto this service's own topics (it would forge its state).
    if (!c.responseTopic.empty() && c.responseTopic.compare(0, base_.size() + 1, base_ + "/") == 0 &&
        (c.responseTopic.size() < 6 || c.responseTopic.compare(c.responseTopic.size() - 6, 6, "/reply") != 0))
        c.responseTopic.clear();
    // + and # are wildcards and not allowed in a topic one publishes to, so the default reply
    // topic is used instead.
    if (c.responseTopic.find_first_of("+#") != std::string::npos) c.responseTopic.clear();
    if (leaf == "settings/set")
        c.kind = Command::Kind::Settings;
    else if (leaf == "acquire")
        c.kind = Command::Kind::Acquire;
    else if (leaf.size() > 13 && leaf.compare(0, 4, "led/") == 0 &&
             leaf.compare(leaf.size() - 9, 9, "/duty/set") == 0) {
        // led/ is 4 characters and /duty/set is 9, hence the 13: led/3/duty/set has 14, so one
        // character, the 3, is taken from position 4.
        c.kind = Command::Kind::LedDuty;
        const std::string channel = leaf.substr(4, leaf.size() - 13);
        if (channel.empty() || channel.size() > 2 || channel.find_first_not_of("0123456789") != std::string::npos)
            return;
        // One or two digits get this far, so stoi can neither fail nor overflow; whether the
        // channel exists is checked in ApplyLedDuty.
        c.channel = std::stoi(channel);
    } else {
        return;
    }
    // Does not throw: bad input gives a discarded value, tested below once there is a way to
    // answer. An empty payload is not JSON either, so acquire needs one such as {}.
    c.body = json::parse(m.payload, nullptr, false);
    Instrument* target = nullptr;
    {
        // `target` is used after this lock is released. It stays valid because entries leave
        // instruments_ only when Run shuts down, and Run keeps the objects until it returns.
        std::lock_guard lock(rosterMutex_);
        for (auto& [serial, instrument] : instruments_)
            if (TopicLevel(serial) == level && roster_.Online(serial)) target = instrument.get();
    }
    const auto refuse = [&](const std::string& reason) {
        json doc{{"result", "refused"}, {"reason", reason}};
        PublishOptions o;
        o.contentType = kJson;
        o.utf8 = true;
        o.correlationData = c.correlation;
        mqtt_.Publish(c.responseTopic.empty() ? base_ + "/" + level + "/reply" : c.responseTopic, doc.dump(), o);
        Log(fmt::format("{}: command refused: {}", level, reason));
    };
    if (c.body.is_discarded()) return refuse("the command is not valid JSON");
    if (target == nullptr) return refuse("instrument " + level + " is not online");
    target->Enqueue(std::move(c));
}

std::vector<std::string> Service::CandidatePorts() const {
    std::vector<std::string> ports;
    if (config_.ports.empty()) {
        if (auto failure = Attempt([&] { ports = ListPortNames(); })) Log("cannot list the serial ports: " + *failure);
        return ports;
    }
    // Patterns are expanded anew on each call, so nodes that appear later are found. Two patterns
    // may give the same node; Scan removes the repeats.
    for (const auto& pattern : config_.ports) {
        glob_t g{};
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) ports.emplace_back(g.gl_pathv[i]);
        ::globfree(&g);
    }
    return ports;
}

// Resolves symbolic links, so that a link under /dev/serial/by-id and the device node it points to
// count as one port. Empty when the path does not resolve, as after an unplug.
std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Gathers the ports worth a look, probes them in parallel, then adopts what answered one by one.
// Ports of online instruments are left out, because a probe would try to open a device that a
// worker is using.
void Service::Scan() {
    std::set<std::string> held;
    {
        std::lock_guard lock(rosterMutex_);
        for (const auto& port : roster_.HeldPorts()) held.insert(Canonical(port));
    }
    std::vector<std::string> probe;
    std::set<std::string> seen;
    const auto now = Clock::now();
    for (const auto& port : CandidatePorts()) {
        const std::string real = Canonical(port);
        if (real.empty() || held.count(real) || !seen.insert(real).second) continue;
        struct stat st {};
        if (::stat(real.c_str(), &st) != 0) continue;
        // A port is skipped only when its node is the same as at the last probe and that probe was
        // less than kProbeRetry ago. An unchanged node probed 10 s ago waits; a node that was
        // replaced since is probed now.
        const auto it = probed_.find(real);
        if (it != probed_.end() && it->second.rdev == st.st_rdev && it->second.ino == st.st_ino &&
            it->second.ctime.tv_sec == st.st_ctim.tv_sec && it->second.ctime.tv_nsec == st.st_ctim.tv_nsec &&
            now - it->second.at < kProbeRetry)
            continue;
        probed_[real] = {st.st_rdev, st.st_ino, st.st_ctim, now};
        probe.push_back(port);
    }
    // Every port is probed at once; a scan takes about the slowest probe.
    std::vector<Connection> found(probe.size());
    // char and not bool, because vector<bool> packs its elements into shared bytes, and the
    // threads write their elements at the same time.
    std::vector<char> busy(probe.size(), 0);
    {
        std::vector<std::thread> probes;
        for (size_t i = 0; i < probe.size(); ++i)
            probes.emplace_back([&, i] {
                std::string why;
                bool held = false;
                // Each thread writes only at its own index, so the two vectors need no lock; they
                // are read after the joins.
                found[i] = Identify(probe[i], VX640NET_PROTOCOL_ANY, 0, why, &held);
                busy[i] = held;
            });
        for (auto& t : probes) t.join();
    }
    // A port that someone else held is tried again at the next scan.
    for (size_t i = 0; i < probe.size(); ++i)
        if (busy[i]) probed_.erase(Canonical(probe[i]));
    for (auto& c : found)
        if (c) Adopt(std::move(c));
}

// Takes the connection by value: on a path that does not attach it, it is closed on return and the
// port is free again.
void Service::Adopt(Connection c) {
    const std::string serial = c.serial();
    if (!config_.Serves(serial)) {
        if (ignored_.insert(serial).second)
            Log(fmt::format("{} {} on {}: not in the configuration; left alone", ProtocolName(c.protocol()), serial,
                            c.port()));
        return;
    }
    // Held to the end, so the verdict still applies when the roster is changed. The mutex is not
    // recursive, which is why roster_ is changed directly here and not through
    // Service::MarkOnline.
    std::lock_guard lock(rosterMutex_);
    switch (roster_.Classify(serial, c.port())) {
        case InstrumentRoster::Verdict::Duplicate:
            Log(fmt::format("{} {} on {}: the same serial number is already online on {}; left alone",
                            ProtocolName(c.protocol()), serial, c.port(), roster_.LastPort(serial)));
            return;
        case InstrumentRoster::Verdict::Returning:
            if (instruments_.count(serial)) {
                // Forgetting the probe lets a scan after another dropout try this port at once,
                // without the kProbeRetry wait.
                probed_.erase(Canonical(c.port()));
                roster_.MarkOnline(serial, c.port());
                instruments_[serial]->Attach(std::move(c));
                return;
            }
            [[fallthrough]];
        case InstrumentRoster::Verdict::New: {
            roster_.MarkOnline(serial, c.port());
            // The new worker can start while the lock is held: Attach takes only the instrument's
            // own mutex, and the worker's MarkOnline call waits until this function returns.
            auto instrument = std::make_unique<Instrument>(*this, serial, c.protocol());
            instrument->Attach(std::move(c));
            instruments_[serial] = std::move(instrument);
            return;
        }
    }
}

void Service::Run() {
    const std::string statusTopic = base_ + "/status";
    // The will, the subscriptions and both callbacks are set before Start, so the first connection
    // already has them. The broker publishes the will if the connection breaks without a proper
    // disconnect.
    mqtt_.SetWill(statusTopic, ServiceStatus("offline", "connection lost").dump());
    mqtt_.AddSubscription(base_ + "/+/settings/set");
    mqtt_.AddSubscription(base_ + "/+/acquire");
    mqtt_.AddSubscription(base_ + "/+/led/+/duty/set");
    mqtt_.OnMessage([this](const IncomingMessage& m) { OnMessage(m); });
    mqtt_.OnConnected([this] { RepublishRetained(); });
    RetainJson(statusTopic, ServiceStatus("online", {}));
    mqtt_.Start();

    InterruptScope onSignal([&] {
        {
            // The flag is set under the mutex the loop waits with, so the change cannot fall
            // between its check and its sleep and be missed.
            std::lock_guard lock(rosterMutex_);
            stopping_ = true;
        }
        scanWake_.notify_all();
    });
    Log(fmt::format("serving {} to broker {}:{} ({}); watching {}", base_, config_.broker.host, config_.BrokerPort(),
                    config_.broker.tls ? "TLS" : "plain TCP",
                    config_.ports.empty() ? std::string("the platform's serial ports")
                                          : fmt::format("{}", fmt::join(config_.ports, " "))));
    while (true) {
        // Scanning comes before the first wait, so instruments already plugged in are looked for
        // at once. A stop request is acted on after the scan in progress.
        Scan();
        std::unique_lock lock(rosterMutex_);
        scanWake_.wait_for(lock, std::chrono::duration<double>(config_.rescanSeconds), [this] { return stopping_; });
        if (stopping_) break;
    }
    Log("stopping");
    // Moved out under the lock and stopped without it, since a worker on its way out may still
    // need rosterMutex_. With the map emptied, OnMessage refuses further commands.
    std::map<std::string, std::unique_ptr<Instrument>> instruments;
    {
        std::lock_guard lock(rosterMutex_);
        instruments.swap(instruments_);
    }
    for (auto& [serial, instrument] : instruments) instrument->Stop();
    // Retained instrument status says offline once the service is gone.
    {
        std::lock_guard lock(retainedMutex_);
        for (auto& [topic, message] : retained_) {
            // Picks the instrument status topics: /status is 7 characters, and the length test
            // keeps the subtraction from wrapping. The service's own status is left for the Stop
            // call below.
            if (topic.size() < 7 || topic.compare(topic.size() - 7, 7, "/status") != 0 || topic == statusTopic)
                continue;
            json doc = json::parse(message.first, nullptr, false);
            if (!doc.is_object()) continue;
            doc["state"] = "offline";
            doc["last_error"] = "service stopped";
            message.first = doc.dump();
            mqtt_.Publish(topic, message.first, message.second);
        }
    }
    mqtt_.Stop(statusTopic, ServiceStatus("offline", "stopped").dump());
}

// ---- the command ----

struct ServeOptions {
    std::string configFile;
    bool checkConfig = false;
    bool allowPlain = false;
};

void RunServe(const ServeOptions& o) {
    // Problems are collected and printed together. Transport and password are checked only while
    // the list is empty, as they rely on a configuration that was accepted.
    std::vector<std::string> problems;
    Config config;
    if (o.configFile.empty())
        config = ParseConfig(json::object(), problems);
    else
        config = LoadConfig(o.configFile, problems);
    if (o.allowPlain) config.allowPlain = true;
    if (problems.empty()) CheckTransport(config, problems);
    std::string password;
    if (problems.empty()) {
        std::string why;
        password = ReadBrokerPassword(config, why);
        if (!why.empty()) problems.push_back(why);
    }
    if (!problems.empty()) {
        for (const auto& p : problems) fmt::print(stderr, "corvane serve: {}\n", p);
        throw CLI::RuntimeError(kExitUsage);
    }
    if (!config.broker.tls && !IsLoopbackHost(config.broker.host))
        Log(fmt::format("warning: broker {} is reached in plain TCP: data{} travel in clear text", config.broker.host,
                        config.broker.username.empty() ? "" : " and the password"));
    // Comes after the checks, including the password, and before the Service is created, so no
    // broker or instrument is contacted.
    if (o.checkConfig) {
        json summary{{"broker", fmt::format("{}:{}", config.broker.host, config.BrokerPort())},
                     {"tls", config.broker.tls},
                     {"username", config.broker.username},
                     {"base_topic", config.BaseTopic()},
                     {"ports", config.ports},
                     {"instruments", config.instruments.size()},
                     {"home_assistant", config.homeAssistant.enabled}};
        if (JsonOutput())
            PrintJson({{"valid", true}, {"summary", summary}});
        else
            fmt::print("configuration is valid: broker {} ({}), topics under {}/\n",
                       summary["broker"].get<std::string>(), config.broker.tls ? "TLS" : "plain TCP",
                       config.BaseTopic());
        return;
    }
    Service service(config, password);
    // Overwrites this function's copy before the long run of the service. It must come after the
    // constructor above, which is given the password.
    std::fill(password.begin(), password.end(), '\0');
    service.Run();
}

}  // namespace

void AddServeCommand(CLI::App& app) {
    auto o = std::make_shared<ServeOptions>();
    auto* command = app.add_subcommand(
        "serve", "keep every instrument online and publish it to an MQTT 5 broker (a long-running service)");
    command->add_option("--config", o->configFile, "configuration file (JSON; see docs/serve.md)")
        ->check(CLI::ExistingFile);
    command->add_flag("--check-config", o->checkConfig, "check the configuration and its files, then exit");
    command->add_flag("--allow-plain", o->allowPlain,
                      "allow a plain TCP connection to a broker that is not on this machine");
    command->callback([o] { RunServe(*o); });
}

}  // namespace corvane::tool

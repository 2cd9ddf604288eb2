// corvane view PORT: serves a local web page that shows the spectrometer's live spectrum.
//
// One thread owns the continuous acquisition (VX640_ReadSpectra); its callback keeps the newest
// spectrum, and every open page receives it through server-sent events. The page changes the
// integration time and the averaging through a small JSON endpoint: the acquisition is stopped,
// the values are written to the device (the setters are exclusive device operations, refused
// while an acquisition runs), and the acquisition restarts with the stored parameters.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "corvane/corvane.h"
#include "commands.hpp"
#include "common.hpp"
#include "spectrum.hpp"
#include "view_page.hpp"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- listen address ----

struct ListenAddress {
    std::string host;  // as given to the socket layer: an IPv4 or IPv6 literal
    int port = 0;      // 0: any free port
    bool loopback = false;
    std::string shown;  // host as it appears in a URL
};

// Parses HOST:PORT, [IPV6]:PORT or localhost:PORT. Only address literals (and localhost) are
// accepted, so that the bound address is exactly the one the user named.
std::optional<ListenAddress> ParseListen(const std::string& text, std::string& why) {
    ListenAddress a;
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            why = "expected [IPV6]:PORT";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            why = "expected HOST:PORT";
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        why = "the port must be a number from 0 to 65535";
        return std::nullopt;
    }
    a.port = std::stoi(port);
    if (host == "localhost") host = "127.0.0.1";
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
        a.shown = host;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        a.shown = "[" + host + "]";
    } else {
        why = "the host must be an IP address or localhost";
        return std::nullopt;
    }
    a.host = host;
    return a;
}

// A Host header the page may come from: an IP literal or localhost, with any port. Names that
// resolve elsewhere are refused, so another web site cannot reach the device by pointing its own
// host name at this address.
bool AcceptableHost(const std::string& value) {
    std::string host = value;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(1, close - 1);
        in6_addr v6{};
        return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    }
    if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    in_addr v4{};
    return host == "localhost" || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// ---- the live view ----

struct Settings {
    int64_t integrationTime = 0;  // microseconds
    int32_t averageTimes = 1;
    int32_t smoothing = 0;
};

// One published spectrum, with its event text prepared once for every page.
struct Published {
    corvane::tool::Spectrum spectrum;
    uint64_t axisVersion = 0;
    std::string eventHead;  // JSON object without the x values and the closing brace
    std::shared_ptr<const std::string> xJson;  // the x values as a JSON array, shared while they stay the same
};

// Time a device may take to send a full spectrum after its exposure (4 KiB at 115200 baud is 0.36 s).
constexpr auto kSendMargin = std::chrono::milliseconds(500);

class LiveView {
public:
    LiveView(int64_t device, std::string port, std::string serial, const VX640SensorInfo& sensor, Settings settings)
        : device_(device), port_(std::move(port)), serial_(std::move(serial)), sensor_(sensor), settings_(settings) {}

    void Start() { loop_ = std::thread([this] { AcquisitionLoop(); }); }

    // Asks the acquisition to end and wakes every waiting page; does not wait.
    void RequestQuit() {
        std::lock_guard lock(mutex_);
        quit_ = true;
        stopWanted_ = true;
        changed_.notify_all();
    }

    void WaitForQuit() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return quit_; });
    }

    // Stops the acquisition for good; returns once it has ended.
    void Shutdown() {
        RequestQuit();
        {
            std::unique_lock lock(mutex_);
            StopRunningAcquisition(lock);
        }
        if (loop_.joinable()) loop_.join();
    }

    void Routes(httplib::Server& server) {
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(corvane::tool::kViewPage, "text/html; charset=utf-8");
        });
        server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            Reply(res, 200, StateJson());
        });
        server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { Events(res); });
        server.Post("/api/settings", [this](const httplib::Request& req, httplib::Response& res) { PostSettings(req, res); });
        server.Post("/api/pause", [this](const httplib::Request& req, httplib::Response& res) { PostPause(req, res); });
        server.Get("/spectrum.csv", [this](const httplib::Request&, httplib::Response& res) { Csv(res); });
    }

private:
    static void Reply(httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_header("Cache-Control", "no-store");
        res.set_content(body.dump(), "application/json");
    }
    static void Fail(httplib::Response& res, int status, const std::string& message) {
        Reply(res, status, json{{"error", message}});
    }

    // Caller holds mutex_.
    json StateJson() const {
        return json{{"port", port_},
                    {"serial", serial_},
                    {"sensor",
                     {{"name", sensor_.sensor_name},
                      {"pixels", sensor_.pixel_count},
                      {"bits", sensor_.ad_resolution},
                      {"min_integration_us", sensor_.min_exposure_us},
                      {"max_integration_us", sensor_.max_exposure_us}}},
                    {"settings", {{"integration_time_us", settings_.integrationTime}, {"average_times", settings_.averageTimes}}},
                    {"running", running_},
                    {"paused", paused_},
                    {"error", error_},
                    {"sequence", latest_ ? latest_->spectrum.info.sequence : 0}};
    }

    // Caller holds mutex_: something the pages show has changed.
    void StateChanged() {
        ++stateVersion_;
        changed_.notify_all();
    }

    // ---- acquisition ----

    static void CORVANE_CALL OnSpectrum(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user) {
        auto* self = static_cast<LiveView*>(user);
        try {
            self->Publish(corvane::tool::CopySpectrum(info, raw, values, x));
        } catch (const std::exception& e) {
            std::lock_guard lock(self->mutex_);
            self->callbackError_ = e.what();
            self->stopWanted_ = true;
        }
        // Stops a run that started after a stop was asked for (a stop request can arrive between the
        // loop's decision to run and the start of the acquisition).
        if (self->stopWanted_) VX640_StopReading(self->device_);
    }

    void Publish(corvane::tool::Spectrum spectrum) {
        auto s = std::make_shared<Published>();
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
        s->xJson = xJson_;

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

        json head{{"sequence", info.sequence},
                  {"timestamp_ms", info.timestamp_ms},
                  {"integration_time_us", info.integration_time},
                  {"average_times", info.average_times},
                  {"calibrated", calibrated},
                  {"start_pixel", info.start_pixel},
                  {"rate", rate},
                  {"values", s->spectrum.values}};
        s->eventHead = head.dump();
        s->eventHead.pop_back();

        std::lock_guard lock(mutex_);
        latest_ = std::move(s);
        changed_.notify_all();
    }

    // Caller holds `lock` and has set stopWanted_. Returns once no acquisition runs.
    void StopRunningAcquisition(std::unique_lock<std::mutex>& lock) {
        while (running_) {
            lock.unlock();
            VX640_StopReading(device_);  // waits for a running acquisition; fails when none runs yet
            lock.lock();
            changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !running_; });
        }
    }

    void AcquisitionLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return quit_ || pending_ || (!paused_ && error_.empty() && !running_); });
            if (quit_) break;
            if (pending_) {
                const Settings wanted = *pending_;
                pending_.reset();
                lock.unlock();
                std::string failure = ApplySettings(wanted);
                lock.lock();
                result_ = std::move(failure);
                StateChanged();
                continue;
            }
            stopWanted_ = false;  // any stop asked for from here on stops this run
            ++run_;
            running_ = true;
            error_.clear();
            callbackError_.clear();
            Parameters p{settings_.integrationTime, settings_.averageTimes, settings_.smoothing};
            StateChanged();
            lock.unlock();
            const int32_t rc = VX640_ReadSpectra(device_, &p, 0, &LiveView::OnSpectrum, this);
            const std::string message = rc == VX640NET_OK ? std::string() : corvane::tool::LastError();
            lock.lock();
            running_ = false;
            // A stop lands while the device is still exposing or sending; its late answer must not
            // be taken for the reply to the next request.
            settledAt_ = Clock::now() + std::chrono::microseconds(p.integration_time * p.average_times) + kSendMargin;
            if (!callbackError_.empty() || rc != VX640NET_OK) {
                // Stays stopped until the page resumes or changes a setting.
                error_ = !callbackError_.empty() ? callbackError_ : message;
                std::fprintf(stderr, "corvane view: acquisition stopped: %s\n", error_.c_str());
            }
            StateChanged();
        }
        running_ = false;
        StateChanged();
    }

    // Writes the settings to the device (no acquisition runs) and takes the stored parameters
    // back. Returns the failure message, or "" on success.
    std::string ApplySettings(const Settings& wanted) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, settledAt_, [&] { return quit_; });
            if (quit_) return "corvane view is stopping.";
        }
        std::string failure;
        if (VX640_SetIntegrationTime(device_, wanted.integrationTime) != VX640NET_OK ||
            VX640_SetAverageTimes(device_, wanted.averageTimes) != VX640NET_OK)
            failure = corvane::tool::LastError();
        Parameters stored{};
        const bool known = VX640_GetAcquisitionParameters(device_, &stored) == VX640NET_OK;
        std::lock_guard lock(mutex_);
        if (known) settings_ = Settings{stored.integration_time, stored.average_times, stored.smoothing_coefficient};
        if (failure.empty()) error_.clear();  // a change restarts a failed acquisition
        return failure;
    }

    // ---- HTTP ----

    void Events(httplib::Response& res) {
        struct Sent {
            uint64_t state = ~0ull;
            int64_t sequence = -1;
            uint64_t axis = 0;
        };
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream", [this, sent = std::make_shared<Sent>()](std::size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, std::chrono::seconds(10), [&] {
                    return quit_ || stateVersion_ != sent->state || (latest_ && latest_->spectrum.info.sequence != sent->sequence);
                });
                if (quit_) {
                    lock.unlock();
                    sink.done();
                    return true;
                }
                std::string out;
                if (stateVersion_ != sent->state) {
                    out += "event: state\ndata: " + StateJson().dump() + "\n\n";
                    sent->state = stateVersion_;
                }
                const std::shared_ptr<const Published> s = latest_;
                lock.unlock();
                if (s && s->spectrum.info.sequence != sent->sequence) {
                    out += "event: spectrum\ndata: " + s->eventHead;
                    if (s->axisVersion != sent->axis) out += ",\"x\":" + *s->xJson;
                    out += "}\n\n";
                    sent->sequence = s->spectrum.info.sequence;
                    sent->axis = s->axisVersion;
                }
                if (out.empty()) out = ": idle\n\n";  // finds closed pages
                return sink.write(out.data(), out.size());
            });
    }

    // Parses a JSON object body whose members are all in `allowed`.
    static std::optional<json> Body(const httplib::Request& req, httplib::Response& res,
                                    std::initializer_list<const char*> allowed) {
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            Fail(res, 400, "The request body must be a JSON object.");
            return std::nullopt;
        }
        for (const auto& [key, value] : body.items()) {
            bool known = false;
            for (const char* name : allowed) known = known || key == name;
            if (!known) {
                Fail(res, 400, fmt::format("Unknown setting \"{}\".", key));
                return std::nullopt;
            }
        }
        return body;
    }

    void PostSettings(const httplib::Request& req, httplib::Response& res) {
        auto body = Body(req, res, {"integration_time_us", "average_times"});
        if (!body) return;
        std::unique_lock control(controlMutex_, std::try_to_lock);
        if (!control.owns_lock()) return Fail(res, 409, "Another change is being applied; try again.");

        std::unique_lock lock(mutex_);
        Settings wanted = settings_;
        if (body->contains("integration_time_us")) {
            const json& v = (*body)["integration_time_us"];
            if (!v.is_number_integer() || v.get<int64_t>() < sensor_.min_exposure_us ||
                v.get<int64_t>() > sensor_.max_exposure_us)
                return Fail(res, 400,
                            fmt::format("The integration time must be a whole number of microseconds from {} to {}.",
                                        sensor_.min_exposure_us, sensor_.max_exposure_us));
            wanted.integrationTime = v.get<int64_t>();
        }
        if (body->contains("average_times")) {
            const json& v = (*body)["average_times"];
            if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 128)
                return Fail(res, 400, "The averaging must be a whole number from 1 to 128.");
            wanted.averageTimes = v.get<int32_t>();
        }
        if (quit_) return Fail(res, 503, "corvane view is stopping.");
        pending_ = wanted;
        result_.reset();
        stopWanted_ = true;
        changed_.notify_all();
        StopRunningAcquisition(lock);
        changed_.wait(lock, [&] { return quit_ || result_.has_value(); });
        if (!result_) return Fail(res, 503, "corvane view is stopping.");
        json state = StateJson();
        if (!result_->empty()) {
            state["error"] = *result_;
            return Reply(res, 502, state);
        }
        Reply(res, 200, state);
    }

    void PostPause(const httplib::Request& req, httplib::Response& res) {
        auto body = Body(req, res, {"paused"});
        if (!body) return;
        if (!body->contains("paused") || !(*body)["paused"].is_boolean())
            return Fail(res, 400, "Expected {\"paused\": true} or {\"paused\": false}.");
        std::unique_lock control(controlMutex_, std::try_to_lock);
        if (!control.owns_lock()) return Fail(res, 409, "Another change is being applied; try again.");
        std::unique_lock lock(mutex_);
        const bool paused = (*body)["paused"].get<bool>();
        paused_ = paused;
        if (paused) {
            stopWanted_ = true;
            StopRunningAcquisition(lock);
        } else {
            error_.clear();
        }
        StateChanged();
        Reply(res, 200, StateJson());
    }

    // The newest spectrum (when paused, the one on the page) in the format of corvane read --csv.
    void Csv(httplib::Response& res) {
        std::shared_ptr<const Published> s;
        {
            std::lock_guard lock(mutex_);
            s = latest_;
        }
        if (!s) return Fail(res, 404, "No spectrum yet.");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Disposition", fmt::format("attachment; filename=\"spectrum-{}-{}.csv\"", SafeName(serial_),
                                                          s->spectrum.info.sequence));
        res.set_content(corvane::tool::SpectrumCsv(s->spectrum, corvane::tool::Axis::Wavelength), "text/csv");
    }

    // The serial number reduced to characters that are safe in a file name.
    static std::string SafeName(const std::string& text) {
        std::string out;
        for (char c : text)
            out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
        return out.empty() ? "device" : out;
    }

    const int64_t device_;
    const std::string port_, serial_;
    const VX640SensorInfo sensor_;

    std::mutex controlMutex_;  // one settings or pause change at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    Settings settings_;
    bool paused_ = false, running_ = false, quit_ = false;
    std::optional<Settings> pending_;
    std::optional<std::string> result_;
    std::string error_, callbackError_;
    uint64_t stateVersion_ = 0;
    std::shared_ptr<const Published> latest_;
    std::atomic<bool> stopWanted_{false};
    std::atomic<uint64_t> run_{0};  // counts the acquisition runs
    Clock::time_point settledAt_{};  // when the answer to the last request of a stopped run is in
    std::thread loop_;

    // Touched by the callback thread only.
    std::deque<Clock::time_point> arrivals_;
    uint64_t rateRun_ = 0;
    std::vector<double> lastX_;
    bool lastCalibrated_ = false;
    uint64_t axisVersion_ = 0;
    std::shared_ptr<const std::string> xJson_;
};

struct ViewOptions {
    std::string port;
    std::string listen = "127.0.0.1:8640";
    bool allowRemote = false;
};

void RunView(const ViewOptions& options) {
    using namespace corvane::tool;
    std::string why;
    const auto address = ParseListen(options.listen, why);
    if (!address) FailWith(kExitUsage, fmt::format("--listen {}: {}", options.listen, why));
    if (!address->loopback && !options.allowRemote)
        FailWith(kExitUsage, fmt::format("--listen {}: not a loopback address; the page controls the device, so "
                                         "other machines are refused unless --allow-remote is given",
                                         options.listen));

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };  // each open page holds one
    server.set_keep_alive_timeout(1);                                      // bounds the shutdown
    server.set_payload_max_length(4096);
    // Requests must name this machine by address (no DNS rebinding), and a change must come as
    // JSON from the page's own origin: a web page elsewhere cannot send one (its cross-origin JSON
    // request needs a preflight that is never granted).
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        using Handled = httplib::Server::HandlerResponse;
        if (!AcceptableHost(req.get_header_value("Host"))) {
            res.status = 403;
            res.set_content("Use the address printed by corvane view.\n", "text/plain");
            return Handled::Handled;
        }
        if (req.method == "POST") {
            const std::string type = req.get_header_value("Content-Type");
            const std::string origin = req.get_header_value("Origin");
            if (type.rfind("application/json", 0) != 0) {
                res.status = 415;
                res.set_content(R"({"error":"Send the change as application/json."})", "application/json");
                return Handled::Handled;
            }
            if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
                res.status = 403;
                res.set_content(R"({"error":"Changes are accepted from the view's own page only."})",
                                "application/json");
                return Handled::Handled;
            }
        }
        return Handled::Unhandled;
    });

    // The address first: a port in use fails before the device is touched.
    errno = 0;
    int port = address->port;
    if (port == 0)
        port = server.bind_to_any_port(address->host);
    else if (!server.bind_to_port(address->host, port))
        port = -1;
    if (port <= 0)
        FailWith(kExitIo, fmt::format("cannot listen on {}{}", options.listen,
                                      errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));

    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, options.port);
    const VX640NetDeviceInfo info = device.Info();
    VX640SensorInfo sensor{};
    sensor.struct_size = sizeof sensor;
    Check(VX640_GetSensorInfo(device.handle(), &sensor), "read the sensor information");
    // Start with what the device holds: reading the two items also makes them the library's stored
    // acquisition parameters.
    int64_t integrationTime = 0;
    int32_t averageTimes = 0;
    Check(VX640_GetIntegrationTime(device.handle(), &integrationTime), "read the integration time");
    Check(VX640_GetAverageTimes(device.handle(), &averageTimes), "read the averaging");
    Parameters stored{};
    Check(VX640_GetAcquisitionParameters(device.handle(), &stored), "read the acquisition parameters");

    LiveView view(device.handle(), options.port, info.serial_number, sensor,
                  Settings{stored.integration_time, stored.average_times, stored.smoothing_coefficient});
    view.Routes(server);

    {
        InterruptScope interrupt([&] { view.RequestQuit(); });
        view.Start();
        fmt::print("corvane view: {} ({}, {} pixels) on {}\n", info.serial_number, sensor.sensor_name,
                   sensor.pixel_count, options.port);
        fmt::print("Open http://{}:{}/ in a browser. Ctrl-C stops.\n", address->shown, port);
        if (!address->loopback)
            fmt::print(stderr, "corvane view: warning: listening on {}; anyone who can reach it controls the device\n",
                       address->shown);
        std::fflush(stdout);
        std::atomic<bool> served{false};
        std::thread serve([&] {
            server.listen_after_bind();
            served = true;
            view.RequestQuit();  // a server that ends by itself ends the view
        });
        view.WaitForQuit();
        // stop() acts on a running server only: a Ctrl-C right at the start waits for it to run.
        while (!served && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
        serve.join();
        view.Shutdown();
    }
    device.Close();
    fmt::print("corvane view: stopped\n");
}

}  // namespace

namespace corvane::tool {

void AddViewCommand(CLI::App& app) {
    auto options = std::make_shared<ViewOptions>();
    auto* command = app.add_subcommand(
        "view", "serve a web page with the live spectrum (plot, integration time, averaging, pause, CSV)");
    AddPortArgument(command, options->port);
    command->add_option("--listen", options->listen, "address and port of the page (port 0: any free port)")
        ->capture_default_str();
    command->add_flag("--allow-remote", options->allowRemote,
                      "allow a --listen address other than loopback (anyone who reaches it controls the device)");
    command->callback([options] { RunView(*options); });
}

}  // namespace corvane::tool

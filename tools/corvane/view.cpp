// corvane view PORT: serves a local web page that shows the spectrometer's live spectrum.
//
// The live view (live_view.cpp) owns the device; the HTTP server (http_server.cpp) serves the
// page, the state, the settings and pause changes, the CSV download and the live spectra as
// server-sent events. This file routes the one to the other and checks where requests come from
// (view_access.cpp); view_address.cpp reads the --listen address.
#ifndef _WIN32
#  include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "common.hpp"
#include "corvane/corvane.h"
#include "http_server.hpp"
#include "live_view.hpp"
#include "spectrum.hpp"
#include "view_access.hpp"
#include "view_address.hpp"
#include "view_page.hpp"

namespace {

using json = nlohmann::json;
using namespace corvane::tool;

http::Response JsonResponse(int status, const json& body) {
    http::Response r;
    r.status = status;
    r.body = body.dump();
    return r;
}

http::Response Error(int status, const std::string& message) { return JsonResponse(status, json{{"error", message}}); }

// The serial number reduced to characters that are safe in a file name.
std::string SafeName(const std::string& text) {
    std::string out;
    for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out.empty() ? "device" : out;
}

// Parses a JSON object body whose members are all in `allowed`; on failure `refusal` is set.
std::optional<json> Body(const std::string& text, std::initializer_list<const char*> allowed, http::Response& refusal) {
    json body = json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refusal = Error(400, "The request body must be a JSON object.");
        return std::nullopt;
    }
    for (const auto& [key, value] : body.items()) {
        bool known = false;
        for (const char* name : allowed) known = known || key == name;
        if (!known) {
            refusal = Error(400, fmt::format("Unknown setting \"{}\".", key));
            return std::nullopt;
        }
    }
    return body;
}

// The pages' live streams, on the server's thread only.
class Streams {
public:
    Streams(LiveView& view, http::Server& server) : view_(view), server_(server) {}

    // From any thread: every open stream looks for something new. One wake-up on its way serves
    // every change before it, and the pages are woken at most kPace apart (a page draws no faster,
    // and hundreds of pages at the device's full rate would crowd out other requests); the newest
    // spectrum and state always go out.
    void WakeAll() {
        if (pending_.exchange(true)) return;
        const auto now = std::chrono::steady_clock::now();
        const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastWake_.load()));
        server_.Post(
            [this] {
                pending_ = false;
                lastWake_ = std::chrono::steady_clock::now().time_since_epoch().count();
                for (auto& [id, wake] : wakes_) wake();
            },
            last + kPace - now);
    }

    std::shared_ptr<http::EventFeed> Open() {
        struct Sent {
            uint64_t state = 0;
            int64_t sequence = -1;
            uint64_t axis = 0;
        };
        const uint64_t id = ++lastId_;
        auto sent = std::make_shared<Sent>();
        auto feed = std::make_shared<http::EventFeed>();
        feed->opened = [this, id](std::function<void()> wake) {
            wakes_.emplace(id, std::move(wake));
            view_.ClientJoined();
        };
        feed->next = [this, sent] {
            std::vector<http::Piece> out;
            uint64_t version = 0;
            auto state = view_.StateEvent(version);
            if (version != sent->state) {
                out.push_back(std::move(state));
                sent->state = version;
            }
            const auto s = view_.Latest();
            if (s && s->spectrum.info.sequence != sent->sequence) {
                out.push_back(s->axisVersion != sent->axis ? s->eventWithAxis : s->event);
                sent->sequence = s->spectrum.info.sequence;
                sent->axis = s->axisVersion;
            }
            return out;
        };
        feed->closed = [this, id] {
            if (wakes_.erase(id) > 0) view_.ClientLeft();
        };
        return feed;
    }

private:
    LiveView& view_;
    http::Server& server_;
    std::unordered_map<uint64_t, std::function<void()>> wakes_;
    uint64_t lastId_ = 0;
    std::atomic<bool> pending_{false};
    std::atomic<std::chrono::steady_clock::rep> lastWake_{0};
    static constexpr std::chrono::milliseconds kPace{40};
};

void Route(LiveView& view, Streams& streams, const http::Request& req, const http::Reply& reply) {
    if (!AcceptableHost(req.host)) {
        http::Response r;
        r.status = 403;
        r.contentType = "text/plain; charset=utf-8";
        r.body = "Use the address printed by corvane view.\n";
        return reply(std::move(r));
    }
    if (req.method == "POST") {
        if (!AcceptableChangeType(req.contentType)) return reply(Error(415, "Send the change as application/json."));
        if (!AcceptableOrigin(req.origin, req.host))
            return reply(Error(403, "Changes are accepted from the view's own page only."));
    }
    const std::string path = req.target.substr(0, req.target.find('?'));
    const bool get = req.method == "GET" || req.method == "HEAD";
    auto answer = [reply](const LiveView::Outcome& o) { reply(JsonResponse(o.status, o.body)); };

    if (get && path == "/") {
        http::Response r;
        r.contentType = "text/html; charset=utf-8";
        r.body = kViewPage;
        return reply(std::move(r));
    }
    if (get && path == "/api/state") return reply(JsonResponse(200, view.State()));
    if (get && path == "/api/events") {
        http::Response r;
        r.events = streams.Open();
        return reply(std::move(r));
    }
    if (get && path == "/spectrum.csv") {
        // The newest spectrum (when paused, the one on the page) in the format of corvane read --csv.
        const auto s = view.Latest();
        if (!s) return reply(Error(404, "No spectrum yet."));
        http::Response r;
        r.contentType = "text/csv";
        r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"spectrum-{}-{}.csv\"",
                                                                  SafeName(view.Serial()), s->spectrum.info.sequence));
        r.body = SpectrumCsv(s->spectrum, Axis::Wavelength);
        return reply(std::move(r));
    }
    if (req.method == "POST" && path == "/api/settings") {
        http::Response refusal;
        const auto body = Body(req.body, {"integration_time_us", "average_times"}, refusal);
        if (!body) return reply(std::move(refusal));
        return view.ChangeSettings(*body, answer);
    }
    if (req.method == "POST" && path == "/api/pause") {
        http::Response refusal;
        const auto body = Body(req.body, {"paused"}, refusal);
        if (!body) return reply(std::move(refusal));
        if (!body->contains("paused") || !(*body)["paused"].is_boolean())
            return reply(Error(400, "Expected {\"paused\": true} or {\"paused\": false}."));
        return view.Pause((*body)["paused"].get<bool>(), answer);
    }
    if (path == "/" || path == "/api/state" || path == "/api/events" || path == "/spectrum.csv" ||
        path == "/api/settings" || path == "/api/pause") {
        http::Response r = Error(405, "Method not allowed.");
        r.headers.emplace_back("Allow", path == "/api/settings" || path == "/api/pause" ? "POST" : "GET, HEAD");
        return reply(std::move(r));
    }
    reply(Error(404, "Not found."));
}

struct ViewOptions {
    std::string port;
    std::string listen = "127.0.0.1:8640";
    bool allowRemote = false;
    int maxConnections = 1000;
};

// Each open page holds a connection: the descriptor limit is raised to what the system allows, and
// the connection cap kept below it (room for the device, the listener and a refusal in progress).
std::size_t ConnectionCap(int wanted) {
#ifdef _WIN32
    return static_cast<std::size_t>(wanted);  // sockets are not bounded by a descriptor limit there
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return static_cast<std::size_t>(wanted);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t room = limit.rlim_cur > 128 ? limit.rlim_cur - 96 : 32;
    return static_cast<std::size_t>(std::min<rlim_t>(static_cast<rlim_t>(wanted), room));
#endif
}

void RunView(const ViewOptions& options) {
    std::string why;
    const auto address = ParseListen(options.listen, why);
    if (!address) FailWith(kExitUsage, fmt::format("--listen {}: {}", options.listen, why));
    if (!address->loopback && !options.allowRemote)
        FailWith(kExitUsage, fmt::format("--listen {}: not a loopback address; the page controls the device, so "
                                         "other machines are refused unless --allow-remote is given",
                                         options.listen));

    // The address first: a port in use fails before the device is touched.
    http::Limits limits;
    limits.connections = ConnectionCap(options.maxConnections);
    http::Server server(limits);
    int port = 0;
    try {
        port = server.Listen(address->host, address->port);
    } catch (const std::system_error& e) {
        FailWith(kExitIo, fmt::format("cannot listen on {}: {}", options.listen, e.code().message()));
    }

    Manager manager;
    int64_t device = 0;
    Check(VX640Net_ManagerConnect(manager.handle(), VX640NET_PROTOCOL_VX640, options.port.c_str(), nullptr, 0, &device),
          fmt::format("connect VX640 on {}", options.port));
    // Closes the device if the set-up below fails; the live view takes it over afterwards.
    struct Owned {
        int64_t handle;
        ~Owned() {
            if (handle != 0) VX640Net_DeviceClose(handle);
        }
    } owned{device};
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    Check(VX640Net_DeviceGetInfo(device, &info), "read the device information");
    VX640SensorInfo sensor{};
    sensor.struct_size = sizeof sensor;
    Check(VX640_GetSensorInfo(device, &sensor), "read the sensor information");
    // Start with what the device holds: reading the two items also makes them the library's stored
    // acquisition parameters.
    int64_t integrationTime = 0;
    int32_t averageTimes = 0;
    Check(VX640_GetIntegrationTime(device, &integrationTime), "read the integration time");
    Check(VX640_GetAverageTimes(device, &averageTimes), "read the averaging");
    Parameters stored{};
    Check(VX640_GetAcquisitionParameters(device, &stored), "read the acquisition parameters");

    owned.handle = 0;
    LiveView view(manager.handle(), device, options.port, info.serial_number, sensor,
                  ViewSettings{stored.integration_time, stored.average_times, stored.smoothing_coefficient});
    Streams streams(view, server);
    view.OnChange([&streams] { streams.WakeAll(); });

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
        std::thread serve([&] {
            server.Run([&](const http::Request& req, const http::Reply& reply) { Route(view, streams, req, reply); });
            view.RequestQuit();  // a server that ends by itself ends the view
        });
        view.WaitForQuit();
        server.Stop();
        serve.join();
        view.Shutdown();
    }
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
    command
        ->add_option("--max-connections", options->maxConnections,
                     "open connections served at once (each open page holds one); beyond: 503")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    command->callback([options] { RunView(*options); });
}

}  // namespace corvane::tool

// corvane view's HTTP server and live view from the outside, with plain sockets on loopback:
// hostile clients (huge headers, many headers, slowloris, hundreds of live pages) leave the
// server small and answering; every reply forbids framing; the connection cap answers 503;
// changes interrupt a long exposure at once; the device is used only while a page is open.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above what the server needs (it idles near 10 MB) and far below what an unbounded one
// reached (hundreds of megabytes). Under a sanitizer memory says nothing about the server (freed
// blocks wait in AddressSanitizer's quarantine, up to 256 MB) and is not checked, and the time
// bound is wider (everything runs slower).
constexpr long kResidentLimitKiB = 64 * 1024;
#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr auto kAnswerBound = 10s;
constexpr int kSlowdown = 3;
#elif defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr auto kAnswerBound = 5s;
constexpr int kSlowdown = 1;
#else
constexpr bool kSanitized = false;
constexpr auto kAnswerBound = 1s;
constexpr int kSlowdown = 1;
#endif

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `text`; false once the peer has closed or refused.
bool SendAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes, `enough` says the text is complete, or the deadline passes.
std::string ReadUntil(int fd, Clock::time_point deadline, const std::function<bool(const std::string&)>& enough = {}) {
    std::string text;
    char buffer[65536];
    while (!(enough && enough(text))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Whether the peer has closed (or reset) the connection; what it sent before is skipped.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

// A complete reply with a Content-Length (or the header of an event stream).
bool CompleteReply(const std::string& text) {
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::smatch m;
    const std::string head = text.substr(0, end);
    if (std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)", std::regex::icase)))
        return text.size() >= end + 4 + std::stoul(m[1]);
    return true;
}

struct Reply {
    int status = 0;
    std::string head, body;
    Clock::duration took{};
};

// One request on its own connection; status 0 when no complete reply came within `timeout`.
Reply Exchange(int port, const std::string& request, std::chrono::milliseconds timeout = 20s) {
    Reply r;
    const auto start = Clock::now();
    const int fd = Connect(port);
    if (fd < 0) return r;
    if (SendAll(fd, request)) {
        const std::string text = ReadUntil(fd, start + timeout, CompleteReply);
        r.took = Clock::now() - start;
        const auto end = text.find("\r\n\r\n");
        if (CompleteReply(text) && text.rfind("HTTP/1.1 ", 0) == 0) {
            r.status = std::stoi(text.substr(9, 3));
            r.head = text.substr(0, end);
            r.body = text.substr(end + 4);
        }
    }
    ::close(fd);
    return r;
}

std::string Get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string Post(const std::string& path, const json& body) {
    const std::string text = body.dump();
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

long StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// corvane-sim with one spectrometer and `corvane view` on it, on a free loopback port.
class ViewServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RaiseDescriptorLimit(); }

    void Start(std::vector<std::string> simOptions = {}, std::vector<std::string> viewOptions = {}) {
        std::vector<std::string> sim{CORVANE_SIM_TOOL, "--vx640", "1", "--qb730", "0", "--console", "0"};
        sim.insert(sim.end(), simOptions.begin(), simOptions.end());
        sim_ = std::make_unique<testkit::ChildProcess>(sim);
        ASSERT_TRUE(sim_->WaitForOutput("serving", 10s)) << sim_->Out() << sim_->Err();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(sim_->Out(), m, std::regex(R"(VX640 (\S+))")));
        devicePort_ = m[1];

        std::vector<std::string> view{CORVANE_TOOL, "view", devicePort_, "--listen", "127.0.0.1:0"};
        view.insert(view.end(), viewOptions.begin(), viewOptions.end());
        view_ = std::make_unique<testkit::ChildProcess>(view);
        ASSERT_TRUE(view_->WaitForOutput("Ctrl-C stops", 20s)) << view_->Out() << view_->Err();
        ASSERT_TRUE(std::regex_search(view_->Out(), m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)")));
        port_ = std::stoi(m[1]);
    }

    // SIGINT ends the view promptly and cleanly, whatever its clients are doing.
    void StopView() {
        view_->Signal(SIGINT);
        const int status = view_->Wait(10s);
        EXPECT_EQ(testkit::ExitCode(status), 0) << view_->Out() << view_->Err();
    }

    void TearDown() override {
        if (view_) view_->Signal(SIGKILL);
        if (sim_) sim_->Signal(SIGTERM);
    }

    json State() {
        const Reply r = Exchange(port_, Get("/api/state"));
        EXPECT_EQ(r.status, 200);
        json state = json::parse(r.body, nullptr, false);
        return state.is_discarded() ? json::object() : state;
    }

    std::string devicePort_;
    int port_ = 0;
    std::unique_ptr<testkit::ChildProcess> sim_, view_;
};

// A page's event stream read on a thread of its own; keeps the text it received.
class EventReader {
public:
    explicit EventReader(int port) : fd_(Connect(port)) {
        SendAll(fd_, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        thread_ = std::thread([this] {
            char buffer[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~EventReader() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Waits until the stream holds `pattern` after position `from`.
    bool WaitFor(const std::string& pattern, std::chrono::milliseconds timeout, std::size_t from = 0) {
        const auto deadline = Clock::now() + timeout;
        const std::regex re(pattern);
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (from < text_.size() &&
                    std::regex_search(text_.begin() + static_cast<std::ptrdiff_t>(from), text_.end(), re))
                    return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::size_t Size() {
        std::lock_guard lock(mutex_);
        return text_.size();
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

TEST_F(ViewServer, EveryReplyForbidsFraming) {
    Start();
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    std::string manyHeaders = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 200; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    const Case cases[] = {
        {"page", Get("/"), 200},
        {"state", Get("/api/state"), 200},
        {"event stream", Get("/api/events"), 200},
        {"foreign host name", "GET / HTTP/1.1\r\nHost: attacker.example:8640\r\nConnection: close\r\n\r\n", 403},
        {"unknown path", Get("/admin"), 404},
        {"wrong method", Post("/api/state", json::object()), 405},
        {"too many headers", manyHeaders, 431},
        {"malformed", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const Reply r = Exchange(port_, c.request);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
        EXPECT_NE(r.head.find("\r\nContent-Security-Policy: frame-ancestors 'none'"), std::string::npos) << c.name;
        EXPECT_NE(r.head.find("\r\nX-Frame-Options: DENY"), std::string::npos) << c.name;
    }
    StopView();
}

// DNS rebinding (a foreign host name that resolves here) and posts from other sites are refused;
// the view's own page and address literals are served.
TEST_F(ViewServer, RequestsFromOtherSitesAreRefused) {
    Start();
    if (HasFatalFailure()) return;
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    auto get = [](const std::string& host) {
        return "GET /api/state HTTP/1.1\r\n" + (host.empty() ? std::string() : "Host: " + host + "\r\n") +
               "Connection: close\r\n\r\n";
    };
    auto post = [&](const std::string& type, const std::string& origin) {
        const std::string body = R"({"average_times": 1})";
        return "POST /api/settings HTTP/1.1\r\nHost: " + self + "\r\nContent-Type: " + type +
               (origin.empty() ? std::string() : "\r\nOrigin: " + origin) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"foreign name", get("attacker.example"), 403},
        {"foreign name with the port", get("attacker.example:" + std::to_string(port_)), 403},
        {"no Host", "GET /api/state HTTP/1.0\r\n\r\n", 403},
        {"address literal", get(self), 200},
        {"localhost", get("localhost:" + std::to_string(port_)), 200},
        {"IPv6 loopback literal", get("[::1]:" + std::to_string(port_)), 200},
        {"post from another site", post("application/json", "http://attacker.example"), 403},
        {"post from an opaque origin", post("application/json", "null"), 403},
        {"post as a form", post("application/x-www-form-urlencoded", ""), 415},
        {"post as text", post("text/plain", "http://" + self), 415},
        {"post from the page", post("application/json", "http://" + self), 200},
        {"post from a program", post("application/json", ""), 200},
    };
    for (const auto& c : cases) EXPECT_EQ(Exchange(port_, c.request).status, c.status) << c.name;
    StopView();
}

// Each attack runs on its own thread while another client asks for the state; the server's
// resident memory is sampled throughout and its peak read at the end.
TEST_F(ViewServer, HostileClientsLeaveTheServerSmallAndAnswering) {
    struct Attack {
        const char* name;
        std::function<void(int port)> run;
    };
    // Header fields sent as fast as the server takes them, until `total` bytes or the server closes.
    auto flood = [](int port, const std::string& field, std::size_t total) {
        const int fd = Connect(port);
        ASSERT_GE(fd, 0);
        std::string chunk;
        while (chunk.size() < 65536) chunk += field;
        bool open = SendAll(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        for (std::size_t sent = 0; open && sent < total; sent += chunk.size()) open = SendAll(fd, chunk);
        if (open) SendAll(fd, "\r\n");
        const std::string reply = ReadUntil(fd, Clock::now() + 5s);
        // Refused with 431, or cut off while still sending; never served.
        EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 431", 0) == 0) << reply.substr(0, 200);
        ::close(fd);
    };
    const Attack attacks[] = {
        {"6 MB of small headers", [&](int port) { flood(port, "X-Filler: a\r\n", 6u << 20); }},
        {"one header of 6 MB",
         [&](int port) {
             const int fd = Connect(port);
             ASSERT_GE(fd, 0);
             bool open = SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ");
             const std::string chunk(65536, 'a');
             for (std::size_t sent = 0; open && sent < (6u << 20); sent += chunk.size()) open = SendAll(fd, chunk);
             const std::string reply = ReadUntil(fd, Clock::now() + 5s);
             EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 431", 0) == 0) << reply.substr(0, 200);
             ::close(fd);
         }},
        {"10,000 headers",
         [&](int port) {
             std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
             for (int i = 0; i < 10000; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
             request += "\r\n";
             const Reply r = Exchange(port, request);
             EXPECT_TRUE(r.status == 431 || r.status == 0) << r.status;
         }},
        {"slowloris, 200 connections",
         [&](int port) {
             // One byte a second, past the request time; the server must cut every one of them.
             std::vector<int> fds;
             for (int i = 0; i < 200; ++i) {
                 const int fd = Connect(port);
                 ASSERT_GE(fd, 0) << i;
                 SendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
                 fds.push_back(fd);
             }
             std::vector<bool> cut(fds.size(), false);
             const auto end = Clock::now() + 8s;
             while (Clock::now() < end) {
                 for (std::size_t i = 0; i < fds.size(); ++i)
                     if (!cut[i] && !SendAll(fds[i], "a")) cut[i] = true;
                 std::this_thread::sleep_for(1s);
             }
             int closed = 0;
             for (std::size_t i = 0; i < fds.size(); ++i) {
                 if (cut[i] || ClosedByPeer(fds[i], 200ms)) ++closed;
                 ::close(fds[i]);
             }
             EXPECT_EQ(closed, 200) << "slow requests the server kept open";
         }},
        {"500 live pages",
         [&](int port) {
             std::vector<int> fds;
             for (int i = 0; i < 500; ++i) {
                 const int fd = Connect(port);
                 ASSERT_GE(fd, 0) << i;
                 SendAll(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                 fds.push_back(fd);
             }
             // Every page receives spectra: read them all for a few seconds.
             std::vector<std::string> tails(fds.size());
             std::vector<bool> got(fds.size(), false);
             std::vector<pollfd> polls;
             for (int fd : fds) polls.push_back({fd, POLLIN, 0});
             char buffer[65536];
             const auto end = Clock::now() + 6s * kSlowdown;
             while (Clock::now() < end) {
                 if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
                 for (std::size_t i = 0; i < polls.size(); ++i) {
                     if (!(polls[i].revents & POLLIN)) continue;
                     const ssize_t n = ::recv(polls[i].fd, buffer, sizeof buffer, 0);
                     if (n <= 0) {
                         polls[i].fd = -1;
                         continue;
                     }
                     tails[i].append(buffer, static_cast<std::size_t>(n));
                     if (tails[i].find("event: spectrum") != std::string::npos) got[i] = true;
                     if (tails[i].size() > 64) tails[i].erase(0, tails[i].size() - 64);
                 }
             }
             EXPECT_EQ(std::count(got.begin(), got.end(), true), 500) << "pages that received no spectrum";
             for (int fd : fds) ::close(fd);
         }},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        Start();
        if (HasFatalFailure()) return;
        std::atomic<bool> done{false};
        std::thread attacker([&] {
            attack.run(port_);
            done = true;
        });
        long resident = 0;
        int probes = 0;
        while (!done || probes < 3) {
            const Reply r = Exchange(port_, Get("/api/state"));
            EXPECT_EQ(r.status, 200) << "no state within 20 s";
            EXPECT_LT(r.took, kAnswerBound)
                << "the state took " << std::chrono::duration<double>(r.took).count() << " s";
            resident = std::max(resident, StatusKiB(view_->Pid(), "VmRSS"));
            ++probes;
            std::this_thread::sleep_for(300ms);
        }
        attacker.join();
        const long peak = StatusKiB(view_->Pid(), "VmHWM");
        if (!kSanitized) {
            EXPECT_LT(resident, kResidentLimitKiB) << "resident KiB";
            EXPECT_LT(peak, kResidentLimitKiB) << "peak resident KiB";
        }
        StopView();
        sim_.reset();
        view_.reset();
    }
}

TEST_F(ViewServer, ConnectionsBeyondTheCapGet503) {
    Start({}, {"--max-connections", "8"});
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) held.push_back(Connect(port_));
    // The server has taken the eight once a request on one of them is answered.
    ASSERT_TRUE(SendAll(held[0], "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(ReadUntil(held[0], Clock::now() + 5s, CompleteReply).rfind("HTTP/1.1 200", 0), 0u);

    const Reply refused = Exchange(port_, Get("/api/state"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.head.find("X-Frame-Options: DENY"), std::string::npos);

    for (int fd : held) ::close(fd);
    // Room again once they are gone.
    int status = 0;
    for (const auto deadline = Clock::now() + 5s; status != 200 && Clock::now() < deadline;) {
        status = Exchange(port_, Get("/api/state")).status;
        if (status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 200);
    StopView();
}

// The simulated device answers a 65535000 us x 128 exposure (2 h 20 min) in a fraction of a
// second, so that the device is free again in time, while the library and the view work with the
// full exposure time. Before, the view waited for the whole exposure before the next change.
TEST_F(ViewServer, ChangesDuringATwoHourExposureApplyAtOnce) {
    Start({"--exposure-scale", "0.00002"});
    if (HasFatalFailure()) return;
    EventReader page(port_);
    ASSERT_TRUE(page.WaitFor("event: spectrum", 10s));
    const json longExposure{{"integration_time_us", 65535000}, {"average_times", 128}};
    ASSERT_EQ(Exchange(port_, Post("/api/settings", longExposure)).status, 200);
    ASSERT_TRUE(page.WaitFor("\"average_times\":128,", 10s)) << "no spectrum at the long exposure";

    struct Case {
        const char* name;
        std::string path;
        json body;
        std::string then;  // what the page's stream shows afterwards
    };
    const Case cases[] = {
        {"settings",
         "/api/settings",
         {{"integration_time_us", 20000}, {"average_times", 1}},
         "\"integration_time_us\":20000,"},
        {"pause", "/api/pause", {{"paused", true}}, "\"paused\":true"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Exchange(port_, Post("/api/settings", longExposure)).status, 200) << c.name;
        ASSERT_EQ(Exchange(port_, Post("/api/pause", {{"paused", false}})).status, 200) << c.name;
        const std::size_t from = page.Size();
        ASSERT_TRUE(page.WaitFor("\"average_times\":128,", 10s, from)) << c.name;
        std::this_thread::sleep_for(50ms);  // into the next exposure
        const Reply r = Exchange(port_, Post(c.path, c.body));
        EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
        EXPECT_LT(r.took, kAnswerBound) << c.name << " took " << std::chrono::duration<double>(r.took).count() << " s";
        EXPECT_TRUE(page.WaitFor(c.then, kAnswerBound, from)) << c.name;
    }
    StopView();
}

// The view's port is a link: after an unplug it leads to another instrument, which the view leaves
// alone, then to the view's own instrument again, which it takes back.
TEST_F(ViewServer, AfterAnUnplugOnlyTheSameInstrumentIsTakenBack) {
    char dir[] = "/tmp/corvane-view-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/spectrometer";
    auto serve = [](std::unique_ptr<testkit::ChildProcess>& sim, std::map<std::string, std::string>& ports) {
        sim = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{CORVANE_SIM_TOOL, "--vx640", "2", "--qb730", "0", "--console", "0"});
        ASSERT_TRUE(sim->WaitForOutput("serving", 10s)) << sim->Err();
        const std::regex line(R"(VX640 (\S+) .*serial (\S+))");
        const std::string out = sim->Out();
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) ports[(*it)[2]] = (*it)[1];
        ASSERT_EQ(ports.size(), 2u) << out;
    };
    auto point = [&](const std::string& target) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(target, link);
    };
    std::map<std::string, std::string> first, second;
    serve(sim_, first);
    point(first.at("VX640SIM0001"));
    view_ = std::make_unique<testkit::ChildProcess>(
        std::vector<std::string>{CORVANE_TOOL, "view", link, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(view_->WaitForOutput("Ctrl-C stops", 20s)) << view_->Err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(view_->Out(), m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)")));
    port_ = std::stoi(m[1]);
    EventReader page(port_);
    ASSERT_TRUE(page.WaitFor("event: spectrum", 10s));

    sim_.reset();  // unplugged: the terminals hang up
    std::unique_ptr<testkit::ChildProcess> other;
    serve(other, second);
    point(second.at("VX640SIM0002"));
    auto connected = [&] { return State().value("connected", false); };
    for (const auto deadline = Clock::now() + 10s; connected() && Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(connected()) << "the unplug was not seen";
    std::this_thread::sleep_for(2s);  // several attempts on the other instrument
    const json state = State();
    EXPECT_FALSE(state.value("connected", true)) << state.dump();
    EXPECT_EQ(state.value("serial", ""), "VX640SIM0001");
    EXPECT_NE(state.value("disconnected", "").find("serial number"), std::string::npos) << state.dump();

    point(second.at("VX640SIM0001"));
    bool back = false;
    for (const auto deadline = Clock::now() + 10s; !back && Clock::now() < deadline;) {
        back = connected();
        if (!back) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(back);
    const std::size_t from = page.Size();
    EXPECT_TRUE(page.WaitFor("event: spectrum", 10s, from));
    StopView();
    std::filesystem::remove_all(dir);
}

// A signal ends the view at once and cleanly while a page streams and slow clients hold
// connections; the device is free afterwards.
TEST_F(ViewServer, SignalsStopTheViewCleanlyWhateverItsClientsDo) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Start();
        if (HasFatalFailure()) return;
        std::vector<int> slow;
        for (int i = 0; i < 20; ++i) {
            slow.push_back(Connect(port_));
            SendAll(slow.back(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        }
        {
            EventReader page(port_);
            ASSERT_TRUE(page.WaitFor("event: spectrum", 10s));
            const auto start = Clock::now();
            view_->Signal(signal);
            const int status = view_->Wait(10s * kSlowdown);
            EXPECT_EQ(testkit::ExitCode(status), 0) << view_->Err();
            EXPECT_LT(Clock::now() - start, 5s * kSlowdown) << "the view took long to stop";
            EXPECT_NE(view_->Out().find("corvane view: stopped"), std::string::npos);
        }
        for (int fd : slow) ::close(fd);
        testkit::ChildProcess info({CORVANE_TOOL, "info", devicePort_});
        EXPECT_EQ(testkit::ExitCode(info.Wait(20s)), 0) << info.Err();
        view_.reset();
        sim_.reset();
    }
}

TEST_F(ViewServer, TheDeviceIsUsedOnlyWhileAPageIsOpen) {
    Start();
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(1s);
    json state = State();
    EXPECT_EQ(state.value("running", true), false);
    EXPECT_EQ(state.value("sequence", -1), 0) << "spectra taken with no page open";
    {
        EventReader page(port_);
        ASSERT_TRUE(page.WaitFor("event: spectrum", 10s));
        EXPECT_EQ(State().value("pages", 0), 1);
        // Pause, then resume: the resume says it runs, and spectra come again.
        const Reply paused = Exchange(port_, Post("/api/pause", {{"paused", true}}));
        EXPECT_EQ(json::parse(paused.body).value("running", true), false);
        const Reply resumed = Exchange(port_, Post("/api/pause", {{"paused", false}}));
        EXPECT_EQ(json::parse(resumed.body).value("running", false), true) << resumed.body;
        const std::size_t from = page.Size();
        EXPECT_TRUE(page.WaitFor("event: spectrum", 10s, from));
        EXPECT_FALSE(page.WaitFor("\"running\":false", 500ms, from)) << "the page was told it stopped";
    }
    // The last page left: the acquisition ends and the sequence stands still.
    bool stopped = false;
    for (const auto deadline = Clock::now() + 5s; !stopped && Clock::now() < deadline;) {
        state = State();
        stopped = !state.value("running", true) && state.value("pages", -1) == 0;
        if (!stopped) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(stopped) << state.dump();
    const int64_t sequence = state.value("sequence", int64_t{-1});
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(State().value("sequence", int64_t{-2}), sequence);
    StopView();
}

}  // namespace

// corvane serve under load: 16 simulated spectrometers and 4 boards at the simulators' full speed,
// served by one process through a local mosquitto broker. Rounds alternate a publishing run and
// the same acquisition with no broker to publish to (the baseline); reported: spectra per second
// published and received, sequence gaps, the service's CPU per spectrum as a ratio to the
// baseline (median of the rounds), its resident memory over the run, and the latency from a
// spectrum's arrival in the service to its receipt here (median, 99th percentile).
//
//   serve_compare [--rounds N] [--seconds S] [--qos 0|1]     (default 3 rounds of 20 s, QoS 1)
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"

// Runs the corvane service as a child process against in-process simulators and weighs what
// publishing costs it. main links the simulators' ports into a temporary directory, starts a
// broker and writes two configurations that differ only in the broker port; runServe then starts
// the service on one of them, samples its counters around a timed sleep and stops it. Meanwhile
// Subscriber collects receipts, gaps and latencies on mosquitto's own thread, so main touches its
// fields only under the mutex. The broker has to be up before the subscriber connects, and the
// simulators have to outlive every service run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binds to port 0 on loopback, which makes the kernel pick an unused port, and reads the choice
// back with getsockname. The socket is closed before returning so that another process can bind
// the number, which is in host byte order.
int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(s);
    return ntohs(a.sin_port);
}

// Starts a program with its standard error going to `log`.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which the caller keeps alive for the whole call.
    // posix_spawn does no PATH search, so the first element must be a path.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Asks with SIGTERM and polls 200 times at 25 ms, about 5 s, before it resorts to SIGKILL; either
// way the child is reaped.
void Stop(pid_t pid) {
    // A failed Spawn gives -1, and kill with -1 would signal every process this user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(25ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// CPU seconds (user + system) and resident kilobytes of a process.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the split starts after the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // Fields after the name: state is [0]; utime [11], stime [12].
    if (fields.size() < 13) return 0;
    // Both fields are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3.0
    // s.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns 0 when the process is gone or has no VmRSS line. atol skips the blanks after the label
// and stops before the unit.
long ResidentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

struct Subscriber {
    // Guards the four data fields below, which the message callback writes on mosquitto's thread
    // while main reads and clears them.
    std::mutex mutex;
    std::map<std::string, int64_t> last;  // topic -> last sequence
    // Both run on over all rounds, so readers take differences; gaps counts missing sequence
    // numbers, not the places where they are missing.
    int64_t received = 0, gaps = 0;
    std::vector<double> latencyUs;
    mosquitto* m = nullptr;

    explicit Subscriber(int port, int qos) {
        mosquitto_lib_init();
        m = mosquitto_new("bench-subscriber", true, this);
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        // The callback is a plain function pointer, so its lambda cannot capture qos; a static is
        // reachable without a capture.
        static int subscribeQos;
        subscribeQos = qos;
        // Subscribing on each connect, not once after the first, restores the subscription after a
        // reconnect, since the clean session keeps none at the broker.
        mosquitto_connect_v5_callback_set(m, [](mosquitto* c, void*, int, int, const mosquitto_property*) {
            mosquitto_subscribe_v5(c, nullptr, "corvane/bench/+/spectrum", subscribeQos, 0, nullptr);
        });
        mosquitto_message_v5_callback_set(
            m, [](mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props) {
                // Taken before the properties are parsed and the lock is awaited, so neither adds
                // to the latency. It must be the system clock, because the difference is against a
                // time stamp from another process.
                const auto now = std::chrono::system_clock::now();
                auto& s = *static_cast<Subscriber*>(self);
                int64_t sequence = -1, hostTime = -1;
                char *name = nullptr, *value = nullptr;
                // The first call starts at the head of the list; later ones pass true to step past
                // the pair just read. Name and value are allocated copies, freed on each pass.
                for (const mosquitto_property* p =
                         mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
                     p != nullptr;
                     p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
                    if (std::strcmp(name, "sequence") == 0) sequence = std::atoll(value);
                    if (std::strcmp(name, "host_time_us") == 0) hostTime = std::atoll(value);
                    std::free(name);
                    std::free(value);
                }
                const double us =
                    static_cast<double>(
                        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) -
                    static_cast<double>(hostTime);
                std::lock_guard lock(s.mutex);
                ++s.received;
                auto& last = s.last[msg->topic];
                // A jump from 5 to 9 adds 3 gaps. A topic not seen before reads 0 from the map and
                // adds none, and a repeated sequence number adds none either.
                if (last != 0 && sequence > last + 1) s.gaps += sequence - last - 1;
                last = sequence;
                if (hostTime > 0) s.latencyUs.push_back(us);
            });
        mosquitto_connect_async(m, "127.0.0.1", port, 30);
        mosquitto_loop_start(m);
    }
    // The order matters: disconnecting lets the network thread finish, stopping joins it, and only
    // then may the client be destroyed.
    ~Subscriber() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
};

// Works on its own copy, so the caller's order stays. With an even count it takes the upper middle
// value: the third of four.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Takes the element at p times the count, rounded down: p 0.99 of 10 values gives index 9, the
// largest. The min keeps p = 1 inside the vector.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3, qos = 1;
    double seconds = 20;
    // Options come in name and value pairs; an unknown name is skipped with its value, and a last
    // argument without a partner is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--seconds")
            seconds = std::max(1.0, std::atof(argv[i + 1]));
        else if (a == "--qos")
            qos = std::atoi(argv[i + 1]) == 0 ? 0 : 1;
    }
    if (!fs::exists(MOSQUITTO_BROKER)) {
        std::printf("serve_compare: skipped, %s is not installed\n", MOSQUITTO_BROKER);
        return 0;
    }
    const fs::path dir = fs::temp_directory_path() / ("corvane-serve-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "links");

    std::vector<std::unique_ptr<corvane::sim::Vx640Simulator>> spectrometers;
    std::vector<std::unique_ptr<corvane::sim::Qb730Simulator>> boards;
    for (int i = 0; i < 16; ++i) {
        corvane::sim::Vx640Options o;
        o.serialNumber = "BENCH" + std::to_string(100 + i);
        o.exposureTimeScale = 0;
        spectrometers.push_back(std::make_unique<corvane::sim::Vx640Simulator>(o));
        spectrometers.back()->Start();
        // The links gather all the simulated ports in one directory, so a single wildcard in the
        // service configuration finds them.
        fs::create_symlink(spectrometers.back()->PortPath(), dir / "links" / ("vx640-" + std::to_string(i)));
    }
    for (int i = 0; i < 4; ++i) {
        boards.push_back(std::make_unique<corvane::sim::Qb730Simulator>());
        boards.back()->Start();
        boards.back()->SetSerialNumber("BOARD" + std::to_string(i));
        fs::create_symlink(boards.back()->PortPath(), dir / "links" / ("qb730-" + std::to_string(i)));
    }
    // Counts the spectrometers' acquisitions only; the boards add load but no spectra to the
    // figures.
    const auto acquisitions = [&] {
        uint64_t n = 0;
        for (auto& s : spectrometers) n += s->AcquisitionCount();
        return n;
    };

    const int port = FreePort();
    {
        const passwd* pw = ::getpwuid(::geteuid());
        std::ofstream(dir / "mosquitto.conf")
            << "user " << (pw ? pw->pw_name : "root") << "\npersistence false\nallow_anonymous true\nlistener " << port
            << " 127.0.0.1\nmax_queued_messages 100000\nlog_dest none\n";
    }
    const pid_t broker =
        Spawn({MOSQUITTO_BROKER, "-c", (dir / "mosquitto.conf").string()}, (dir / "broker.log").string());
    std::this_thread::sleep_for(300ms);

    const auto config = [&](int brokerPort) {
        const fs::path file = dir / ("serve-" + std::to_string(brokerPort) + ".json");
        std::ofstream(file) << "{\"broker\": {\"host\": \"127.0.0.1\", \"port\": " << brokerPort << ", \"qos\": " << qos
                            << ", \"reconnect_min_s\": 30, \"reconnect_max_s\": 60}, \"host_name\": \"bench\", "
                               "\"ports\": [\""
                            << (dir / "links" / "*").string() << "\"], \"rescan_s\": 5}";
        return file.string();
    };
    // The baseline gets a port on which nothing was started. It is picked after the broker's
    // start-up pause, when the broker should already hold its own; equal ports would also give
    // both configurations the same file name.
    const std::string publishing = config(port), baseline = config(FreePort());

    struct Run {
        // CPU seconds and spectra are increases over the measured window, while the two memory
        // values are snapshots at its ends.
        double cpu = 0;
        uint64_t spectra = 0;
        double seconds = 0;
        long rssStart = 0, rssEnd = 0;
    };
    const auto runServe = [&](const std::string& file, Subscriber* subscriber, int64_t* received) {
        Run r;
        const pid_t serve = Spawn({CORVANE_TOOL, "serve", "--config", file}, (dir / "serve.log").string());
        // Until every spectrometer streams: the connects are not part of the measure.
        std::this_thread::sleep_for(3s);
        const uint64_t a0 = acquisitions();
        const double c0 = CpuSeconds(serve);
        int64_t r0 = 0;
        if (subscriber) {
            std::lock_guard lock(subscriber->mutex);
            r0 = subscriber->received;
            // Drops latencies from the start-up phase and from earlier runs, so main can append
            // what is left without counting a spectrum twice.
            subscriber->latencyUs.clear();
        }
        r.rssStart = ResidentKb(serve);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        r.cpu = CpuSeconds(serve) - c0;
        r.spectra = acquisitions() - a0;
        // The elapsed time is measured, as the sleep may overrun; the rates divide by this value
        // and not by the requested seconds.
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.rssEnd = ResidentKb(serve);
        if (subscriber) {
            std::lock_guard lock(subscriber->mutex);
            *received = subscriber->received - r0;
        }
        // Waits for the exit, so the next run does not share the simulated ports with this one.
        Stop(serve);
        return r;
    };

    Subscriber subscriber(port, qos);
    std::vector<double> ratios, latencies;
    int64_t gapsBefore = 0;
    std::printf("serve_compare: 16 spectrometers + 4 boards, %d rounds of %.0f s each way, QoS %d\n", rounds, seconds,
                qos);
    for (int round = 0; round < rounds; ++round) {
        int64_t received = 0;
        const Run pub = runServe(publishing, &subscriber, &received);
        {
            std::lock_guard lock(subscriber.mutex);
            latencies.insert(latencies.end(), subscriber.latencyUs.begin(), subscriber.latencyUs.end());
        }
        const Run base = runServe(baseline, nullptr, nullptr);
        // The floor of 1 avoids a division by zero when nothing was acquired. For example, 4.0 s
        // over 20000 spectra is 200 us each; against a baseline of 160 us the ratio is 1.25.
        const double perPub = pub.cpu / std::max<uint64_t>(pub.spectra, 1);
        const double perBase = base.cpu / std::max<uint64_t>(base.spectra, 1);
        ratios.push_back(perPub / perBase);
        int64_t gaps;
        {
            std::lock_guard lock(subscriber.mutex);
            // The subscriber's count is cumulative: totals of 7 and then 9 are reported as 7 and
            // 2.
            gaps = subscriber.gaps - gapsBefore;
            gapsBefore = subscriber.gaps;
        }
        std::printf(
            "round %d: published run %.0f spectra/s acquired, %.0f/s received, %lld sequence gaps, "
            "%.1f us CPU/spectrum, RSS %ld -> %ld kB | baseline %.0f spectra/s, %.1f us CPU/spectrum | "
            "ratio %.3f\n",
            round + 1, pub.spectra / pub.seconds, received / pub.seconds, static_cast<long long>(gaps), perPub * 1e6,
            pub.rssStart, pub.rssEnd, base.spectra / base.seconds, perBase * 1e6, ratios.back());
        // The subscriber's per-topic sequence restarts with each service run.
        std::lock_guard lock(subscriber.mutex);
        subscriber.last.clear();
    }
    std::printf("CPU per published spectrum / baseline: median %.3f (goal <= 1.2)\n", Median(ratios));
    std::printf("latency arrival in the service -> subscriber: median %.0f us, p99 %.0f us (%zu spectra)\n",
                Median(latencies), Percentile(latencies, 0.99), latencies.size());
    Stop(broker);
    spectrometers.clear();
    boards.clear();
    // Comes last, as the directory holds the port links and the logs of the processes stopped
    // above.
    fs::remove_all(dir);
    return 0;
}

// corvane serve against a real broker: Debian's mosquitto started here on 127.0.0.1 (a free port,
// a password file, TLS with a CA and a server certificate made by openssl here), the service run
// as a child process as a user runs it, simulators in this process, and a subscriber through the
// same client library. Published JSON is checked against the schemas in docs/serve/.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <corvane/corvane.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
using testkit::ChildProcess;

// Runs the serve command end to end against a real MQTT broker and simulated instruments. The
// fixture gives each test a directory, a TLS broker and links to simulator ports that the service
// scans; a test then writes a configuration, starts the service as a child process and watches
// what it publishes. Client callbacks run on the MQTT library's thread and pass messages to the
// test through a mutex-guarded list, which is searched with predicates. JSON documents are saved
// during the test and validated together at teardown, before the directory goes.
constexpr const char* kUser = "corvane";
// Several tests search the service's log or output for this text, so it has to be distinctive
// enough not to turn up there by chance.
constexpr const char* kPassword = "s3cret-Broker-Pass";
// Topic prefix under which the tests expect the service. Its last part equals host_name in
// BaseConfig, so the two have to change together.
constexpr const char* kBase = "corvane/lab1";

// std::system returns a wait status, not an exit code. A command ended by a signal, or one that
// could not be started, gives -1 and so never looks like success.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string. WaitForLog depends on this while the
// service has not yet created its log.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the text is flushed and the file closed before the mode is set.
// The mode is also applied to a file that already exists. The default keeps other users out, which
// the service demands of its password file.
void WriteFile(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// Looks up the effective user, the one whose rights decide file access, and falls back to root
// when the user database has no entry for it.
std::string CurrentUser() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then writes back into
// the address. The socket is closed again so that the broker can bind the port itself.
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

// A bare TCP connect without a TLS handshake or login: enough to tell that the listener is up.
bool Accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Keys and certificates for one test program: a CA, a server certificate for 127.0.0.1 and
// localhost signed by it, and a second CA that signed nothing the broker shows.
struct Pki {
    fs::path dir;
    // True when every openssl step succeeded; SetUp stops the test otherwise.
    bool ok = false;
    fs::path Ca() const { return dir / "ca.crt"; }
    fs::path OtherCa() const { return dir / "other-ca.crt"; }
};

// The local static is filled on the first call and shared by the tests of this process, so the
// keys are generated once. The process id in the directory name keeps test programs that run side
// by side apart.
const Pki& Certificates() {
    static Pki pki = [] {
        Pki p;
        p.dir = fs::temp_directory_path() / ("corvane-serve-pki-" + std::to_string(::getpid()));
        fs::create_directories(p.dir);
        const std::string d = p.dir.string();
        const std::string quiet = " >/dev/null 2>&1";
        // The steps are joined with &&, so the first failure ends the chain. Order matters: the
        // last step signs the request from the third with the CA made in the first. The
        // alternative names cover the numeric loopback address too, because the clients connect by
        // number and a common name of localhost would not match it.
        p.ok = Shell("cd " + d +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=corvane-test-ca"
                     " -keyout ca.key -out ca.crt" +
                     quiet) == 0 &&
               Shell("cd " + d +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=untrusted-ca"
                     " -keyout other-ca.key -out other-ca.crt" +
                     quiet) == 0 &&
               Shell("cd " + d +
                     " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost"
                     " -keyout server.key -out server.csr" +
                     quiet) == 0 &&
               Shell("cd " + d +
                     " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
                     "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
                     " -extfile san.ext -out server.crt" +
                     quiet) == 0;
        return p;
    }();
    return pki;
}

// A mosquitto broker on 127.0.0.1 with TLS and a password file, stopped with the object.
class Broker {
public:
    // The directory must exist already, since the password file, the configuration and the log are
    // placed in it.
    explicit Broker(const fs::path& dir) : dir_(dir) {
        const Pki& pki = Certificates();
        Shell("mosquitto_passwd -b -c " + (dir_ / "passwd").string() + " " + kUser + " " + kPassword +
              " >/dev/null 2>&1");
        // Chosen once and kept for the object's lifetime, so a Stop followed by a Start brings the
        // broker back where the service looks for it.
        port_ = FreePort();
        // With persistence off a restart forgets retained messages, which the restart test needs.
        // Anonymous access is off, so a login with a wrong password is really refused.
        WriteFile(dir_ / "mosquitto.conf",
                  // Started as root, mosquitto would change to its own user, who cannot read the
                  // files of this test: it stays the user the test runs as.
                  "user " + CurrentUser() +
                      "\n"
                      "per_listener_settings false\npersistence false\nallow_anonymous false\n"
                      "password_file " +
                      (dir_ / "passwd").string() +
                      "\n"
                      "listener " +
                      std::to_string(port_) +
                      " 127.0.0.1\n"
                      "cafile " +
                      pki.Ca().string() + "\ncertfile " + (pki.dir / "server.crt").string() + "\nkeyfile " +
                      (pki.dir / "server.key").string() +
                      "\n"
                      "log_dest file " +
                      (dir_ / "mosquitto.log").string() + "\n",
                  0644);
        Start();
    }
    ~Broker() { Stop(); }
    int port() const { return port_; }
    // Returns as soon as the port accepts a connection. The wait is limited to 200 probes with 25
    // ms between them, about 5 s, and running out raises no error here; the test then fails at its
    // first wait for a message or log line.
    void Start() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{MOSQUITTO_BROKER, "-c", (dir_ / "mosquitto.conf").string()});
        for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(25ms);
    }
    // Does nothing when no process is held, so the destructor may follow an explicit Stop.
    // Otherwise it asks the broker to end and gives it up to 10 s.
    void Stop() {
        if (!process_) return;
        process_->Signal(SIGTERM);
        process_->Wait(10s);
        process_.reset();
    }

private:
    fs::path dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// A received message, copied out of the library's buffers. Payload and correlation are raw bytes
// and may contain zeros; a property the sender left out stays an empty string. If a user property
// name is repeated, the last value wins.
struct Message {
    std::string topic, payload, contentType, correlation;
    bool retained = false;
    std::map<std::string, std::string> user;
};

// A subscriber (and publisher of commands) through libmosquitto, MQTT 5, TLS and the password.
class Client {
public:
    // Returns before the connection exists, so callers use WaitConnected. The library keeps the
    // this pointer for its callbacks, which means the object must stay at its address until the
    // destructor has stopped the network thread.
    Client(int port, const std::string& id) {
        mosquitto_lib_init();
        m_ = mosquitto_new(id.c_str(), true, this);
        // Content type, correlation data and user properties exist only from MQTT 5 on, and the
        // version has to be set before connecting.
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_username_pw_set(m_, kUser, kPassword);
        mosquitto_tls_set(m_, Certificates().Ca().c_str(), nullptr, nullptr, nullptr, nullptr);
        mosquitto_connect_v5_callback_set(m_, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
            // A refused connection is not counted, so WaitConnected goes on waiting.
            if (rc != 0) return;
            auto& c = *static_cast<Client*>(self);
            // Runs after each successful connect, so topics requested before the connection was
            // up, or lost with a broker restart, are subscribed then. The requests go out before
            // connects_ rises, so a caller released by WaitConnected has them on their way.
            for (const auto& t : c.topics_) mosquitto_subscribe_v5(m, nullptr, t.c_str(), 1, 0, nullptr);
            std::lock_guard lock(c.mutex_);
            ++c.connects_;
            c.changed_.notify_all();
        });
        mosquitto_message_v5_callback_set(
            m_, [](mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property* props) {
                auto& c = *static_cast<Client*>(self);
                // Built completely before the lock is taken, so the test thread is held up only
                // for the move into the list.
                Message m;
                m.topic = msg->topic;
                m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
                m.retained = msg->retain;
                char* text = nullptr;
                // The library allocates the text and the caller has to release it; the same goes
                // for the binary and pair values below.
                if (mosquitto_property_read_string(props, MQTT_PROP_CONTENT_TYPE, &text, false)) {
                    m.contentType = text;
                    std::free(text);
                }
                void* data = nullptr;
                uint16_t length = 0;
                if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
                    // The length is passed along because the data is not a C string: the command
                    // test sends a zero byte in it.
                    m.correlation.assign(static_cast<const char*>(data), length);
                    std::free(data);
                }
                char *name = nullptr, *value = nullptr;
                // The first call starts at the head of the list without skipping. Later calls
                // start from the property just returned and skip it, which moves the loop to the
                // next pair until null comes back.
                for (const mosquitto_property* p =
                         mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
                     p != nullptr;
                     p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
                    m.user[name] = value;
                    std::free(name);
                    std::free(value);
                }
                std::lock_guard lock(c.mutex_);
                c.messages_.push_back(std::move(m));
                c.changed_.notify_all();
            });
        // Retries after 1 s and waits at most 2 s, without exponential growth.
        mosquitto_reconnect_delay_set(m_, 1, 2, false);
        mosquitto_connect_async(m_, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_);
    }
    // Order matters: disconnect, then end the network thread, then destroy the handle. The
    // callbacks use the handle and this object's members, so the thread has to be gone before
    // either is.
    ~Client() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    // May be called before the connection is up. The direct request then has no effect, but the
    // topic is remembered and requested by the connect callback. Both use QoS 1.
    void Subscribe(const std::string& topic) {
        topics_.push_back(topic);
        mosquitto_subscribe_v5(m_, nullptr, topic.c_str(), 1, 0, nullptr);
    }
    // Counts connects since construction, so an earlier one satisfies the default at once; a
    // higher count waits for a reconnect.
    bool WaitConnected(int count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return connects_ >= count; });
    }
    // An empty response topic or correlation leaves that property out altogether. The message goes
    // out with QoS 1 and is not retained.
    void Publish(const std::string& topic, const std::string& payload, const std::string& responseTopic = {},
                 const std::string& correlation = {}) {
        mosquitto_property* props = nullptr;
        if (!responseTopic.empty())
            mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        if (!correlation.empty())
            mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                          static_cast<uint16_t>(correlation.size()));
        mosquitto_publish_v5(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false,
                             props);
        // The list still belongs to the caller after the publish, so it is released here; a null
        // list is fine.
        mosquitto_property_free_all(&props);
    }
    // The first message from index `from` on that satisfies `match`, waiting up to `timeout`.
    std::optional<Message> WaitFor(const std::function<bool(const Message&)>& match, std::chrono::seconds timeout = 20s,
                                   size_t* from = nullptr) {
        std::unique_lock lock(mutex_);
        // The index lives outside the predicate, so a wake-up goes on where the last one stopped
        // and tests no message twice. Without a cursor the search starts at 0 and finds messages
        // that arrived long before the call.
        size_t i = from ? *from : 0;
        std::optional<Message> found;
        changed_.wait_for(lock, timeout, [&] {
            for (; i < messages_.size(); ++i)
                if (match(messages_[i])) {
                    found = messages_[i];
                    // Set just past the match: a hit at index 3 leaves 4 for the next call. After
                    // a time-out the cursor is unchanged. The match function runs with the mutex
                    // held, so it must not call back into this client.
                    if (from) *from = i + 1;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Returns a copy, which the caller can walk while new messages keep arriving.
    std::vector<Message> Messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    mosquitto* m_ = nullptr;
    std::vector<std::string> topics_;
    // Guards messages_ and connects_, which the network thread writes and the test thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    // Messages are appended and never removed, which keeps the indices held by callers valid.
    std::vector<Message> messages_;
    int connects_ = 0;
};

// Matches the exact topic, not a wildcard. With a check, a payload that is not JSON counts as no
// match instead of throwing, and the search goes on. Both arguments are copied into the result, so
// it may outlive them.
std::function<bool(const Message&)> On(const std::string& topic, std::function<bool(const json&)> check = {}) {
    return [topic, check](const Message& m) {
        if (m.topic != topic) return false;
        if (!check) return true;
        const json doc = json::parse(m.payload, nullptr, false);
        return !doc.is_discarded() && check(doc);
    };
}

// Only a message published while the subscriber was there (not a retained one from before).
std::function<bool(const Message&)> Live(std::function<bool(const Message&)> match) {
    return [match](const Message& m) { return !m.retained && match(m); };
}

// A missing message gives a null document and an unparsable payload a discarded one; neither
// throws here, and Conforms reports the discarded kind.
json Doc(const std::optional<Message>& m) {
    if (!m) return json();
    return json::parse(m->payload, nullptr, false);
}

// Owns the broker, the service process and the simulators of one test. Adding a simulator also
// links its port into the directory the service scans, and that is how the service finds it.
class ServeTest : public ::testing::Test {
protected:
    // A skip or failed assertion returns from here and keeps the test body from running. The
    // directory is named after process and test and emptied first, so leftovers cannot leak in.
    void SetUp() override {
        if (!fs::exists(MOSQUITTO_BROKER)) GTEST_SKIP() << "mosquitto is not installed (scripts/setup-deps.sh)";
        ASSERT_TRUE(Certificates().ok) << "openssl could not make the test certificates";
        dir_ = fs::temp_directory_path() / ("corvane-serve-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "links");
        // The newline ends the line in the file and is not part of the password the broker was
        // given.
        WriteFile(dir_ / "password", std::string(kPassword) + "\n");
        broker_ = std::make_unique<Broker>(dir_);
    }
    // The service goes before the broker, and the directory last, because the schema check still
    // reads from it. This also runs after a skipped SetUp, when the pointers are null and no
    // document has been counted.
    void TearDown() override {
        serve_.reset();
        broker_.reset();
        ValidateSchemas();
        fs::remove_all(dir_);
    }

    // The link is made last, so the service cannot find the port before the simulator runs and has
    // its calibration. The returned reference stays valid as more are added, since the vector
    // holds pointers to the simulators.
    corvane::sim::Vx640Simulator& AddSpectrometer(const std::string& serial, const std::string& link) {
        corvane::sim::Vx640Options o;
        o.serialNumber = serial;
        o.exposureTimeScale = 0;
        auto sim = std::make_unique<corvane::sim::Vx640Simulator>(o);
        sim->Start();
        sim->SetCalibration({200.0, 0.4});
        Link(sim->PortPath(), link);
        spectrometers_.push_back(std::move(sim));
        return *spectrometers_.back();
    }
    corvane::sim::Qb730Simulator& AddBoard(const std::string& serial, const std::string& link) {
        auto sim = std::make_unique<corvane::sim::Qb730Simulator>();
        sim->Start();
        // Set before the link appears, because the service identifies the instrument by this
        // number.
        sim->SetSerialNumber(serial);
        Link(sim->PortPath(), link);
        boards_.push_back(std::move(sim));
        return *boards_.back();
    }
    // Creating a link fails if the name is taken, so an old one is removed first; removing a name
    // that does not exist is no error. Reusing a name puts another device on the same port.
    void Link(const std::string& target, const std::string& name) {
        fs::remove(dir_ / "links" / name);
        fs::create_symlink(target, dir_ / "links" / name);
    }

    // The configuration the tests start from and then extend or damage. It reads the broker's
    // port, so the broker has to exist. The short reconnect and rescan times keep the waits for
    // lost and returning devices brief.
    json BaseConfig() const {
        return {{"broker",
                 {{"host", "127.0.0.1"},
                  {"port", broker_->port()},
                  {"username", kUser},
                  {"password_file", (dir_ / "password").string()},
                  {"reconnect_min_s", 0.2},
                  {"reconnect_max_s", 1.0},
                  {"keepalive_s", 5},
                  {"tls", {{"ca_file", Certificates().Ca().string()}}}}},
                {"host_name", "lab1"},
                {"ports", {(dir_ / "links" / "*").string()}},
                {"rescan_s", 0.3}};
    }
    // The shell replaces itself through exec, so signals and the exit status belong to the service
    // and not to the shell. Standard error goes to a file, which can be read while the service
    // runs and which each start truncates.
    void StartServe(const json& config) {
        WriteFile(dir_ / "serve.json", config.dump(2), 0644);
        serve_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/bin/sh", "-c",
            std::string("exec '") + CORVANE_TOOL + "' serve --config '" + (dir_ / "serve.json").string() + "' 2>'" +
                (dir_ / "serve.log").string() + "'"});
    }
    std::string ServeLog() const { return ReadFile(dir_ / "serve.log"); }
    // Waits until the service's log holds `text` `times` times.
    bool WaitForLog(const std::string& text, int times = 1, std::chrono::seconds timeout = 20s) {
        // Rereads the whole log every 50 ms and counts from its beginning, so a count of 2
        // includes an occurrence that was there before the call.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string log = ServeLog();
            int n = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
            if (n >= times) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Queues a published JSON document for the check against docs/serve/schemas/NAME.schema.json.
    void Conforms(const std::string& schema, const json& doc) {
        // The assertion returns from this helper but not from the test, which continues with the
        // failure recorded.
        ASSERT_FALSE(doc.is_discarded()) << schema << ": not JSON";
        // The counter keeps file names unique when a schema is used repeatedly, and tells
        // ValidateSchemas whether there is anything to check.
        const fs::path file = dir_ / "checked" / (schema + "-" + std::to_string(checked_++) + ".json");
        fs::create_directories(file.parent_path());
        WriteFile(file, doc.dump(), 0644);
    }
    // Runs the checker once for the documents of the whole test. Its output goes to a file, which
    // becomes the failure text when the exit code is not 0.
    void ValidateSchemas() {
        if (checked_ == 0) return;
        const std::string command = std::string("python3 '") + SERVE_SCHEMA_CHECK + "' '" + SERVE_SCHEMA_DIR + "' '" +
                                    (dir_ / "checked").string() + "' > '" + (dir_ / "schema.out").string() + "' 2>&1";
        EXPECT_EQ(Shell(command), 0) << ReadFile(dir_ / "schema.out");
    }

    fs::path dir_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<ChildProcess> serve_;
    std::vector<std::unique_ptr<corvane::sim::Vx640Simulator>> spectrometers_;
    std::vector<std::unique_ptr<corvane::sim::Qb730Simulator>> boards_;
    int checked_ = 0;
};

// Bytes beyond the last full value are dropped: 10 bytes give 2 values. Copying avoids unaligned
// reads from the string; as the payload is little-endian, the host must be as well.
std::vector<int32_t> Int32s(const std::string& bytes) {
    std::vector<int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// The same for 8-byte values, with the same need for a little-endian host.
std::vector<double> Float64s(const std::string& bytes) {
    std::vector<double> v(bytes.size() / 8);
    std::memcpy(v.data(), bytes.data(), v.size() * 8);
    return v;
}

// Status, settings, wavelengths and an on-command spectrum decode to the library's own values for
// the simulator's samples and calibration; the discovery messages name the right topics.
TEST_F(ServeTest, StatusAndSpectraArriveAndDecodeToTheLibrarysValues) {
    auto& vx = AddSpectrometer("SPEC-A", "vx640-0");
    AddBoard("BOARD-A", "qb730-0");
    json config = BaseConfig();
    // In command mode the one spectrum is the one requested below, so the simulator's last samples
    // belong to it. Smoothing and integration time are found again in its metadata.
    config["acquisition"] = {{"mode", "command"}, {"smoothing_coefficient", 2}, {"integration_time_us", 15000}};
    config["home_assistant"] = {{"enabled", true}};
    Client client(broker_->port(), "observer");
    client.Subscribe("corvane/#");
    client.Subscribe("homeassistant/#");
    ASSERT_TRUE(client.WaitConnected());
    StartServe(config);

    const auto status =
        client.WaitFor(On(std::string(kBase) + "/SPEC-A/status", [](const json& d) { return d["state"] == "online"; }));
    ASSERT_TRUE(status) << ServeLog();
    const json s = Doc(status);
    EXPECT_EQ(s["kind"], "VX640");
    // The service reports the link it found under the configured pattern, not the pseudo-terminal
    // behind it.
    EXPECT_EQ(s["port"], (dir_ / "links" / "vx640-0").string());
    EXPECT_EQ(s["sensor"]["name"], vx.Sensor().name);
    EXPECT_EQ(s["acquisition"]["mode"], "command");
    EXPECT_EQ(s["settings"]["integration_time_us"], 15000);
    EXPECT_EQ(status->contentType, "application/json");
    Conforms("instrument-status", s);
    const auto board = client.WaitFor(
        On(std::string(kBase) + "/BOARD-A/status", [](const json& d) { return d["state"] == "online"; }));
    ASSERT_TRUE(board) << ServeLog();
    EXPECT_EQ(Doc(board)["kind"], "QB730");
    Conforms("instrument-status", Doc(board));
    const auto service = client.WaitFor(On(std::string(kBase) + "/status"));
    ASSERT_TRUE(service);
    EXPECT_EQ(Doc(service)["state"], "online");
    Conforms("service-status", Doc(service));
    const auto settings = client.WaitFor(On(std::string(kBase) + "/SPEC-A/settings"));
    ASSERT_TRUE(settings);
    Conforms("settings", Doc(settings));

    client.Publish(std::string(kBase) + "/SPEC-A/acquire", "{}");
    const auto spectrum = client.WaitFor(On(std::string(kBase) + "/SPEC-A/spectrum"));
    ASSERT_TRUE(spectrum) << ServeLog();
    EXPECT_EQ(spectrum->contentType, "application/octet-stream; format=int32le");
    // The expected payload is computed here from the samples the simulator sent, smoothed by the
    // library with the configured coefficient of 2. They are read after the spectrum has arrived,
    // when the acquisition is complete.
    const std::vector<uint32_t> sent = vx.LastSamples();
    std::vector<int32_t> raw(sent.begin(), sent.end()), expected(raw.size());
    size_t count = 0;
    ASSERT_EQ(VX640_SmoothSpectrum(2, raw.data(), raw.size(), expected.data(), expected.size(), &count), VX640NET_OK);
    EXPECT_EQ(Int32s(spectrum->payload), expected);
    // The at() call throws if the property is missing, which fails the test at this point.
    const json meta = json::parse(spectrum->user.at("metadata"));
    EXPECT_EQ(spectrum->user.at("sequence"), "1");
    EXPECT_EQ(meta["integration_time_us"], 15000);
    EXPECT_EQ(meta["smoothing_coefficient"], 2);
    EXPECT_EQ(meta["sample_count"], expected.size());
    // The same calibration value appears in the metadata, on the spectrum and on the wavelengths
    // message, which lets a subscriber pair a spectrum with its wavelength axis.
    EXPECT_EQ(meta["calibration"], spectrum->user.at("calibration"));
    Conforms("spectrum-metadata", meta);

    const auto wavelengths = client.WaitFor(On(std::string(kBase) + "/SPEC-A/wavelengths"));
    ASSERT_TRUE(wavelengths);
    EXPECT_EQ(wavelengths->contentType, "application/octet-stream; format=float64le");
    EXPECT_EQ(wavelengths->user.at("calibration"), meta["calibration"]);
    // These must equal the calibration AddSpectrometer gives the simulator.
    const std::vector<double> coefficients = {200.0, 0.4};
    std::vector<double> pixels(expected.size()), lambda(expected.size());
    // Sample i belongs to pixel start_pixel + i: with a start pixel of 10 the samples lie on 10,
    // 11, 12 and so on.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = meta["start_pixel"].get<double>() + static_cast<double>(i);
    ASSERT_EQ(VX640_CalculateWavelengths(coefficients.data(), coefficients.size(), pixels.data(), pixels.size(),
                                         lambda.data(), lambda.size(), &count),
              VX640NET_OK);
    // Compared without tolerance, so the service must arrive at the same doubles as the library
    // and send them unrounded.
    EXPECT_EQ(Float64s(wavelengths->payload), lambda);

    const auto peak = client.WaitFor(On("homeassistant/sensor/corvane_SPEC-A_peak_intensity/config"));
    ASSERT_TRUE(peak);
    EXPECT_EQ(Doc(peak)["state_topic"], std::string(kBase) + "/SPEC-A/peak");
    const auto led = client.WaitFor(On("homeassistant/number/corvane_BOARD-A_led2_duty/config"));
    ASSERT_TRUE(led);
    EXPECT_EQ(Doc(led)["command_topic"], std::string(kBase) + "/BOARD-A/led/2/duty/set");
    EXPECT_EQ(Doc(led)["max"], QB730_LED_DUTY_MAX);
}

// Commands change the device (read back through the simulators) and their replies come back on
// the response topic with the correlation data; values out of range and protected settings are
// refused with their reason and leave the device as it was.
TEST_F(ServeTest, CommandsAreAppliedOrRefusedWithTheirReason) {
    auto& vx = AddSpectrometer("SPEC-B", "vx640-0");
    auto& qb = AddBoard("BOARD-B", "qb730-0");
    // Guards lastIntegration, which the spectrum source writes during an acquisition while the
    // test thread reads it.
    std::mutex sourceMutex;
    uint32_t lastIntegration = 0;
    // Records the integration time the device was really asked for and returns a flat spectrum of
    // 1000 per pixel.
    vx.SetSpectrumSource([&](const corvane::sim::AcquisitionInfo& a) {
        std::lock_guard lock(sourceMutex);
        lastIntegration = a.integrationUs;
        return std::vector<uint32_t>(vx.Sensor().pixels, 1000);
    });
    json config = BaseConfig();
    config["acquisition"] = {{"mode", "command"}};
    Client client(broker_->port(), "commander");
    client.Subscribe("replies/#");
    client.Subscribe("corvane/#");
    ASSERT_TRUE(client.WaitConnected());
    StartServe(config);
    // Both instruments must be online first: as the last row of the table shows, a command to one
    // that is not gets refused.
    ASSERT_TRUE(client.WaitFor(
        On(std::string(kBase) + "/SPEC-B/status", [](const json& d) { return d["state"] == "online"; })));
    ASSERT_TRUE(client.WaitFor(
        On(std::string(kBase) + "/BOARD-B/status", [](const json& d) { return d["state"] == "online"; })));

    struct Case {
        std::string topic, payload;
        bool applied;
        std::string reason;  // part of the reason of a refusal
    };
    // Row order matters. Refused values follow applied ones, so the checks after the loop show
    // that a refusal changed nothing: average_times stays 3 after 500 is refused, and LED 0 stays
    // at 0 after 1001 and 2.5. A duty may be given as an object or as a bare number.
    const std::vector<Case> cases = {
        {"SPEC-B/settings/set", R"({"integration_time_us": 25000, "average_times": 3})", true, ""},
        {"SPEC-B/settings/set", R"({"customer_name": "Line 4"})", true, ""},
        {"SPEC-B/settings/set", R"({"integration_time_us": 1})", false, "integration_time_us: 1 is outside"},
        {"SPEC-B/settings/set", R"({"average_times": 500})", false, "average_times: 500 is outside 1..128"},
        {"SPEC-B/settings/set", R"({"average_times": "many"})", false, "must be a whole number"},
        {"SPEC-B/settings/set", R"({"serial_number": "FORGED"})", false, "protected"},
        {"SPEC-B/settings/set", R"({"device_address": 9})", false, "protected"},
        {"SPEC-B/settings/set", R"({"no_such_setting": 1})", false, "unknown or read-only setting no_such_setting"},
        {"SPEC-B/settings/set", R"({"temperature": 20})", false, "unknown or read-only"},
        {"SPEC-B/settings/set", "not json", false, "not valid JSON"},
        {"BOARD-B/led/2/duty/set", R"({"duty": 640})", true, ""},
        {"BOARD-B/led/1/duty/set", "250", true, ""},
        {"BOARD-B/led/0/duty/set", R"({"duty": 1001})", false, "duty: 1001 is outside 0..1000"},
        {"BOARD-B/led/0/duty/set", R"({"duty": 2.5})", false, "whole number"},
        {"BOARD-B/led/7/duty/set", R"({"duty": 10})", false, "LED channel 7 does not exist"},
        {"NOBODY/settings/set", R"({"average_times": 2})", false, "not online"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.topic + " " + c.payload);
        // Unique per row, so a late reply cannot be taken for the next one. The zero byte at the
        // end shows that correlation data comes back as binary; its length is given because the
        // literal would otherwise end at that zero.
        const std::string correlation = "id-" + std::to_string(i) + std::string("\0\x01", 2);
        client.Publish(std::string(kBase) + "/" + c.topic, c.payload, "replies/test", correlation);
        const auto reply =
            client.WaitFor([&](const Message& m) { return m.topic == "replies/test" && m.correlation == correlation; });
        ASSERT_TRUE(reply) << ServeLog();
        const json r = Doc(reply);
        EXPECT_EQ(r["result"], c.applied ? "applied" : "refused") << r.dump();
        // A reply without a reason yields an empty string here, which fails the comparison instead
        // of throwing.
        if (!c.applied) EXPECT_NE(r.value("reason", "").find(c.reason), std::string::npos) << r.dump();
        Conforms("reply", r);
    }
    EXPECT_EQ(vx.ModbusText(corvane::sim::ModbusTextItem::CustomerName), "Line 4");
    EXPECT_EQ(vx.SerialNumber(), "SPEC-B");
    EXPECT_EQ(qb.Duty(2), 640);
    EXPECT_EQ(qb.Duty(1), 250);
    EXPECT_EQ(qb.Duty(0), 0);

    // The next spectrum is taken with the settings applied above.
    client.Publish(std::string(kBase) + "/SPEC-B/acquire", "{}", "replies/test", "acquire");
    // The integration time is read once this reply is in, so the service has to answer after the
    // acquisition and not on receipt of the command.
    const auto done =
        client.WaitFor([](const Message& m) { return m.topic == "replies/test" && m.correlation == "acquire"; });
    ASSERT_TRUE(done) << ServeLog();
    EXPECT_EQ(Doc(done)["result"], "applied");
    {
        std::lock_guard lock(sourceMutex);
        EXPECT_EQ(lastIntegration, 25000u);
    }

    // Settings are published more than once, so the search passes over versions that do not hold
    // both changes yet.
    const auto settings = client.WaitFor(On(std::string(kBase) + "/SPEC-B/settings", [](const json& d) {
        return d["average_times"] == 3 && d["customer_name"] == "Line 4";
    }));
    ASSERT_TRUE(settings);
    EXPECT_EQ(Doc(settings)["customer_name"], "Line 4");
    const auto duty = client.WaitFor(On(std::string(kBase) + "/BOARD-B/led/2/duty"), 5s);
    ASSERT_TRUE(duty);
    // With a zero time-out the loop walks the duty messages that are already there, moving the
    // cursor past each, and keeps the last. An earlier message may still show the duty from before
    // the command.
    size_t from = 0;
    std::optional<Message> last;
    while (auto m = client.WaitFor(On(std::string(kBase) + "/BOARD-B/led/2/duty"), 0s, &from)) last = m;
    EXPECT_EQ(last->payload, "640");

    // A reply cannot be steered onto the service's own topics.
    client.Publish(std::string(kBase) + "/SPEC-B/settings/set", R"({"average_times": 2})",
                   std::string(kBase) + "/SPEC-B/status", "forged");
    // The client also receives its own command through the corvane/# subscription, with the same
    // correlation data, so that topic has to be left out of the search.
    const auto fallback = client.WaitFor([](const Message& m) {
        return m.correlation == "forged" && m.topic.find("/settings/set") == std::string::npos;
    });
    ASSERT_TRUE(fallback);
    // The reply lands on the instrument's own reply topic instead of the status topic named in the
    // command.
    EXPECT_EQ(fallback->topic, std::string(kBase) + "/SPEC-B/reply");
    EXPECT_EQ(ServeLog().find(kPassword), std::string::npos);
}

// An unplugged spectrometer is offline, comes back on another port by its serial number, and its
// spectra go on with contiguous sequence numbers; another instrument on the old port is a new
// instrument.
TEST_F(ServeTest, UnplugAndReplugOnAnotherPortKeepsTheInstrument) {
    auto& vx = AddSpectrometer("SPEC-C", "vx640-0");
    json config = BaseConfig();
    config["acquisition"] = {{"mode", "continuous"}, {"max_rate_hz", 50}};
    Client client(broker_->port(), "watcher");
    client.Subscribe("corvane/#");
    ASSERT_TRUE(client.WaitConnected());
    StartServe(config);
    const std::string topic = std::string(kBase) + "/SPEC-C/";
    // One cursor runs through the test, so each wait looks past the previous match: offline has to
    // follow the first spectra and online has to follow offline.
    size_t from = 0;
    ASSERT_TRUE(client.WaitFor(On(topic + "status", [](const json& d) { return d["state"] == "online"; }), 20s, &from))
        << ServeLog();
    const auto spectrumAfter = [&](size_t& at) { return client.WaitFor(On(topic + "spectrum"), 20s, &at); };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spectrumAfter(from)) << ServeLog();

    // The device hangs up and its link disappears as well, so a rescan cannot find it under the
    // old name.
    vx.HangUp();
    fs::remove(dir_ / "links" / "vx640-0");
    const auto offline =
        client.WaitFor(On(topic + "status", [](const json& d) { return d["state"] == "offline"; }), 20s, &from);
    ASSERT_TRUE(offline) << ServeLog();
    EXPECT_FALSE(Doc(offline)["last_error"].is_null());
    Conforms("instrument-status", Doc(offline));

    // The simulator returns on a new path and gets a new link name, which leaves the serial number
    // as the only thing to recognise it by.
    const std::string again = vx.Replug();
    Link(again, "vx640-moved");
    const auto online =
        client.WaitFor(On(topic + "status", [](const json& d) { return d["state"] == "online"; }), 20s, &from);
    ASSERT_TRUE(online) << ServeLog();
    EXPECT_EQ(Doc(online)["port"], (dir_ / "links" / "vx640-moved").string());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spectrumAfter(from)) << ServeLog();

    // A different instrument on the old port.
    AddSpectrometer("SPEC-D", "vx640-0");
    // Searched from the first message, which is enough because this serial number has not appeared
    // before.
    const auto stranger =
        client.WaitFor(On(std::string(kBase) + "/SPEC-D/status", [](const json& d) { return d["state"] == "online"; }));
    ASSERT_TRUE(stranger) << ServeLog();
    EXPECT_EQ(Doc(stranger)["port"], (dir_ / "links" / "vx640-0").string());

    // Taken from the client's whole history, so it spans the time before and after the replug.
    std::vector<int64_t> sequence;
    for (const auto& m : client.Messages())
        if (m.topic == topic + "spectrum") sequence.push_back(std::stoll(m.user.at("sequence")));
    ASSERT_GE(sequence.size(), 10u);
    // Numbering starts at 1 and must run on across the unplugging: the entry at index 5 has to be
    // 6. A restarted count or a lost spectrum breaks the match.
    for (size_t i = 0; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], static_cast<int64_t>(i) + 1) << "at " << i;
    const auto last = client.WaitFor(On(topic + "status", [](const json& d) { return d["state"] == "online"; }));
    EXPECT_EQ(Doc(last)["serial_number"], "SPEC-C");
}

// Interval acquisition and the publish rate limit space the published spectra at least as far
// apart as configured, numbered without gaps.
TEST_F(ServeTest, IntervalAndRateLimitSpaceThePublishedSpectra) {
    struct Case {
        std::string name;
        json acquisition;
        // Both rows ask for 250 ms, as an interval of 0.25 s or a rate of 4 Hz; 240000
        // microseconds leaves 10 ms for jitter.
        int64_t minimumGapUs;
    };
    const std::vector<Case> cases = {
        {"interval", {{"mode", "interval"}, {"interval_s", 0.25}}, 240000},
        {"rate limit", {{"mode", "continuous"}, {"max_rate_hz", 4}}, 240000},
    };
    AddSpectrometer("SPEC-G", "vx640-0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json config = BaseConfig();
        config["acquisition"] = c.acquisition;
        // The first four letters give two different ids, inte and rate. A broker drops an older
        // session when another client connects with its id.
        Client client(broker_->port(), "pacer-" + c.name.substr(0, 4));
        client.Subscribe(std::string(kBase) + "/SPEC-G/spectrum");
        ASSERT_TRUE(client.WaitConnected());
        StartServe(config);
        size_t from = 0;
        std::vector<int64_t> times, sequence;
        for (int i = 0; i < 5; ++i) {
            const auto m = client.WaitFor(On(std::string(kBase) + "/SPEC-G/spectrum"), 20s, &from);
            ASSERT_TRUE(m) << ServeLog();
            // The time comes from the message itself, not from its arrival, so delays on the way
            // through the broker do not distort the gaps.
            times.push_back(std::stoll(m->user.at("host_time_us")));
            sequence.push_back(std::stoll(m->user.at("sequence")));
        }
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(times[i] - times[i - 1], c.minimumGapUs) << "between spectra " << i - 1 << " and " << i;
            EXPECT_EQ(sequence[i], sequence[i - 1] + 1);
        }
        // The service has to end before the next round, which starts another one on the same port
        // and links.
        serve_->Signal(SIGTERM);
        EXPECT_EQ(testkit::ExitCode(serve_->Wait(20s)), 0) << ServeLog();
        serve_.reset();
    }
}

// After a broker restart (which forgets every retained message here) the service reconnects and
// publishes its retained state again.
TEST_F(ServeTest, BrokerRestartRepublishesRetainedState) {
    AddSpectrometer("SPEC-E", "vx640-0");
    json config = BaseConfig();
    config["acquisition"] = {{"mode", "command"}};
    StartServe(config);
    // The log is followed here because a subscriber would lose its own connection in the restart
    // too.
    ASSERT_TRUE(WaitForLog("VX640 SPEC-E: online")) << ServeLog();
    broker_->Stop();
    // Waiting for the loss first makes sure the service has noticed it before the broker returns.
    ASSERT_TRUE(WaitForLog("connection lost")) << ServeLog();
    broker_->Start();
    // The first occurrence comes from the original connection, so the second one proves the
    // reconnect.
    ASSERT_TRUE(WaitForLog("connected as", 2)) << ServeLog();

    // Joins after the restart, so the state it receives was published to the new broker process;
    // the retained flag shows that it was stored there.
    Client late(broker_->port(), "late");
    late.Subscribe(std::string(kBase) + "/#");
    ASSERT_TRUE(late.WaitConnected());
    const auto service = late.WaitFor(On(std::string(kBase) + "/status"));
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->retained);
    EXPECT_EQ(Doc(service)["state"], "online");
    const auto status = late.WaitFor(On(std::string(kBase) + "/SPEC-E/status"));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->retained);
    EXPECT_EQ(Doc(status)["state"], "online");
    EXPECT_TRUE(late.WaitFor(On(std::string(kBase) + "/SPEC-E/settings")));
}

// A killed service leaves its will (offline, connection lost); a stopped one says goodbye itself,
// marks its instruments offline and ends with 0.
TEST_F(ServeTest, WillOnKillAndGoodbyeOnStop) {
    AddSpectrometer("SPEC-F", "vx640-0");
    json config = BaseConfig();
    config["acquisition"] = {{"mode", "command"}};
    struct Case {
        int signal;
        std::string reason;
    };
    // Both rounds share one broker, so the second starts with the retained messages of the first.
    // That is why the waits for online and gone accept live messages only.
    for (const Case& c : {Case{SIGTERM, "stopped"}, Case{SIGKILL, "connection lost"}}) {
        SCOPED_TRACE(c.reason);
        Client client(broker_->port(), "mourner-" + std::to_string(c.signal));
        client.Subscribe(std::string(kBase) + "/#");
        ASSERT_TRUE(client.WaitConnected());
        // Without this, the old log could still be read in the moment before the new process
        // truncates it.
        fs::remove(dir_ / "serve.log");
        StartServe(config);
        size_t from = 0;
        ASSERT_TRUE(client.WaitFor(
            Live(On(std::string(kBase) + "/SPEC-F/status", [](const json& d) { return d["state"] == "online"; })), 20s,
            &from))
            << ServeLog();
        serve_->Signal(c.signal);
        // After SIGTERM the service sends this message itself. After SIGKILL the connection breaks
        // without a disconnect, and the broker publishes the will that the service left on
        // connecting.
        const auto gone = client.WaitFor(
            Live(On(std::string(kBase) + "/status", [](const json& d) { return d["state"] == "offline"; })), 20s,
            &from);
        ASSERT_TRUE(gone) << ServeLog();
        EXPECT_EQ(Doc(gone)["reason"], c.reason) << ServeLog();
        Conforms("service-status", Doc(gone));
        // Collected in both rounds, but an exit code exists only for the process that ended by
        // itself.
        const int status = serve_->Wait(20s);
        if (c.signal == SIGTERM) {
            EXPECT_EQ(testkit::ExitCode(status), 0) << ServeLog();
            // Needs no filter for old messages, since SIGTERM is the first round on a fresh
            // broker.
            const auto instrument = client.WaitFor(
                On(std::string(kBase) + "/SPEC-F/status", [](const json& d) { return d["state"] == "offline"; }));
            ASSERT_TRUE(instrument);
            EXPECT_EQ(Doc(instrument)["last_error"], "service stopped");
        }
        serve_.reset();
    }
}

// A wrong password and an untrusted broker certificate fail clearly and keep being retried with
// growing delays; the password never shows in the log.
TEST_F(ServeTest, RefusedLoginAndUntrustedCertificateAreRetriedWithBackOff) {
    struct Case {
        std::string name;
        // Applied to a fresh configuration just before the start; it may also change files in the
        // test directory, as the password row does.
        std::function<void(json&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"wrong password", [&](json&) { WriteFile(dir_ / "password", "not-the-password\n"); },
         "connection refused: Not authorized"},
        {"untrusted certificate", [](json& c) { c["broker"]["tls"]["ca_file"] = Certificates().OtherCa().string(); },
         "TLS handshake failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the right password back after the first row replaced it, so the second fails on the
        // certificate alone.
        WriteFile(dir_ / "password", std::string(kPassword) + "\n");
        fs::remove(dir_ / "serve.log");
        json config = BaseConfig();
        c.change(config);
        StartServe(config);
        // Three failures mean that two waits have passed, which is enough to see the delay grow
        // from reconnect_min_s, 0.2 s, to 0.4 s.
        ASSERT_TRUE(WaitForLog(c.message, 3)) << ServeLog();
        const std::string log = ServeLog();
        EXPECT_NE(log.find("retrying in 0.2 s"), std::string::npos) << log;
        EXPECT_NE(log.find("retrying in 0.4 s"), std::string::npos) << log;
        EXPECT_EQ(log.find(kPassword), std::string::npos);
        EXPECT_EQ(log.find("not-the-password"), std::string::npos);
        serve_->Signal(SIGTERM);
        // A service that is still retrying must also stop on request and end with 0.
        EXPECT_EQ(testkit::ExitCode(serve_->Wait(20s)), 0);
        serve_.reset();
    }
}

// --check-config: what is refused before anything starts, and a valid file.
TEST_F(ServeTest, CheckConfigRefusesUnsafeOrBrokenSettings) {
    struct Case {
        std::string name;
        std::function<void(json&)> change;
        // Further command line arguments, added after --check-config.
        std::vector<std::string> extra;
        // Expected exit code: 0 for a valid configuration, 2 for a refused one.
        int code;
        std::string message;
    };
    // Apart from the first, each row departs from a valid setup, so a refusal can be traced to
    // that change. The two plain TCP rows with a remote host differ only in --allow-plain, which
    // turns the refusal into acceptance.
    const std::vector<Case> cases = {
        {"valid", [](json&) {}, {}, 0, "configuration is valid"},
        {"plain TCP to another host",
         [](json& c) {
             // The TLS section has to go as well, because the refusal concerns an unencrypted
             // connection to a host that is not loopback.
             c["broker"].erase("tls");
             c["broker"]["host"] = "192.0.2.10";
         },
         {},
         2,
         "is not a loopback address"},
        {"plain TCP allowed",
         [](json& c) {
             c["broker"].erase("tls");
             c["broker"]["host"] = "192.0.2.10";
         },
         {"--allow-plain"},
         0,
         "configuration is valid"},
        {"plain TCP to loopback", [](json& c) { c["broker"].erase("tls"); }, {}, 0, "configuration is valid"},
        {"password file readable by all",
         [&](json&) { ::chmod((dir_ / "password").c_str(), 0644); },
         {},
         2,
         "readable by every user"},
        {"TLS without a CA", [](json& c) { c["broker"]["tls"] = json::object(); }, {}, 2, "needs ca_file or ca_path"},
        {"unknown key", [](json& c) { c["brokr"] = 1; }, {}, 2, "brokr is not a known key"},
        {"bad mode",
         [](json& c) {
             c["acquisition"] = {{"mode", "sometimes"}};
         },
         {},
         2,
         "acquisition.mode must be continuous, interval or command"},
        {"QoS 2", [](json& c) { c["broker"]["qos"] = 2; }, {}, 2, "broker.qos must be from 0 to 1"},
        {"user without password",
         [](json& c) { c["broker"].erase("password_file"); },
         {},
         2,
         "needs broker.password_file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the mode as well as the text, which undoes the row that opens the file to every
        // user. It has to come before the change is applied, or that row would have no effect.
        WriteFile(dir_ / "password", std::string(kPassword) + "\n");
        json config = BaseConfig();
        c.change(config);
        WriteFile(dir_ / "check.json", config.dump(), 0644);
        std::vector<std::string> args = {CORVANE_TOOL, "serve", "--config", (dir_ / "check.json").string(),
                                         "--check-config"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // Started without a shell, so the arguments need no quoting, and both output streams can
        // be read from the object.
        ChildProcess tool(args);
        const int code = testkit::ExitCode(tool.Wait(30s));
        EXPECT_EQ(code, c.code) << tool.Out() << tool.Err();
        // The streams are searched together, so the test does not depend on which of them carries
        // the message.
        EXPECT_NE((tool.Out() + tool.Err()).find(c.message), std::string::npos) << tool.Out() << tool.Err();
        EXPECT_EQ((tool.Out() + tool.Err()).find(kPassword), std::string::npos);
    }
}

}  // namespace
